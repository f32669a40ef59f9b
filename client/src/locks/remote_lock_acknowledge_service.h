// The acknowledgements of other sessions' mandatory-lock changes that the master asks for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/core/locked_range.h"
#include "qar_common/periodic_operation_thread.h"

namespace qar {

// Mandatory ranges per session id, as the master reports an inode's mandatory locks.
using MandatoryLocksBySession = std::map<uint32_t, std::vector<LockedRange>>;

// Tells the master, for each inode whose mandatory locks it reported changed and asked to confirm,
// that this client has nothing in flight on the file that the new locks forbid: once no read or
// write in progress conflicts with them, it drops the file's cached read data and writes out its
// buffered data (when the options say so), then sends the acknowledgement with the latest change
// id that could be confirmed. Requests wait in a queue per inode, in arrival order, worked on by
// the thread "remote mandatory lock acknowledged thread" every period and at once when woken;
// requests of a master other than the current one are dropped unacknowledged.
//
// Owns the queue and the thread. Any thread may call addRequest and wakeUpIfRequestsQueued; the
// thread runs threadRoutine. Lock order: the service's mutex before whatever Host takes in
// operationsInProgress (the data service's descriptor mutex); no mutex of the service is held while
// Host clears an inode or sends an acknowledgement. Failures of those two are logged at WARNING and
// tried again on a later run; nothing here throws except std::system_error at construction.
class RemoteLockAcknowledgeService {
 public:
  struct Request {
    uint32_t inode = 0;
    std::string masterUuid;  // of the master connection that delivered the change
    uint64_t changeId = 0;
    MandatoryLocksBySession locks;  // the inode's mandatory locks after the change
  };

  // A read or a write in progress: [offset, end).
  struct Operation {
    uint64_t offset = 0;
    uint64_t end = 0;
    bool isWrite = false;
  };

  // What the service needs of the data service and its master client.
  class Host {
   public:
    virtual ~Host() = default;
    // The UUID of the master connection in use now.
    virtual std::string masterUuid() = 0;
    // The reads and writes in progress on the inode, read under the data service's descriptor
    // mutex; none when the inode is not open here.
    virtual std::optional<std::vector<Operation>> operationsInProgress(uint32_t inode) = 0;
    // Drops the readers' cached data of the inode and waits until its buffered writes are stored.
    virtual void clearBackgroundOperations(uint32_t inode) = 0;
    // Sends 4606 without waiting for an answer.
    virtual void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) = 0;
  };

  struct Options {
    bool obeyMandatoryRangeLocks = true;
    bool synchronizeFilesWithLockedRange = true;
    std::chrono::nanoseconds period{std::chrono::seconds(1)};
    // The thread's period is measured on it; must outlive the service.
    Clock* clock = &realClock();
    // Off only in tests that drive threadRoutine themselves.
    bool startThread = true;
  };

  static constexpr const char* kThreadName = "remote mandatory lock acknowledged thread";

  // `host` must outlive the service. Starts the thread when the options say so.
  RemoteLockAcknowledgeService(Host& host, const Options& options);
  // Stops and joins the thread; queued requests go unacknowledged.
  ~RemoteLockAcknowledgeService();
  RemoteLockAcknowledgeService(const RemoteLockAcknowledgeService&) = delete;
  RemoteLockAcknowledgeService& operator=(const RemoteLockAcknowledgeService&) = delete;

  // Queues the request behind the inode's earlier ones and wakes the thread.
  void addRequest(Request request);
  // Called when a read or a write ends: wakes the thread when anything waits, since the end of an
  // operation may be what a request waits for.
  void wakeUpIfRequestsQueued();

  // One run: drops stale requests, acknowledges per inode (ascending) the largest change id whose
  // locks no operation in progress conflicts with, and forgets the requests up to it.
  void threadRoutine();
  // Whether no read or write in progress on the request's inode overlaps one of its mandatory
  // ranges while being a write or meeting an exclusive range. True when the inode is not open here.
  // Every session's ranges count, this client's own too. A range with start >= end covers nothing.
  bool canAcknowledgeLocks(const Request& request);

  // The queued change ids per inode, in arrival order.
  std::map<uint32_t, std::vector<uint64_t>> queuedChangeIds() const;
  // Waits until `condition` holds over queuedChangeIds(), looking again whenever a request is
  // queued and after every run; at most `limit` in real time (a guard against a hang, for tests).
  // Returns whether it held. `condition` runs under the service's mutex and must not call back.
  // Any thread.
  using QueueCondition = std::function<bool(const std::map<uint32_t, std::vector<uint64_t>>&)>;
  bool waitForQueue(const QueueCondition& condition, std::chrono::milliseconds limit) const;

 private:
  // queuedChangeIds() with mutex_ held.
  std::map<uint32_t, std::vector<uint64_t>> queuedChangeIdsLocked() const;

  Host& host_;
  const Options options_;
  mutable std::mutex mutex_;  // guards requests_
  std::map<uint32_t, std::list<Request>> requests_;
  mutable std::condition_variable queueChanged_;  // notified by addRequest and after every run
  PeriodicOperationThread thread_;                // last: it runs threadRoutine over the fields above
};

}  // namespace qar
