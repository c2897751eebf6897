#include "provision/batch.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace quorvane::provision {
namespace {

// The positions of the users of each group, groups in the order their first
// user occurs, positions in list order: users sharing a username or a key
// (keysOf) are in one group.
std::vector<std::vector<std::size_t>> groupUsers(
    const std::vector<UserCreate>& users,
    const std::function<std::vector<std::string>(const UserCreate&)>& keysOf) {
  // Union-find over positions: each key joins the users that hold it.
  std::vector<std::size_t> parent(users.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  const auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  std::unordered_map<std::string, std::size_t> firstWith;
  firstWith.reserve(users.size());
  const auto join = [&](std::string key, std::size_t i) {
    const auto [found, added] = firstWith.try_emplace(std::move(key), i);
    if (!added) parent[root(i)] = root(found->second);
  };
  for (std::size_t i = 0; i < users.size(); ++i) {
    join("\x01" + users[i].Username, i);
    if (!keysOf) continue;
    for (auto& key : keysOf(users[i])) join("\x02" + key, i);
  }
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::size_t, std::size_t> groupOf;
  groupOf.reserve(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto [found, added] = groupOf.try_emplace(root(i), groups.size());
    if (added) groups.emplace_back();
    groups[found->second].push_back(i);
  }
  return groups;
}

}  // namespace

std::vector<std::optional<UserOutcome>> runBatch(const std::vector<UserCreate>& users,
                                                 std::size_t workers,
                                                 const BatchCallbacks& callbacks) {
  std::vector<std::optional<UserOutcome>> outcomes(users.size());
  const auto groups = groupUsers(users, callbacks.keysOf);
  std::atomic<std::size_t> nextGroup{0};
  std::atomic<bool> stopped{false};

  // Each slot of outcomes is written by the one thread that runs its group.
  const auto work = [&] {
    while (!stopped) {
      const std::size_t group = nextGroup++;
      if (group >= groups.size()) return;
      for (const std::size_t position : groups[group]) {
        if (callbacks.stopRequested && callbacks.stopRequested()) {
          stopped = true;
          return;
        }
        outcomes[position] = callbacks.createOne(users[position]);
        if (callbacks.onDone) callbacks.onDone(*outcomes[position]);
      }
    }
  };

  const std::size_t threads =
      std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(groups.size(), 1));
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: the batch runs on those it has
    }
  }
  work();
  helpers.clear();  // joins
  return outcomes;
}

}  // namespace quorvane::provision
