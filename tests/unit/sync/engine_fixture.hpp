#pragma once

// The sync tests' fixture: a database, the users file's path in a temporary
// directory, stand-in systemctl and pkill on PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "sync/engine.hpp"
#include "test_support.hpp"

namespace quorvane::sync {

// A database with users, the users file path in a temporary directory, and
// stand-in systemctl/pkill on PATH that succeed unless told otherwise.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::initQuietly(dir_ / "q.db");
    ASSERT_TRUE(db_);
    usersPath_ = dir_ / "users.yml";
    for (const char* program : {"systemctl", "pkill"}) {
      const std::string path = dir_.write(
          std::string("bin/") + program,
          std::string("#!/bin/sh\necho \"$0 $*\" >> ") + (dir_ / "calls") + "\nexit ${STANDIN_" +
              (program[0] == 's' ? "SYSTEMCTL" : "PKILL") + "_EXIT:-0}\n");
      ::chmod(path.c_str(), 0755);
    }
  }

  void addUser(const std::string& name, const std::string& digest = "$argon2id$d",
               const std::string& groups = "[]", int disabled = 0) {
    ASSERT_TRUE(db_->exec(
        "INSERT INTO users (username, displayname, email, password_hash, groups, "
        "disabled) VALUES (?, ?, ?, ?, ?, ?)",
        {name, "Name " + name, name + "@example.org", digest, groups, std::int64_t{disabled}}));
  }

  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto query = db_->query(sql);
    EXPECT_TRUE(query) << query.error().message();
    while (query && *query->next()) out.push_back(query->row().text(0));
    return out;
  }

  // The files beside the users file that a sync made and did not rename.
  std::vector<std::string> temporaryFiles() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("users.yml.tmp")) found.push_back(name);
    }
    return found;
  }

  size_t syncCount() { return rows("SELECT id FROM sync_logs WHERE operation = 'SYNC'").size(); }

  // Runs one sync on this thread and returns what it printed.
  std::string syncPrinting(Engine& engine) {
    ::testing::internal::CaptureStdout();
    engine.syncNow();
    return ::testing::internal::GetCapturedStdout();
  }

  testing::TempDir dir_;
  database::HandlePtr db_;
  std::string usersPath_;
  testing::ScopedEnv path_{"PATH", (dir_.path() + "/bin:/usr/bin:/bin").c_str()};
};

}  // namespace quorvane::sync
