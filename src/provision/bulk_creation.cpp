/*
 * Puts a list of users through the users service in one of three ways: asking only what would
 * happen, creating them while the caller waits, or creating them in a background job. The job
 * calls the same create as the direct way, wired to the job's progress and stop flag, and then
 * turns the outcomes into its result.
 */
#include "provision/bulk_creation.hpp"

#include <algorithm>

#include "users/search_rules.hpp"

namespace quorvane::provision {
namespace {

// A slot without an outcome means the batch stopped early; an empty batch counts as complete.
bool everyUserRan(const Outcomes& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(),
                     [](const auto& outcome) { return outcome.has_value(); });
}

}  // namespace

Outcomes BulkCreation::dryRun(const std::vector<UserCreate>& users) const {
  Outcomes outcomes;
  outcomes.reserve(users.size());
  auto statuses = users_->statusesIfCreated(users);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    UserOutcome outcome{std::move(statuses[i]), ""};
    // Only a hint for the page's question: a failure to learn it leaves it out.
    if (auto deleted = users_->deletedOn(users[i].Username); deleted && *deleted) {
      // The outer dereference opens the result of the lookup, the inner one the optional value in
      // it.
      outcome.deletedOn = std::move(**deleted);
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

Outcomes BulkCreation::create(const std::vector<UserCreate>& users, std::string_view actor,
                              std::function<void(const UserOutcome&)> onDone,
                              std::function<bool()> stopRequested) const {
  // One reading of Authelia's settings decides the whole batch.
  const auto settings = users_->settings();
  BatchCallbacks callbacks;
  // actor is only a view, so its text must outlive the batch; it does, as runBatch joins its
  // helper threads before returning.
  callbacks.createOne = [this, actor, settings](const UserCreate& user) {
    return users_->create(user, *settings, actor);
  };
  callbacks.onDone = std::move(onDone);
  callbacks.stopRequested = std::move(stopRequested);
  // Without keysOf, only users with the same username are kept in sequence.
  if (users::searchJoinsUsers(settings->Search)) {
    callbacks.keysOf = [](const UserCreate& user) {
      return users::searchKeysOf(user.Username, user.Email);
    };
  }
  return runBatch(users, users_->parallelCreates(), callbacks);
}

std::shared_ptr<Job> BulkCreation::startJob(std::string owner, std::string actor,
                                            std::vector<UserCreate> users, Answer answer) const {
  if (!jobs_) return nullptr;
  // The work is stored in a std::function, which may be copied; sharing the list keeps such copies
  // cheap and the users alive until the job ends.
  auto batch = std::make_shared<const std::vector<UserCreate>>(std::move(users));
  const std::size_t total = batch->size();
  // shared_from_this requires that this object is already owned by a shared_ptr.
  return jobs_->start(std::move(owner), total,
                      [self = shared_from_this(), batch, actor = std::move(actor),
                       answer = std::move(answer)](Job& job) -> std::optional<std::string> {
                        const auto outcomes = self->create(
                            *batch, actor,
                            [&job](const UserOutcome& outcome) { job.userDone(outcome.created()); },
                            [&job] { return job.stopRequested(); });
                        // No answer marks the job as interrupted. A stop that arrives once the
                        // last user is under way changes nothing: all outcomes exist and the
                        // answer is made.
                        if (!everyUserRan(outcomes)) return std::nullopt;
                        return answer(*batch, outcomes);
                      });
}

}  // namespace quorvane::provision
