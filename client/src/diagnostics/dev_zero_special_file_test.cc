/*
 * Checks the zero device and the performance report through open descriptors, as a mount's user
 * would reach them.
 */
#include "diagnostics/dev_zero_special_file.h"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/performance_monitor_special_file.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

TEST(DevZeroSpecialFileTest, ReadsGiveZerosAtEveryOffsetAndWritesFromAnyoneAreTaken) {
  DevZeroSpecialFile file;
  // 2^47 written out, so that a change of the constant itself is noticed.
  EXPECT_EQ(file.getattr().length, uint64_t{140737488355328});
  EXPECT_EQ(file.getattr().mode, 0666);
  auto descriptor = file.open();
  // The last two offsets lie at the reported end and at 2^48 + 3: the length does not bound reads.
  for (uint64_t offset : {uint64_t{0}, uint64_t{12345}, DevZeroSpecialFile::kReportedLength,
                          DevZeroSpecialFile::kReportedLength * 2 + 3}) {
    // Filled with 'x', so a read that returned the size without touching the buffer would fail.
    std::string buffer(70000, 'x');
    EXPECT_EQ(descriptor->pread(buffer.data(), offset, buffer.size()), buffer.size());
    EXPECT_EQ(buffer, std::string(70000, '\0'));
  }
  EXPECT_EQ(descriptor->pwrite(Caller{65534, 65533, 4242}, "abc", 99, 3), 3u);
  // A benchmark's output opened with O_TRUNC: the sink takes the truncation from anyone too.
  EXPECT_NO_THROW(file.truncateFor(Caller{65534, 65533, 4242}));
  EXPECT_EQ(file.getattr().length, DevZeroSpecialFile::kReportedLength);
}

TEST(PerformanceMonitorSpecialFileTest, ProducingTheReportEmptiesTheMonitor) {
  PerformanceMonitor monitor;
  // This clock is not advanced, so the read below still gets the report made for getattr; a new
  // one would find the monitor already emptied.
  ManualClock clock;
  PerformanceMonitorSpecialFile file(monitor, clock);
  monitor.addMeasurement("read", 2000);
  const uint64_t length = file.getattr().length;
  EXPECT_GT(length, 0u);
  std::string buffer(4096, '\0');
  auto descriptor = file.open();
  buffer.resize(descriptor->pread(buffer.data(), 0, buffer.size()));
  EXPECT_EQ(buffer.size(), length);  // the stat's report, read within its second
  EXPECT_NE(buffer.find("read"), std::string::npos) << buffer;
  EXPECT_EQ(monitor.getReportAndReset(), "");
  EXPECT_THROW(descriptor->pwrite(Caller{}, "x", 0, 1), QarError);
}

}  // namespace
}  // namespace qar
