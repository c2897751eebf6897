#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quorvane::platform {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ (the fuzz build) has no std::source_location; the
// builtins it is made of are there.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation location;
    location.file_ = file;
    location.line_ = line;
    return location;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

// The standard logger: one line on standard error,
// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", in local time.
void log(std::string_view message, SourceLocation where = SourceLocation::current());

// Logs the line, then ends the process at once with status 1; nothing is cleaned up.
[[noreturn]] void fatal(std::string_view message, SourceLocation where = SourceLocation::current());

// A plain line on standard output (progress "✓ ...", warnings "⚠ ..."), written
// with one call so lines from several threads never mix and a redirected
// output keeps them in order. A line end is added.
void printLine(std::string_view line);

// From now on printLine writes to standard error: for commands whose
// standard output carries one result alone (a new token), progress lines
// such as an applied migration must go elsewhere.
void sendPrintsToStderr();

// Writes text to standard output or standard error as it is, in one call.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The log line for a message, without writing it (used by the logger and its tests).
std::string formatLogLine(std::string_view message, const SourceLocation& where);

}  // namespace quorvane::platform
