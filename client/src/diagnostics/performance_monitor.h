// Accumulated timings per named category, read as a text report.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qar {

// Totals of time per dotted category name ("a", "a.b", ...).
//
// One process-wide instance, created on first use. Any thread may record or
// take the report; the mutex is held only to add to or take the map.
// Throws only std::bad_alloc.
class PerformanceMonitor {
 public:
  struct CategoryStats {
    int64_t totalTime = 0;  // nanoseconds
    uint32_t count = 0;
  };

  static PerformanceMonitor& getInstance();

  void addMeasurement(const std::string& category, int64_t nanoseconds);

  // One line per category, sorted by name and indented by depth; the monitor
  // is empty afterwards. An empty monitor gives an empty text.
  std::string getReportAndReset();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, CategoryStats> categories_;
};

}  // namespace qar
