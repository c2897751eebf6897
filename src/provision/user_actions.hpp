#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provision/jobs.hpp"
#include "users/users_service.hpp"

namespace quorvane::provision {

// One action applied to many users, each user through the users service in
// a transaction of its own.
enum class UserAction { disable, enable, remove, addGroups, removeGroups, resetPassword };

// The action of a request's "action" member: "disable", "enable", "delete",
// "add_groups", "remove_groups", "reset_password"; none for any other text.
std::optional<UserAction> userActionNamed(std::string_view name);
// Whether the action takes the request's groups.
bool takesGroups(UserAction action);

struct ActionRequest {
  UserAction action = UserAction::disable;
  std::vector<std::string> usernames;  // each once
  std::vector<std::string> groups;     // for addGroups and removeGroups
};

// What the action did to one user. status: "disabled", "enabled",
// "deleted", "groups changed", "password reset" (or "password reset (email
// failed)"), "unchanged", "user not found", "cannot delete the last user",
// or the error of the service, as it answered it.
struct ActionOutcome {
  std::string status;
  std::string placeholderPassword;  // of a reset only
  bool changed = false;             // the action changed the user
  bool failed = false;              // the user got an error (not "unchanged")
};

// Runs actions on many users, one after the other in list order (one may
// delete what another needs), or as a job. Built once, then only read; a job
// holds it until the job ends.
class UserActions : public std::enable_shared_from_this<UserActions> {
 public:
  // Makes a job's result (its whole answer) from the request and outcomes.
  using Answer = std::function<std::string(const ActionRequest& request,
                                           const std::vector<ActionOutcome>& outcomes)>;

  UserActions(std::shared_ptr<const users::UsersService> users,
              std::shared_ptr<JobRegistry> jobs = nullptr)
      : users_(std::move(users)), jobs_(std::move(jobs)) {}

  bool runsJobs() const { return jobs_ != nullptr; }

  // The outcome of each user in list order; a user never started (stopped)
  // has none. Each change is recorded in the audit trail under the actor.
  std::vector<std::optional<ActionOutcome>> run(
      const ActionRequest& request, std::string_view actor,
      const std::function<void(const ActionOutcome&)>& onDone = nullptr,
      const std::function<bool()>& stopRequested = nullptr) const;

  // Runs the request as a job of the owner (the same places as a bulk
  // creation's: JobRegistry's limits per token); a job counts the users the
  // action changed as "created". None when no job may start.
  std::shared_ptr<Job> startJob(std::string owner, std::string actor, ActionRequest request,
                                Answer answer) const;

 private:
  ActionOutcome runOne(const ActionRequest& request, std::string_view username,
                       std::string_view actor) const;

  std::shared_ptr<const users::UsersService> users_;
  std::shared_ptr<JobRegistry> jobs_;
};

}  // namespace quorvane::provision
