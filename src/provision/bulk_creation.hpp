#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provision/batch.hpp"
#include "provision/jobs.hpp"
#include "users/users_service.hpp"

namespace quorvane::provision {

// The outcome of every user of a batch, in list order; a user never started
// (the batch was stopped) has none.
using Outcomes = std::vector<std::optional<UserOutcome>>;

// Creating many users at once, through the users service: on the hash
// workers (runBatch), in the background as a job, or as a dry run. Built
// once, then only read; a job holds it until the job ends.
class BulkCreation : public std::enable_shared_from_this<BulkCreation> {
 public:
  // Makes a job's result (its whole answer) from the batch and its outcomes.
  using Answer =
      std::function<std::string(const std::vector<UserCreate>& users, const Outcomes& outcomes)>;

  // jobs: where batches may run in the background; none: never.
  BulkCreation(std::shared_ptr<const users::UsersService> users,
               std::shared_ptr<JobRegistry> jobs = nullptr)
      : users_(std::move(users)), jobs_(std::move(jobs)) {}

  // Whether batches may run as jobs.
  bool runsJobs() const { return jobs_ != nullptr; }

  // The status each user would get, in list order, "would be created" for
  // those a real run would create (UsersService::statusesIfCreated).
  Outcomes dryRun(const std::vector<UserCreate>& users) const;

  // Creates the users of a batch, each recorded in the audit trail under the
  // actor: one reading of Authelia's settings decides the whole batch; users
  // that Authelia's search settings could take for one another run one after
  // the other in list order. onDone and stopRequested as runBatch takes them.
  Outcomes create(const std::vector<UserCreate>& users, std::string_view actor,
                  std::function<void(const UserOutcome&)> onDone = nullptr,
                  std::function<bool()> stopRequested = nullptr) const;

  // Runs the batch as a job of the owner, its users recorded under the
  // actor; the job's result is what answer makes of the outcomes, none when
  // the job was stopped before its last user. None when no job may start.
  std::shared_ptr<Job> startJob(std::string owner, std::string actor, std::vector<UserCreate> users,
                                Answer answer) const;

 private:
  std::shared_ptr<const users::UsersService> users_;
  std::shared_ptr<JobRegistry> jobs_;
};

}  // namespace quorvane::provision
