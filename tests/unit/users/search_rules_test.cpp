#include "users/search_rules.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvane::users {
namespace {

using testing::initQuietly;
using testing::TempDir;

// First switch: case-insensitive search. Second switch: e-mail search.
constexpr config::SearchSettings kNone{false, false};
constexpr config::SearchSettings kCaseInsensitive{true, false};
constexpr config::SearchSettings kEmail{false, true};
constexpr config::SearchSettings kBoth{true, true};

TEST(SearchRules, UsernameAndEmailAlone) {
  EXPECT_TRUE(checkUsernameForSearch("JMuller", kNone));
  // The e-mail search alone puts no lowercase rule on usernames.
  EXPECT_TRUE(checkUsernameForSearch("JMuller", kEmail));
  EXPECT_EQ(checkUsernameForSearch("JMuller", kCaseInsensitive).error().message(),
            "username must be lowercase: Authelia's case-insensitive search is on");
  // Lowercase is meant beyond ASCII: É is refused where é passes.
  EXPECT_EQ(checkUsernameForSearch("ÉLODIE", kBoth).error().message(),
            "username must be lowercase: Authelia's case-insensitive search is on");
  EXPECT_TRUE(checkUsernameForSearch("élodie", kBoth));
  // A character not assigned in Unicode 13.0.0 is refused on its own account, with a different
  // text from the one for capitals.
  EXPECT_EQ(checkUsernameForSearch("x\u2C5F", kCaseInsensitive).error().message(),
            "username holds a character Unicode 13.0.0 does not assign: Authelia's "
            "case-insensitive search is on");
  EXPECT_TRUE(checkEmailForSearch("a\u2C2F@x.org", kNone));
  EXPECT_EQ(
      checkEmailForSearch("a\u2C2F@x.org", kEmail).error().message(),
      "email holds a character Unicode 13.0.0 does not assign: Authelia's e-mail search is on");
}

class SearchConflicts : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = initQuietly(dir_ / "q.db");
    for (const auto& [name, email] :
         std::vector<std::pair<const char*, const char*>>{{"alice", "Alice@Example.org"},
                                                          {"bob", "bob@x.org"},
                                                          {"carol@x.org", "c@x.org"},
                                                          {"kim", "KELVIN@x.org"},
                                                          {"kai", "\u212Aai@y.org"}}) {
      ASSERT_TRUE(database::insertUser(*db_, {name, "N", email, "$d", "[]", false}));
    }
  }

  // Returns the text of the conflict, or an empty string when there is none.
  std::string conflict(SearchCandidate candidate, const config::SearchSettings& search) {
    auto others = database::UsersLookup::open(*db_);
    EXPECT_TRUE(others);
    auto found = findSearchConflict(*others, candidate, search);
    EXPECT_TRUE(found) << found.error().message();
    // Two layers: the outer one says whether the lookup worked, the inner one whether it found a
    // conflict. A failed lookup has already been reported above and gives an empty string here.
    return found && *found ? **found : "";
  }

  // Declared before db_, so the directory outlives the fixture's handle on the database inside it.
  TempDir dir_;
  database::HandlePtr db_;
};

TEST_F(SearchConflicts, OfANewUser) {
  const struct {
    SearchCandidate candidate;
    config::SearchSettings search;
    const char* conflict;
  } cases[] = {
      {{"dave", "alice@EXAMPLE.org"}, kNone, ""},
      {{"dave", "alice@EXAMPLE.org"},
       kEmail,
       "email is already used by another user: Authelia's e-mail search is on"},
      {{"dave", "alice@EXAMPLE.org"}, kCaseInsensitive, ""},
      {{"dave", "Carol@x.org"},
       kEmail,
       "email is another user's username: Authelia's e-mail search is on"},
      {{"dave", "Carol@x.org"},
       kCaseInsensitive,
       "email is another user's username: Authelia's case-insensitive search is on"},
      {{"alice@example.org", "d@x.org"},
       kCaseInsensitive,
       "username is another user's email: Authelia's case-insensitive search is on"},
      {{"alice@example.org", "d@x.org"},
       kEmail,
       "username is another user's email: Authelia's e-mail search is on"},
      {{"bob@x.org", "bob@x.org"},
       kEmail,
       "username is another user's email: Authelia's e-mail search is on"},
      {{"dave", "dave@x.org"}, kBoth, ""},
      {{"dave", "\u212Aarl@x.org"}, kBoth, ""},
      // A KELVIN SIGN folds with k: a stored ASCII address and a stored
      // non-ASCII one are each found.
      {{"dave", "\u212Aelvin@x.org"},
       kEmail,
       "email is already used by another user: Authelia's e-mail search is on"},
      {{"dave", "kai@Y.org"},
       kEmail,
       "email is already used by another user: Authelia's e-mail search is on"},
      {{"kai@y.org", "d@x.org"},
       kCaseInsensitive,
       "username is another user's email: Authelia's case-insensitive search is on"},
      {{"dave", "KIM"},
       kCaseInsensitive,
       "email is another user's username: Authelia's case-insensitive search is on"},
      {{"dave", "Kim@x.org"}, kCaseInsensitive, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict(c.candidate, c.search), c.conflict)
        << c.candidate.username << " " << c.candidate.email;
  }
}

// A changed address is compared with everyone else's; an unchanged one, or a
// user's own name, never is.
TEST_F(SearchConflicts, OfAChangedAddress) {
  // The last flag says that the address changed. bob is refused with it set, and passes below with
  // the same clash when it is false.
  EXPECT_EQ(conflict({"bob", "ALICE@example.org", false, true}, kEmail),
            "email is already used by another user: Authelia's e-mail search is on");
  // Here the address differs from the stored one only in case, and the one user holding it is
  // alice, who is left out of the comparison.
  EXPECT_EQ(conflict({"alice", "ALICE@example.org", false, true}, kBoth), "");
  EXPECT_EQ(conflict({"carol@x.org", "carol@x.org", false, true}, kBoth), "");
  EXPECT_EQ(conflict({"bob", "alice@example.org", false, false}, kBoth), "");
}

TEST_F(SearchConflicts, InsertCheckedStoresNothingWhenRefused) {
  // Runs inside insertUser() on the lookup it is given; the text it returns stops the insert.
  const auto check = [&](database::UsersLookup& others) {
    return findSearchConflict(others, {"dave", "BOB@x.org"}, kEmail);
  };
  auto inserted = database::insertUser(*db_, {"dave", "D", "BOB@x.org", "$d", "[]", false}, check);
  // A refusal by the check is not an error of the insert: the call succeeds, and its value carries
  // the conflict's text.
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(inserted->value_or(""),
            "email is already used by another user: Authelia's e-mail search is on");
  // The returned text alone would not prove that no row was written, so the table is asked.
  auto exists = database::userExists(*db_, "dave");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

}  // namespace
}  // namespace quorvane::users
