#include "platform/memory.hpp"

#include <malloc.h>

namespace quorvane::platform {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace quorvane::platform
