// Range (fcntl) locks held at the master, the test of reads and writes against mandatory locks, and
// the master's notices about both.
#include <chrono>
#include <mutex>
#include <optional>

#include "locks/lock_service.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/master_messages_locks.h"

namespace qar {

namespace {

LockTime wallClockNow() { return LockTime::fromTimePoint(std::chrono::system_clock::now()); }

void wakePendingRangeLocks(RangeLocks& ranges) {
  for (PendingRangeLock& pending : ranges.pendingLocks) pending.wakeUp = true;
  ranges.condition.notify_all();
}

}  // namespace

void LockService::lockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, FileLockMode mode,
                                BlockingMode blockingMode, MandatoryMode mandatory, uint64_t start, uint64_t end) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "lockFileRange", "descriptor", descriptor, "owner", owner, "mode", mode,
                              "blockingMode", blockingMode, "start", start, "end", end);
  recordingQarError(entry, [&] {
    // Such a range covers no byte; the table and the wire form require start < end.
    if (start >= end) throw QarError(QarStatus::kInvalidArgument);
    Timeout prolonged(options_.requestTimeout, clock_);
    const Timeout limit(options_.fileLockTimeout, clock_);
    const uint32_t inode = host_.descriptorInode(descriptor);
    // Before the lock: a refusal is told once the table mutex is released.
    LockWaitPlaces::RefusalWarning refusalWarning(waitPlaces_);
    std::unique_lock<std::mutex> lock(mutex_);
    InodeLocks& file = inodes_.at(inode);
    RangeLocks& ranges = file.ranges;
    // Taken before the first wait, held until the request stops waiting, however it stops.
    std::optional<LockWaitPlaces::Place> waitPlace =
        placeBeforeMaster(caller, blockingMode, ranges.masterUpdateInProgress, refusalWarning);
    ranges.condition.wait(lock, [&] { return !ranges.masterUpdateInProgress; });
    const LockableRange range{descriptor, start, end, mode, owner, caller.pid, mandatory};
    auto request = ranges.pendingLocks.insert(ranges.pendingLocks.end(), PendingRangeLock{range, wallClockNow()});
    noteChange();
    // Only a wait can be interrupted: a non-blocking request answers at once anyway.
    bool (*const interrupted)() = blockingMode == BlockingMode::kBlocking ? caller.interrupted : nullptr;
    bool askedAgain = false;
    int unansweredInARow = 0;
    try {
      for (;;) {
        waitForLockTurn(ranges.condition, lock, prolonged, limit, interrupted,
                        [&] { return !ranges.masterUpdateInProgress && request->wakeUp; });
        request->wakeUp = false;
        bool locked = ranges.acquired.hasConflictingLock(range);
        std::optional<MasterAnswer> answer;
        if (!locked && file.lockingWithMaster) {
          request->askingMaster = true;
          struct Exchange {
            RangeLocks& ranges;
            std::list<PendingRangeLock>::iterator request;
            std::unique_lock<std::mutex>& lock;
            ~Exchange() {
              if (!lock.owns_lock()) lock.lock();
              request->askingMaster = false;
              ranges.masterUpdateInProgress = false;
              ranges.condition.notify_all();
            }
          } exchange{ranges, request, lock};
          ranges.masterUpdateInProgress = true;
          LockedFileRanges wanted = ranges.acquired;
          lock.unlock();
          wanted.lockRange(range, request->requestedTime);
          answer = askMaster(blockingMode,
                             [&] { client_.updateRangeLocks(inode, blockingMode, wanted.toSerializableRanges()); });
          if (answer->kind == MasterAnswer::kGranted && interrupted != nullptr && interrupted()) {
            // Granted while the caller stopped waiting: he will never learn that he holds the range,
            // so the master gets back the set from before, which nobody changed meanwhile.
            std::vector<LockedRange> before;
            {
              std::lock_guard<std::mutex> relock(mutex_);
              before = ranges.acquired.toSerializableRanges();
            }
            client_.updateRangeLocks(inode, BlockingMode::kNonBlocking, before);
            throw QarError(QarStatus::kInterrupted);
          }
        }
        // After the exchange, with the table mutex retaken.
        if (answer) locked = waitsOn(*answer, request->wakeUp, askedAgain, unansweredInARow);
        if (!locked) break;
        if (blockingMode == BlockingMode::kNonBlocking) throw QarError(QarStatus::kWouldBlock);
        if (!waitPlace) waitPlace.emplace(waitPlaces_.take(caller.uid, refusalWarning));
      }
      waitPlace.reset();
    } catch (...) {
      ranges.pendingLocks.erase(request);
      noteChange();
      throw;
    }
    ranges.acquired.lockRange(range, request->requestedTime);
    ranges.pendingLocks.erase(request);
    noteChange();
    lock.unlock();
    if (dataFollowsLocks()) {
      // Bytes this descriptor cached before the lock may be older than the holder's before it.
      host_.invalidateCachedRange(descriptor, start, end);
    }
    entry.resultOk();
  });
}

