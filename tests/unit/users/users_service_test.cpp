#include "users/users_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/user_update_request.hpp"
#include "authelia/passwords.hpp"
#include "database/audit.hpp"
#include "sync/engine.hpp"
#include "test_support.hpp"
#include "users/user_rules.hpp"

namespace quorvane::users {
namespace {

using platform::ErrorKind;
using testing::TempDir;

// The executable that authelia::Program runs in these tests.
const std::string kStandIn = std::string(QUORVANE_TESTS_DIR) + "/stand-ins/authelia";

// Every user made here is in the one group "staff", which the group test relies on.
UserCreate newUser(const std::string& name, const std::string& email) {
  return UserCreate{name, "User " + name, email, {"staff"}};
}

// The null pointer passed as the last argument to the service means no sync engine, so nothing
// here writes a users file.
class UsersServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::initQuietly(dir_ / "q.db");
    service_ = std::make_unique<UsersService>(
        db_, std::make_shared<const authelia::Program>(kStandIn, 2), nullptr);
  }

  // Without an email the address is made from the name, so different names do not clash. An empty
  // email cannot be tested through this helper, because it is replaced.
  UserOutcome create(const std::string& name, const std::string& email = "") {
    return service_->create(newUser(name, email.empty() ? name + "@example.org" : email),
                            *service_->settings(), "ci");
  }

  // "actor|action|username|ok|detail", oldest first.
  std::vector<std::string> audit() {
    auto rows = database::listAudit(*db_, database::AuditQuery{});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> lines;
    // listAudit() gives the newest row first, so it is walked backwards to read in the order of
    // the calls.
    for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
      lines.push_back(row->actor + "|" + row->action + "|" + row->username + "|" +
                      (row->success ? "ok" : "failed") + "|" + row->detail);
    }
    return lines;
  }

  // Declared first and so destroyed last, after the service and the fixture's handle on the
  // database in it.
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
  // Refused attempts are recorded too, with the same text as the status given to the caller.
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         "ci|create|alice|ok|created",
                         "ci|create|alice|failed|user already exists",
                         "ci|create|bob|failed|validation failed: invalid email format",
                     }));
}

TEST_F(UsersServiceTest, EachRefusalOfACreationHasItsKind) {
  ASSERT_TRUE(create("alice").created());
  const auto taken = create("alice");
  // kind carries the reason in a form code can test, refusal() gives it as an error with its
  // message.
  EXPECT_EQ(taken.kind, ErrorKind::conflict);
  EXPECT_EQ(taken.refusal().message(), "user already exists");
  const auto invalid = create("bob", "bob-at-example.org");
  EXPECT_EQ(invalid.kind, ErrorKind::invalid);
  EXPECT_EQ(invalid.refusal().message(), "validation failed: invalid email format");
}

// Two creations of one name at once both pass the existence test (each
// digest takes a while); the primary key decides: the second gets the
// constraint's text, as the bulk answer has it, and the conflict kind, which
// other routes answer as "user already exists".
TEST_F(UsersServiceTest, ThePrimaryKeyDecidesARaceForOneName) {
  // A wrapper that waits before it runs the real test program. The pause keeps the first creation
  // from finishing before the second has passed its existence test.
  const std::string slow =
      dir_.write("bin/authelia", "#!/bin/sh\nsleep 0.3\nexec " + kStandIn + " \"$@\"\n");
  // The script has to be executable before Program can start it.
  ASSERT_EQ(::chmod(slow.c_str(), 0755), 0);
  UsersService service(db_, std::make_shared<const authelia::Program>(slow, 2), nullptr);
  // Sized before the threads start and not resized after, so each thread can write through a
  // reference to its own element without a lock.
  std::vector<UserOutcome> outcomes(2);
  {
    std::vector<std::thread> racers;
    for (auto& outcome : outcomes) {
      racers.emplace_back([&service, &outcome] {
        outcome = service.create(newUser("racer", "racer@example.org"), *service.settings(), "ci");
      });
    }
    // Both threads are joined before the outcomes are read.
    for (auto& racer : racers) racer.join();
  }
  // Either thread may win, so the successful outcome is moved to the front.
  if (!outcomes[0].created()) std::swap(outcomes[0], outcomes[1]);
  EXPECT_TRUE(outcomes[0].created());
  // status keeps the database's own text, while refusal() turns the same outcome into the common
  // message.
  EXPECT_EQ(outcomes[1].status, "database insert failed: UNIQUE constraint failed: users.username");
  EXPECT_EQ(outcomes[1].kind, ErrorKind::conflict);
  EXPECT_EQ(outcomes[1].refusal().message(), "user already exists");
}

