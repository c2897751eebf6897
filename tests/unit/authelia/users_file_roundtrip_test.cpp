// Every text the users file writes must read back as exactly itself, with our
// own reader (libyaml's event parser) and with PyYAML, a YAML 1.1 reader, both its Python
// parser and its libyaml one (the parser Go's yaml.v3 was ported from).

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <random>
#include <set>

#include "authelia/attributes_json.hpp"
#include "authelia/users_file.hpp"
#include "platform/process.hpp"
#include "scalar_cases.hpp"
#include "test_support.hpp"
#include "users_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::makeUser;
using testing::scalarCases;

// An absolute path, because pyYamlAvailable() tests it with exists(), which would look for a bare
// name in the working directory and not along PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Loads the users file with the named PyYAML loader and writes every entry,
// in file order, as JSON; a value that did not load as a text is written as
// an object naming what it loaded as.
constexpr const char* kPyYamlDump = R"PY(
import json, sys, yaml
path, loader_name, out = sys.argv[1:4]
loader = getattr(yaml, loader_name, None)
if loader is None:
    sys.exit(3)
with open(path, "rb") as f:
    data = yaml.load(f, Loader=loader)
BASE = ("displayname", "password", "email", "groups", "disabled")
def text(value):
    return value if isinstance(value, str) else {"not a text": repr(value)}
users = []
for name, record in data["users"].items():
    record = record if record is not None else {}
    groups = record.get("groups")
    users.append({
        "keys": list(record.keys()),
        "username": text(name),
        "displayname": text(record.get("displayname")),
        "password": text(record.get("password")),
        "email": text(record.get("email")),
        "groups": [text(g) for g in groups] if isinstance(groups, list) else text(groups),
        "disabled": record.get("disabled", False),
        "attributes": {key: value for key, value in record.items() if key not in BASE},
    })
with open(out, "w") as f:
    json.dump({"top": list(data.keys()), "users": users}, f, ensure_ascii=True)
)PY";

// Tells whether the PyYAML checks can run at all. The file test comes first so that no process is
// started for an interpreter that is not there; the import then fails with a non-zero exit when
// only the yaml module is missing.
bool pyYamlAvailable() {
  if (!std::filesystem::exists(kPython)) return false;
  return platform::runProcess(kPython, {"-c", "import yaml"}).ok();
}

// Takes a text out of the dump. The script writes a value that loaded as another type as an
// object, so a username that came back as a boolean fails here under the name in what. The failure
// is not fatal: the placeholder lets the rest of the file be read and compared.
std::string textOf(const boost::json::value& value, const std::string& what) {
  if (!value.is_string()) {
    ADD_FAILURE() << what << " did not load as a text: " << boost::json::serialize(value);
    return "<not a text>";
  }
  return std::string(value.as_string());
}

// The keys of a written entry, in order, as a JSON array.
std::string expectedKeys(const UserEntry& user) {
  // These four keys are expected in every entry, even when their values are empty; the keys added
  // below depend on the user.
  boost::json::array keys = {"displayname", "password", "email", "groups"};
  // The key stands only for disabled users. An entry that spelled out a false value would load as
  // the same user, and only this comparison of keys would show the difference.
  if (user.disabled) keys.emplace_back("disabled");
  bool address = false;
  for (const AttributeText field : allAttributeTexts()) {
    // An empty text counts as an absent attribute and has no key.
    if (user.attributes.text(field).empty()) continue;
    if (!isAddressPart(field)) {
      keys.emplace_back(keyOf(field));
    } else if (!address) {
      // Address parts share one key, placed where the first non-empty part comes up in
      // allAttributeTexts(). With two parts set, the first adds the key and the second finds
      // address already true and adds nothing.
      keys.emplace_back("address");
      address = true;
    }
  }
  if (!user.attributes.extra().empty()) keys.emplace_back("extra");
  return boost::json::serialize(keys);
}

