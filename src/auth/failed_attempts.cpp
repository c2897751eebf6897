/*
 * Limits how many token checks a client address may have within one window of time. reserve finds
 * or opens the client's window and counts a check in flight; the Reservation it hands out reports
 * back through settle, from fail or else from its destructor. A Reservation holds a plain pointer
 * to its owner, which must outlive it.
 */
#include "auth/failed_attempts.hpp"

#include <algorithm>

#include "platform/ip_address.hpp"

namespace quorvane::auth {

FailedAttempts::Reservation::~Reservation() {
  if (owner_ != nullptr) owner_->settle(key_, false, Clock::now());
}

void FailedAttempts::Reservation::fail(Clock::time_point now) {
  // Clearing owner_ first leaves the destructor nothing to settle, so the attempt is not taken off
  // inFlight twice.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->settle(key_, true, now);
}

std::string FailedAttempts::clientKey(std::string_view client) {
  auto address = platform::parseIpAddress(client);
  if (!address) return std::string(client);
  if (!address->v6) return platform::ipText(*address);
  std::fill(address->bytes.begin() + 8, address->bytes.end(), 0);
  return platform::ipText(*address) + "/64";
}

std::chrono::seconds FailedAttempts::untilEnd(const Window& window, Clock::time_point now) const {
  const auto left = std::chrono::ceil<std::chrono::seconds>(window.start + window_ - now);
  return std::max(left, std::chrono::seconds(1));
}

FailedAttempts::Admission FailedAttempts::reserve(std::string_view client, Clock::time_point now) {
  std::string key = clientKey(client);
  platform::MutexLock lock(mutex_);
  auto found = clients_.find(key);
  if (found != clients_.end() && ended(found->second, now)) {
    // Checks still in flight settle into the new window.
    found->second.start = now;
    found->second.failures = 0;
  }
  if (found == clients_.end()) {
    if (!makeRoom(now)) return {std::nullopt, untilRoom(now)};
    found = clients_.emplace(key, Window{now}).first;
  }
  Window& window = found->second;
  // With allowed_ at 10, 7 failures and 3 checks in flight already refuse the next one.
  if (window.failures + window.inFlight >= allowed_) return {std::nullopt, untilEnd(window, now)};
  ++window.inFlight;
  // The temporary Reservation is left without an owner by the move, so its destructor does not
  // call settle while mutex_ is held.
  return {Reservation(this, std::move(key)), std::chrono::seconds(0)};
}

void FailedAttempts::settle(const std::string& key, bool failed, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  const auto found = clients_.find(key);
  // A window with a check in flight is never dropped.
  if (found == clients_.end()) return;
  Window& window = found->second;
  --window.inFlight;
  if (!failed) return;
  // A check may outlast its window; its failure then opens a new one instead of adding to the old
  // count.
  if (ended(window, now)) {
    window.start = now;
    window.failures = 0;
  }
  ++window.failures;
}

bool FailedAttempts::makeRoom(Clock::time_point now) {
  if (clients_.size() < maxClients_) return true;
  std::erase_if(clients_, [&](const auto& entry) {
    return entry.second.inFlight == 0 && ended(entry.second, now);
  });
  if (clients_.size() < maxClients_) return true;
  auto oldest = clients_.end();
  for (auto entry = clients_.begin(); entry != clients_.end(); ++entry) {
    const Window& window = entry->second;
    if (window.inFlight > 0 || window.failures >= allowed_) continue;
    if (oldest == clients_.end() || window.start < oldest->second.start) oldest = entry;
  }
  if (oldest == clients_.end()) return false;
  clients_.erase(oldest);
  return true;
}

std::chrono::seconds FailedAttempts::untilRoom(Clock::time_point now) const {
  auto soonest = window_;
  for (const auto& [key, window] : clients_) {
    soonest = std::min(soonest, window.start + window_ - now);
  }
  // An ended window with a check in flight makes soonest zero or less, hence the floor of one
  // second.
  return std::max(std::chrono::ceil<std::chrono::seconds>(soonest), std::chrono::seconds(1));
}

}  // namespace quorvane::auth