TEST_F(UsersServiceTest, RefusalsKeepTheirKindAndAreRecorded) {
  ASSERT_TRUE(create("alice").created());
  auto update = api::decodeUserUpdate(R"({"display_name":"Alice A"})");
  ASSERT_TRUE(update);

  const auto missing = service_->update("nobody", *update, "ci");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::notFound);
  EXPECT_EQ(missing.error().message(), "User not found");

  // alice is the only user, and the last one cannot be removed.
  const auto last = service_->remove("alice", "ci");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), ErrorKind::conflict);

  // An empty name is invalid input, not a user that was not found.
  const auto got = service_->get("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::invalid);

  const auto updated = service_->update("alice", *update, "ci");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->displayName, "Alice A");
  const auto lines = audit();
  // One creation, two updates and one deletion. The refused get("") leaves no line: reading is not
  // recorded.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1], "ci|update|nobody|failed|User not found");
  EXPECT_EQ(lines[2],
            "ci|delete|alice|failed|Cannot delete the last user: Authelia does not start with "
            "an empty users file");
  EXPECT_EQ(lines[3], "ci|update|alice|ok|changed: display_name");
}

TEST_F(UsersServiceTest, GroupsAreListedInNaturalOrderWithTheirMembers) {
  // Created in neither natural nor alphabetical order, so the expected list cannot come from the
  // order of insertion.
  for (const auto* name : {"user10", "user9", "admin"}) ASSERT_TRUE(create(name).created());
  auto groups = service_->groups();
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1U);
  // Natural order compares the numbers, 9 before 10; plain text order would put user10 before
  // user9.
  EXPECT_EQ((*groups)[0].members, (std::vector<std::string>{"admin", "user9", "user10"}));
  const auto none = service_->group("nobody-has-it");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::notFound);
}

TEST_F(UsersServiceTest, GroupSummariesCountTheMembersOfWhatTheFilterFinds) {
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(create("user" + std::to_string(i)).created());
  ASSERT_TRUE(service_->addGroupMembers("team10", {"user1"}, "ci"));
  ASSERT_TRUE(service_->addGroupMembers("team9", {"user1", "user2"}, "ci"));
  ASSERT_TRUE(service_->addGroupMembers("\xc3\x89quipe", {"user3"}, "ci"));  // Équipe

  // Without a filter: the groups of groups(), in its order, with its member counts.
  auto groups = service_->groups();
  ASSERT_TRUE(groups) << groups.error().message();
  auto all = service_->groupSummaries({});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->groups.size(), groups->size());
  EXPECT_EQ(all->total, groups->size());
  for (std::size_t i = 0; i < groups->size(); ++i) {
    EXPECT_EQ(all->groups[i].name, (*groups)[i].name);
    EXPECT_EQ(all->groups[i].members, (*groups)[i].members.size());
  }

  struct Case {
    GroupFilter filter;
    std::vector<std::string> names;  // "name=count"
    std::size_t total;
  };
  const std::vector<Case> cases = {
      {{"TEAM", std::nullopt, 0}, {"team9=2", "team10=1"}, 2},
      {{"equipe", std::nullopt, 0}, {"\xc3\x89quipe=1"}, 1},
      {{"", 1, 1}, {all->groups[1].name + "=" + std::to_string(all->groups[1].members)}, 4},
      {{std::nullopt, 2, 3},
       {all->groups[3].name + "=" + std::to_string(all->groups[3].members)},
       4},
      {{std::nullopt, std::nullopt, 10}, {}, 4},
      {{"nothing", 5, 0}, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = service_->groupSummaries(c.filter);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> names;
    for (const auto& group : page->groups) {
      names.push_back(group.name + "=" + std::to_string(group.members));
    }
    EXPECT_EQ(names, c.names) << c.filter.text.value_or("(no text)") << " " << c.filter.offset;
    EXPECT_EQ(page->total, c.total) << c.filter.text.value_or("(no text)");
  }
  const auto staff = std::find_if(all->groups.begin(), all->groups.end(),
                                  [](const GroupSummary& g) { return g.name == "staff"; });
  ASSERT_NE(staff, all->groups.end());
  EXPECT_EQ(staff->members, 12U);
}

