#pragma once

#include <cstdint>

#include "control/special_file.h"

namespace qar {

// "/.-devzero": zeros without end for reads at any offset, and a sink for writes from anyone, so
// that the mount's own throughput can be measured without a server. Reports 2^47 bytes. Stateless;
// any thread; never fails.
class DevZeroSpecialFile : public StatelessIoSpecialFile {
 public:
  static constexpr uint64_t kReportedLength = uint64_t{1} << 47;

  // Mode 0666, kReportedLength bytes.
  QarFileAttributes getattr() override;
  uint64_t pread(char* buffer, uint64_t offset, uint64_t size) override;
  uint64_t pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size) override;

 protected:
  // Everyone: the sink's writes and truncations change nothing.
  bool takesWritesFrom(const Caller& caller) const override;
};

}  // namespace qar
