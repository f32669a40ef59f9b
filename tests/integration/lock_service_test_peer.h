// What tests read of a LockService's inside: the locks it knows of an inode, and waits for the
// changes of its table and of its acknowledgement queue.
#ifndef QAR_TESTS_INTEGRATION_LOCK_SERVICE_TEST_PEER_H_
#define QAR_TESTS_INTEGRATION_LOCK_SERVICE_TEST_PEER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "locks/lock_service.h"

namespace qar {

// A friend of LockService. Holds a reference to the service, which must outlive it; any thread that
// does not hold the service's table mutex may use it. The waits bound a hang in real time (not one
// of the service's time-outs) and return whether the condition came to hold.
class LockServiceTestPeer {
 public:
  explicit LockServiceTestPeer(LockService& service) : service_(service) {}

  // The inode's sessions' mandatory locks as last reported.
  LockMap remoteMandatoryLocks(uint32_t inode) {
    std::lock_guard<std::mutex> lock(service_.mutex_);
    auto it = service_.inodes_.find(inode);
    return it == service_.inodes_.end() ? LockMap() : it->second.remoteMandatoryLocks;
  }
  // The inode's held ranges.
  std::vector<LockedRange> acquiredRanges(uint32_t inode) {
    std::lock_guard<std::mutex> lock(service_.mutex_);
    auto it = service_.inodes_.find(inode);
    return it == service_.inodes_.end() ? std::vector<LockedRange>()
                                        : it->second.ranges.acquired.toSerializableRanges();
  }
  // Until `condition` holds. It runs without the table mutex, at once and again after each change a
  // test can look at: a lock request starts or stops waiting, the master's mandatory locks of an inode
  // arrive or are forgotten.
  bool waitForChange(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return service_.changes_.waitUntil(service_.mutex_, std::chrono::steady_clock::now() + limit, condition);
  }
  // The places of waiting requests that the uid's requests hold.
  size_t waitingPlaces(uint32_t uid) const { return service_.waitPlaces_.taken(uid); }
  // The acknowledgement queue's own wait (RemoteLockAcknowledgeService::waitForQueue).
  bool waitForQueuedAcknowledgements(const RemoteLockAcknowledgeService::QueueCondition& condition,
                                     std::chrono::milliseconds limit) const {
    return service_.remoteLockAcknowledgeService_.waitForQueue(condition, limit);
  }

 private:
  LockService& service_;
};

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_LOCK_SERVICE_TEST_PEER_H_