// The users as the named PyYAML loader reads the file at path; nullopt when
// this PyYAML lacks that loader.
std::optional<std::vector<UserEntry>> readWithPyYaml(const std::string& path,
                                                     const std::string& loader) {
  // The loader's name is part of the output path, so the second loader cannot be judged by the
  // first one's dump: users.yml gives users.yml.SafeLoader.json and users.yml.CSafeLoader.json.
  const std::string out = path + "." + loader + ".json";
  const auto run = platform::runProcess(kPython, {"-c", kPyYamlDump, path, loader, out});
  // Exit status 3 is what kPyYamlDump uses for a loader this PyYAML does not have. The status and
  // this message text must change together, or a missing loader would be reported as a failure.
  if (run.error && run.error->message() == "exit status 3") return std::nullopt;
  if (!run.ok()) {
    ADD_FAILURE() << loader << " failed: " << run.error->message() << "\n" << run.output;
    // An empty list and not nullopt, since the caller takes nullopt as a reason to skip the loader
    // and print a note.
    return std::vector<UserEntry>{};
  }
  const boost::json::value document = boost::json::parse(quorvane::testing::readAll(out));
  // The script dumps the top-level keys as well, so a stray key beside the users would be noticed
  // here although no entry differs.
  EXPECT_EQ(boost::json::serialize(document.at("top")), R"(["users"])") << loader;
  std::vector<UserEntry> users;
  for (const auto& item : document.at("users").as_array()) {
    const auto& record = item.as_object();
    UserEntry user;
    user.username = textOf(record.at("username"), "a username");
    // PrintToString escapes control characters, which keeps messages readable for usernames that
    // hold line breaks or zero bytes.
    const std::string who = loader + " user " + ::testing::PrintToString(user.username);
    user.displayName = textOf(record.at("displayname"), who + " displayname");
    user.password = textOf(record.at("password"), who + " password");
    user.email = textOf(record.at("email"), who + " email");
    if (record.at("groups").is_array()) {
      for (const auto& group : record.at("groups").as_array()) {
        user.groups.push_back(textOf(group, who + " group"));
      }
    } else {
      // A groups key left without a value loads as None, which the script turns into an object, so
      // an empty list must really be written as a list to get past this branch.
      ADD_FAILURE() << who << " groups did not load as a list";
    }
    const auto& disabled = record.at("disabled");
    EXPECT_TRUE(disabled.is_bool()) << who;
    // The type is tested again before as_bool(), which throws on other kinds; the expectation
    // above only records the failure and carries on.
    user.disabled = disabled.is_bool() && disabled.as_bool();
    // The attributes as PyYAML typed them (texts, integers, booleans and
    // lists of them), in the JSON form the service stores them in.
    auto attributes = attributesFromJson(boost::json::serialize(record.at("attributes")));
    EXPECT_TRUE(attributes.ok()) << who << ": " << attributes.error().message();
    if (attributes) user.attributes = std::move(*attributes);
    // The expected keys are worked out from the user just read, not from the one written. This
    // checks the order of the keys and which optional ones are present; the values are compared
    // later by expectSameUsers().
    EXPECT_EQ(boost::json::serialize(record.at("keys")), expectedKeys(user)) << who;
    users.push_back(std::move(user));
  }
  return users;
}

// The users in the order the file must hold them.
std::vector<UserEntry> naturallySorted(std::vector<UserEntry> users) {
  // Sorts a copy with the service's own naturalLess, so the expected order follows the same rule
  // as the writer's. The rule itself is pinned by literal cases in the writer's tests.
  std::stable_sort(users.begin(), users.end(), [](const UserEntry& a, const UserEntry& b) {
    return naturalLess(a.username, b.username);
  });
  return users;
}

