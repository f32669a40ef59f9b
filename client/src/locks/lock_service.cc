// The lock service's frame and table, whole-file (BSD) locks, the lock notices, reports and session
// routines of every kind of lock, and the lock listings.
#include "locks/lock_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

LockTime wallClockNow() { return LockTime::fromTimePoint(std::chrono::system_clock::now()); }

// Registered during static initialisation, so that the statistics file shows it from the start.
UsageStats::Counter& gWaitsForSession = UsageStats::getInstance().registerCounter("LockService.waitsForSession");

// Clears the flag of an exchange with the master and wakes the inode's waiters once the exchange
// ends, however it ends; retakes the mutex first when it was released for the exchange.
class MasterExchange {
 public:
  MasterExchange(bool& inProgress, std::condition_variable& condition, std::unique_lock<std::mutex>& lock)
      : inProgress_(inProgress), condition_(condition), lock_(lock) {
    inProgress_ = true;
    lock_.unlock();
  }
  ~MasterExchange() { end(); }
  MasterExchange(const MasterExchange&) = delete;
  MasterExchange& operator=(const MasterExchange&) = delete;

  void end() {
    if (ended_) return;
    ended_ = true;
    if (!lock_.owns_lock()) lock_.lock();
    inProgress_ = false;
    condition_.notify_all();
  }

 private:
  bool& inProgress_;
  std::condition_variable& condition_;
  std::unique_lock<std::mutex>& lock_;
  bool ended_ = false;
};

// Whether the request of `self` conflicts with the inode's other whole-file locks: exclusive
// holders and waiters keep new shared requests back, except the shared requests that were waiting
// when an exclusive lock went.
bool bsdConflict(const BsdLocks& bsd, uint64_t self) {
  const BsdLock& request = bsd.locks.at(self);
  for (const auto& [descriptor, other] : bsd.locks) {
    if (descriptor == self) continue;
    if (request.mode == FileLockMode::kShared) {
      if (other.mode == FileLockMode::kExclusive &&
          (other.status == LockStatus::kAcquired || request.yieldToExclusive)) {
        return true;
      }
    } else if (other.status == LockStatus::kAcquired ||
               (other.mode == FileLockMode::kShared && !other.yieldToExclusive)) {
      return true;
    }
  }
  return false;
}

RemoteLockAcknowledgeService::Options acknowledgeOptions(const LockService::Options& options) {
  RemoteLockAcknowledgeService::Options o;
  o.obeyMandatoryRangeLocks = options.obeyMandatoryRangeLocks;
  o.synchronizeFilesWithLockedRange = options.synchronizeFilesWithLockedRange;
  o.clock = options.clock;
  return o;
}

}  // namespace

// --- the frame and the table ---

LockService::LockService(MasterClient& client, ReplayLog& replayLog, LockSemantics semantics, Host& host,
                         std::mutex& tableMutex, const Options& options)
    : options_(options),
      clock_(*options.clock),
      client_(client),
      replayLog_(replayLog),
      lockSemantics_(semantics),
      host_(host),
      mutex_(tableMutex),
      waitPlaces_(options.waitingCallsPerUser, clock_),
      remoteLockAcknowledgeService_(*this, acknowledgeOptions(options)) {}

LockService::~LockService() = default;

void LockService::registerHandlers() {
  client_.registerSpecialPacket(matocl::fileUnlocked::kType, [this](const NetworkPacket& packet, const std::string&) {
    handleFileUnlocked(packet);
  });
  client_.registerSpecialPacket(matocl::mandatoryLocksChanged::kType,
                                [this](const NetworkPacket& packet, const std::string& masterUuid) {
                                  handleMandatoryLocksChanged(packet, masterUuid);
                                });
  auto heldReport = [this](std::function<NetworkPacket()> factory) {
    auto report = client_.addPeriodicPacket(PeriodicPacket([factory](QarVersion) { return factory(); },
                                                           PeriodicPacket::kToMaster,
                                                           options_.locksHeldInterval.count(),
                                                           kFirstVersionWithFileLocking, clock_));
    report.enable();
    periodicPacketGuards_.push_back(std::move(report));
  };
  heldReport([this] { return fileLocksHeldPacket(); });
  client_.registerSpecialPacket(
      matocl::rangeLocksChanged::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleRangeLocksChanged(packet); });
  heldReport([this] { return rangeLocksHeldPacket(); });
  addSessionRoutine(MasterConnection::kPreRegister, [this] { dropBsdLocksOfOldSession(); });
  addMasterChangeRoutine([this] { wakeBsdLockWaiters(); });
}

