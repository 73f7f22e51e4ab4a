// The priority class of the agent's own process.
//
// Classes are the Windows values (IDLE_PRIORITY_CLASS 0x40 = 64, NORMAL_PRIORITY_CLASS
// 0x20 = 32, ...), on both builds. Windows reads and sets them with GetPriorityClass and
// SetPriorityClass on the current process. Linux has no classes: each one stands for a nice
// value (niceForPriorityClass), set with setpriority on every thread of the process, and the
// idle class also puts every thread into the idle I/O scheduling class (ioprio_set); any
// other class gives the threads back the I/O priority that follows their nice value.
// Reading maps the nice value of the process's main thread back to a class
// (priorityClassForNice).
//
// Errors name the call: "GetPriorityClass: <system text>", "SetPriorityClass: <system
// text>" (an unknown class is refused by Windows as an incorrect parameter);
// "getpriority: <reason>", "setpriority: <reason>", "ioprio_set: <reason>" and, for a
// class without a nice value, "setpriority: unknown priority class <n>". Raising the
// priority above the current one needs the privilege to do so (root, SYSTEM).
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace corvel {

inline constexpr uint32_t kIdlePriorityClass = 0x40;
inline constexpr uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr uint32_t kNormalPriorityClass = 0x20;
inline constexpr uint32_t kAboveNormalPriorityClass = 0x8000;
inline constexpr uint32_t kHighPriorityClass = 0x80;
inline constexpr uint32_t kRealtimePriorityClass = 0x100;

// The priority class of the current process.
Result<uint32_t> getProcessPriorityClass();

// Sets the priority class of the current process. Linux: every thread's nice value and I/O
// class; when one thread cannot be changed, the threads changed before it are put back as
// they were and the error is returned.
Status setProcessPriorityClass(uint32_t priorityClass);

// The Linux stand-in: idle 19, below normal 10, normal 0, above normal -5, high -10,
// realtime -20; no value for any other number.
std::optional<int> niceForPriorityClass(uint32_t priorityClass);

// The class of a nice value: the class whose nice value is nearest, ties going to the
// lower priority (19..15 idle, 14..5 below normal, 4..-2 normal, -3..-7 above normal,
// -8..-15 high, -16..-20 realtime); values beyond -20..19 count as the nearest end.
uint32_t priorityClassForNice(int nice);

}  // namespace corvel
