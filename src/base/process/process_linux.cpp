// The process runner on Linux: posix_spawn(p) with the argument vector, the captured
// stream through a pipe, every other descriptor closed in the child and every signal at
// its default action and unblocked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "base/format.h"
#include "base/posix/util.h"
#include "base/process/process.h"

extern char** environ;

namespace corvel {

struct ChildProcess::Impl {
  pid_t pid = -1;
  posix::Fd readEnd;
  bool waited = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->waited || impl_->pid <= 0) return;
  impl_->readEnd.reset();
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

using posix::Fd;

using posix::osError;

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

}  // namespace

Result<ChildProcess> spawnProcess(const ProcessLaunch& launch) {
  // A C string ends at the first NUL: such a value would reach the child cut short.
  for (const std::string& a : launch.args)
    if (a.find('\0') != std::string::npos) return fail("start " + launch.program + ": an argument holds a NUL character");
  if (launch.program.empty() || launch.program.find('\0') != std::string::npos ||
      launch.argv0.find('\0') != std::string::npos)
    return fail("start: invalid program name");

  const std::string& argv0 = launch.argv0.empty() ? launch.program : launch.argv0;
  std::vector<char*> argv;
  argv.reserve(launch.args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(osError("pipe2", errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return fail(osError("posix_spawn_file_actions_init", rc));
  setup.actionsReady = true;
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = launch.captureStandardOutput ? posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1)
                                       : posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2)) != 0 ||
      // Descriptors that other parts of the process (or the agent's own parent) left
      // inheritable are not the child's business.
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0)
    return fail(osError("posix_spawn_file_actions", rc));
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return fail(osError("posix_spawnattr_init", rc));
  setup.attrReady = true;
  // The child starts with no signal blocked and every signal at its default action, whatever
  // the agent's threads block or ignore (SIGPIPE, the stop signals).
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((rc = posix_spawnattr_setsigmask(&setup.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) != 0 ||
      (rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0)
    return fail(osError("posix_spawnattr", rc));

  auto impl = std::make_unique<ChildProcess::Impl>();
  const bool search = launch.program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&impl->pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
              : posix_spawn(&impl->pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0)
    return fail(Error(format("posix_spawnp %s: %s", launch.program, posix::errnoText(rc)),
                      rc == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther));
  // Only the child keeps the write end now, so the read ends when the child (and anything it
  // left running with the stream) is gone.
  writeEnd.reset();
  impl->readEnd = std::move(readEnd);
  return ChildProcess(std::move(impl));
}

Status drainOutput(ChildProcess& child, std::string& out) {
  Fd& fd = child.impl().readEnd;
  if (fd.get() < 0) return ok();
  char buf[65536];
  bool outOfMemory = false;
  std::optional<Error> err;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osError("read", errno);
      break;
    }
    if (outOfMemory) continue;
    try {
      out.append(buf, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  // A child still writing after a failed read gets a broken pipe instead of blocking.
  fd.reset();
  if (err) return fail(*err);
  if (outOfMemory) return fail("read standard error: out of memory");
  return ok();
}

Result<int64_t> waitForExit(ChildProcess& child) {
  ChildProcess::Impl& c = child.impl();
  if (c.waited) return fail("waitpid: the child was already waited for");
  int status = 0;
  for (;;) {
    if (::waitpid(c.pid, &status, 0) >= 0) break;
    if (errno != EINTR) return fail(osError("waitpid", errno));
  }
  c.waited = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return fail(format("terminated by signal %d", WTERMSIG(status)));
  return fail("child ended in an unknown way");
}

}  // namespace corvel
