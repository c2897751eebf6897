#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace quorvane::platform {

struct ProcessResult {
  std::string output;          // standard output and standard error, in the order written
  std::optional<Error> error;  // why it could not start, "exit status N" or "signal: NAME"

  bool ok() const { return !error.has_value(); }
};

// Runs a program directly (never through a shell) and waits for it without a
// time limit. A program name without a slash is looked up in PATH. Standard
// input is /dev/null; the child gets the process's environment and working
// directory, default signal handling, and none of our descriptors.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvane::platform
