/*
 * Sums durations per category name and turns the sums into a sorted text report. Recording adds to
 * a shared map; reporting swaps that map for an empty one, so no measurement counts in two
 * reports.
 */
#include "diagnostics/performance_monitor.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace qar {

PerformanceMonitor& PerformanceMonitor::getInstance() {
  static PerformanceMonitor instance;
  return instance;
}

void PerformanceMonitor::addMeasurement(const std::string& category, int64_t nanoseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A name seen for the first time gets a zeroed entry here.
  CategoryStats& stats = categories_[category];
  stats.totalTime += nanoseconds;
  ++stats.count;
}

std::string PerformanceMonitor::getReportAndReset() {
  std::unordered_map<std::string, CategoryStats> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(categories_);
  }
  std::vector<std::pair<std::string, CategoryStats>> entries(taken.begin(), taken.end());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string report;
  for (const auto& [name, stats] : entries) {
    // The integer division drops fractions of a microsecond: 1500000999 ns becomes 1500000, then
    // 1500.0 ms.
    const double milliseconds = static_cast<double>(stats.totalTime / 1000) / 1000.0;
    char seconds[64];
    std::snprintf(seconds, sizeof(seconds), "%7.3f", milliseconds / 1000.0);
    char average[64];
    std::snprintf(average, sizeof(average), "%.3f", milliseconds / stats.count);
    // Depth is the number of dots: "x.y.z" has two, so four blanks.
    const size_t depth = std::count(name.begin(), name.end(), '.');
    report += std::string(seconds) + "s\t" + std::string(2 * depth, ' ') + name + "(" +
              std::to_string(stats.count) + " measurements, avg" + average + "ms)\n";
  }
  return report;
}

}  // namespace qar
