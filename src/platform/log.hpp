#pragma once

#include <source_location>
#include <string_view>

namespace quorvane::platform {

// The standard logger: one line on standard error,
// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", in local time.
void log(std::string_view message, std::source_location where = std::source_location::current());

// Logs the line, then ends the process at once with status 1; nothing is cleaned up.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// A plain line on standard output (progress "✓ ...", warnings "⚠ ..."), written
// with one call so lines from several threads never mix and a redirected
// output keeps them in order. A line end is added.
void printLine(std::string_view line);

// Writes text to standard output or standard error as it is, in one call.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The log line for a message, without writing it (used by the logger and its tests).
std::string formatLogLine(std::string_view message, const std::source_location& where);

}  // namespace quorvane::platform
