/*
 * Writes log lines, progress lines and raw text straight to file descriptors with write, with no
 * stdio buffer between. Everything passes through the local writeAll, whose one mutex covers both
 * standard output and standard error. Only printLine follows printTarget, which sendPrintsToStderr
 * switches.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/text.hpp"

namespace quorvane::platform {
namespace {

// Built on first use, so a log call made while globals are still being initialised finds it ready.
std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

void writeAll(int fd, std::string_view text) {
  // Held over the whole loop: after a short write, no other thread can slip its text in before the
  // rest.
  std::lock_guard lock(outputMutex());
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken output
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

std::atomic<int> printTarget{STDOUT_FILENO};

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace

std::string formatLogLine(std::string_view message, const SourceLocation& where) {
  std::string line =
      concat(localStamp(), " ", baseName(where.file_name()), ":", where.line(), ": ", message);
  // A message that brings its own line end gets no second one. The line is never empty here, since
  // the stamp precedes the message.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void log(std::string_view message, SourceLocation where) {
  writeAll(STDERR_FILENO, formatLogLine(message, where));
}

void fatal(std::string_view message, SourceLocation where) {
  log(message, where);
  ::_exit(1);
}

void printLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  writeAll(printTarget.load(), text);
}

void sendPrintsToStderr() { printTarget.store(STDERR_FILENO); }

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace quorvane::platform
