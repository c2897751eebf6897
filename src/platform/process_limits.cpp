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

}  // namespace quorvane::platform