void LockService::registerRoutines() {
  addSessionRoutine(MasterConnection::kPreRegister, [this] { dropRangeLocksOfOldSession(); });
  addMasterChangeRoutine([this] { wakeRangeLockWaiters(); });
  addSessionRoutine(MasterConnection::kPreRegister, [this] { forgetRemoteMandatoryLocks(); });
}

void LockService::unregister() {
  auto ignore = [](const NetworkPacket&, const std::string&) {};
  client_.registerSpecialPacket(matocl::fileUnlocked::kType, ignore);
  client_.registerSpecialPacket(matocl::mandatoryLocksChanged::kType, ignore);
  client_.registerSpecialPacket(matocl::rangeLocksChanged::kType, ignore);
  periodicPacketGuards_.clear();
  routineGuards_.clear();
  masterChangeGuards_.clear();
}

void LockService::addSessionRoutine(MasterConnection::RoutineRole role, std::function<void()> routine) {
  auto guard = client_.addRoutine(role, [routine = std::move(routine)](Socket&, QarVersion) { routine(); });
  guard.enable();
  routineGuards_.push_back(std::move(guard));
}

void LockService::addMasterChangeRoutine(std::function<void()> routine) {
  auto guard = client_.addMasterChangeRoutine(std::move(routine));
  guard.enable();
  masterChangeGuards_.push_back(std::move(guard));
}

void LockService::addInode(uint32_t inode, QarVersion masterVersion) {
  inodes_.try_emplace(inode, masterVersion >= kFirstVersionWithFileLocking, lockSemantics_);
}

void LockService::removeInode(uint32_t inode) { inodes_.erase(inode); }

bool LockService::hasLocks(uint32_t inode) const {
  auto it = inodes_.find(inode);
  return it != inodes_.end() && (!it->second.bsd.locks.empty() || !it->second.ranges.acquired.empty());
}

void LockService::registerProlongedCallNotifier(std::function<void()> notifier) {
  prolongedCallNotifier_ = std::move(notifier);
}

void LockService::operationEnded() { remoteLockAcknowledgeService_.wakeUpIfRequestsQueued(); }

// --- whole-file locks ---

std::optional<LockWaitPlaces::Place> LockService::placeBeforeMaster(const Caller& caller, BlockingMode blockingMode,
                                                                    bool queued,
                                                                    LockWaitPlaces::RefusalWarning& warning) {
  if (blockingMode != BlockingMode::kBlocking) return std::nullopt;
  std::optional<LockWaitPlaces::Place> place = waitPlaces_.tryTake(caller.uid);
  if (!place && queued) place.emplace(waitPlaces_.take(caller.uid, warning));
  if (place) noteChange();
  return place;
}

bool LockService::lockedByAnotherSession(const std::function<void()>& call) {
  try {
    call();
    return false;
  } catch (const QarError& e) {
    if (e.status() == QarStatus::kResourceAlreadyLocked) return true;
    throw;
  }
}

LockService::MasterAnswer LockService::askMaster(BlockingMode blockingMode, const std::function<void()>& call) {
  try {
    call();
    return MasterAnswer{};
  } catch (const QarError& e) {
    if (e.status() == QarStatus::kResourceAlreadyLocked) return MasterAnswer{MasterAnswer::kLocked, nullptr, false};
    throw;
  } catch (const Exception& e) {
    if (blockingMode != BlockingMode::kBlocking) throw;
    // Without the table mutex: every log target would run under it.
    QAR_LOG_DEBUG << "A waiting lock request got no answer from the master and waits for the session: " << e.what();
    return MasterAnswer{MasterAnswer::kUnanswered, std::current_exception(), !client_.markWithoutSession().has_value()};
  }
}

bool LockService::waitsOn(const MasterAnswer& answer, bool& wakeUp, bool& askedAgain, int& unansweredInARow) {
  if (answer.kind == MasterAnswer::kGranted) return false;
  if (answer.kind != MasterAnswer::kUnanswered) {
    unansweredInARow = 0;
  } else if (++unansweredInARow > kMostUnansweredInARow) {
    std::rethrow_exception(answer.failure);
  }
  if (answer.kind == MasterAnswer::kUnanswered && answer.sessionAfter) {
    if (askedAgain) std::rethrow_exception(answer.failure);
    wakeUp = true;
    askedAgain = true;
  } else {
    askedAgain = false;
  }
  if (answer.kind == MasterAnswer::kUnanswered) {
    ++gWaitsForSession;
    noteChange();
  }
  return true;
}

