// What tests read of DataService::Implementation's inside: the open files, the lock state, the
// services it owns and the length notices its maintenance has passed on.
#ifndef QAR_TESTS_INTEGRATION_DATA_SERVICE_TEST_PEER_H_
#define QAR_TESTS_INTEGRATION_DATA_SERVICE_TEST_PEER_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "data/data_service_implementation.h"
#include "integration/lock_service_test_peer.h"

namespace qar {

// A friend of DataService::Implementation and of DataService. Holds a reference to the implementation, which must
// outlive it; any thread may use it while the implementation lives.
class DataServiceImplementationTestPeer {
 public:
  explicit DataServiceImplementationTestPeer(DataService::Implementation& implementation)
      : implementation_(implementation) {}
  explicit DataServiceImplementationTestPeer(DataService& service) : implementation_(implementation(service)) {}

  // The implementation behind `service` (also a friend of DataService).
  static DataService::Implementation& implementation(DataService& service) { return *service.pimpl_; }

  // The combined sharing of an open inode ({0, 7} when not open), whether it is open.
  SharingInfo sharing(uint32_t inode) {
    std::lock_guard<std::mutex> lock(implementation_.descriptorsMutex_);
    auto it = implementation_.openFiles_.find(inode);
    return it == implementation_.openFiles_.end() ? SharingInfo() : it->second.sharing;
  }
  bool isInodeOpen(uint32_t inode) {
    std::lock_guard<std::mutex> lock(implementation_.descriptorsMutex_);
    return implementation_.openFiles_.count(inode) != 0;
  }
  // The inode's other sessions' mandatory locks as last reported, and its held ranges.
  LockMap remoteMandatoryLocks(uint32_t inode) { return LockServiceTestPeer(implementation_.locks_).remoteMandatoryLocks(inode); }
  std::vector<LockedRange> acquiredRanges(uint32_t inode) {
    return LockServiceTestPeer(implementation_.locks_).acquiredRanges(inode);
  }
  WriteCache& writeCache() { return implementation_.writeCache_; }
  QosService& qosService() { return implementation_.qosService_; }
  ChunkPrefetchService& chunkPrefetchService() { return implementation_.readers_.chunkPrefetch(); }
  MutexPool& inodeMutexes() { return implementation_.inodeMutexes_; }
  // Waits until the maintenance has passed `count` notices of a changed file length on to the
  // file-change notifier in all, at most `limit` in real time; returns whether it had.
  bool waitForLengthNoticesPassedOn(uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(implementation_.descriptorsMutex_);
    return implementation_.lengthNoticesPassedOnChanged_.wait_for(
        lock, limit, [&] { return implementation_.lengthNoticesPassedOn_ >= count; });
  }

 private:
  DataService::Implementation& implementation_;
};

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_DATA_SERVICE_TEST_PEER_H_
