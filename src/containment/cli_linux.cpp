// The process runner on Linux: posix_spawnp with the argument vector, standard error
// through a pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "base/format.h"
#include "base/posix_util.h"
#include "containment/cli.h"

extern char** environ;

namespace corvel {

namespace {

using posix::Fd;

std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in `buf`.
  return strerror_r(code, buf, sizeof buf);
}

Error osError(std::string_view api, int code) { return Error(format("%s: %s", api, errnoText(code))); }

// posix_spawn_file_actions_t and posix_spawnattr_t, destroyed at scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

// Reads the pipe to its end. Out of memory, the rest is still drained (so the child never
// blocks on a full pipe) and the failure is reported.
std::optional<Error> drain(int fd, std::string& out) {
  char buf[65536];
  bool outOfMemory = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", errno);
    }
    if (outOfMemory) continue;
    try {
      out.append(buf, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  if (outOfMemory) return Error("read standard error: out of memory");
  return std::nullopt;
}

}  // namespace

TextOutcome containment::runProcess(const PreparedCommand& cmd) {
  TextOutcome result;
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A C string ends at the first NUL: such a value would reach the child cut short.
  for (const std::string& a : cmd.args) {
    if (a.find('\0') != std::string::npos) {
      result.err = Error("start " + cmd.program + ": an argument holds a NUL character");
      return result;
    }
  }
  if (cmd.program.empty() || cmd.program.find('\0') != std::string::npos) {
    result.err = Error("start: invalid program name");
    return result;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.err = osError("pipe2", errno);
    return result;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) {
    result.err = osError("posix_spawn_file_actions_init", rc);
    return result;
  }
  setup.actionsReady = true;
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2)) != 0 ||
      // Descriptors that other parts of the process (or the agent's own parent) left
      // inheritable are not the child's business.
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
    result.err = osError("posix_spawn_file_actions", rc);
    return result;
  }
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) {
    result.err = osError("posix_spawnattr_init", rc);
    return result;
  }
  setup.attrReady = true;
  // The child starts with no signal blocked and every signal at its default action, whatever
  // the agent's threads block or ignore (SIGPIPE, the stop signals).
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((rc = posix_spawnattr_setsigmask(&setup.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) != 0 ||
      (rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
    result.err = osError("posix_spawnattr", rc);
    return result;
  }

  pid_t pid = -1;
  rc = posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    result.err = Error(format("posix_spawnp %s: %s", cmd.program, errnoText(rc)),
                       rc == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
    return result;
  }
  // Only the child keeps the write end now, so the read ends when the child (and anything it
  // left running with its standard error) is gone.
  writeEnd.reset();
  std::optional<Error> readErr = drain(readEnd.get(), result.text);
  readEnd.reset();

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) {
      result.err = osError("waitpid", errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) result.err = Error(format("exit status %d", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.err = Error(format("terminated by signal %d", WTERMSIG(status)));
  } else {
    result.err = Error("child ended in an unknown way");
  }
  if (!result.err && readErr) result.err = std::move(readErr);
  return result;
}

}  // namespace corvel
