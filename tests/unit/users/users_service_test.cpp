#include "users/users_service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/user_update_request.hpp"
#include "authelia/passwords.hpp"
#include "database/audit.hpp"
#include "test_support.hpp"

namespace quorvane::users {
namespace {

using platform::ErrorKind;
using testing::TempDir;

const std::string kStandIn = std::string(QUORVANE_TESTS_DIR) + "/stand-ins/authelia";

UserCreate newUser(const std::string& name, const std::string& email) {
  return UserCreate{name, "User " + name, email, {"staff"}};
}

class UsersServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::initQuietly(dir_ / "q.db");
    service_ = std::make_unique<UsersService>(
        db_, std::make_shared<const authelia::Program>(kStandIn, 2), nullptr);
  }

  UserOutcome create(const std::string& name, const std::string& email = "") {
    return service_->create(newUser(name, email.empty() ? name + "@example.org" : email),
                            *service_->settings(), "ci");
  }

  // "actor|action|username|ok|detail", oldest first.
  std::vector<std::string> audit() {
    auto rows = database::listAudit(*db_, database::AuditQuery{});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> lines;
    for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
      lines.push_back(row->actor + "|" + row->action + "|" + row->username + "|" +
                      (row->success ? "ok" : "failed") + "|" + row->detail);
    }
    return lines;
  }

  TempDir dir_;
  database::HandlePtr db_;
  std::unique_ptr<UsersService> service_;
};

TEST_F(UsersServiceTest, EachCreationIsCheckedStoredAndRecorded) {
  const auto created = create("alice");
  EXPECT_EQ(created.status, "created");
  EXPECT_EQ(created.placeholderPassword.size(), authelia::kPlaceholderLength);
  EXPECT_EQ(create("alice").status, "user already exists");
  EXPECT_EQ(create("bob", "bob-at-example.org").status, "validation failed: invalid email format");
  auto stored = service_->get("alice");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->groups, R"(["staff"])");
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         "ci|create|alice|ok|created",
                         "ci|create|alice|failed|user already exists",
                         "ci|create|bob|failed|validation failed: invalid email format",
                     }));
}

TEST_F(UsersServiceTest, RefusalsKeepTheirKindAndAreRecorded) {
  ASSERT_TRUE(create("alice").created());
  auto update = api::decodeUserUpdate(R"({"display_name":"Alice A"})");
  ASSERT_TRUE(update);

  const auto missing = service_->update("nobody", *update, "ci");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::notFound);
  EXPECT_EQ(missing.error().message(), "User not found");

  const auto last = service_->remove("alice", "ci");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), ErrorKind::conflict);

  const auto got = service_->get("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::invalid);

  const auto updated = service_->update("alice", *update, "ci");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->displayName, "Alice A");
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1], "ci|update|nobody|failed|User not found");
  EXPECT_EQ(lines[2],
            "ci|delete|alice|failed|Cannot delete the last user: Authelia does not start with "
            "an empty users file");
  EXPECT_EQ(lines[3], "ci|update|alice|ok|changed: display_name");
}

TEST_F(UsersServiceTest, GroupsAreListedInNaturalOrderWithTheirMembers) {
  for (const auto* name : {"user10", "user9", "admin"}) ASSERT_TRUE(create(name).created());
  auto groups = service_->groups();
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1U);
  EXPECT_EQ((*groups)[0].members, (std::vector<std::string>{"admin", "user9", "user10"}));
  const auto none = service_->group("nobody-has-it");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::notFound);
}

}  // namespace
}  // namespace quorvane::users
