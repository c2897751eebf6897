// Authelia 4.39's user attributes: read from a users file, written back in
// their order and form, and converted to and from their JSON object.

#include <gtest/gtest.h>

#include "authelia/attributes_json.hpp"
#include "authelia/user_attributes.hpp"
#include "authelia/users_file.hpp"
#include "test_support.hpp"
#include "users_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::makeUser;
using testing::readError;
using testing::readOk;

// The directory comes from a macro that has to expand to a string literal, because the path is put
// together by joining adjacent literals at compile time.
constexpr const char* kFixture = QUORVANE_FIXTURES_DIR "/attributes/users.yml";

// John of the fixture: every attribute set.
UserAttributes johnsAttributes() {
  // The extras below are set out of name order on purpose of comparison: the JSON and YAML
  // expectations list them as badges, contractor, employee_id, level, on_call, projects. Tests
  // that compare against this value therefore also rely on insertion order having no effect.
  UserAttributes a;
  a.setText(AttributeText::kGivenName, "John");
  a.setText(AttributeText::kMiddleName, "Jacob");
  a.setText(AttributeText::kFamilyName, "Doe");
  a.setText(AttributeText::kNickname, "Johnny");
  a.setText(AttributeText::kGender, "male");
  a.setText(AttributeText::kBirthdate, "1970-01-31");
  a.setText(AttributeText::kWebsite, "https://john.example.com");
  a.setText(AttributeText::kProfile, "https://social.example.com/john");
  a.setText(AttributeText::kPicture, "https://john.example.com/me.png");
  a.setText(AttributeText::kZoneinfo, "Europe/Paris");
  a.setText(AttributeText::kLocale, "fr-FR");
  a.setText(AttributeText::kPhoneNumber, "+33 1 23 45 67 89");
  a.setText(AttributeText::kPhoneExtension, "1234");
  a.setText(AttributeText::kStreetAddress, "1 Rue de la Paix");
  a.setText(AttributeText::kLocality, "Paris");
  a.setText(AttributeText::kRegion, "Île-de-France");
  a.setText(AttributeText::kPostalCode, "75002");
  a.setText(AttributeText::kCountry, "FR");
  // The scalar types are spelled out because the kind is part of the value: the text E-1001, the
  // integer 7 and the boolean false each have their own written form in YAML and JSON.
  a.setExtra("employee_id", ExtraValue::single(std::string("E-1001")));
  a.setExtra("level", ExtraValue::single(std::int64_t{7}));
  a.setExtra("contractor", ExtraValue::single(false));
  a.setExtra("badges", ExtraValue::sequence({std::int64_t{101}, std::int64_t{202}}));
  a.setExtra("projects", ExtraValue::sequence({std::string("alpha"), std::string("beta")}));
  a.setExtra("on_call", ExtraValue::sequence({true, false}));
  return a;
}

TEST(UserAttributes, AnAuthelia439UsersFileReadsWithEveryAttribute) {
  const auto users = readOk(quorvane::testing::readAll(kFixture));
  // A fatal check, since the lines below index up to users[3] and must not run on a shorter
  // vector.
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0].username, "john");
  EXPECT_EQ(users[0].groups, (std::vector<std::string>{"admins", "dev"}));
  // Comparing the JSON first gives a readable difference when an attribute is wrong; the equality
  // after it also compares the attribute objects themselves.
  EXPECT_EQ(attributesToJson(users[0].attributes), attributesToJson(johnsAttributes()));
  EXPECT_EQ(users[0].attributes, johnsAttributes());

  // Harry's level of 0 is a set value, not an absent one, so it has to be in the expected
  // attributes for the comparison to hold.
  UserAttributes harry;
  harry.setText(AttributeText::kNickname, "The Boy Who Lived");
  harry.setText(AttributeText::kLocality, "Little Whinging");
  harry.setExtra("level", ExtraValue::single(std::int64_t{0}));
  harry.setExtra("contractor", ExtraValue::single(true));
  EXPECT_EQ(users[1].attributes, harry);

  UserAttributes bob;
  bob.setText(AttributeText::kLocale, "en-US");
  // An empty sequence counts as an attribute of its own. Empty texts are dropped, but this extra
  // must survive reading with no elements in it.
  bob.setExtra("projects", ExtraValue::sequence({}));
  EXPECT_TRUE(users[2].disabled);
  EXPECT_EQ(users[2].attributes, bob);
  EXPECT_TRUE(users[3].attributes.empty());
}

