/*
 * Holds back the acknowledgement of mandatory lock changes while running operations stand in their
 * way. addRequest queues a request under its inode and wakes the thread, whose threadRoutine picks
 * what canAcknowledgeLocks lets through, calls the host and then removes what was acknowledged.
 * The queue is guarded by mutex_, which is held while requests are picked and removed but not
 * while the host clears operations or sends acknowledgements. A request whose host call fails with
 * a caught exception stays queued for a later pass.
 */
#include "locks/remote_lock_acknowledge_service.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "locks/range_locks.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

RemoteLockAcknowledgeService::RemoteLockAcknowledgeService(Host& host, const Options& options)
    : host_(host), options_(options), thread_(*options.clock) {
  if (options_.startThread) {
    thread_.start(kThreadName, options_.period, [this] { threadRoutine(); });
  }
}

RemoteLockAcknowledgeService::~RemoteLockAcknowledgeService() {
  // The thread is stopped before mutex_ is taken, since its routine locks the same mutex.
  thread_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void RemoteLockAcknowledgeService::addRequest(Request request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[request.inode].push_back(std::move(request));
  }
  queueChanged_.notify_all();
  thread_.wakeUp();
}

void RemoteLockAcknowledgeService::wakeUpIfRequestsQueued() {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued = !requests_.empty();
  }
  if (queued) thread_.wakeUp();
}

// threadRoutine calls this with mutex_ held, so the host's operationsInProgress must not call back
// into a method that takes it.
bool RemoteLockAcknowledgeService::canAcknowledgeLocks(const Request& request) {
  const std::optional<std::vector<Operation>> operations = host_.operationsInProgress(request.inode);
  if (!operations) {
    return true;
  }
  for (const auto& [session, ranges] : request.locks) {
    for (const LockedRange& range : ranges) {
      if ((range.flags & LockedRange::kMandatoryFlag) == 0) {
        continue;
      }
      const bool exclusive = (range.flags & LockedRange::kSharedFlag) == 0;
      for (const Operation& operation : *operations) {
        const bool overlaps = rangesOverlap(range.start, range.end, operation.offset, operation.end);
        // An exclusive lock waits for reads and writes, a shared one for writes only: a read of
        // [50,60) does not hold up a shared lock on [0,100), but a write does.
        if ((operation.isWrite || exclusive) && overlaps) {
          return false;
        }
      }
    }
  }
  return true;
}

void RemoteLockAcknowledgeService::threadRoutine() {
  const std::string currentMaster = host_.masterUuid();
  std::map<uint32_t, uint64_t> confirmable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [inode, queue] : requests_) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->masterUuid != currentMaster) {
          // The master that asked is gone; the new one knows nothing of the change.
          it = queue.erase(it);
          continue;
        }
        if (canAcknowledgeLocks(*it)) {
          auto [noted, fresh] = confirmable.try_emplace(inode, it->changeId);
          // One acknowledgement per inode carries the highest ready change: with 5 and 7 both
          // ready, 7 is sent and both are removed afterwards.
          if (!fresh) noted->second = std::max(noted->second, it->changeId);
        }
        ++it;
      }
    }
  }

  std::map<uint32_t, uint64_t> acknowledged;
  for (const auto& [inode, changeId] : confirmable) {
    if (options_.obeyMandatoryRangeLocks && options_.synchronizeFilesWithLockedRange) {
      try {
        host_.clearBackgroundOperations(inode);
      } catch (const QarError& e) {
        QAR_LOG_WARNING << "Error while clearing background operations for inode #" << inode << ": "
                        << errorString(e.status());
        continue;
      } catch (const std::exception& e) {
        const char* what = e.what();
        QAR_LOG_WARNING << "Exception while clearing background operations for inode #" << inode << ": "
                        << (what != nullptr ? what : "(null)");
        continue;
      }
    }
    try {
      host_.acknowledgeRemoteMandatoryLocks(inode, changeId);
    } catch (const Exception& e) {
      QAR_LOG_WARNING << "Failed to send acknowledgment for mandatory locks change for inode #" << inode << ": "
                      << e.what();
      continue;
    }
    acknowledged.emplace(inode, changeId);
  }

  // Requests may have been added while the mutex was free. If 7 was acknowledged, a change 8 that
  // came meanwhile stays queued.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [inode, changeId] : acknowledged) {
    auto queue = requests_.find(inode);
    if (queue != requests_.end()) {
      queue->second.remove_if([changeId = changeId](const Request& r) { return r.changeId <= changeId; });
    }
  }
  // wakeUpIfRequestsQueued tests the map itself, so no inode may stay behind with an empty queue.
  std::erase_if(requests_, [](const auto& entry) { return entry.second.empty(); });
  queueChanged_.notify_all();
}

bool RemoteLockAcknowledgeService::waitForQueue(const QueueCondition& condition,
                                                std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs with mutex_ held and must not call queuedChangeIds, which would lock it
  // again. On timeout the result is the condition's last answer.
  return queueChanged_.wait_for(lock, limit, [&] { return condition(queuedChangeIdsLocked()); });
}

std::map<uint32_t, std::vector<uint64_t>> RemoteLockAcknowledgeService::queuedChangeIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queuedChangeIdsLocked();
}

// The caller must hold mutex_.
std::map<uint32_t, std::vector<uint64_t>> RemoteLockAcknowledgeService::queuedChangeIdsLocked() const {
  std::map<uint32_t, std::vector<uint64_t>> ids;
  for (const auto& [inode, queue] : requests_) {
    for (const Request& request : queue) ids[inode].push_back(request.changeId);
  }
  return ids;
}

}  // namespace qar
