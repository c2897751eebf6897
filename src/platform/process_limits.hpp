#pragma once

namespace quorvane::platform {

// Keeps the process's memory out of core dumps and away from other processes
// of the same account: it holds Authelia's session secret, the SMTP password
// and placeholder passwords. Sets the core file size limit to 0 (soft and
// hard) and marks the process not dumpable, which also stops ptrace and
// /proc/PID/mem, environ and the like for everyone without CAP_SYS_PTRACE.
// Errors are ignored: there is nothing better to do without them.
void disableCoreDumps();

}  // namespace quorvane::platform
