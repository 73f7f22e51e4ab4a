// The watchdog of the files a scan reads: a file still open when its time is up is closed
// (ClosableFile: safe against the read in progress), and "closed file: open for too long"
// is logged at DEBUG with "maxOpenSecs" and "path". The reader then fails at its next read.
//
// One timer thread serves the whole process, started with the first watchdog and kept
// for the rest of the run; each watchdog is a slot of it, made once per walk, so arming
// and disarming a file costs a short lock and no thread, timer object or allocation. If
// the timer thread cannot be started, files are not watched.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/fs/closable_file.h"

namespace corvel::scan {

class FileWatchdog {
 public:
  FileWatchdog();
  ~FileWatchdog();  // disarms
  FileWatchdog(const FileWatchdog&) = delete;
  FileWatchdog& operator=(const FileWatchdog&) = delete;

  // Watches `file` for `maxOpenSecs` seconds (0 or less: it is closed at once). `path` is
  // the text logged; it must stay valid until disarm(). A watchdog watches one file at a
  // time: arming again replaces the previous file.
  void arm(ClosableFile& file, std::string_view path, int64_t maxOpenSecs);

  // Stops watching. Once it returns, the timer thread does not touch the file any more (a
  // close already under way is finished first), so the file may be closed and reused.
  void disarm();

  struct Slot;

 private:
  Slot* slot_ = nullptr;
};

}  // namespace corvel::scan
