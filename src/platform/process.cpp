/*
 * Runs a child program to its end and collects what it prints. runProcess makes a pipe, lets
 * SpawnSetup describe the child's descriptors and signals, and spawns it. It then closes its own
 * write end, reads until end of file and reaps the child, in that order. The wait status finally
 * decides between success and an error text.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace quorvane::platform {
namespace {

// Owns the two spawn objects, which need a matching init and destroy; copying is disabled so that
// they are not destroyed twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  // stdin from /dev/null, stdout and stderr both into the pipe's write end,
  // every other descriptor closed, signals as a fresh process has them.
  void configure(int pipeWrite) {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Both copies must be made before the closefrom action below, which closes the pipe's original
    // descriptor too. A descriptor made by dup2 does not inherit close-on-exec, so the copies
    // survive the exec.
    posix_spawn_file_actions_adddup2(&actions_, pipeWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, pipeWrite, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but leaves ignored ones ignored, so these are put back
    // to their defaults explicitly.
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Without these flags the mask and the default set stored above would have no effect.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

std::string startErrorText(const std::string& program, int errnoValue) {
  if (errnoValue == ENOENT && program.find('/') == std::string::npos) {
    return concat("exec: ", quoted(program), ": executable file not found in $PATH");
  }
  return concat("fork/exec ", program, ": ", errnoText(errnoValue));
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return concat("exit status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return concat("signal: ", name);
  }
  return concat("wait status ", status);
}

void readAll(int fd, std::string& out) {
  char buffer[4096];
  while (true) {
    // An interrupted read is tried again; another error ends the loop like end of file and keeps
    // the output read so far.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return;
    }
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args) {
  int ends[2];
  // Close-on-exec keeps a program started meanwhile by another thread from inheriting the write
  // end, which would hold back the end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return {"", Error(concat("pipe: ", errnoText(errno)))};
  }
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);

  SpawnSetup setup;
  setup.configure(writeEnd.get());

  std::vector<char*> argv;
  // Room for the program name in front and the null pointer that ends the list. The pointers refer
  // to the caller's strings, which outlive the spawn call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                     argv.data(), environ);
  (void)writeEnd.close();  // the child holds its own copy; EOF comes when it exits
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) return {"", Error(startErrorText(program, spawned))};

  ProcessResult result;
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // waiting first would then block both sides.
  readAll(readEnd.get(), result.output);
  const int status = waitFor(pid);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result.error = Error(exitText(status));
  return result;
}

}  // namespace quorvane::platform
