// The Linux I/O scheduling priority calls, which the C library does not wrap.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace corvel::ioprio {

inline constexpr int kClassNone = 0;  // follows the thread's nice value
inline constexpr int kClassBestEffort = 2;
inline constexpr int kClassIdle = 3;
inline constexpr int kClassShift = 13;
inline constexpr int kWhoProcess = 1;  // the ID is a thread ID

inline int value(int cls, int level) { return (cls << kClassShift) | level; }
inline int classOf(int v) { return v >> kClassShift; }

// The I/O priority of one thread (0: the calling thread); -1 with errno on failure.
inline int get(pid_t tid) { return static_cast<int>(::syscall(SYS_ioprio_get, kWhoProcess, tid)); }
inline int set(pid_t tid, int v) { return static_cast<int>(::syscall(SYS_ioprio_set, kWhoProcess, tid, v)); }

}  // namespace corvel::ioprio
