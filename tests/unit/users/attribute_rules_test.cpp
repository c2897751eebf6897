/*
 * Checks how a user's attributes travel from request JSON to stored JSON, and what each refusal
 * says. The first tests pass small JSON texts through one helper that reads them against a shared
 * set of declared extra attributes and writes the result back, so a whole outcome compares as one
 * string. The later ones go through the request decoders: a single-user update is decoded and then
 * applied to the stored fields, while a bulk request only captures each user's attributes for
 * later. Everything runs in memory, without a database.
 */
#include "users/attribute_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "api/bulk_request.hpp"
#include "api/user_update_request.hpp"
#include "authelia/attributes_json.hpp"

namespace quorvane::users {
namespace {

using api::decodeBulkUserRequest;
using api::decodeUserUpdate;

using Type = config::ExtraAttributeDeclaration::ValueType;

// Each entry is a name, a value type and whether it is multi-valued. Every type appears once
// single and once multi-valued, so both shapes of each are covered.
const config::ExtraAttributeDeclarations kDeclared = {
    {"employee", Type::String, false}, {"level", Type::Integer, false},
    {"active", Type::Boolean, false},  {"badges", Type::String, true},
    {"shifts", Type::Integer, true},   {"flags", Type::Boolean, true}};

TEST(AttributeRules, Birthdates) {
  // A bare year is enough, and year 0000 goes with a month and day when the year is not given.
  // 2000 is a leap year, so its 29 February exists.
  for (const char* good :
       {"1990-05-17", "1990", "0000-05-17", "2000-02-29", "0000-02-29", "2023-12-31"}) {
    EXPECT_TRUE(isBirthdate(good)) << good;
  }
  // Months and days need two digits and must exist: April has 30 days, and 1900 was no leap year
  // because it divides by 100 but not by 400. The last value ends in a capital letter O, not a
  // zero.
  for (const char* bad : {"", "90", "1990-5-17", "1990-13-01", "1990-00-10", "1990-04-31",
                          "1900-02-29", "1990/05/17", "1990-05-17T00:00:00Z", "199O"}) {
    EXPECT_FALSE(isBirthdate(bad)) << bad;
  }
}

// Returns the normalized JSON, or the refusal's message behind "error: ", so accepted and refused
// input can share one comparison. The text must be well-formed JSON, since boost::json::parse
// throws otherwise.
std::string read(const std::string& json) {
  auto attributes = readRequestAttributes(boost::json::parse(json), kDeclared);
  if (!attributes) return "error: " + attributes.error().message();
  return authelia::attributesToJson(*attributes);
}

// The output order is fixed and does not follow the request: locale sent first comes out after
// given_name, and extra attributes come out sorted by name. Empty strings are dropped, also inside
// a list, so ["a","","b"] becomes ["a","b"], but 0, false and an empty list are real values and
// stay.
TEST(AttributeRules, ReadsWhatAutheliaAccepts) {
  const struct {
    const char* given;
    const char* expected;
  } cases[] = {
      {R"({})", R"({})"},
      {R"({"locale":"en-US","given_name":"A","nickname":""})",
       R"({"given_name":"A","locale":"en-US"})"},
      {R"({"address":{"country":"FR","street_address":"1 rue\nB"}})",
       R"({"address":{"street_address":"1 rue\nB","country":"FR"}})"},
      {R"({"extra":{"level":0,"active":false,"employee":"E1","shifts":[],"flags":[true,false]}})",
       R"({"extra":{"active":false,"employee":"E1","flags":[true,false],"level":0,"shifts":[]}})"},
      {R"({"extra":{"employee":"","badges":["a","","b"]}})", R"({"extra":{"badges":["a","b"]}})"},
      {R"({"birthdate":"0000-03-01","website":"https://x.org","picture":"http://x.org/p.png"})",
       R"({"birthdate":"0000-03-01","website":"https://x.org","picture":"http://x.org/p.png"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.given), c.expected) << c.given;
}

// Each message starts with the path of the attribute at fault, down to the extra attribute's name.
// 18446744073709551615 is 2^64-1, which does not fit a signed 64-bit integer, so it gets the same
// refusal as 1.5. A wrong element in a list is reported with the single-value message, as [true,1]
// shows.
TEST(AttributeRules, RefusalsNameTheAttribute) {
  const struct {
    const char* given;
    const char* error;
  } cases[] = {
      {R"([])", "attributes: must be an object"},
      {R"({"website":"example.com"})", "attributes.website: not an http(s) URL"},
      {R"({"profile":"ftp://x"})", "attributes.profile: not an http(s) URL"},
      {R"({"picture":"x"})", "attributes.picture: not an http(s) URL"},
      {R"({"locale":"en_US"})", "attributes.locale: not a language tag Authelia knows"},
      {R"({"locale":"zz"})", "attributes.locale: not a language tag Authelia knows"},
      {R"({"locale":"en-abcde"})", "attributes.locale: not a language tag Authelia knows"},
      {R"({"website":"https://example.org/100%"})", "attributes.website: not an http(s) URL"},
      {R"({"picture":"http://x.org/a%g1"})", "attributes.picture: not an http(s) URL"},
      {R"({"profile":"http://[example.org]/"})", "attributes.profile: not an http(s) URL"},
      {R"({"birthdate":"17.05.1990"})",
       "attributes.birthdate: not a date as YYYY-MM-DD, YYYY or 0000-MM-DD"},
      {R"({"gender":1})", "attributes.gender: must be a string"},
      {R"({"address":"x"})", "attributes.address: must be an object"},
      {R"({"address":{"city":"x"}})", "attributes: unknown attribute \"address.city\""},
      {R"({"name":"x"})", "attributes: unknown attribute \"name\""},
      {R"({"extra":[]})", "attributes.extra: must be an object"},
      {R"({"extra":{"other":1}})",
       "attributes.extra: \"other\" is not declared in "
       "authentication_backend.file.extra_attributes"},
      {R"({"extra":{"level":"7"}})", "attributes.extra.level: must be an integer"},
      {R"({"extra":{"level":1.5}})", "attributes.extra.level: must be an integer"},
      {R"({"extra":{"level":18446744073709551615}})", "attributes.extra.level: must be an integer"},
      {R"({"extra":{"active":"true"}})", "attributes.extra.active: must be a boolean"},
      {R"({"extra":{"employee":5}})", "attributes.extra.employee: must be a string"},
      {R"({"extra":{"employee":["a"]}})", "attributes.extra.employee: must be a string"},
      {R"({"extra":{"shifts":3}})",
       "attributes.extra.shifts: must be an array (multi-valued) of values each an integer"},
      {R"({"extra":{"flags":[true,1]}})", "attributes.extra.flags: must be a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.given), std::string("error: ") + c.error) << c.given;
}

TEST(AttributeRules, SizesAreBounded) {
  // One byte over the limit, which the message gives as 65536.
  const std::string longText(kMaxTextBytes + 1, 'a');
  EXPECT_EQ(read(R"({"nickname":")" + longText + R"("})"),
            "error: attributes.nickname: too long (max 65536 bytes)");
  // Dropping one character leaves exactly the limit, which is accepted. The output is then the
  // text plus the 15 characters of the JSON around it.
  EXPECT_EQ(read(R"({"nickname":")" + longText.substr(1) + R"("})").size(),
            kMaxTextBytes + std::string(R"({"nickname":""})").size());
  std::string values = "[";
  // The loop includes the limit itself, so it writes 101 values where 100 are allowed.
  for (std::size_t i = 0; i <= kMaxExtraValues; ++i) values += i == 0 ? "1" : ",1";
  EXPECT_EQ(read(R"({"extra":{"shifts":)" + values + "]}}"),
            "error: attributes.extra.shifts: more than 100 values");
  std::string many = R"({"extra":{)";
  // Again one too many: n0 to n64 make 65 members. None of them is declared, so the expected
  // message also shows that the count is checked before the names.
  for (std::size_t i = 0; i <= kMaxExtraAttributes; ++i) {
    many += (i == 0 ? "" : ",") + std::string("\"n") + std::to_string(i) + "\":1";
  }
  EXPECT_EQ(read(many + "}}"), "error: attributes.extra: more than 64 attributes");
}

TEST(AttributeRules, PatchReplacesTheWholeSetAndEmptyClears) {
  auto update =
      decodeUserUpdate(R"({"attributes":{"locale":"fr","extra":{"level":2}}})", kDeclared);
  ASSERT_TRUE(update) << update.error().message();
  // The stored nickname is absent from the update, so it must be gone afterwards: an update
  // replaces the set and does not merge into it.
  database::EditableUser fields{"A", "a@x.org", "[]", false, R"({"nickname":"n"})"};
  auto changes = applyUserUpdate(*update, fields);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->members, std::vector<std::string_view>{"attributes"});
  EXPECT_EQ(fields.attributes, R"({"locale":"fr","extra":{"level":2}})");

  // An empty object clears the attributes, and the stored form of none is the empty string, not
  // "{}".
  update = decodeUserUpdate(R"({"attributes":{}})", kDeclared);
  ASSERT_TRUE(update);
  ASSERT_TRUE(applyUserUpdate(*update, fields));
  EXPECT_EQ(fields.attributes, "");

  // Null is refused instead of clearing, so {} is the way to clear. A problem inside the object is
  // refused while decoding, before there is an update to apply.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"attributes":null})", "Member \"attributes\" must be an object"},
           {R"({"attributes":"x"})", "Member \"attributes\" must be an object"},
           {R"({"attributes":{"locale":"??"}})",
            "Invalid member \"attributes\": attributes.locale: not a language tag Authelia knows"},
       }) {
    auto refused = decodeUserUpdate(body, kDeclared);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().message(), error);
  }
}

// Bulk decoding keeps the attributes as they were sent, without applying the attribute rules: a
// plain string and an undeclared nested object both get through. Null leaves the user without
// attributes.
TEST(BulkAttributes, AreCapturedPerUserAndBounded) {
  auto request = decodeBulkUserRequest(
      R"({"users":[{"username":"a","attributes":{"locale":"en","extra":{"shifts":[1,2]}}},)"
      R"({"username":"b","Attributes":null},{"username":"c","attributes":"text"},)"
      R"({"username":"d","attributes":{"a":{"b":[[{}]]}},"email":"d@x"}]})");
  ASSERT_TRUE(request) << request.error().message();
  const auto& users = request->Users;
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(boost::json::serialize(*users[0].Attributes),
            R"({"locale":"en","extra":{"shifts":[1,2]}})");
  EXPECT_FALSE(users[1].Attributes);
  EXPECT_EQ(boost::json::serialize(*users[2].Attributes), R"("text")");
  EXPECT_EQ(boost::json::serialize(*users[3].Attributes), R"({"a":{"b":[[{}]]}})");
  EXPECT_EQ(users[3].Email, "d@x");  // the fields after the attributes are read as before

  // The array alone holds exactly kMaxAttributeValues zeros, so the values around it push the
  // first user over the limit.
  std::string many = "[";
  for (std::size_t i = 0; i < kMaxAttributeValues; ++i) many += i == 0 ? "0" : ",0";
  request =
      decodeBulkUserRequest(R"({"users":[{"username":"a","attributes":{"x":)" + many +
                            R"(]}},{"username":"b","attributes":{"x":[0]}},{"username":"c"}]})");
  ASSERT_TRUE(request) << request.error().message();
  // Too many values mark only that user and drop the captured attributes; the request still
  // decodes. The next user is not marked, so the count starts afresh for each one, and the third
  // shows that reading carries on correctly.
  EXPECT_TRUE(request->Users[0].AttributesTooLarge);  // the object and its member are two more
  EXPECT_FALSE(request->Users[0].Attributes);
  EXPECT_FALSE(request->Users[1].AttributesTooLarge);
  EXPECT_EQ(request->Users[2].Username, "c");
}

}  // namespace
}  // namespace quorvane::users