TEST(UserAttributes, AreWrittenAfterDisabledInTheirOrderAndForm) {
  // John is given groups and the disabled flag so that the expected text shows where the
  // attributes begin: directly after disabled, with given_name first.
  UserEntry user = makeUser("john", "John Doe", "$x$", "j@example.org", {"dev"}, true);
  user.attributes = johnsAttributes();
  user.attributes.setText(AttributeText::kGender, "");              // empty: left out
  user.attributes.setText(AttributeText::kPhoneExtension, "0042");  // a text that reads as a number
  // A line break makes the writer use a literal block. The value does not end in a newline, so the
  // block header is |- rather than |, which would add one when read back.
  user.attributes.setText(AttributeText::kNickname, "two\nlines");
  // Unquoted, this text would come back as a boolean. The writer must quote it, while the real
  // boolean of contractor stays plain.
  user.attributes.setExtra("note", ExtraValue::single(std::string("true")));
  // An empty extra text is written as \"\" and kept, unlike the empty gender above. The capital
  // letter puts this name ahead of the lower-case ones.
  user.attributes.setExtra("Zeta", ExtraValue::single(std::string("")));
  // Together with item9 this pins the natural order of extra names: the digits compare as numbers,
  // so 9 comes before 10, where a plain character comparison would put item10 first.
  user.attributes.setExtra("item10", ExtraValue::single(std::int64_t{-5}));
  user.attributes.setExtra("item9", ExtraValue::sequence({}));
  // The whole file is compared, so indentation, order and quoting are all fixed here. The
  // birthdate, the extension 0042 and the postal code are quoted because plain they would look
  // like a date or numbers; the phone number contains spaces and stays plain.
  EXPECT_EQ(writeUsersFile({user}),
            "users:\n"
            "    john:\n"
            "        displayname: John Doe\n"
            "        password: $x$\n"
            "        email: j@example.org\n"
            "        groups:\n"
            "            - dev\n"
            "        disabled: true\n"
            "        given_name: John\n"
            "        middle_name: Jacob\n"
            "        family_name: Doe\n"
            "        nickname: |-\n"
            "            two\n"
            "            lines\n"
            "        birthdate: \"1970-01-31\"\n"
            "        website: https://john.example.com\n"
            "        profile: https://social.example.com/john\n"
            "        picture: https://john.example.com/me.png\n"
            "        zoneinfo: Europe/Paris\n"
            "        locale: fr-FR\n"
            "        phone_number: +33 1 23 45 67 89\n"
            "        phone_extension: \"0042\"\n"
            "        address:\n"
            "            street_address: 1 Rue de la Paix\n"
            "            locality: Paris\n"
            "            region: Île-de-France\n"
            "            postal_code: \"75002\"\n"
            "            country: FR\n"
            "        extra:\n"
            "            Zeta: \"\"\n"
            "            badges:\n"
            "                - 101\n"
            "                - 202\n"
            "            contractor: false\n"
            "            employee_id: E-1001\n"
            "            item9: []\n"
            "            item10: -5\n"
            "            level: 7\n"
            "            note: \"true\"\n"
            "            on_call:\n"
            "                - true\n"
            "                - false\n"
            "            projects:\n"
            "                - alpha\n"
            "                - beta\n");
}

TEST(UserAttributes, LongExtraNamesAreExplicitKeys) {
  UserEntry user = makeUser("u");
  // At 130 characters the name is long enough for the writer to leave the usual \"name: value\"
  // form and put the key after a question mark, with its value after a colon on the next line.
  const std::string name(130, 'x');
  user.attributes.setExtra(name, ExtraValue::single(std::int64_t{1}));
  // The second name is the first plus one letter, so it sorts directly after it. Its value tests
  // the sequence form under an explicit key, and the item is quoted because a bare \"a: b\" would
  // read as a mapping.
  user.attributes.setExtra(name + "s", ExtraValue::sequence({std::string("a: b")}));
  const std::string file = writeUsersFile({user});
  // Searching for the fragment leaves the user's other lines out of this test; the streamed file
  // shows the whole text if the fragment is not found.
  EXPECT_NE(file.find("        extra:\n"
                      "            ? " +
                      name +
                      "\n"
                      "            : 1\n"
                      "            ? " +
                      name +
                      "s\n"
                      "            :\n"
                      "                - 'a: b'\n"),
            std::string::npos)
      << file;
  // The explicit form must also be readable: both names and both values have to come back equal to
  // what was written.
  EXPECT_EQ(readOk(file), std::vector<UserEntry>{user});
}

