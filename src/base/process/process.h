// Running a program to its end with what it writes to standard error (and, when asked, to
// standard output) captured. Standard input is not attached; standard output is discarded
// unless captured. The child inherits the environment and the working directory, and
// nothing else: no other descriptor or handle of this process, and (Linux) no blocked or
// ignored signal.
//
// The three steps are separate so that a caller may do its own waiting; runProcess does
// them in order. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvel {

struct ProcessLaunch {
  // Linux: the program file, looked up in PATH when it holds no "/". Windows: the full path
  // of the program file (see containment's program resolution).
  std::string program;
  // The name the child sees as its first argument (Windows: the first word of its command
  // line); empty: `program`.
  std::string argv0;
  std::vector<std::string> args;
  // Standard output joins standard error in the captured text.
  bool captureStandardOutput = false;
};

class ChildProcess {
 public:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child that was not waited for is waited for here (it is never left a zombie).
  ~ChildProcess();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the program. Errors: an argument holding a NUL ("start <program>: an argument
// holds a NUL character"), an empty program name ("start: invalid program name"), the
// platform's ("posix_spawnp <program>: <reason>", "CreateProcessW <program>: <reason>",
// kNotFound when the program does not exist), and a command line over 32767 characters on
// Windows.
Result<ChildProcess> spawnProcess(const ProcessLaunch& launch);

// Reads the captured stream to its end (that is, until the child and whatever it left
// running with the stream have closed it) and appends it to `out`. Out of memory, the rest
// is still read (so the child never blocks on a full pipe) and the failure is returned.
Status drainOutput(ChildProcess& child, std::string& out);

// Waits for the child to end. Its exit status is returned; a Linux child ended by a signal
// gives "terminated by signal %d".
Result<int64_t> waitForExit(ChildProcess& child);

// spawn, drain, wait: `text` is every captured byte, unchanged; `err` is set when the
// program cannot be started or exits with a status other than 0 ("exit status %d"), or
// when reading failed.
TextOutcome runProcess(const ProcessLaunch& launch);

}  // namespace corvel