// Reports the first entry that differs, readably.
void expectSameUsers(const std::vector<UserEntry>& actual, const std::vector<UserEntry>& expected,
                     const std::string& reader) {
  // Must stop here on a mismatch, as the loop below indexes actual by the size of expected.
  ASSERT_EQ(actual.size(), expected.size()) << reader;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const UserEntry& a = actual[i];
    const UserEntry& e = expected[i];
    if (a == e) continue;
    ADD_FAILURE() << reader << " entry " << i << " differs\n  username "
                  << ::testing::PrintToString(a.username) << " / "
                  << ::testing::PrintToString(e.username) << "\n  displayname "
                  << ::testing::PrintToString(a.displayName) << " / "
                  << ::testing::PrintToString(e.displayName) << "\n  password "
                  << ::testing::PrintToString(a.password) << " / "
                  << ::testing::PrintToString(e.password) << "\n  email "
                  << ::testing::PrintToString(a.email) << " / " << ::testing::PrintToString(e.email)
                  << "\n  groups " << ::testing::PrintToString(a.groups) << " / "
                  << ::testing::PrintToString(e.groups) << "\n  disabled " << a.disabled << " / "
                  << e.disabled << "\n  attributes " << attributesToJson(a.attributes) << " / "
                  << attributesToJson(e.attributes);
    // One missing or misplaced entry shifts all that follow, so reporting further differences
    // would bury the first one among thousands.
    return;
  }
}

// Writes the users, reads the file back with every reader at hand and
// expects exactly the users, in natural order, from each.
void expectReadsBackEverywhere(const std::vector<UserEntry>& users) {
  // The writer is given the users in their original order, and only the expectation is sorted, so
  // the comparison also proves that the writer sorts.
  const std::vector<UserEntry> expected = naturallySorted(users);
  const std::string file = writeUsersFile(users);
  auto read = readUsersFile(file);
  ASSERT_TRUE(read.ok()) << read.error().message();
  expectSameUsers(*read, expected, "the service's reader");
  // Neighbours must be strictly ascending, which rules out repeated usernames as well as a wrong
  // order. Starting at 1 leaves nothing to compare for zero or one user.
  for (std::size_t i = 1; i < read->size(); ++i) {
    ASSERT_TRUE(naturalLess((*read)[i - 1].username, (*read)[i].username)) << i;
  }
  // Returns without failing: the service's reader has been checked by now, and a machine without
  // PyYAML still passes on that part.
  if (!pyYamlAvailable()) {
    std::cout << "[ SKIPPED  ] PyYAML checks: " << kPython << " or its yaml module is missing\n";
    return;
  }
  quorvane::testing::TempDir dir;
  const std::string path = dir.write("users.yml", file);
  // The two loaders parse the same file independently, and a missing one leaves the other's check
  // in place.
  for (const std::string loader : {"SafeLoader", "CSafeLoader"}) {
    const auto pyUsers = readWithPyYaml(path, loader);
    if (!pyUsers) {
      std::cout << "[ SKIPPED  ] PyYAML " << loader << " is not available\n";
      continue;
    }
    expectSameUsers(*pyUsers, expected, "PyYAML " + loader);
  }
}

// Puts each distinct text of the table in the places a user has for it: username, display name,
// password, email and two groups. The equal groups must both survive, and disabled is set for
// texts of odd length, so both forms of entry occur.
TEST(UsersFileRoundTrip, EveryTableTextReadsBackAsItselfInEveryPlace) {
  std::vector<UserEntry> users;
  std::set<std::string> names;
  for (const auto& c : scalarCases()) {
    // Usernames are keys of one mapping and must differ, so a text that occurs twice in the table
    // is used once.
    if (!names.insert(c.text).second) continue;
    users.push_back(makeUser(c.text, c.text, c.text, c.text, {c.text, c.text}, c.text.size() % 2));
    // The same text as a username too long for a simple key.
    const std::string longName = std::string(130, 'k') + c.text;
    // Long names are recorded too, so a later table text equal to one of them is skipped and not
    // written as a second key.
    names.insert(longName);
    users.push_back(makeUser(longName, c.text, "", c.text, {c.text}));
  }
  expectReadsBackEverywhere(users);
}