TEST(UserAttributes, TheFixtureWrittenBackReadsTheSame) {
  const auto users = readOk(quorvane::testing::readAll(kFixture));
  const std::string written = writeUsersFile(users);
  // The reader returns users in file order, but the writer puts them in natural order of username.
  // The expectation is therefore a sorted copy, as john precedes harry in the fixture and follows
  // him once written.
  auto sorted = users;
  std::stable_sort(sorted.begin(), sorted.end(), [](const UserEntry& a, const UserEntry& b) {
    return naturalLess(a.username, b.username);
  });
  EXPECT_EQ(readOk(written), sorted);
  // Writing what was read back gives the same bytes.
  EXPECT_EQ(writeUsersFile(readOk(written)), written);
}

TEST(UserAttributes, ExtraValuesAreTypedAsAutheliaReadsThem) {
  // Each pair is the YAML source of one value and the scalar it must become. Integers may have a
  // sign, underscores or a base prefix: 0x1F is 16 + 15 = 31, and 017 and 0o17 are both 8 + 7 =
  // 15. One past INT64_MAX does not wrap or fail but stays text, as do fractions and dates. Quotes
  // force text unless an explicit tag such as !!int overrules them.
  const std::vector<std::pair<std::string, ExtraScalar>> cases = {
      {"true", true},
      {"False", false},
      {"yes", std::string("yes")},  // YAML 1.1 words are texts to Authelia
      {"off", std::string("off")},
      {"42", std::int64_t{42}},
      {"-7", std::int64_t{-7}},
      {"+3", std::int64_t{3}},
      {"0x1F", std::int64_t{31}},
      {"0o17", std::int64_t{15}},
      {"017", std::int64_t{15}},
      {"0b101", std::int64_t{5}},
      {"1_000", std::int64_t{1000}},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::string("9223372036854775808")},
      {"1.5", std::string("1.5")},
      {"2001-12-14", std::string("2001-12-14")},
      {"'42'", std::string("42")},
      {"\"true\"", std::string("true")},
      {"!!str 42", std::string("42")},
      {"!!int '42'", std::int64_t{42}},
      {"!!bool \"true\"", true},
      {"|\n        7\n", std::string("7\n")},
      {"_1", std::string("_1")},
      {"E-1", std::string("E-1")},
  };
  for (const auto& [written, expected] : cases) {
    // The value follows \"x: \" at an indent of six, so the block scalar case, whose content is
    // indented by eight, nests properly. The extra newline appended here does not change it, since
    // a plain | keeps a single final line break.
    const auto users = readOk("users:\n  u:\n    extra:\n      x: " + written + "\n");
    ASSERT_EQ(users.size(), 1u) << written;
    // Guards the index on the next line, and shows that a value is never dropped for being of an
    // unusual form.
    ASSERT_EQ(users[0].attributes.extra().size(), 1u) << written;
    EXPECT_EQ(users[0].attributes.extra()[0].value, ExtraValue::single(expected)) << written;
  }
}

TEST(UserAttributes, ExtraKeysAreKeptWhateverTheirNames) {
  // The names are given out of order to show the sorting: the null key becomes the empty name and
  // comes first, and b9 goes before b10.
  const auto users = readOk(
      "users:\n  u:\n    extra:\n      undeclared: 1\n      ~: y\n      b10: 1\n      b9: 2\n");
  ASSERT_EQ(users.size(), 1u);
  std::vector<std::string> names;
  for (const auto& attribute : users[0].attributes.extra()) names.push_back(attribute.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "b9", "b10", "undeclared"}));
  // A null name reads as the empty one: given with "" it is given twice.
  EXPECT_EQ(readError("users:\n  u:\n    extra:\n      \"\": x\n      ~: y\n"),
            "yaml: line 5, column 7: mapping key already defined at line 4, column 7");
  EXPECT_EQ(readError("users:\n  u:\n    extra:\n      a: 1\n      b: 2\n      a: 3\n"),
            "yaml: line 6, column 7: mapping key already defined at line 4, column 7");
}

