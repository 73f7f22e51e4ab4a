#include "app/settings.h"

namespace corvel::app {

scan::ScanSettings scanSettings(const Config& c) {
  const ScanFilesRoutineConfig& r = c.Routine.ScanFiles;
  scan::ScanSettings s;
  s.hashBatchSize = r.HashBatchSize;
  s.processPriority = r.ProcessPriority;
  s.limits.minFileSizeBytes = r.MinFileSizeBytes;
  s.limits.maxFileSizeBytes = r.MaxFileSizeBytes;
  s.limits.maxFileOpenSecs = r.MaxFileOpenSecs;
  return s;
}

scan::ScanServices scanServices(const DerivedServices& d) {
  return scan::ScanServices{{d.vorpaneURL, d.vorpaneHeaders}, {d.dataURL, d.dataHeaders}};
}

}  // namespace corvel::app
