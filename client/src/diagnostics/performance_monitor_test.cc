/*
 * Checks the report's text for a known set of measurements.
 */
#include "diagnostics/performance_monitor.h"

#include <gtest/gtest.h>

namespace qar {

namespace {

TEST(PerformanceMonitorTest, ReportIsSortedIndentedAndEmptiesTheMonitor) {
  PerformanceMonitor& monitor = PerformanceMonitor::getInstance();
  // The instance is shared by the whole process, so sums left by earlier code are dropped first.
  monitor.getReportAndReset();
  monitor.addMeasurement("x.y.z", 2500000);
  monitor.addMeasurement("x", 1000000000);
  monitor.addMeasurement("x.y", 1000);
  monitor.addMeasurement("a.b", 1000000000);
  monitor.addMeasurement("a.b", 500000999);
  monitor.addMeasurement("a.b", 0);
  // "a.b" sums to 1500000999 ns, cut to 1500 ms; divided by 3 that averages 500.000.
  EXPECT_EQ(monitor.getReportAndReset(),
            "  1.500s\t  a.b(3 measurements, avg500.000ms)\n"
            "  1.000s\tx(1 measurements, avg1000.000ms)\n"
            "  0.000s\t  x.y(1 measurements, avg0.001ms)\n"
            "  0.003s\t    x.y.z(1 measurements, avg2.500ms)\n");
  EXPECT_EQ(monitor.getReportAndReset(), "");
}

}  // namespace

}  // namespace qar