TEST(UserAttributes, AttributesOfTheWrongKindAreErrors) {
  // For a wrong kind the position is that of the value, not its key: four spaces and \"given_name:
  // \" take 16 columns, so the list starts at 17. For a repeated field it is the second key. A
  // null is refused as an extra, though it is accepted for a text attribute, and a field set twice
  // fails even when both values are empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"users:\n  u:\n    given_name: [a]\n",
       "yaml: line 3, column 17: cannot unmarshal !!seq into string"},
      {"users:\n  u:\n    address: text\n",
       "yaml: line 3, column 14: cannot unmarshal !!str into AddressYAML"},
      {"users:\n  u:\n    address: {locality: {a: b}}\n",
       "yaml: line 3, column 25: cannot unmarshal !!map into string"},
      {"users:\n  u:\n    extra: [a]\n",
       "yaml: line 3, column 12: cannot unmarshal !!seq into map[string]any"},
      {"users:\n  u:\n    extra: {x: {a: b}}\n",
       "yaml: line 3, column 16: cannot unmarshal !!map into string, integer or boolean"},
      {"users:\n  u:\n    extra: {x: [[1]]}\n",
       "yaml: line 3, column 17: cannot unmarshal !!seq into string, integer or boolean"},
      {"users:\n  u:\n    extra: {x: ~}\n",
       "yaml: line 3, column 16: cannot unmarshal !!null into string, integer or boolean"},
      {"users:\n  u:\n    extra: {x: !!int ten}\n",
       "yaml: line 3, column 16: cannot unmarshal !!str into int"},
      {"users:\n  u:\n    nickname: a\n    nickname: b\n",
       "yaml: line 4, column 5: field nickname already set in type UserYAML"},
      {"users:\n  u:\n    address: {region: a, region: b}\n",
       "yaml: line 3, column 26: field region already set in type AddressYAML"},
      {"users:\n  u:\n    extra: {}\n    extra: {}\n",
       "yaml: line 4, column 5: field extra already set in type UserYAML"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(readError(text), message) << text;
}

TEST(UserAttributes, EmptyAndNullAttributesAreNone) {
  const auto users = readOk(
      "users:\n  u:\n    given_name: ''\n    nickname: ~\n    address: ~\n    extra:\n"
      "  v:\n    address: {}\n    extra: {}\n    unknown_attribute: x\n");
  ASSERT_EQ(users.size(), 2u);
  // An empty text, a null text, a null address and an extra key without a value each leave nothing
  // behind.
  EXPECT_TRUE(users[0].attributes.empty());
  // An empty address or extra mapping adds nothing either, and an unknown key beside them is
  // skipped without an error.
  EXPECT_TRUE(users[1].attributes.empty());
  // With nothing set, the writer must not leave a bare address or extra heading: the output equals
  // that of users who never had attributes.
  EXPECT_EQ(writeUsersFile(users), writeUsersFile({makeUser("u"), makeUser("v")}));
}

