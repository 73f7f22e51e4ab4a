// Names the calling thread, so that `top -H`, /proc/<pid>/task/*/comm, a debugger and a
// crash dump tell the agent's threads apart. Every thread the agent starts names itself
// first thing, "corvel-<role>" (corvel-walk, corvel-md5, corvel-lookup, ...).
//
// Linux: pthread_setname_np, which keeps at most 15 bytes (a longer name is cut there).
// Windows: SetThreadDescription where the system has it (Windows 10 1607 and later; looked up
// at run time), otherwise nothing. A name that cannot be set is not an error worth
// reporting: the thread works the same without it.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

void setCurrentThreadName(std::string_view name);

// The calling thread's name as the system holds it ("" where it cannot be read).
std::string currentThreadName();

}  // namespace corvel
