#include "platform/process_limits.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace quorvane::platform {

void disableCoreDumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  // A core pattern that pipes to a program (systemd-coredump, apport) is not
  // bound by the limit; a process that is not dumpable is never dumped.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // No hard limit at all: as many as the kernel lets one process open.
  constexpr rlim_t kWithoutHardLimit = rlim_t{1} << 20;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWithoutHardLimit : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlimit raised{wanted, limit.rlim_max};
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return descriptorLimit();
}

}  // namespace quorvane::platform