void LockService::unlockFileRangeInternal(uint32_t inode, const std::function<bool(RangeLocks&)>& change,
                                          std::unique_lock<std::mutex>& lock) {
  massert(lock.owns_lock());
  InodeLocks& file = inodes_.at(inode);
  RangeLocks& ranges = file.ranges;
  ranges.condition.wait(lock, [&] { return !ranges.masterUpdateInProgress; });
  if (!change(ranges)) return;
  ranges.masterUpdateInProgress = true;
  const std::vector<LockedRange> now = ranges.acquired.toSerializableRanges();
  const bool withMaster = file.lockingWithMaster;
  lock.unlock();
  std::exception_ptr flushError;
  if (dataFollowsLocks()) {
    try {
      // The next holder must find the data written under this lock stored.
      host_.storeBufferedData(inode);
    } catch (...) {
      flushError = std::current_exception();
    }
  }
  std::exception_ptr masterError;
  if (withMaster) {
    try {
      if (lockedByAnotherSession([&] { client_.updateRangeLocks(inode, BlockingMode::kNonBlocking, now); })) {
        throw Exception("unexpected failure to unlock range(inode=" + std::to_string(inode) + ")");
      }
    } catch (...) {
      masterError = std::current_exception();
    }
  }
  lock.lock();
  ranges.masterUpdateInProgress = false;
  wakePendingRangeLocks(ranges);
  if (masterError) std::rethrow_exception(masterError);
  if (flushError) std::rethrow_exception(flushError);
}

void LockService::unlockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, uint64_t start,
                                  uint64_t end) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "unlockFileRange", "descriptor", descriptor, "owner", owner,
                                                 "start", start, "end", end);
  recordingQarError(entry, [&] {
    const uint32_t inode = host_.descriptorInode(descriptor);
    std::unique_lock<std::mutex> lock(mutex_);
    // A range with start >= end overlaps nothing: the table finds no change and nothing is sent.
    unlockFileRangeInternal(
        inode, [&](RangeLocks& ranges) { return ranges.acquired.unlockRange(descriptor, owner, start, end); }, lock);
    entry.resultOk();
  });
}

std::optional<LockedRange> LockService::canLockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner,
                                                         FileLockMode mode, uint64_t start, uint64_t end) {
  massert(lockSemantics_ == LockSemantics::kPosix);
  ReplayLogEntry entry = replayLog_.logOperation(caller, "canLockFileRange", "descriptor", descriptor, "owner", owner,
                                                 "mode", mode, "start", start, "end", end);
  return recordingQarError(entry, [&]() -> std::optional<LockedRange> {
    if (start >= end) throw QarError(QarStatus::kInvalidArgument);
    const uint32_t inode = host_.descriptorInode(descriptor);
    bool withMaster = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const InodeLocks& file = inodes_.at(inode);
      // A master that leaves the asking session out says "free" where another owner of this
      // client holds the range; the next lock request would then fail.
      const LockableRange wanted{descriptor, start, end, mode, owner, caller.pid, MandatoryMode::kAdvisory};
      if (const RangeLockEntry* local = file.ranges.acquired.findConflictingLock(wanted)) {
        entry.resultOk();
        return LockedRange(local->range.start, local->range.end, local->range.mode, lockSemantics_,
                           local->range.mandatory);
      }
      withMaster = file.lockingWithMaster;
    }
    std::optional<LockedRange> result;
    if (withMaster) {
      const LockedRange wanted(start, end, mode, LockSemantics::kPosix, MandatoryMode::kAdvisory);
      std::unique_ptr<LockedRange> conflict = client_.canLockFileRange(inode, wanted);
      if (conflict != nullptr) result = *conflict;
    }
    entry.resultOk();
    return result;
  });
}