TEST(AttributesJson, IsCanonicalInTheUsersFilesOrder) {
  // No empty address or extra object appears when there is nothing to put in it.
  EXPECT_EQ(attributesToJson(UserAttributes()), "{}");
  // The order is fixed: the texts as in the users file, then the address object, then the extras
  // sorted by name. Sequences become arrays and keep their own order.
  EXPECT_EQ(attributesToJson(johnsAttributes()),
            R"({"given_name":"John","middle_name":"Jacob","family_name":"Doe",)"
            R"("nickname":"Johnny","gender":"male","birthdate":"1970-01-31",)"
            R"("website":"https://john.example.com","profile":"https://social.example.com/john",)"
            R"("picture":"https://john.example.com/me.png","zoneinfo":"Europe/Paris",)"
            R"("locale":"fr-FR","phone_number":"+33 1 23 45 67 89","phone_extension":"1234",)"
            R"("address":{"street_address":"1 Rue de la Paix","locality":"Paris",)"
            R"("region":"Île-de-France","postal_code":"75002","country":"FR"},)"
            R"("extra":{"badges":[101,202],"contractor":false,"employee_id":"E-1001",)"
            R"("level":7,"on_call":[true,false],"projects":["alpha","beta"]}})");
  // The same attributes given in another order give the same text.
  auto reordered = attributesFromJson(
      R"({"extra":{"projects":["alpha","beta"],"on_call":[true,false],"level":7,)"
      R"("employee_id":"E-1001","contractor":false,"badges":[101,202]},)"
      R"("address":{"country":"FR","postal_code":"75002","region":"Île-de-France",)"
      R"("locality":"Paris","street_address":"1 Rue de la Paix"},"phone_extension":"1234",)"
      R"("phone_number":"+33 1 23 45 67 89","locale":"fr-FR","zoneinfo":"Europe/Paris",)"
      R"("picture":"https://john.example.com/me.png","profile":"https://social.example.com/john",)"
      R"("website":"https://john.example.com","birthdate":"1970-01-31","gender":"male",)"
      R"("nickname":"Johnny","family_name":"Doe","middle_name":"Jacob","given_name":"John"})");
  // Stops before the result is dereferenced, and prints the parser's message if it failed.
  ASSERT_TRUE(reordered.ok()) << reordered.error().message();
  // The input lists its keys in reverse at each level, yet the result is equal. The arrays were
  // not reversed, because the order of their elements is part of the value.
  EXPECT_EQ(*reordered, johnsAttributes());
  EXPECT_EQ(attributesToJson(*reordered), attributesToJson(johnsAttributes()));
}

TEST(AttributesJson, RoundTripsHostileTextsAndExtremeIntegers) {
  UserAttributes attributes;
  // The length is passed because the text holds a NUL, at which a plain literal would end after
  // the a. The bytes are a, NUL, quote, backslash and newline (5), U+2028 (3) and the emoji (4),
  // 12 in total.
  attributes.setText(AttributeText::kNickname, std::string("a\0\"\\\n\u2028😀", 12));
  // Names need escaping as much as values do. The two extreme integers would be spoiled by a
  // detour through double, which cannot hold INT64_MAX exactly, and the mixed kinds must each keep
  // their type.
  attributes.setExtra(std::string("k\0\"", 3),
                      ExtraValue::sequence({INT64_MIN, INT64_MAX, std::string(""), false}));
  const auto back = attributesFromJson(attributesToJson(attributes));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, attributes);
}

TEST(AttributesJson, RefusesWhatIsNoAttribute) {
  // JSON is read more strictly than the users file: an unknown name is refused, also when a known
  // one stands at the wrong level, such as street_address outside address. An integer beyond
  // INT64_MAX or a fraction is an error here, whereas the YAML reader keeps it as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "attributes: not a JSON object"},
      {"{", "attributes: not JSON: "},
      {R"({"nickname":1})", "attributes: \"nickname\": not a string"},
      {R"({"street_address":"x"})", "attributes: unknown attribute \"street_address\""},
      {R"({"address":{"nickname":"x"}})", "attributes: unknown attribute \"address.nickname\""},
      {R"({"address":"x"})", "attributes: \"address\": not an object"},
      {R"({"extra":[]})", "attributes: \"extra\": not an object"},
      {R"({"extra":{"x":1.5}})", "attributes: extra \"x\": not a string, integer or boolean"},
      {R"({"extra":{"x":null}})", "attributes: extra \"x\": not a string, integer or boolean"},
      {R"({"extra":{"x":[{}]}})", "attributes: extra \"x\": not a string, integer or boolean"},
      {R"({"extra":{"x":9223372036854775808}})",
       "attributes: extra \"x\": not a string, integer or boolean"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = attributesFromJson(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // Only the start is compared, because \"not JSON: \" is followed by details from the parser.
    // If the message is shorter than expected, substr returns what there is and the comparison
    // fails.
    EXPECT_EQ(parsed.error().message().substr(0, message.size()), message) << text;
  }
  // Empty texts are no attributes.
  const auto empty = attributesFromJson(R"({"nickname":"","address":{"region":""},"extra":{}})");
  ASSERT_TRUE(empty.ok());
  // The arrow reaches through the result to the attributes, so this asks whether the parsed object
  // has any attribute set.
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quorvane::authelia
