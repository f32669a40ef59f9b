/*
 * Adapts the performance monitor to the cached special file; each newly produced text is one
 * emptying report.
 */
#include "diagnostics/performance_monitor_special_file.h"

namespace qar {

PerformanceMonitorSpecialFile::PerformanceMonitorSpecialFile(PerformanceMonitor& monitor, const Clock& clock)
    : CachedReadSpecialFile(clock), monitor_(monitor) {}

std::string PerformanceMonitorSpecialFile::getDataString() { return monitor_.getReportAndReset(); }

}  // namespace qar
