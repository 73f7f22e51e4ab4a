// The periodic routines: the file scan, and the collection and posting of the host
// inventory and of the host statistics, each on a thread of its own for the rest of the
// process's life.
//
// Each routine is timed from its last-run time in the program data, so a schedule carries
// on across restarts: a routine whose interval has passed since its recorded start runs at
// once, one that ran recently waits only for the rest of its interval, one that never ran
// (the zero time) runs at once. The last-run time marks the start of a cycle; the work
// follows it.
//
// The routines are never stopped or joined: a stop of the service saves the program data
// and ends the process without waiting for them, whether they sleep or work. Every read
// and write of the program data takes the program-data lock just for the copy, never
// across a sleep, a scan, a collection or a post.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timestamp.h"
#include "core/endpoint_data.h"
#include "core/log.h"
#include "net/url.h"

namespace corvel::app {

// ---- timing --------------------------------------------------------------------------

// The wait, in nanoseconds, before the next cycle of a routine that last started at
// `lastRuntime` and runs every `intervalMins` minutes, seen at `now`:
//   elapsed   = now - lastRuntime, saturating at the range of a signed 64-bit nanosecond
//               count (the zero time gives the largest positive duration);
//   minutes   = the whole minutes of elapsed plus the remaining nanoseconds / 6e10;
//   wait      = (intervalMins - minutes) * 6e10, truncated toward zero.
// A wait that is not positive is 0 (no sleep): an interval of zero or below never waits,
// and a last-run time in the future (the clock was set back) adds to the wait. A wait
// beyond the 64-bit range (an interval of more than about 153 million minutes) is the
// largest count, which is as good as never.
int64_t routineWaitNanos(const Timestamp& lastRuntime, const Timestamp& now, double intervalMins);

// What the routines wait with: the lock over the last-run times and last data, the clock
// and the sleep. The agent's own (agentRoutineEnv) are the program-data lock, the system
// clock and one std::this_thread::sleep_for per wait; tests put in their own.
struct RoutineEnv {
  std::mutex* lock = nullptr;
  std::function<Timestamp()> now;           // the current time
  std::function<void(int64_t nanos)> sleep;  // one sleep; called only with a positive count
};

const RoutineEnv& agentRoutineEnv();

// Blocks for as long as the interval requires (one sleep or none, see routineWaitNanos),
// then sets `lastRuntime` to the current time, taken after the sleep, in UTC. `lastRuntime`
// is read and written under env.lock, which is free while the task sleeps. No failure.
void waitIfNecessary(Timestamp& lastRuntime, double intervalMins, const RoutineEnv& env = agentRoutineEnv());

// ---- the file scan -------------------------------------------------------------------

// A file scan over the given MIME types; sets the scan routine's last-run time itself when
// it completes successfully.
using ScanFilesFn = std::function<Status(const std::vector<std::string>& mimetypes, bool fullHash)>;

// One cycle of the scan routine: waitIfNecessary(lastRuntime, intervalMins), then the scan
// with `mimetypes`. A failed scan is logged at ERROR ("Error when scanning files", "err")
// and the routine goes on; an empty `scan` fails as "scanFiles is not available in this
// build". The next wait is measured from whatever `lastRuntime` holds when the scan has
// returned: the end of a successful scan, the start of a failed one. After the scan the
// heap's free pages go back to the system (releaseFreeMemory).
void scanFilesCycle(const ScanFilesFn& scan, double intervalMins, const std::vector<std::string>& mimetypes,
                    Timestamp& lastRuntime, const RoutineEnv& env = agentRoutineEnv());

// The scan task: scan cycles for ever, with the agent's file scan (the operation table's),
// routine.scanFiles.lastRuntime of the program data, and the interval and MIME types of
// the configuration (agentSettings()), read at the start of every cycle.
[[noreturn]] void regularlyScanFiles();

// ---- collection and posting of host data ---------------------------------------------

// What a collector gives: the record or the error that kept it from being collected, and
// the problems that still yielded the record.
template <class T>
struct Collected {
  Result<T> data;
  std::vector<Error> probs;
};

// A collector that cannot report problems: its record or error, and no problems.
template <class T>
Collected<T> collectedFrom(Result<T> r) {
  return Collected<T>{std::move(r), {}};
}

template <class T>
using CollectorFn = std::function<Collected<T>()>;

// One cycle of the collect-and-post routine for a record type T, whose operator== is the
// deep equality (every field, nested records by content and absent only equal to absent,
// lists element by element in order with an absent list unequal to an empty one,
// timestamps by instant and offset):
//   1. waitIfNecessary(lastRuntime, intervalMins);
//   2. collect;            problems: "Problems while collecting system data" DEBUG ("probs", "path")
//                          error: "Error when collecting system data" WARN ("err", "path"), end
//   3. "Collected system data" DEBUG ("path");
//   4. equal to lastData:  "Data same as last collected" DEBUG ("path"), end
//   5. "Data changed since last collected" INFO ("path"); post the record to `target`
//                          with `headers`
//                          error: "Error when posting system data" ERROR ("err", "path"), end
//   6. "Posted system data" INFO ("path"), and lastData becomes the record.
// lastData changes only after a successful post, so a failed post is made again at the
// next cycle. lastData and lastRuntime are touched only under env.lock; the collection and
// the post run without it.
template <class T>
void collectAndPostSystemDataCycle(const CollectorFn<T>& getData, const std::string& path, const net::Url& target,
                                   const net::Headers& headers, T& lastData, double intervalMins,
                                   Timestamp& lastRuntime, const RoutineEnv& env = agentRoutineEnv()) {
  waitIfNecessary(lastRuntime, intervalMins, env);

  Collected<T> got = getData ? getData() : Collected<T>{fail("no collector"), {}};
  if (!got.probs.empty()) {
    std::vector<std::string> texts;
    texts.reserve(got.probs.size());
    for (const Error& p : got.probs) texts.push_back(p.message());
    logger.debug("Problems while collecting system data", "probs", texts, "path", path);
  }
  if (!got.data) {
    logger.warn("Error when collecting system data", "err", got.data.error(), "path", path);
    return;
  }
  logger.debug("Collected system data", "path", path);

  bool same;
  {
    std::lock_guard<std::mutex> lock(*env.lock);
    same = *got.data == lastData;
  }
  if (same) {
    logger.debug("Data same as last collected", "path", path);
    return;
  }
  logger.info("Data changed since last collected", "path", path);

  if (auto s = postEndpointData(*got.data, target, headers); !s) {
    logger.error("Error when posting system data", "err", s.error(), "path", path);
    return;
  }
  logger.info("Posted system data", "path", path);
  std::lock_guard<std::mutex> lock(*env.lock);
  lastData = std::move(*got.data);
}

// Logs a cycle that ended in an exception (out of memory, say) and lets the routine go on.
void logRoutineFailure(const std::string& routine, const std::exception* e);

// The collect-and-post task: cycles for ever, posting to `dataURL` (the endpoint service's
// data address) with `path` appended and with `dataHeaders`. `lastData` and `lastRuntime`
// are the instance's fields in the program data.
template <class T>
[[noreturn]] void regularlyCollectAndPostSystemData(const CollectorFn<T>& getData, const std::string& path,
                                                    const net::Url& dataURL, const net::Headers& dataHeaders,
                                                    T& lastData, double intervalMins, Timestamp& lastRuntime) {
  const net::Url target = dataURL.withPath(path);
  for (;;) {
    try {
      collectAndPostSystemDataCycle(getData, path, target, dataHeaders, lastData, intervalMins, lastRuntime);
    } catch (const std::exception& e) {
      logRoutineFailure(path, &e);
    } catch (...) {
      logRoutineFailure(path, nullptr);
    }
  }
}

// ---- start ---------------------------------------------------------------------------

// Starts the three routine tasks and returns at once:
//   the scan task (regularlyScanFiles);
//   the inventory task: GetSystemInfo posted to "/sys/info", with
//     routine.collectSystemInfo.lastData / .lastRuntime and the interval read now;
//   the statistics task: GetSystemStats posted to "/sys/stats", with
//     routine.collectSystemStats.lastData / .lastRuntime and the interval read now;
// the two post to the endpoint service's data address and headers of agentSettings(),
// read now.
// Called once by `run`, after the configuration and the program data are loaded and the
// service addresses derived. A task that cannot be started is logged at ERROR ("Error when
// starting routine", "err", "routine") and the others run.
void startRoutines();

}  // namespace corvel::app
