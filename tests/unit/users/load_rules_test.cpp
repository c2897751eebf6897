/*
 * Checks which users of a loaded users file are refused, and in what words. Each test builds plain
 * User values, refusals() turns them into the views findLoadRefusals() reads, and reasons()
 * flattens the answer into one text. That text is compared whole, so a missing, extra or misplaced
 * refusal fails a test just as wrong wording does. Users are judged first by their own fields,
 * then against each other under different search settings.
 */
#include "users/load_rules.hpp"

#include <gtest/gtest.h>

namespace quorvane::users {
namespace {

using authelia::AttributeText;
using authelia::ExtraValue;
using Type = config::ExtraAttributeDeclaration::ValueType;

// Default password of User: a digest the load rules take, so that a case is refused for the field
// it is about and not for its password.
constexpr std::string_view kDigest =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";

// An aggregate, so a case gives its fields in this order and may stop early; the defaults left in
// place pass the rules.
struct User {
  std::string username;
  std::string email;
  authelia::UserAttributes attributes = {};
  std::string password = std::string(kDigest);
  std::string displayName = "N";
};

std::vector<RefusedUser> refusals(const std::vector<User>& users,
                                  config::UsersFileSettings settings) {
  std::vector<authelia::UserView> views;
  // By reference, because the view below keeps the address of the element's attributes; the
  // address of a loop copy would dangle after each turn.
  for (const auto& user : users) {
    // A user without attributes is handed over with a null pointer, not with a pointer to an empty
    // set.
    views.push_back({user.username,
                     user.displayName,
                     user.password,
                     user.email,
                     {},
                     false,
                     user.attributes.empty() ? nullptr : &user.attributes});
  }
  return findLoadRefusals(views, settings);
}

authelia::UserAttributes withText(AttributeText field, std::string value) {
  authelia::UserAttributes attributes;
  attributes.setText(field, std::move(value));
  return attributes;
}

authelia::UserAttributes withExtra(std::string name, ExtraValue value) {
  authelia::UserAttributes attributes;
  attributes.setExtra(std::move(name), std::move(value));
  return attributes;
}

std::string reasons(const std::vector<RefusedUser>& found) {
  std::string out;
  // One line per refusal, so an empty text means that nobody was refused.
  for (const auto& refusal : found) out += refusal.username + ": " + refusal.reason + "\n";
  return out;
}

TEST(LoadRules, AFileWithoutUsersIsRefused) {
  // This refusal concerns the file and not a user: its username is empty, and the line starts with
  // the colon.
  EXPECT_EQ(reasons(refusals({}, {})), ": the users file holds no user: Authelia refuses it\n");
}

TEST(LoadRules, EachUsersOwnFields) {
  // level is declared as one integer, tags as a list of strings. The users from "typed" on are
  // measured against these two declarations.
  const config::UsersFileSettings settings{
      {}, {{"level", Type::Integer, false}, {"tags", Type::String, true}}, {}};
  const std::vector<User> users = {
      {"ok", "ok@x.org", withText(AttributeText::kLocale, "en-US")},
      {"nopass", "", {}, ""},
      {"noname", "", {}, std::string(kDigest), ""},
      {"plain", "", {}, "secret"},
      {"site", "", withText(AttributeText::kWebsite, "https://example.org/100%")},
      {"locale", "", withText(AttributeText::kLocale, "zz")},
      {"undeclared", "", withExtra("other", ExtraValue::single(std::string("x")))},
      {"typed", "", withExtra("level", ExtraValue::single(std::string("7")))},
      {"listed", "", withExtra("level", ExtraValue::sequence({std::int64_t{7}}))},
      {"single", "", withExtra("tags", ExtraValue::single(std::string("a")))},
      {"mixed", "", withExtra("tags", ExtraValue::sequence({std::int64_t{1}}))},
  };
  // "ok" and "mixed" do not appear. The list in "mixed" passes although it holds an integer and
  // tags is declared as String, while the text "7" in "typed" is refused for level: there the
  // value's type counts, not what it could be read as.
  EXPECT_EQ(reasons(refusals(users, settings)),
            "nopass: password is empty\n"
            "noname: displayname is empty\n"
            "plain: password: provided encoded hash has an invalid format: the digest doesn't "
            "begin with the delimiter '$'\n"
            "site: attributes.website: parse \"https://example.org/100%\": invalid URL escape "
            "\"%\"\n"
            "locale: attributes.locale: \"zz\" is not a language tag Authelia knows\n"
            "undeclared: attributes.extra: \"other\" is not declared in "
            "authentication_backend.file.extra_attributes\n"
            "typed: attributes.extra.level: is not of the declared value_type integer\n"
            "listed: attributes.extra.level: is a list but not declared multi_valued\n"
            "single: attributes.extra.tags: is one value but declared multi_valued\n");
}

TEST(LoadRules, SearchSettingsAcrossUsers) {
  const std::vector<User> users = {
      {"JMuller", "j@x.org"},        {"alice", "Alice@Example.org"},
      {"bob", "alice@example.ORG"},  {"carol", "dave@x.org"},
      {"dave", "d@x.org"},           {"eve@x.org", "eve@x.org"},
      {"frank", "\u212Arank@x.org"}, {"k", ""},
  };
  EXPECT_EQ(reasons(refusals(users, {{false, false}, {}, {}})), "");
  EXPECT_EQ(reasons(refusals(users, {{false, true}, {}, {}})),
            "alice: email is already used by another user: Authelia's e-mail search is on\n"
            "bob: email is already used by another user: Authelia's e-mail search is on\n");
  // With this setting alone the address shared by alice and bob passes, and so do capitals in an
  // email; only the username has to be lowercase.
  EXPECT_EQ(reasons(refusals(users, {{true, false}, {}, {}})),
            "JMuller: username must be lowercase: Authelia's case-insensitive search is on\n");
  // One clash seen from both sides: the e-mail search blames the user whose email is taken as a
  // username, the case-insensitive search the user whose username is taken as an email.
  const std::vector<User> crossed = {{"carol", "Dave@x.org"}, {"dave@x.org", "d@x.org"}};
  EXPECT_EQ(reasons(refusals(crossed, {{false, true}, {}, {}})),
            "carol: email is another user's username: Authelia's e-mail search is on\n");
  EXPECT_EQ(reasons(refusals(crossed, {{true, false}, {}, {}})),
            "dave@x.org: username is another user's email: Authelia's case-insensitive search is "
            "on\n");
}

}  // namespace
}  // namespace quorvane::users
