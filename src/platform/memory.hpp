#pragma once

namespace quorvane::platform {

// Gives the pages of the memory freed so far back to the system, from every
// malloc arena, also those in the middle of a heap: after a large piece of
// work whose memory the process will not need again soon, so that its
// resident size falls back instead of staying at the work's peak.
void releaseFreedMemory();

}  // namespace quorvane::platform
