#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace quorvane::platform {

// How many parts a large piece of work that can be split is split into: one
// per core, at most kMostParts, so that a sync of a large users file uses a
// few cores for its moments of pure computation and leaves the rest to the
// requests.
inline constexpr std::size_t kMostParts = 4;
std::size_t partsForCores();
// The parts count items are worth: one below parallelFrom, else partsForCores().
std::size_t partsFor(std::size_t count, std::size_t parallelFrom);
// Where each of parts even parts of count items begins, and count last: part
// p holds the items [bounds[p], bounds[p + 1]).
std::vector<std::size_t> partBounds(std::size_t count, std::size_t parts);

// Runs work(part) for every part in [0, parts), part 0 on the calling thread
// and each other on a thread of its own, and returns when all are done.
// Where no thread can be started the parts run on the calling thread, one
// after the other. work must not throw.
void forEachPart(std::size_t parts, const std::function<void(std::size_t part)>& work);

}  // namespace quorvane::platform