void LockService::waitForLockTurn(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                  Timeout& prolonged, const Timeout& limit, bool (*interrupted)(),
                                  const std::function<bool()>& ready) {
  for (;;) {
    if (interrupted != nullptr && interrupted()) throw QarError(QarStatus::kInterrupted);
    // The stopwatches' own deadlines, not a span read off the clock and added to a later reading:
    // time that passes between the two readings would move the end of the wait past them.
    Clock::TimePoint until = std::min(prolonged.deadline(), limit.deadline());
    if (interrupted != nullptr) until = std::min(until, clock_.now() + options_.interruptCheckPeriod);
    if (clock_.waitUntil(condition, lock, until, ready)) {
      if (interrupted != nullptr && interrupted()) throw QarError(QarStatus::kInterrupted);
      return;
    }
    if (limit.expired()) throw QarError(QarStatus::kTimeout);
    if (prolonged.expired()) {
      prolonged.reset();
      if (prolongedCallNotifier_) prolongedCallNotifier_();
    }
  }
}

void LockService::lockFile(const Caller& caller, uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "lockFile", "descriptor", descriptor, "mode", mode, "blockingMode", blockingMode);
  recordingQarError(entry, [&] {
    Timeout prolonged(options_.requestTimeout, clock_);
    const Timeout limit(options_.fileLockTimeout, clock_);
    const uint32_t inode = host_.descriptorInode(descriptor);
    // Before the lock: a refusal is told once the table mutex is released.
    LockWaitPlaces::RefusalWarning refusalWarning(waitPlaces_);
    std::unique_lock<std::mutex> lock(mutex_);
    InodeLocks& file = inodes_.at(inode);
    BsdLocks& bsd = file.bsd;
    // Taken before the first wait, held until the request stops waiting, however it stops.
    std::optional<LockWaitPlaces::Place> waitPlace =
        placeBeforeMaster(caller, blockingMode, bsd.masterUpdateInProgress, refusalWarning);
    bsd.condition.wait(lock, [&] { return !bsd.masterUpdateInProgress; });
    auto held = bsd.locks.find(descriptor);
    if (held != bsd.locks.end()) {
      if (held->second.status == LockStatus::kPending) throw QarError(QarStatus::kOperationNotPermitted);
      if (held->second.mode == mode) {
        entry.resultOk();
        return;
      }
      // A conversion is an unlock followed by a fresh request, not an atomic change.
      unlockFileInternal(inode, descriptor, lock);
    }
    BsdLock& request = bsd.locks[descriptor];
    request.mode = mode;
    request.pid = caller.pid;
    request.requestedTime = wallClockNow();
    noteChange();
    // Only a wait can be interrupted: a non-blocking request answers at once anyway.
    bool (*const interrupted)() = blockingMode == BlockingMode::kBlocking ? caller.interrupted : nullptr;
    bool refused = false;
    bool toldWaiting = false;
    bool askedAgain = false;
    int unansweredInARow = 0;
    try {
      for (;;) {
        waitForLockTurn(bsd.condition, lock, prolonged, limit, interrupted,
                        [&] { return !bsd.masterUpdateInProgress && request.wakeUp; });
        request.wakeUp = false;
        bool locked = bsdConflict(bsd, descriptor);
        if (!locked && file.lockingWithMaster) {
          MasterAnswer answer;
          {
            MasterExchange exchange(bsd.masterUpdateInProgress, bsd.condition, lock);
            answer = askMaster(blockingMode, [&] { client_.lockFile(inode, mode, blockingMode); });
          }
          locked = waitsOn(answer, request.wakeUp, askedAgain, unansweredInARow);
        }
        if (!locked) break;
        if (blockingMode == BlockingMode::kNonBlocking) throw QarError(QarStatus::kWouldBlock);
        if (!waitPlace) {
          refused = true;
          waitPlace.emplace(waitPlaces_.take(caller.uid, refusalWarning));
          refused = false;
        }
        if (!toldWaiting) {
          // Once per request: from here it is pending, also at the master when another session holds
          // the lock. Written without the table mutex, under which every log target would run; the
          // request stays in the table, and the wait looks at it afresh.
          toldWaiting = true;
          lock.unlock();
          QAR_LOG_DEBUG << "Whole-file lock request of descriptor " << descriptor << " on inode " << inode
                        << " waits for its turn";
          lock.lock();
        }
      }
      waitPlace.reset();
    } catch (...) {
      if (refused) {
        // It never waited: only the requests it kept back look again.
        bsd.withdrawn(request);
        bsd.locks.erase(descriptor);
      } else {
        bsd.locks.erase(descriptor);
        bsd.unlocked(mode);
      }
      noteChange();
      throw;
    }
    request.status = LockStatus::kAcquired;
    request.acquiredTime = wallClockNow();
    noteChange();
    for (const auto& [number, other] : bsd.locks) {
      if (number != descriptor && other.status == LockStatus::kAcquired) {
        massert(other.mode == FileLockMode::kShared && mode == FileLockMode::kShared);
      }
    }
    if (interrupted != nullptr && interrupted()) {
      // Granted while the caller stopped waiting: he will never learn that he holds the lock, so it
      // goes again, at the master too when no other descriptor keeps it there.
      unlockFileInternal(inode, descriptor, lock);
      throw QarError(QarStatus::kInterrupted);
    }
    entry.resultOk();
  });
}