// Pieces of hostile texts: indicators, words readers resolve, white space,
// line breaks, characters that need escapes, letters and digits beyond ASCII.
const std::vector<std::string>& hostilePieces() {
  // Built once and returned by reference. The zero byte is made with std::string(1, '\0') because
  // a literal "\0" would convert to an empty string. Pieces are picked by index, so adding or
  // moving one changes the texts that a given seed produces.
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  "b",
                                                  "0",
                                                  "1",
                                                  "7",
                                                  "9",
                                                  "10",
                                                  "_",
                                                  ".",
                                                  ":",
                                                  ": ",
                                                  " #",
                                                  "#",
                                                  "-",
                                                  "- ",
                                                  "?",
                                                  "? ",
                                                  "---",
                                                  "...",
                                                  "'",
                                                  "\"",
                                                  "\\",
                                                  "!",
                                                  "%",
                                                  "&",
                                                  "*",
                                                  "@",
                                                  "`",
                                                  "|",
                                                  ">",
                                                  ",",
                                                  "[",
                                                  "]",
                                                  "{",
                                                  "}",
                                                  "~",
                                                  "=",
                                                  "<<",
                                                  "$",
                                                  " ",
                                                  "  ",
                                                  "\t",
                                                  "\n",
                                                  "\n\n",
                                                  "\r",
                                                  "\r\n",
                                                  "\x01",
                                                  "\x1B",
                                                  "\x7F",
                                                  std::string(1, '\0'),
                                                  "\xC2\x85",
                                                  "\xC2\x9F",
                                                  "\xC2\xA0",
                                                  "\xEF\xBB\xBF",
                                                  "\xE2\x80\xA8",
                                                  "\xE2\x80\xA9",
                                                  "\xEF\xBF\xBE",
                                                  "\xEF\xBF\xBF",
                                                  "\xEF\xB7\x90",
                                                  "\xF0\x9F\xBF\xBE",
                                                  "é",
                                                  "ß",
                                                  "Ж",
                                                  "日本",
                                                  "٣",
                                                  "५",
                                                  "𝟘",
                                                  "😀",
                                                  "true",
                                                  "null",
                                                  "yes",
                                                  "off",
                                                  "N",
                                                  "1.5",
                                                  "1e3",
                                                  ".inf",
                                                  ".NaN",
                                                  "0x1F",
                                                  "0o17",
                                                  "2001-12-14",
                                                  " 21:59:43",
                                                  "1:20",
                                                  "+",
                                                  "%YAML",
                                                  "!!str",
                                                  "&anchor",
                                                  "*alias",
                                                  "e",
                                                  "E",
                                                  "x"};
  return pieces;
}

// Random source for the texts and usernames of one test. All draws come from one generator, so an
// added or removed call changes everything drawn after it. A seed repeats its texts with the same
// standard library; the standard does not fix how uniform_int_distribution maps the generator's
// numbers.
class HostileTexts {
 public:
  explicit HostileTexts(unsigned seed) : random_(seed) {}

  std::string text() {
    // Of 100 kinds, 0 to 19 take a table text, 20 to 24 a long text, and the rest join 0 to 8
    // pieces, so empty texts occur. Kinds 25 to 34 pass both tests below: a kind of 30 with the
    // piece a gives a space, a line break, a and a line break. Kinds 35 to 39 get the leading
    // space alone.
    const unsigned kind = below(100);
    if (kind < 20) return scalarCases()[below(scalarCases().size())].text;
    if (kind < 25) return longLine();
    std::string out = pieces(below(9));
    if (kind < 35) out = "\n" + out + "\n";
    if (kind < 40) out = " " + out;
    return out;
  }

  std::string username() {
    // About one name in ten starts with 129 to 168 letters, which puts it over the 128 bytes a
    // simple key may have. A name already given out grows by one to three pieces until it is new;
    // no piece is empty, so the loop ends.
    std::string name = below(100) < 10 ? std::string(129 + below(40), 'u') + text() : text();
    while (!used_.insert(name).second) name += pieces(1 + below(3));
    return name;
  }

