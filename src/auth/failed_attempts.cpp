#include "auth/failed_attempts.hpp"

#include <algorithm>

namespace quorvane::auth {

std::chrono::seconds FailedAttempts::retryAfter(std::string_view client, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  const auto found = clients_.find(std::string(client));
  if (found == clients_.end()) return std::chrono::seconds(0);
  const Window& window = found->second;
  const auto end = window.start + window_;
  if (now >= end) {
    clients_.erase(found);
    return std::chrono::seconds(0);
  }
  if (window.failures < allowed_) return std::chrono::seconds(0);
  const auto left = std::chrono::ceil<std::chrono::seconds>(end - now);
  return std::max(left, std::chrono::seconds(1));
}

void FailedAttempts::recordFailure(std::string_view client, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  auto found = clients_.find(std::string(client));
  if (found != clients_.end() && now >= found->second.start + window_) {
    clients_.erase(found);
    found = clients_.end();
  }
  if (found == clients_.end()) {
    makeRoom(now);
    found = clients_.emplace(std::string(client), Window{now, 0}).first;
  }
  ++found->second.failures;
}

void FailedAttempts::makeRoom(Clock::time_point now) {
  if (clients_.size() < maxClients_) return;
  std::erase_if(clients_, [&](const auto& entry) { return now >= entry.second.start + window_; });
  if (clients_.size() < maxClients_) return;
  const auto oldest = std::min_element(
      clients_.begin(), clients_.end(),
      [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
  clients_.erase(oldest);
}

}  // namespace quorvane::auth