// No change to the table waits without a sync: every operation that writes
// asks for one, and a refused one writes nothing, not even the changes
// Authelia's portal made in the users file meanwhile (the sync that the next
// change asks for takes those over).
TEST_F(UsersServiceTest, EveryChangeAsksForASyncAndARefusalWritesNothing) {
  const std::string usersPath = dir_ / "users.yml";
  // The engine and the service below share the fixture's database, so the engine sees what the
  // service writes.
  auto engine = sync::NewEngine(db_, usersPath, true);
  engine->Start();
  UsersService service(db_, std::make_shared<const authelia::Program>(kStandIn, 2), engine);
  const auto waiting = [&] {
    auto status = service.syncStatus();
    EXPECT_TRUE(status) << status.error().message();
    // -1 when the status cannot be read: it equals no expected count, so a failed read cannot pass
    // for "nothing waiting".
    return status ? status->changesWaiting : -1;
  };
  // Waits for the engine, which works in the background, until no change is left. It polls every
  // 10 ms for at most 20 s; the last check then fails with the name of the step.
  const auto synced = [&](const std::string& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(waiting(), 0) << step;
  };
  const auto settings = service.settings();
  ASSERT_TRUE(service.create(newUser("alice", "alice@example.org"), *settings, "ci").created());
  ASSERT_TRUE(service.create(newUser("bob", "bob@example.org"), *settings, "ci").created());
  synced("creations");
  UserUpdate renamed;
  renamed.displayName = "Alice A";
  ASSERT_TRUE(service.update("alice", renamed, "ci"));
  synced("an update");

  // A password chosen in the portal, then an update with attributes that is refused.
  std::string file = testing::readAll(usersPath);
  // Finds alice's entry first, so that bob's password is not hit, then skips the 10 characters of
  // "password: " to stand on the digest. The next line replaces it up to the end of the line.
  const auto digest = file.find("password: ", file.find("    alice:\n")) + 10;
  file.replace(digest, file.find('\n', digest) - digest, "$portal$");
  dir_.write("users.yml", file);
  UserUpdate refused;
  refused.attributes = R"({"locale":"fr"})";
  // Runs to the limit inclusive, which makes 1001 groups, one too many. The attributes are valid
  // on their own; the groups cause the refusal.
  for (std::size_t i = 0; i <= kMaxGroupsPerUser; ++i)
    refused.addGroups.push_back(std::to_string(i));
  const auto answer = service.update("alice", refused, "ci");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::invalid);
  // Read at once, without waiting: a refused update must not have left a change behind, even for a
  // moment.
  EXPECT_EQ(waiting(), 0);
  ASSERT_FALSE(service.remove("nobody", "ci"));
  EXPECT_EQ(waiting(), 0);

  // Resets bob and not alice, so the sync it asks for can take over alice's digest from the file
  // without a new one of her own in the way.
  ASSERT_TRUE(service.resetPassword("bob", "ci"));
  synced("a reset");
  // The digest written into the file by hand has reached the table.
  EXPECT_EQ(testing::column(*db_, "SELECT password_hash FROM users WHERE username = 'alice'"),
            std::vector<std::string>{"$portal$"});
  // Allowed because alice remains.
  ASSERT_TRUE(service.remove("bob", "ci"));
  synced("a deletion");
  // Stopped while the database and the directory of the users file still exist.
  engine->Stop();
}

}  // namespace
}  // namespace quorvane::users