  // Uniform over 0 to bound - 1. The bound must be at least 1: for 0 the unsigned subtraction
  // wraps round to the largest value, and a list indexed with the result would be read out of
  // range.
  unsigned below(std::size_t bound) {
    return std::uniform_int_distribution<unsigned>(0, static_cast<unsigned>(bound) - 1)(random_);
  }

 private:
  std::string pieces(unsigned count) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) out += hostilePieces()[below(hostilePieces().size())];
    return out;
  }

  // At least 5000 bytes, far beyond the width at which YAML emitters commonly fold. The pieces
  // between the words may hold line breaks, so the result can span several lines.
  std::string longLine() {
    std::string out;
    while (out.size() < 5000) out += pieces(1) + "word";
    return out;
  }

  std::mt19937 random_;
  // The usernames given out so far. They are distinct within one HostileTexts only, so a file's
  // users must all come from the same object.
  std::set<std::string> used_;
};

// A scalar of an extra attribute: a hostile text, an integer (the extremes
// among them) or a boolean.
ExtraScalar hostileScalar(HostileTexts& texts) {
  // Case 0 gives an integer and case 1 a boolean; 2 and 3 both fall to the default, so half of the
  // scalars are texts.
  switch (texts.below(4)) {
    case 0: {
      static constexpr std::int64_t kIntegers[] = {0, 1, -1, 7, 42, INT64_MAX, INT64_MIN, 1000000};
      return kIntegers[texts.below(std::size(kIntegers))];
    }
    case 1:
      return texts.below(2) == 0;
    default:
      return texts.text();
  }
}

// Every kind of attribute, each present now and then, with hostile texts
// and names.
UserAttributes hostileAttributes(HostileTexts& texts) {
  UserAttributes attributes;
  // A third of the users have no attributes, so entries with and without them stand side by side
  // in one file.
  if (texts.below(3) == 0) return attributes;
  for (const AttributeText field : allAttributeTexts()) {
    if (texts.below(4) == 0) attributes.setText(field, texts.text());
  }
  for (unsigned count = texts.below(4); count > 0; --count) {
    // One name in ten is longer than 128 bytes, which tries long keys inside an entry as well as
    // for usernames.
    std::string name = texts.below(10) == 0 ? std::string(129, 'n') + texts.text() : texts.text();
    if (texts.below(2) == 0) {
      attributes.setExtra(std::move(name), ExtraValue::single(hostileScalar(texts)));
    } else {
      std::vector<ExtraScalar> items;
      // Zero to three items, so empty lists occur, and each item draws its own kind, so one list
      // can mix texts, integers and booleans.
      for (unsigned item = texts.below(4); item > 0; --item) items.push_back(hostileScalar(texts));
      attributes.setExtra(std::move(name), ExtraValue::sequence(std::move(items)));
    }
  }
  return attributes;
}

TEST(UsersFileRoundTrip, ThousandsOfHostileUsersReadBackIdenticalAndInNaturalOrder) {
  // A fixed seed, so a failure can be repeated by running the test again with the same build.
  HostileTexts texts(20261214);
  std::vector<UserEntry> users;
  for (int i = 0; i < 2500; ++i) {
    std::vector<std::string> groups;
    for (unsigned g = texts.below(5); g > 0; --g) groups.push_back(texts.text());
    // C++ leaves the order in which these arguments are evaluated open, so another compiler may
    // hand the same draws to other fields. The test relies only on the usernames being distinct,
    // not on particular users.
    users.push_back(makeUser(texts.username(), texts.text(), texts.text(), texts.text(),
                             std::move(groups), texts.below(4) == 0));
    users.back().attributes = hostileAttributes(texts);
  }
  expectReadsBackEverywhere(users);
}

// The script calls items() on the users, so a bare key without a value, which loads as None, would
// fail here where an empty mapping passes.
TEST(UsersFileRoundTrip, NoUsersReadsBackAsNoUsers) { expectReadsBackEverywhere({}); }

}  // namespace
}  // namespace quorvane::authelia
