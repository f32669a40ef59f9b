// What tests read of a WriteCache's inside: the writers waiting for admission, the admission limits,
// and waits for the states a test steps through.
#ifndef QAR_TESTS_INTEGRATION_WRITE_CACHE_TEST_PEER_H_
#define QAR_TESTS_INTEGRATION_WRITE_CACHE_TEST_PEER_H_

#include <chrono>
#include <cstdint>

#include "write/write_cache.h"
#include "write/write_cache_implementation.h"

namespace qar {

// A friend of WriteCache. Holds a reference to the cache, which must outlive it; any thread may use
// it while the cache is not yet destroyed. The waits bound a hang in real time; they return whether
// the state came.
class WriteCacheTestPeer {
 public:
  explicit WriteCacheTestPeer(WriteCache& cache) : cache_(cache) {}

  // The inode's writers waiting for admission (-1 without a state).
  int32_t writersWaiting(uint32_t inode) const { return cache_.pimpl_->writersWaiting(inode); }
  // The inode's admission limit in bytes (0 without a state).
  uint64_t sizeLimit(uint32_t inode) const { return cache_.pimpl_->sizeLimit(inode); }
  // Until exactly `count` writers of the inode wait for admission (-1: the inode has no state).
  bool waitForWritersWaiting(uint32_t inode, int32_t count, std::chrono::milliseconds limit) {
    return cache_.pimpl_->waitForWritersWaiting(inode, count, limit);
  }
  // Until shutdown has begun.
  bool waitForShutdown(std::chrono::milliseconds limit) { return cache_.pimpl_->waitForShutdown(limit); }
  // Until getFileLengthLowerBounds() answers `bounds`.
  bool waitForFileLengthLowerBounds(const WriteCache::FileLengthLowerBounds& bounds, std::chrono::milliseconds limit) {
    return cache_.pimpl_->waitForFileLengthLowerBounds(bounds, limit);
  }

 private:
  WriteCache& cache_;
};

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_WRITE_CACHE_TEST_PEER_H_
