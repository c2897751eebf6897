/*
 * Checks the JSON that describes what changed between two states of a user. Most cases start from
 * one sample user, edit a copy and compare the two, expecting only the fields that differ, or an
 * empty string when nothing does. Plain fields and attributes are given as old and new values,
 * groups as names added and removed. Changes to the disabled flag and to bare group lists have
 * functions of their own, tested at the end.
 */
#include "users/audit_changes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::users {
namespace {

database::EditableUser someone() {
  return {"Ann", "ann@example.org", R"(["dev","ops"])", false, R"({"given_name":"Ann"})"};
}

TEST(FieldChanges, NameOnlyWhatDiffersWithItsOldAndNewValues) {
  struct Case {
    const char* what;
    void (*edit)(database::EditableUser&);
    std::string expected;
  };
  // Groups compare as sets of names: qa given twice is reported once, and a new order or spacing
  // is no change. Attributes compare one by one, with null for the side that lacks a value.
  const Case cases[] = {
      {"nothing", [](database::EditableUser&) {}, ""},
      {"display name", [](database::EditableUser& u) { u.displayName = "Ann B."; },
       R"({"display_name":{"old":"Ann","new":"Ann B."}})"},
      {"e-mail", [](database::EditableUser& u) { u.email = "a@example.org"; },
       R"({"email":{"old":"ann@example.org","new":"a@example.org"}})"},
      {"groups by name", [](database::EditableUser& u) { u.groups = R"(["ops","qa","qa"])"; },
       R"({"groups":{"added":["qa"],"removed":["dev"]}})"},
      {"groups reordered only", [](database::EditableUser& u) { u.groups = R"(["ops", "dev"])"; },
       ""},
      {"an attribute changed, one added",
       [](database::EditableUser& u) {
         u.attributes = R"({"given_name":"Anne","locale":"fr","extra":{"level":3}})";
       },
       R"({"attributes":{"given_name":{"old":"Ann","new":"Anne"},"locale":{"old":null,"new":"fr"},)"
       R"("level":{"old":null,"new":3}}})"},
      {"attributes cleared", [](database::EditableUser& u) { u.attributes = ""; },
       R"({"attributes":{"given_name":{"old":"Ann","new":null}}})"},
      {"disabled is its own row's", [](database::EditableUser& u) { u.disabled = true; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    auto after = someone();
    c.edit(after);
    EXPECT_EQ(fieldChanges(someone(), after), c.expected) << c.what;
  }
}

// The "extra" level is left out of the result, so team stands directly under attributes, and the
// unchanged level is not mentioned. A multi-valued attribute is given as whole lists, unlike
// groups.
TEST(FieldChanges, AnExtraAttributeCountsByItsNameAlone) {
  database::EditableUser before = someone();
  before.attributes = R"({"extra":{"level":1,"team":["a","b"]}})";
  database::EditableUser after = before;
  after.attributes = R"({"extra":{"level":1,"team":["a"]}})";
  EXPECT_EQ(fieldChanges(before, after),
            R"({"attributes":{"team":{"old":["a","b"],"new":["a"]}}})");
}

TEST(DisabledChanges, FromAndTo) {
  EXPECT_EQ(disabledChanges(false, true), R"({"disabled":{"old":false,"new":true}})");
}

TEST(GroupListChanges, AddedAndRemovedByNameEachOnce) {
  EXPECT_EQ(groupListChanges(R"(["a","b"])", R"(["b","c"])"),
            R"({"groups":{"added":["c"],"removed":["a"]}})");
  // When there is a change, both lists are written even if one is empty; equal lists give an empty
  // string instead.
  EXPECT_EQ(groupListChanges("[]", R"(["x"])"), R"({"groups":{"added":["x"],"removed":[]}})");
  EXPECT_EQ(groupListChanges(R"(["a"])", R"(["a"])"), "");
}

}  // namespace
}  // namespace quorvane::users
