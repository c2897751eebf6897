#pragma once

#include <string>

namespace quorvane::platform {

// The running program's GNU build ID as hexadecimal digits: the linker
// computes it from the program's contents, so two programs with the same ID
// are the same program, and a program rebuilt from changed code has another.
// Empty when the program carries none.
std::string programBuildId();

}  // namespace quorvane::platform
