// What the metadata service needs of the file data service.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qar {

// The file data service as the metadata service sees it: the lengths that data written through this
// client guarantees, and the switch that keeps write-back from moving a modification time that was
// just set. The file data service implements it; tests use a fake.
//
// Implementations are called from any thread, many at once, and must not call back into the
// metadata service. They may throw the family of Exception.
class DataServiceInterface {
 public:
  // (inode, length): a length that each inode with locally written data not yet known to the master
  // has at least.
  using FileLengthLowerBounds = std::vector<std::pair<uint32_t, uint64_t>>;

  virtual ~DataServiceInterface() = default;

  virtual FileLengthLowerBounds getFileLengthLowerBounds() = 0;

  // Later write-backs of the inode's buffered data leave its modification time unchanged, until the
  // inode's next write.
  virtual void disableMtimeUpdatesOnWriteback(uint32_t inode) = 0;
  // The master took a time of the caller's own (not the current time) for the inode, or one a stat
  // then showed: a flush before its next write must not set the time to now either. Neither waits nor
  // throws.
  virtual void markMtimeGiven(uint32_t inode) = 0;
};

}  // namespace qar