void LockService::unlockFileInternal(uint32_t inode, uint64_t descriptor, std::unique_lock<std::mutex>& lock) {
  InodeLocks& file = inodes_.at(inode);
  BsdLocks& bsd = file.bsd;
  bsd.condition.wait(lock, [&] { return !bsd.masterUpdateInProgress; });
  auto held = bsd.locks.find(descriptor);
  if (held == bsd.locks.end()) return;
  if (held->second.status == LockStatus::kPending) throw QarError(QarStatus::kOperationNotPermitted);
  bsd.unlocked(held->second.mode);
  bsd.locks.erase(held);
  for (const auto& [number, other] : bsd.locks) {
    if (other.status == LockStatus::kAcquired) return;  // the session keeps its lock at the master
  }
  if (!file.lockingWithMaster) return;
  MasterExchange exchange(bsd.masterUpdateInProgress, bsd.condition, lock);
  client_.unlockFile(inode);
}

void LockService::unlockFile(const Caller& caller, uint64_t descriptor) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "unlockFile", "descriptor", descriptor);
  recordingQarError(entry, [&] {
    const uint32_t inode = host_.descriptorInode(descriptor);
    // The next holder, on another client, must find what was written under the lock stored. The
    // lock goes whether or not that worked: held because of a write error, it would keep every
    // other client out.
    // Only a lock held ends here: the unlock libfuse sends at every release of a descriptor that
    // once asked for a lock must not write back the file's data for nothing.
    bool holds = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto file = inodes_.find(inode);
      if (file != inodes_.end()) {
        const auto held = file->second.bsd.locks.find(descriptor);
        holds = held != file->second.bsd.locks.end() && held->second.status != LockStatus::kPending;
      }
    }
    std::exception_ptr flushError;
    if (holds) {
      try {
        host_.storeBufferedData(inode);
      } catch (...) {
        flushError = std::current_exception();
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    unlockFileInternal(inode, descriptor, lock);
    if (flushError) std::rethrow_exception(flushError);
    entry.resultOk();
  });
}

void LockService::dropLocksOfReleasedDescriptor(uint32_t inode, uint64_t descriptor, const std::string& path,
                                                std::unique_lock<std::mutex>& lock) {
  // Each kind of lock goes on its own: locks left behind would stay in every set sent to the
  // master and block other clients. The local state goes whatever the master answers.
  auto warn = [&](const std::string& message) {
    QAR_LOG_WARNING << "Exception in dropping file locks while closing file " << path << ": " << message;
  };
  auto dropping = [&](const std::function<void()>& drop) {
    try {
      drop();
    } catch (const QarError& e) {
      warn(e.description());
    } catch (const std::exception& e) {
      warn(e.what());
    }
  };
  dropping([&] { unlockFileInternal(inode, descriptor, lock); });
  dropping([&] {
    unlockFileRangeInternal(
        inode, [&](RangeLocks& ranges) { return ranges.acquired.unlockAllForDescriptor(descriptor); }, lock);
  });
}

void LockService::handleFileUnlocked(const NetworkPacket& packet) {
  uint32_t inode = 0;
  matocl::fileUnlocked::deserialize(packet, inode);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inodes_.find(inode);
  if (it == inodes_.end()) return;
  BsdLocks& bsd = it->second.bsd;
  for (auto& [descriptor, held] : bsd.locks) {
    if (held.status == LockStatus::kPending) held.wakeUp = true;
  }
  bsd.condition.notify_all();
}

NetworkPacket LockService::fileLocksHeldPacket() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ClientFileLockInfo> held;
  for (const auto& [inode, file] : inodes_) {
    if (file.bsd.masterUpdateInProgress) return NetworkPacket();
    if (!file.lockingWithMaster) continue;
    for (const auto& [descriptor, bsdLock] : file.bsd.locks) {
      if (bsdLock.status != LockStatus::kAcquired) continue;
      held.push_back(ClientFileLockInfo{inode, bsdLock.mode});
      break;
    }
  }
  return cltoma::fileLocksHeld::build(held);
}

