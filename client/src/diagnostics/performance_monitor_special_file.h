#pragma once

#include <string>

#include "control/special_file.h"
#include "diagnostics/performance_monitor.h"

namespace qar {

// "/.-performance-monitor": the monitor's report. Producing it empties the monitor, so a stat and the
// reads within the cache's second show one report and the next starts from nothing.
//
// Refers to the monitor, which must outlive it. Thread-safety and refusals as CachedReadSpecialFile.
class PerformanceMonitorSpecialFile : public CachedReadSpecialFile {
 public:
  explicit PerformanceMonitorSpecialFile(PerformanceMonitor& monitor = PerformanceMonitor::getInstance(),
                                         const Clock& clock = realClock());

 protected:
  std::string getDataString() override;

 private:
  PerformanceMonitor& monitor_;
};

}  // namespace qar
