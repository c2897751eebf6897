#pragma once

#include <cstddef>

namespace quorvane::platform {

// Keeps the process's memory out of core dumps and away from other processes
// of the same account: it holds Authelia's session secret, the SMTP password
// and placeholder passwords. Sets the core file size limit to 0 (soft and
// hard) and marks the process not dumpable, which also stops ptrace and
// /proc/PID/mem, environ and the like for everyone without CAP_SYS_PTRACE.
// Errors are ignored: there is nothing better to do without them.
void disableCoreDumps();

// Raises the soft limit on open descriptors to the hard one: the default
// soft limit (often 1024) is far below what the service can hold open, and
// every connection takes one. Returns the soft limit in effect afterwards.
std::size_t raiseDescriptorLimit();

// The soft limit on open descriptors in effect now.
std::size_t descriptorLimit();

}  // namespace quorvane::platform
