/*
 * Answers reads by clearing the caller's buffer and writes by reporting the full size as taken.
 */
#include "diagnostics/dev_zero_special_file.h"

#include <cstring>

namespace qar {

QarFileAttributes DevZeroSpecialFile::getattr() { return attributes(0666, kReportedLength); }

uint64_t DevZeroSpecialFile::pread(char* buffer, uint64_t /*offset*/, uint64_t size) {
  // `buffer` must have room for `size` bytes; reads do not stop at kReportedLength.
  std::memset(buffer, 0, size);
  return size;
}

uint64_t DevZeroSpecialFile::pwrite(const Caller& /*caller*/, const char* /*buffer*/, uint64_t /*offset*/,
                                    uint64_t size) {
  return size;
}

bool DevZeroSpecialFile::takesWritesFrom(const Caller& /*caller*/) const { return true; }

}  // namespace qar
