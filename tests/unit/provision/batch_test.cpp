// A batch on several workers ends exactly as it ends one user after the other.

#include "provision/batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace quorvane::provision {
namespace {

// The users table and the steps of a creation, reduced to what decides their
// order: the existence check, a slow hash, the insert on a unique name.
class FakeTable {
 public:
  // The lock is free between the existence check and the insert, so two creations of one name at
  // the same time can both pass the check, and the later insert ends as "database insert failed:
  // taken". One after the other, the second ends as "user already exists". The first of these
  // statuses therefore betrays that users of one name overlapped.
  UserOutcome create(const UserCreate& user) {
    if (user.Email.empty()) return {"validation failed: email is required", ""};
    if (contains(user.Username)) return {"user already exists", ""};
    hashPause();
    // Fails before the insert, so the name stays free and a later user can still take it.
    if (user.DisplayName == "hash fails") return {"password hash failed: boom", ""};
    {
      std::lock_guard lock(mutex_);
      if (!names_.insert(user.Username).second) return {"database insert failed: taken", ""};
    }
    return {"created", "pw-" + user.Username};
  }

 private:
  bool contains(const std::string& name) {
    std::lock_guard lock(mutex_);
    return names_.count(name) > 0;
  }

  void hashPause() {
    // The random pause of up to 2999 microseconds varies which worker finishes first. Each thread
    // has its own generator, since std::mt19937 must not be used by several threads at once
    // without a lock.
    thread_local std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }

  // Guards names_. It is held for a single lookup or insert and not during the pause, so workers
  // can hash at the same time.
  std::mutex mutex_;
  std::set<std::string> names_;
};

// Gives one entry for each user, in the order of the users. The table is new for each run, so no
// name carries over, and createOne refers to it only while runBatch is under way.
std::vector<std::optional<UserOutcome>> runOn(const std::vector<UserCreate>& users,
                                              std::size_t workers) {
  FakeTable table;
  BatchCallbacks callbacks;
  callbacks.createOne = [&table](const UserCreate& user) { return table.create(user); };
  return runBatch(users, workers, callbacks);
}

UserCreate user(std::string name, std::string email = "x@example.org",
                std::string display = "Someone") {
  return UserCreate{std::move(name), std::move(display), std::move(email), {}};
}

TEST(RunBatch, ManyWorkersGiveTheOutcomeOfOneAfterTheOther) {
  // The repeated names make the order matter. The first c fails for want of an email, so the
  // second is created and the third exists already; d fails in the hash, is created, then exists.
  // "A" and "a" are different names.
  const std::vector<UserCreate> users = {
      user("a"),
      user("b"),
      user("a"),
      user("c", ""),
      user("c"),
      user("c"),
      user("d", "x@example.org", "hash fails"),
      user("d"),
      user("d"),
      user("e"),
      user(""),
      user(""),
      user("A"),
      user("a"),
      user("f"),
      user("g"),
      user("h"),
      user("i"),
  };
  const auto sequential = runOn(users, 1);
  const std::vector<std::string> expected = {
      "created",
      "created",
      "user already exists",
      "validation failed: email is required",
      "created",
      "user already exists",
      "password hash failed: boom",
      "created",
      "user already exists",
      "created",
      "created",  // the fake does not check names
      "user already exists",
      "created",
      "user already exists",
      "created",
      "created",
      "created",
      "created",
  };
  ASSERT_EQ(sequential.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(sequential[i]);
    EXPECT_EQ(sequential[i]->status, expected[i]) << i;
  }
  // A wrong order shows only under some timings, hence the twenty rounds.
  for (int round = 0; round < 20; ++round) {
    const auto concurrent = runOn(users, 8);
    ASSERT_EQ(concurrent.size(), users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
      ASSERT_TRUE(concurrent[i]) << i;
      EXPECT_EQ(concurrent[i]->status, sequential[i]->status) << "round " << round << ", " << i;
      EXPECT_EQ(concurrent[i]->placeholderPassword, sequential[i]->placeholderPassword);
    }
  }
}

TEST(RunBatch, DifferentNamesRunAtOnceUpToTheWorkers) {
  testing::Gate gate;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  BatchCallbacks callbacks;
  callbacks.createOne = [&](const UserCreate& created) {
    const int now = ++running;
    int seen = most;
    // Raises most to now unless it is already as high. A failed exchange loads the current value
    // into seen, so the loop ends once another thread has stored a count at least as large.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Only a, b and c wait here. They come first and fill the three workers; the two-letter names
    // pass the gate by.
    if (created.Username.size() == 1) gate.arriveAndWait();
    --running;
    return UserOutcome{"created", "pw"};
  };
  const std::vector<UserCreate> users = {user("a"),  user("b"),  user("c"), user("dd"),
                                         user("ee"), user("ff"), user("gg")};
  // runBatch returns only when the batch is over, so it needs a thread of its own while the test
  // watches the gate.
  std::thread batch([&] { runBatch(users, 3, callbacks); });
  // The three workers all wait inside a creation at the same time.
  EXPECT_TRUE(gate.waitForArrivals(3));
  gate.open();
  batch.join();
  EXPECT_EQ(most, 3);
}

TEST(RunBatch, AStopLetsTheUsersUnderWayFinishAndStartsNoOther) {
  std::vector<UserCreate> users;
  for (int i = 0; i < 40; ++i) users.push_back(user("u" + std::to_string(i)));
  std::atomic<int> done = 0;
  BatchCallbacks callbacks;
  callbacks.createOne = [](const UserCreate&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return UserOutcome{"created", "pw"};
  };
  callbacks.onDone = [&done](const UserOutcome&) { ++done; };
  callbacks.stopRequested = [&done] { return done >= 5; };
  const auto outcomes = runBatch(users, 2, callbacks);
  const auto ran = std::count_if(outcomes.begin(), outcomes.end(),
                                 [](const auto& outcome) { return outcome.has_value(); });
  // A user who was not started has neither an outcome nor a call of onDone, so the two counts
  // agree.
  EXPECT_EQ(ran, done);
  EXPECT_GE(ran, 5);
  EXPECT_LE(ran, 6);  // the other worker's user was under way
}

TEST(RunBatch, OneUserAndNoWorkersStillRun) {
  BatchCallbacks callbacks;
  callbacks.createOne = [](const UserCreate&) { return UserOutcome{"user already exists", ""}; };
  const auto outcomes = runBatch({user("solo")}, 0, callbacks);
  ASSERT_EQ(outcomes.size(), 1U);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_FALSE(outcomes[0]->created());
}

}  // namespace
}  // namespace quorvane::provision
