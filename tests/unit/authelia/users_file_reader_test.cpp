/*
 * Feeds YAML texts to the users file reader and compares what comes back with expected users or
 * with an exact error message. The helpers readOk and readError take a whole text and give the
 * users or the message, while one test calls readUsersFile directly with a source that delivers
 * blocks. Users are expected in file order, and several tests write them with writeUsersFile
 * first, so reader and writer are held to the same format. The later tests cover limits: nesting
 * depth, alias expansion and what an error may reveal. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include "authelia/users_file.hpp"
#include "test_support.hpp"
#include "users_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::makeUser;
using testing::readError;
using testing::readOk;

// The four users of the docker fixture all have this password value. The pieces are joined with
// nothing between them, so the line breaks here are not part of it.
constexpr const char* kCrypt =
    "$6$rounds=500000$jgiCMRyGXzoqpxS3$w2pJeZnnH8bwW3zzvoMWtTRfQYsHbWbD/"
    "hquuQ5vUeIyl9gdwBIt6RWk2S6af"
    "BA0DPakbeWgD/4SZPiS0hYtU/";

std::string repeat(const std::string& text, int times) {
  // A count of zero or less gives an empty string, since the loop does not run.
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(UsersFileReader, ReadsAutheliasDockerUsersFile) {
  const auto users =
      readOk(quorvane::testing::readAll(QUORVANE_FIXTURES_DIR "/authelia/users.docker.yml"));
  // The expected order is that of the file, not alphabetical: the reader does not sort. Harry and
  // James are built without groups and must come back with an empty list.
  EXPECT_EQ(users,
            (std::vector<UserEntry>{
                makeUser("john", "John Doe", kCrypt, "john.doe@authelia.com", {"admins", "dev"}),
                makeUser("harry", "Harry Potter", kCrypt, "harry.potter@authelia.com"),
                makeUser("bob", "Bob Dylan", kCrypt, "bob.dylan@authelia.com", {"dev"}),
                makeUser("james", "James Dean", kCrypt, "james.dean@authelia.com"),
            }));
}

TEST(UsersFileReader, ReadsAutheliasTemplateUsersFile) {
  const auto users =
      readOk(quorvane::testing::readAll(QUORVANE_FIXTURES_DIR "/authelia/users.template.yml"));
  // The password is one value split over two literals. Its dollar signs, commas and equals signs
  // have no meaning in a plain YAML scalar and must arrive unchanged.
  EXPECT_EQ(
      users,
      (std::vector<UserEntry>{makeUser("authelia", "Test User",
                                       "$argon2id$v=19$m=32768,t=1,p=8$eUhVT1dQa082YVk2VUhDMQ$"
                                       "E8QI4jHbUBt3EdsU1NFDu4Bq5jObKNx7nBKSn1EYQxk",
                                       "authelia@authelia.com", {"admins", "dev"})}));
}

TEST(UsersFileReader, ReadsWhatTheWriterWrites) {
  // The names are already in sorted order, because the writer sorts users and the comparison would
  // otherwise fail on order alone. Bob checks that empty fields and a set disabled flag survive
  // the round trip.
  const std::vector<UserEntry> users = {
      makeUser("alice", "Alice", "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "a@example.org",
               {"admins", "dev"}),
      makeUser("bob", "", "", "", {}, true)};
  EXPECT_EQ(readOk(writeUsersFile(users)), users);
}

TEST(UsersFileReader, FilesThatListNoUsers) {
  // A missing, null or empty users key means no users, and so does a text without any document
  // content. This is not the same as an empty string: \"users: ''\" is an error in
  // ValuesOfTheWrongKindAreErrors.
  for (const std::string text :
       {"", "\n", "# only a comment\n", "---\n...\n", "users:\n", "users: ~\n", "users: null\n",
        "users: {}\n", "other: 1\n", "users: {}\nother: [1, 2]\n", "{}"}) {
    EXPECT_TRUE(readOk(text).empty()) << text;
  }
}

TEST(UsersFileReader, AbsentKeysAreEmptyAndUnknownKeysIgnored) {
  // Unknown keys are skipped at the top level and inside a user, whatever kind of value they have.
  // Bob, carol and dave have no value, a null and an empty mapping; each still counts as a user,
  // with just a name.
  const auto users = readOk(
      "version: 2\n"
      "settings: {a: [1, 2], b: {c: d}}\n"
      "users:\n"
      "  alice:\n"
      "    displayname: Alice\n"
      "    phone: [1, 2]\n"
      "    other: {nested: true}\n"
      "  bob:\n"
      "  carol: ~\n"
      "  dave: {}\n");
  EXPECT_EQ(users, (std::vector<UserEntry>{makeUser("alice", "Alice"), makeUser("bob"),
                                           makeUser("carol"), makeUser("dave")}));
}

TEST(UsersFileReader, ScalarsOfAnyKindAreTheirLiteralText) {
  // A text field takes the scalar as it is spelled, so 0x1F does not become 31 and 017 keeps its
  // zero. Null is the exception: a bare ~ gives an empty text, as a group or as a username, while
  // a quoted '~' or \"null\" stays as written. The block scalar keeps its final newline.
  const auto users = readOk(
      "users:\n"
      "  123:\n"
      "    displayname: 0x1F\n"
      "    password: 1.50\n"
      "    email: 2001-12-14\n"
      "    groups:\n"
      "      - true\n"
      "      - 017\n"
      "      - ~\n"
      "      - '~'\n"
      "      - \"null\"\n"
      "      - |\n"
      "        two\n"
      "        lines\n"
      "  true: {displayname: yes}\n"
      "  ~: {displayname: empty key}\n");
  EXPECT_EQ(users, (std::vector<UserEntry>{
                       makeUser("123", "0x1F", "1.50", "2001-12-14",
                                {"true", "017", "", "~", "null", "two\nlines\n"}),
                       makeUser("true", "yes"),
                       makeUser("", "empty key"),
                   }));
}

TEST(UsersFileReader, DisabledTakesYamlBooleans) {
  // The YAML 1.1 words such as yes, on and y count as booleans for this field, although extra
  // attributes keep yes and off as texts. A null leaves the user enabled.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},   {"True", true},   {"yes", true}, {"on", true},   {"y", true},
      {"false", false}, {"FALSE", false}, {"no", false}, {"off", false}, {"~", false}};
  for (const auto& [word, expected] : cases) {
    const auto users = readOk("users:\n  a:\n    disabled: " + word + "\n");
    ASSERT_EQ(users.size(), 1u) << word;
    EXPECT_EQ(users[0].disabled, expected) << word;
  }
}

TEST(UsersFileReader, ValuesOfTheWrongKindAreErrors) {
  // Each message names the kind found and the type wanted, at the position of the offending node:
  // for \"groups: [[a]]\" that is the inner list in column 14, not the outer one in 13. Keys are
  // checked too, so a list or mapping as a key fails even where an unknown key would be ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"users:\n  alice:\n    groups: admins\n",
       "yaml: line 3, column 13: cannot unmarshal !!str into []string"},
      {"users:\n  alice:\n    groups: {a: b}\n",
       "yaml: line 3, column 13: cannot unmarshal !!map into []string"},
      {"users:\n  alice:\n    groups: [[a]]\n",
       "yaml: line 3, column 14: cannot unmarshal !!seq into string"},
      {"users:\n  alice:\n    displayname: [Alice]\n",
       "yaml: line 3, column 18: cannot unmarshal !!seq into string"},
      {"users:\n  alice:\n    email: {a: b}\n",
       "yaml: line 3, column 12: cannot unmarshal !!map into string"},
      {"users:\n  alice:\n    disabled: maybe\n",
       "yaml: line 3, column 15: cannot unmarshal !!str into bool"},
      {"users:\n  alice:\n    disabled: [true]\n",
       "yaml: line 3, column 15: cannot unmarshal !!seq into bool"},
      {"users:\n  alice: hello\n", "yaml: line 2, column 10: cannot unmarshal !!str into UserYAML"},
      {"users:\n  alice: [a]\n", "yaml: line 2, column 10: cannot unmarshal !!seq into UserYAML"},
      {"users:\n  - alice\n",
       "yaml: line 2, column 3: cannot unmarshal !!seq into map[string]UserYAML"},
      {"users: alice\n", "yaml: line 1, column 8: cannot unmarshal !!str into map[string]UserYAML"},
      {"users: ''\n", "yaml: line 1, column 8: cannot unmarshal !!str into map[string]UserYAML"},
      {"just text\n", "yaml: line 1, column 1: cannot unmarshal !!str into UsersFile"},
      {"- a\n- b\n", "yaml: line 1, column 1: cannot unmarshal !!seq into UsersFile"},
      {"users:\n  [a, b]: {}\n", "yaml: line 2, column 3: cannot unmarshal !!seq into string"},
      {"users:\n  ? {a: b}\n  : {}\n",
       "yaml: line 2, column 5: cannot unmarshal !!map into string"},
      {"users:\n  alice:\n    [x]: y\n",
       "yaml: line 3, column 5: cannot unmarshal !!seq into string"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(readError(text), message) << text;
}

TEST(UsersFileReader, DuplicateKeysAreErrors) {
  // Usernames are keys of a map, so the message gives both positions and does not repeat the name.
  EXPECT_EQ(readError("users:\n  alice: {}\n  bob: {}\n  alice: {email: x}\n"),
            "yaml: line 4, column 3: mapping key already defined at line 2, column 3");
  // Inside a user the keys are fields of a record, and the message has another form: the field and
  // its type, with the position of the second occurrence alone.
  EXPECT_EQ(readError("users:\n  alice:\n    email: a\n    email: b\n"),
            "yaml: line 4, column 5: field email already set in type UserYAML");
  // The repeat is refused even though both values are empty and merging them would change nothing.
  EXPECT_EQ(readError("users: {}\nusers: {}\n"),
            "yaml: line 2, column 1: field users already set in type UsersFile");
  // Unknown keys may repeat; they are not read.
  EXPECT_EQ(readOk("users:\n  a:\n    x: 1\n    x: 2\n").size(), 1u);
}

TEST(UsersFileReader, TextThatIsNoYamlIsAnError) {
  // Among these are unclosed brackets and quotes, a tab used as indentation, an alias without an
  // anchor and a line indented less than its siblings. The exact wording is left open; there just
  // has to be an error.
  for (const std::string text :
       {"users: [\n", "users:\n  alice: {displayname: \"open\n", "users:\n\talice: {}\n",
        "users: *nowhere\n", "users:\n  alice: {}\n bob: {}\n", "\"unterminated\n",
        "users: {a: b, a\n"}) {
    EXPECT_FALSE(readError(text).empty()) << text;
  }
}

TEST(UsersFileReader, AnchorsAndAliasesReadAsTheirTexts) {
  // The groups anchor sits under an unknown key, so the reader cannot simply forget the values it
  // ignores. Carol takes over alice's whole record, including the inner alias to the groups, but
  // keeps her own username.
  const auto users = readOk(
      "defaults: &groups [admins, dev]\n"
      "users:\n"
      "  alice: &alice {displayname: &name Alice, groups: *groups}\n"
      "  bob: {displayname: *name, groups: *groups, email: &mail b@example.org}\n"
      "  carol: *alice\n");
  EXPECT_EQ(users, (std::vector<UserEntry>{
                       makeUser("alice", "Alice", "", "", {"admins", "dev"}),
                       makeUser("bob", "Alice", "", "b@example.org", {"admins", "dev"}),
                       makeUser("carol", "Alice", "", "", {"admins", "dev"})}));
}

TEST(UsersFileReader, VeryLongTextsAreReadLiterally) {
  // Name and group are 1,048,576 characters each, far more than a parser's usual read buffer.
  const std::string name(1 << 20, 'n');
  const std::string group(1 << 20, 'g');
  // The explicit \"? \" form is needed because YAML limits a key written as \"name: value\" to
  // 1024 characters.
  const auto users = readOk("users:\n  ? " + name + "\n  : {groups: [" + group + "]}\n");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].username, name);
  EXPECT_EQ(users[0].groups, std::vector<std::string>{group});
}

// Errors name a line and column, never the file's text: a users file holds
// password digests, and errors end up in logs and sync records.
TEST(UsersFileReader, ErrorsNeverQuoteTheFilesText) {
  // The marker word appears in turn as a key, value, alias, tag and directive, and next to a bad
  // escape and an invalid UTF-8 byte, so that errors from scanning, parsing and conversion are
  // each tried.
  for (const std::string text : {
           "users:\n  s3cret: {}\n  s3cret: {}\n",
           "users:\n  a:\n    groups: s3cret\n",
           "users:\n  a:\n    disabled: s3cret\n",
           "users:\n  a: s3cret\n",
           "users: s3cret\n",
           "s3cret\n",
           "users: *s3cret\n",
           "users:\n  a: {password: \"s3cret\n",
           "users:\n  a: {password: s3cret: x}\n",
           "users:\n  a:\n    extra: {s3cret: [s3cret: {}]}\n",
           "users:\n  a:\n    extra: {s3cret: 1, s3cret: 2}\n",
           "users:\n  a: {password: \"s3cret\\q\"}\n",
           "users:\n  a: {password: s3cret\xFF}\n",
           "users: !<!s3cret> {}\n%s3cret\n",
       }) {
    const std::string message = readError(text);
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    // Without this check a text that gave an empty message would pass the search above for the
    // wrong reason.
    EXPECT_FALSE(message.empty()) << text;
  }
}

TEST(UsersFileReader, DeepNestingFailsWithoutExhaustingTheStack) {
  // A reader that recursed once per level without a limit would risk running out of stack at this
  // depth.
  const int depth = 100000;
  // The shapes differ because each takes its own way through the parser: flow lists and mappings,
  // block lists, explicit keys, a mixture of them, and brackets that are never closed. The last
  // one nests under an unknown key, whose value must be bounded as well.
  for (const std::string& text : {
           "users: " + repeat("[", depth) + repeat("]", depth) + "\n",
           "users: " + repeat("{a: ", depth) + "b" + repeat("}", depth) + "\n",
           "users: " + repeat("[", depth) + "\n",
           "users:\n  a:\n    groups:\n      " + repeat("- ", depth) + "x\n",
           "users:\n  a:\n    groups:\n      " + repeat("? ", depth) + "x\n",
           repeat("[{a: ", depth),
           "other: " + repeat("[", depth) + repeat("]", depth) + "\nusers: {}\n",
       }) {
    EXPECT_FALSE(readError(text).empty());
  }
  // The top-level mapping is itself a level, so the 1000th bracket is level 1001 and fails.
  // \"other: \" takes seven columns, which puts that bracket in column 1007.
  EXPECT_EQ(readError("other: " + repeat("[", 1001) + repeat("]", 1001) + "\n"),
            "yaml: line 1, column 1007: nested deeper than 1000 levels");
  // With 999 brackets plus the mapping the depth is exactly 1000, the deepest that is accepted.
  EXPECT_EQ(readOk("other: " + repeat("[", 999) + repeat("]", 999) + "\nusers: {}\n").size(), 0u);
}

TEST(UsersFileReader, AliasesToUnknownOrOpenAnchorsAreErrors) {
  EXPECT_EQ(readError("users: *nowhere\n"), "yaml: line 1, column 8: unknown anchor");
  // Following this alias would never end, since the node contains itself. The error points at the
  // alias in column 15, not at the anchor.
  EXPECT_EQ(readError("users: &a {u: *a}\n"),
            "yaml: line 1, column 15: alias inside the node its anchor names");
  // An anchor given again names its latest node from there on.
  const auto users = readOk("a: &x one\nb: &x two\nusers: {u: {displayname: *x}}\n");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].displayName, "two");
}

// The streaming reader takes the file from a source in blocks: the same
// users, and a failing source is told from a file that is no YAML.
TEST(UsersFileReader, ReadsFromASourceInBlocks) {
  std::vector<UserEntry> many;
  // Many users make the text much longer than one block, so the reader has to call the source
  // again and again.
  for (int i = 0; i < 3000; ++i) many.push_back(makeUser("user" + std::to_string(i), "U", "p"));
  const std::string text = writeUsersFile(many);
  std::size_t at = 0;
  auto read = readUsersFile([&](std::span<char> buffer) -> platform::Result<std::size_t> {
    // A block is limited by the buffer, by 777 and by what is left. The odd size lets block
    // borders fall in the middle of names and keys, and once nothing is left the size is 0, which
    // signals the end.
    const std::size_t size = std::min<std::size_t>({buffer.size(), 777, text.size() - at});
    std::copy_n(text.data() + at, size, buffer.data());
    at += size;
    return size;
  });
  ASSERT_TRUE(read.users.ok()) << read.users.error().message();
  EXPECT_FALSE(read.sourceFailed);
  // Reading in blocks must give the same users as reading the text at once.
  EXPECT_EQ(*read.users, readOk(text));

  // The lambdas capture this variable by reference, so it has to start again from zero: the next
  // source uses it to tell its first call from the second.
  at = 0;
  auto failed = readUsersFile([&](std::span<char> buffer) -> platform::Result<std::size_t> {
    // The first call delivers up to 100 characters and the second fails, so the error comes in the
    // middle of the document.
    if (at > 0) return platform::Error("read users.yml: input/output error");
    at = std::min<std::size_t>(buffer.size(), 100);
    std::copy_n(text.data(), at, buffer.data());
    return at;
  });
  ASSERT_FALSE(failed.users.ok());
  EXPECT_TRUE(failed.sourceFailed);
  // The source's own message is passed on unchanged, without the \"yaml: \" prefix that parse
  // errors carry.
  EXPECT_EQ(failed.users.error().message(), "read users.yml: input/output error");

  auto broken = readUsersFile(
      [done = false](std::span<char> buffer) mutable -> platform::Result<std::size_t> {
        // The source ends normally after one block, which leaves the list open. That is a fault of
        // the text, so sourceFailed must stay false.
        if (done) return std::size_t{0};
        done = true;
        const std::string_view text = "users: [\n";
        std::copy(text.begin(), text.end(), buffer.data());
        return text.size();
      });
  ASSERT_FALSE(broken.users.ok());
  EXPECT_FALSE(broken.sourceFailed);
}

TEST(UsersFileReader, ExpandingAliasesFailsInsteadOfExhaustingMemory) {
  // A list of ten aliases nine times over: a billion texts.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level lists the previous one ten times, nine with a comma and one without, so l1 stands
  // for 100 texts and l2 for 1000, while the file grows by just one line.
  for (int level = 1; level <= 9; ++level) {
    const std::string previous = "*l" + std::to_string(level - 1);
    laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
              repeat(previous + ", ", 9) + previous + "]\n";
  }
  EXPECT_FALSE(readError(laughs + "users: {a: {groups: *l9}}\n").empty());
  // The same expansion is tried where a mapping of users is expected; here too an error must come
  // back, whatever its reason.
  EXPECT_FALSE(readError(laughs + "users: *l9\n").empty());

  // One long list given to many users.
  std::string manyUsers = "big: &big [" + repeat("group-name,", 50000) + "x]\nusers:\n";
  // The list has 50,001 entries and is used by 50,000 users, about 2.5 billion group names from a
  // file that stays small.
  for (int i = 0; i < 50000; ++i) manyUsers += "  u" + std::to_string(i) + ": {groups: *big}\n";
  EXPECT_EQ(readError(manyUsers),
            "yaml: document too large: its aliases expand beyond the size limit");

  // One long text given to many users.
  std::string longText = "big: &big " + std::string(1 << 20, 'x') + "\nusers:\n";
  // Each alias adds a single value here, but one of 1 MiB, so 50,000 of them come to almost 50
  // GiB. Counting values alone would not notice this; the length of the texts has to count too.
  for (int i = 0; i < 50000; ++i) longText += "  u" + std::to_string(i) + ": {email: *big}\n";
  EXPECT_EQ(readError(longText),
            "yaml: document too large: its aliases expand beyond the size limit");

  // One record with many keys given to many users.
  std::string wideRecord = "big: &big {";
  // The k keys are unknown and leave nothing in the resulting users, who would have just an email.
  // Walking through them for each of 50,000 users still costs work, so they count towards the
  // limit as well.
  for (int i = 0; i < 50000; ++i) wideRecord += "k" + std::to_string(i) + ": v, ";
  wideRecord += "email: x}\nusers:\n";
  for (int i = 0; i < 50000; ++i) wideRecord += "  u" + std::to_string(i) + ": *big\n";
  EXPECT_EQ(readError(wideRecord),
            "yaml: document too large: its aliases expand beyond the size limit");
}

TEST(UsersFileReader, ALargeFileWithoutAliasesIsWithinTheLimit) {
  std::vector<UserEntry> users;
  for (int i = 0; i < 20000; ++i) {
    // This gives 160,000 group entries, all written out. The limit is meant for aliases and must
    // not reject a file merely for being long.
    users.push_back(makeUser("user" + std::to_string(i), "User", "x", "u@example.org",
                             {"a", "b", "c", "d", "e", "f", "g", "h"}));
  }
  EXPECT_EQ(readOk(writeUsersFile(users)).size(), users.size());
}

}  // namespace
}  // namespace quorvane::authelia
