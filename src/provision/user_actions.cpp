/*
 * Applies one action to a list of users and turns each answer of the users service into a status
 * text with a changed and a failed flag. run walks the list and hands each name to runOne, which
 * picks the service call; the helpers above it build the update and the outcome. startJob wraps
 * the same run in a job's callback, feeds the job's counts from the flags and builds the final
 * answer only when each user has an outcome.
 */
#include "provision/user_actions.hpp"

#include <utility>

#include "platform/text.hpp"

namespace quorvane::provision {
namespace {

using platform::ErrorKind;

struct NamedAction {
  std::string_view name;
  UserAction action;
};

// The names are matched exactly, case included, and need not equal the enumerators: "delete"
// stands for remove. An action without a row here cannot be found by userActionNamed.
constexpr NamedAction kActions[] = {{"disable", UserAction::disable},
                                    {"enable", UserAction::enable},
                                    {"delete", UserAction::remove},
                                    {"add_groups", UserAction::addGroups},
                                    {"remove_groups", UserAction::removeGroups},
                                    {"reset_password", UserAction::resetPassword}};

ActionOutcome done(std::string status) { return {std::move(status), "", true, false}; }

// With both flags false, a job is told neither of a change nor of a failure for this user.
ActionOutcome unchanged() { return {"unchanged", "", false, false}; }

// A refusal of the service: an unknown user in the words of the list, any
// other error as the service gave it.
ActionOutcome failed(const platform::Error& error) {
  if (error.kind() == ErrorKind::notFound) return {"user not found", "", false, true};
  return {error.message(), "", false, true};
}

// Sets only the field that belongs to the action and leaves the others as UserUpdate starts them.
// runOne handles remove and resetPassword before it gets here, so their cases only complete the
// switch.
users::UserUpdate updateOf(const ActionRequest& request) {
  users::UserUpdate update;
  switch (request.action) {
    case UserAction::disable:
      update.disabled = true;
      break;
    case UserAction::enable:
      update.disabled = false;
      break;
    case UserAction::addGroups:
      update.addGroups = request.groups;
      break;
    case UserAction::removeGroups:
      update.removeGroups = request.groups;
      break;
    case UserAction::remove:
    case UserAction::resetPassword:
      break;
  }
  return update;
}

// The default speaks for both group actions; a new action that goes through change needs a case of
// its own, or it reports "groups changed".
std::string_view statusOfChange(UserAction action) {
  switch (action) {
    case UserAction::disable:
      return "disabled";
    case UserAction::enable:
      return "enabled";
    default:
      return "groups changed";
  }
}

}  // namespace

std::optional<UserAction> userActionNamed(std::string_view name) {
  for (const auto& named : kActions) {
    if (named.name == name) return named.action;
  }
  return std::nullopt;
}

bool takesGroups(UserAction action) {
  return action == UserAction::addGroups || action == UserAction::removeGroups;
}

ActionOutcome UserActions::runOne(const ActionRequest& request, std::string_view username,
                                  std::string_view actor) const {
  switch (request.action) {
    case UserAction::remove: {
      auto removed = users_->remove(username, actor);
      if (removed) return done("deleted");
      // Only a removal reads a conflict as the last user's refusal; in the other actions a
      // conflict keeps the service's message.
      if (removed.error().kind() == ErrorKind::conflict) {
        return {"cannot delete the last user", "", false, true};
      }
      return failed(removed.error());
    }
    case UserAction::resetPassword: {
      auto reset = users_->resetPassword(username, actor);
      if (!reset) return failed(reset.error());
      // The service's "reset" or "reset (email failed)", in the list's words.
      ActionOutcome outcome = done(platform::concat("password ", reset->status));
      outcome.placeholderPassword = std::move(reset->placeholderPassword);
      return outcome;
    }
    default: {
      auto changed = users_->change(username, updateOf(request), actor);
      if (!changed) return failed(changed.error());
      return changed->changed ? done(std::string(statusOfChange(request.action))) : unchanged();
    }
  }
}

std::vector<std::optional<ActionOutcome>> UserActions::run(
    const ActionRequest& request, std::string_view actor,
    const std::function<void(const ActionOutcome&)>& onDone,
    const std::function<bool()>& stopRequested) const {
  // Sized up front so that index i belongs to usernames[i]; a stop after two of five users leaves
  // entries 2 to 4 empty.
  std::vector<std::optional<ActionOutcome>> outcomes(request.usernames.size());
  for (std::size_t i = 0; i < request.usernames.size(); ++i) {
    // Asked only between users: one already started is finished, and earlier changes stay.
    if (stopRequested && stopRequested()) break;
    outcomes[i] = runOne(request, request.usernames[i], actor);
    if (onDone) onDone(*outcomes[i]);
  }
  return outcomes;
}

std::shared_ptr<Job> UserActions::startJob(std::string owner, std::string actor,
                                           ActionRequest request, Answer answer) const {
  if (!jobs_) return nullptr;
  auto shared = std::make_shared<const ActionRequest>(std::move(request));
  // Read through shared, because request has been moved from by now.
  const std::size_t total = shared->usernames.size();
  // The captured self keeps this object alive as long as the callback exists. shared_from_this
  // needs an object owned by a shared_ptr and throws otherwise.
  return jobs_->start(
      std::move(owner), total,
      [self = shared_from_this(), shared, actor = std::move(actor),
       answer = std::move(answer)](Job& job) -> std::optional<std::string> {
        const auto outcomes = self->run(
            *shared, actor,
            [&job](const ActionOutcome& outcome) { job.userDone(outcome.changed, outcome.failed); },
            [&job] { return job.stopRequested(); });
        std::vector<ActionOutcome> all;
        all.reserve(outcomes.size());
        for (const auto& outcome : outcomes) {
          // One missing outcome means the run was stopped, so the job gets no answer although
          // earlier users may have changed. An empty user list does reach answer, with no
          // outcomes.
          if (!outcome) return std::nullopt;
          all.push_back(*outcome);
        }
        return answer(*shared, all);
      });
}

}  // namespace quorvane::provision
