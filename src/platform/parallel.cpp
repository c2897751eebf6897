#include "platform/parallel.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace quorvane::platform {

std::size_t partsForCores() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostParts);
}

std::size_t partsFor(std::size_t count, std::size_t parallelFrom) {
  return count < parallelFrom ? 1 : partsForCores();
}

std::vector<std::size_t> partBounds(std::size_t count, std::size_t parts) {
  std::vector<std::size_t> bounds(parts + 1);
  for (std::size_t part = 0; part <= parts; ++part) bounds[part] = count * part / parts;
  return bounds;
}

void forEachPart(std::size_t parts, const std::function<void(std::size_t part)>& work) {
  std::vector<std::future<void>> others;
  others.reserve(parts > 0 ? parts - 1 : 0);
  for (std::size_t part = 1; part < parts; ++part) {
    others.push_back(std::async(std::launch::async | std::launch::deferred, work, part));
  }
  if (parts > 0) work(0);
  for (auto& other : others) other.get();
}

}  // namespace quorvane::platform
