#pragma once

#include <cstddef>
#include <functional>

namespace quorvane::platform {

// How many parts a large piece of work that can be split is split into: one
// per core, at most kMostParts, so that a sync of a large users file uses a
// few cores for its moments of pure computation and leaves the rest to the
// requests.
inline constexpr std::size_t kMostParts = 4;
std::size_t partsForCores();

// Runs work(part) for every part in [0, parts), part 0 on the calling thread
// and each other on a thread of its own, and returns when all are done.
// Where no thread can be started the parts run on the calling thread, one
// after the other. work must not throw.
void forEachPart(std::size_t parts, const std::function<void(std::size_t part)>& work);

}  // namespace quorvane::platform