void LockService::dropBsdLocksOfOldSession() {
  dropLocksOfOldSession("BSD-style", [this](uint32_t inode, InodeLocks& file, std::vector<std::string>& paths) {
    BsdLocks& bsd = file.bsd;
    for (auto it = bsd.locks.begin(); it != bsd.locks.end();) {
      if (it->second.status == LockStatus::kAcquired) {
        paths.push_back(host_.descriptorPath(inode, it->first));
        it = bsd.locks.erase(it);
      } else {
        it->second.wakeUp = true;
        ++it;
      }
    }
    bsd.condition.notify_all();
  });
}

void LockService::dropLocksOfOldSession(const char* kind, const DropFromInode& dropFromInode) {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [inode, file] : inodes_) dropFromInode(inode, file, paths);
  }
  if (paths.empty()) return;
  std::string text;
  for (const std::string& path : paths) text += "\n\t" + path;
  QAR_LOG_INFO << kind << " locks for the following files were forcibly dropped: " << text;
}

void LockService::wakeBsdLockWaiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [inode, file] : inodes_) {
    BsdLocks& bsd = file.bsd;
    for (auto& [descriptor, held] : bsd.locks) {
      if (held.status == LockStatus::kPending) held.wakeUp = true;
    }
    bsd.condition.notify_all();
  }
}

// --- listings ---

std::vector<LocksSpecialFileEntry> LockService::lockSpecialFileEntries() {
  std::vector<LocksSpecialFileEntry> rows;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [inode, file] : inodes_) {
    for (const auto& [descriptor, held] : file.bsd.locks) {
      rows.push_back(LocksSpecialFileEntry{inode, host_.descriptorPath(inode, descriptor), held.mode, 0, 0, held.pid,
                                           held.status, held.requestedTime, held.acquiredTime});
    }
    for (const RangeLockEntry& held : file.ranges.acquired.locks()) {
      const LockableRange& r = held.range;
      rows.push_back(LocksSpecialFileEntry{inode, host_.descriptorPath(inode, r.descriptor), r.mode, r.start, r.end,
                                           r.pid, LockStatus::kAcquired, held.requestedTime, held.acquiredTime});
    }
    for (const PendingRangeLock& pending : file.ranges.pendingLocks) {
      const LockableRange& r = pending.range;
      rows.push_back(LocksSpecialFileEntry{inode, host_.descriptorPath(inode, r.descriptor), r.mode, r.start, r.end,
                                           r.pid, LockStatus::kPending, pending.requestedTime, LockTime()});
    }
  }
  return rows;
}

std::vector<SessionFileLockInfoWithPid> LockService::listLocks(const Caller& caller, const std::string& path) {
  const uint32_t inode = client_.lookupAbsolutePath(caller, path).inode;
  const uint32_t sessionId = client_.currentSessionId();
  const std::vector<SessionFileLockInfo> listed = client_.listLocks(inode);
  std::vector<SessionFileLockInfoWithPid> result;
  std::map<uint32_t, std::string> ownRangeTexts;  // by inode: the text of its last own range
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SessionFileLockInfo& info : listed) {
    if (info.sessionId != sessionId) {
      result.push_back(SessionFileLockInfoWithPid{info.inode, info.text, info.sessionId, 0, info.range.start,
                                                  info.range.end, info.range.flags});
      continue;
    }
    if (info.range.start != 0 || info.range.end != 0) {
      ownRangeTexts[info.inode] = info.text;
      continue;
    }
    auto file = inodes_.find(info.inode);
    if (file == inodes_.end()) continue;
    for (const auto& [descriptor, held] : file->second.bsd.locks) {
      if (held.status != LockStatus::kAcquired) continue;
      const uint32_t flags = held.mode == FileLockMode::kShared ? LockedRange::kSharedFlag : 0;
      result.push_back(SessionFileLockInfoWithPid{info.inode, info.text, info.sessionId,
                                                  static_cast<uint64_t>(held.pid), 0, 0, flags});
    }
  }
  for (const auto& [own, text] : ownRangeTexts) {
    auto file = inodes_.find(own);
    if (file == inodes_.end()) continue;
    for (const RangeLockEntry& held : file->second.ranges.acquired.locks()) {
      const LockableRange& r = held.range;
      const LockedRange range(r.start, r.end, r.mode, lockSemantics_, r.mandatory);
      result.push_back(SessionFileLockInfoWithPid{own, text, sessionId, static_cast<uint64_t>(r.pid), r.start, r.end,
                                                  range.flags});
    }
  }
  return result;
}

}  // namespace qar