void LockService::handleRangeLocksChanged(const NetworkPacket& packet) {
  uint32_t inode = 0;
  matocl::rangeLocksChanged::deserialize(packet, inode);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inodes_.find(inode);
  if (it != inodes_.end()) wakePendingRangeLocks(it->second.ranges);
}

NetworkPacket LockService::rangeLocksHeldPacket() {
  std::lock_guard<std::mutex> lock(mutex_);
  LockMap held;
  for (const auto& [inode, file] : inodes_) {
    const RangeLocks& ranges = file.ranges;
    if (ranges.masterUpdateInProgress) return NetworkPacket();
    if (!ranges.acquired.empty() && file.lockingWithMaster) held[inode] = ranges.acquired.toSerializableRanges();
  }
  return cltoma::rangeLocksHeld::build(held);
}

void LockService::dropRangeLocksOfOldSession() {
  dropLocksOfOldSession("Range", [this](uint32_t inode, InodeLocks& file, std::vector<std::string>& paths) {
    RangeLocks& ranges = file.ranges;
    if (!ranges.acquired.empty()) {
      paths.push_back(host_.descriptorPath(inode, ranges.acquired.locks().front().range.descriptor));
      ranges.acquired.unlockAll();
    }
    wakePendingRangeLocks(ranges);
  });
}

void LockService::wakeRangeLockWaiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [inode, file] : inodes_) wakePendingRangeLocks(file.ranges);
}

void LockService::checkMandatoryLocks(uint32_t inode, uint32_t sessionId, uint64_t descriptor, uint64_t offset,
                                      uint64_t size, bool write) const {
  const InodeLocks& file = inodes_.at(inode);
  const uint64_t end = offset + size;
  // Against this client's own mandatory lock: a write breaks any shared one and another
  // descriptor's exclusive one; a read only another descriptor's exclusive one.
  auto breaksOwn = [&](const LockableRange& range) {
    if (range.mandatory != MandatoryMode::kMandatory || !rangesOverlap(range.start, range.end, offset, end)) {
      return false;
    }
    if (range.mode == FileLockMode::kShared) return write;
    return range.descriptor != descriptor;
  };
  for (const auto& [session, locks] : file.remoteMandatoryLocks) {
    if (session == sessionId) {
      for (const RangeLockEntry& held : file.ranges.acquired.locks()) {
        if (breaksOwn(held.range)) throw QarError(QarStatus::kMandatoryLockViolation);
      }
      for (const PendingRangeLock& pending : file.ranges.pendingLocks) {
        if (pending.askingMaster && breaksOwn(pending.range)) throw QarError(QarStatus::kMandatoryLockViolation);
      }
      continue;
    }
    for (const LockedRange& range : locks) {
      if ((range.flags & LockedRange::kMandatoryFlag) == 0 || !rangesOverlap(range.start, range.end, offset, end)) {
        continue;
      }
      if (write || (range.flags & LockedRange::kSharedFlag) == 0) throw QarError(QarStatus::kMandatoryLockViolation);
    }
  }
}

void LockService::handleMandatoryLocksChanged(const NetworkPacket& packet, const std::string& masterUuid) {
  uint32_t inode = 0;
  uint64_t changeId = 0;
  ConfirmationMode confirmation{};
  LockMap locks;
  matocl::mandatoryLocksChanged::deserialize(packet, inode, changeId, confirmation, locks);
  if (!options_.obeyMandatoryRangeLocks) locks.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = inodes_.find(inode);
    if (it != inodes_.end()) it->second.remoteMandatoryLocks = locks;
    noteChange();
  }
  if (confirmation == ConfirmationMode::kAcknowledge) {
    remoteLockAcknowledgeService_.addRequest(
        RemoteLockAcknowledgeService::Request{inode, masterUuid, changeId, std::move(locks)});
  }
}

void LockService::forgetRemoteMandatoryLocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [inode, file] : inodes_) file.remoteMandatoryLocks.clear();
  noteChange();
}

}  // namespace qar
