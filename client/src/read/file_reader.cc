/*
 * Gives readers of an open file their common base: flags taken from the open mode, optional
 * operations that do nothing, and a bandwidth meter behind its own mutex. Derived readers report
 * finished reads and idle time, and readBandwidth asks the meter for the resulting rate.
 */
#include "read/file_reader.h"

#include <utility>

namespace qar {

FileReader::FileReader(MasterClient& master, std::string path, uint32_t inode, uint8_t mode, Clock& clock)
    : master_(master),
      path_(std::move(path)),
      inode_(inode),
      noCaching_((mode & kNoCachingMode) != 0),
      noReadAhead_((mode & (kNoReadAheadMode | kNoCachingMode)) != 0),
      bandwidthMeter_(kBandwidthWindow, kBandwidthMinimumSpan),
      clock_(clock) {}

FileReader::~FileReader() = default;

FileReader::Served FileReader::readServed(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                          Timeout timeout) {
  return Served{readData(offset, size, readAhead, buffer, std::move(timeout)), false};
}

void FileReader::requestPrefetch(uint64_t, uint64_t) {}

void FileReader::stopPrefetch() {}

void FileReader::invalidateAll() {}

void FileReader::invalidateRange(uint64_t, uint64_t) {}

bool FileReader::doPrefetch(const std::chrono::microseconds&) { return false; }

void FileReader::sendFirstRequests(const std::chrono::microseconds&) {}

// When no reads come, nothing else in the base class tells the meter that time has passed.
void FileReader::releaseExpiredResources() { reportIdleToBandwidthMeter(); }

void FileReader::reportReadToBandwidthMeter(uint64_t bytes) {
  MutexLock lock(bandwidthMutex_);
  // The clock is read with the mutex held, so reports from several threads reach the meter in the
  // order of their times.
  bandwidthMeter_.reportOperation(clock_.now(), bytes);
}

void FileReader::reportIdleToBandwidthMeter() {
  MutexLock lock(bandwidthMutex_);
  bandwidthMeter_.reportIdle(clock_.now());
}

uint64_t FileReader::readBandwidth() const {
  MutexLock lock(bandwidthMutex_);
  return bandwidthMeter_.bandwidth();
}

}  // namespace qar
