// The file locks of this client: whole-file (flock) locks, range (fcntl) locks and mandatory locks,
// with the master's notices, reports and session routines about them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/option_defaults.h"
#include "diagnostics/replay_log.h"
#include "qar_common/caller.h"
#include "locks/lock_table.h"
#include "locks/lock_wait_places.h"
#include "locks/range_locks.h"
#include "locks/remote_lock_acknowledge_service.h"
#include "master/master_client.h"
#include "master/master_connection.h"
#include "qar_common/core/change_count.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/locked_range.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/timeout.h"
#include "qar_common/element_eraser_guard.h"

namespace qar {

// Arbitrates whole-file and range locks between this client's descriptors and owners and holds them
// at the master (the master sees one whole-file lock per inode and the complete set of an inode's
// ranges), keeps the mandatory locks the master reports for every session and tests reads and
// writes against them (status 66), confirms other sessions' mandatory-lock changes when the master
// asks, reports held locks to the master and follows its notices about them.
//
// The file data service owns the descriptors and calls the service; the service reaches the
// descriptors and the file data through the data service's Host. It owns the lock table (one
// InodeLocks per inode the Host has open) and the acknowledgement service. The table is guarded by
// the mutex given at construction, the Host's descriptor mutex, so that a read or a write tests the
// mandatory locks and registers itself in one step; that mutex is released around every master call
// while a per-inode "master update in progress" flag keeps that inode's lock state still.
//
// Any thread may call any operation. The table operations need the table mutex held, as each says;
// every other operation takes it itself and must be called without it. Lock operations throw
// QarError unchanged (the master's statuses and local ones: 1, 6, 41, 61, 66, 75) and the family of
// Exception; the Host wraps them for its callers.
class LockService : private RemoteLockAcknowledgeService::Host {
 public:
  // The lock parts of the data service's options.
  struct Options {
    // How long a waiting request goes before the prolonged-call hook runs (and again after it).
    std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();
    std::chrono::microseconds locksHeldInterval = option_defaults::kLocksHeldInterval.duration();
    // How long a blocking lock request waits before it fails with status 41.
    std::chrono::microseconds fileLockTimeout = option_defaults::kFileLockTimeout.duration();
    // How often a blocking lock request whose caller can be interrupted asks whether he was: the
    // interruption wakes no wait by itself.
    std::chrono::microseconds interruptCheckPeriod = std::chrono::milliseconds(100);
    bool enableDistributedFileRangeLocks = option_defaults::kEnableDistributedFileRangeLocks.yes();
    // Data follows range locks: a lock drops the descriptor's cached bytes of the range, an unlock
    // and an acknowledgement of other sessions' mandatory locks first store buffered data.
    bool synchronizeFilesWithLockedRange = option_defaults::kSynchronizeFilesWithLockedRange.yes();
    bool obeyMandatoryRangeLocks = option_defaults::kObeyMandatoryRangeLocks.yes();
    // How many blocking lock requests of one user other than root may wait at a time
    // (LockWaitPlaces). Fixed by the product; lowered only by tests.
    uint32_t waitingCallsPerUser = LockWaitPlaces::kDefaultPerUser;
    // Every wait, time-out and period of the service; must outlive it.
    Clock* clock = &realClock();
  };

  // What the service needs of the file data service.
  class Host {
   public:
    virtual ~Host() = default;
    // The inode the descriptor is open on; throws Exception "Bad file descriptor". Takes the table
    // mutex itself.
    virtual uint32_t descriptorInode(uint64_t descriptor) = 0;
    // The path the descriptor was opened with; throws Exception when it is not a descriptor of the
    // inode. Needs the table mutex.
    virtual const std::string& descriptorPath(uint32_t inode, uint64_t descriptor) = 0;
    // Drops the descriptor's cached read data of [start, end). Without the table mutex.
    virtual void invalidateCachedRange(uint64_t descriptor, uint64_t start, uint64_t end) = 0;
    // Waits until the inode's buffered writes are stored, leaving a loss report to the file's next
    // fdatasync. Without the table mutex.
    virtual void storeBufferedData(uint32_t inode) = 0;
    // The reads and writes in progress on the inode; none when it is not open. Takes the table mutex.
    virtual std::optional<std::vector<RemoteLockAcknowledgeService::Operation>> operationsInProgress(
        uint32_t inode) = 0;
    // Drops the inode's cached read data in every descriptor's reader and waits until its buffered
    // writes are stored. Without the table mutex.
    virtual void clearBackgroundOperations(uint32_t inode) = 0;
  };

  // `client`, `replayLog`, `host` and `tableMutex` must outlive the service. Starts the
  // acknowledgement thread; registers nothing with `client` yet.
  LockService(MasterClient& client, ReplayLog& replayLog, LockSemantics semantics, Host& host,
              std::mutex& tableMutex, const Options& options);
  ~LockService() override;
  LockService(const LockService&) = delete;
  LockService& operator=(const LockService&) = delete;

  // The registrations with the master client, in the master session's order of running them; the
  // data service interleaves them with its own. registerHandlers: the notices "file unlocked",
  // "mandatory locks changed" and "range locks changed", the reports of held whole-file (4575) and
  // range (4595) locks, and the whole-file session routines. registerRoutines: the range and
  // mandatory session routines. unregister ignores the notices and drops the reports and routines.
  void registerHandlers();
  void registerRoutines();
  void unregister();

  // The table; each needs the table mutex held. addInode starts an inode's entry (the Host's first
  // open of it), with locking at the master when `masterVersion` has it; removeInode forgets it
  // (the Host forgets the inode: no descriptor is left).
  void addInode(uint32_t inode, QarVersion masterVersion);
  void removeInode(uint32_t inode);
  // Whether any whole-file lock or held range of the inode remains.
  bool hasLocks(uint32_t inode) const;
  // Throws QarError 66 when a read or write of [offset, offset + size) through the descriptor would
  // break a mandatory lock.
  void checkMandatoryLocks(uint32_t inode, uint32_t sessionId, uint64_t descriptor, uint64_t offset, uint64_t size,
                           bool write) const;
  // Release's first step: the descriptor's whole-file lock, then its ranges of every owner. Each
  // goes on its own, failures logged with the file's path, and the descriptor's lock state goes
  // whatever the master answers. `lock` holds the table mutex (released and retaken around the
  // master calls).
  void dropLocksOfReleasedDescriptor(uint32_t inode, uint64_t descriptor, const std::string& path,
                                     std::unique_lock<std::mutex>& lock);

  // Whole-file (flock) locks: one per descriptor, arbitrated here between descriptors and by the
  // master between sessions. A blocking request waits at most fileLockTimeout (status 41), also
  // while the master cannot be reached (askMaster); a non-blocking one that meets a conflict fails
  // with 61, and one that finds no master, as the unlocks, with the session's error. A blocking request that would wait while
  // waitingCallsPerUser requests of its caller's uid wait already fails at once with
  // kTooManyWaitingLockCalls; root's are never refused, nor is a request granted at once without
  // queueing. A blocking request waits, and needs its place, from the moment it queues behind another
  // request's exchange with the master about the inode, so one that queues may be refused though it
  // would then have been granted. A blocking request whose caller is interrupted
  // (Caller::interrupted) fails with kInterrupted within interruptCheckPeriod, leaving no lock
  // behind, here or at the master, even one the master granted meanwhile.
  // `caller`'s pid is kept as the holder's; every operation logs its caller.
  // unlockFile first stores the file's buffered writes (Host::storeBufferedData), for the next
  // holder on another client; when that fails the lock still goes and the failure is thrown after.
  void lockFile(const Caller& caller, uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode);
  void unlockFile(const Caller& caller, uint64_t descriptor);
  // Range (fcntl) locks of `owner` over [start, end); end kLockedRangeEndOfFile runs to the end of
  // the file. A request with start >= end is refused with status 6. Waits, time-outs and
  // interruptions as for whole-file locks.
  void lockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, FileLockMode mode,
                     BlockingMode blockingMode, MandatoryMode mandatory, uint64_t start, uint64_t end);
  void unlockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end);
  // A lock that keeps `owner` from locking [start, end): another owner's through this client, or
  // the one the master names, or none. A range from the master is returned as it came, and may
  // have start > end: the caller computes a length only after comparing the two.
  std::optional<LockedRange> canLockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner,
                                              FileLockMode mode, uint64_t start, uint64_t end);
  // Every session's locks on the file at `path` as the master lists them, this client's own
  // replaced by its bookkeeping with the local holders' pids.
  std::vector<SessionFileLockInfoWithPid> listLocks(const Caller& caller, const std::string& path);
  // The locks this client holds or waits for, by inode: whole-file, then held ranges, then pending
  // ranges.
  std::vector<LocksSpecialFileEntry> lockSpecialFileEntries();

  // Runs whenever a waiting lock request has waited requestTimeout once more. Set before use.
  void registerProlongedCallNotifier(std::function<void()> notifier);
  // Called when a read or a write ends: an acknowledgement may have waited for it.
  void operationEnded();
  // Data follows range locks: a grant drops cached bytes of the range, an unlock stores buffered
  // ones first.
  bool dataFollowsLocks() const {
    return options_.enableDistributedFileRangeLocks && options_.synchronizeFilesWithLockedRange;
  }

 private:
  // Tests read the lock table and wait for its changes with it.
  friend class LockServiceTestPeer;

  // What the acknowledgement of other sessions' mandatory locks needs.
  std::string masterUuid() override { return client_.masterUuid(); }
  std::optional<std::vector<RemoteLockAcknowledgeService::Operation>> operationsInProgress(uint32_t inode) override {
    return host_.operationsInProgress(inode);
  }
  void clearBackgroundOperations(uint32_t inode) override { host_.clearBackgroundOperations(inode); }
  void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) override {
    client_.acknowledgeRemoteMandatoryLocks(inode, changeId);
  }

  void handleFileUnlocked(const NetworkPacket& packet);
  void handleRangeLocksChanged(const NetworkPacket& packet);
  void handleMandatoryLocksChanged(const NetworkPacket& packet, const std::string& masterUuid);
  // The periodic reports of held whole-file (4575) and range (4595) locks; empty (skipped) while an
  // exchange with the master about some inode's locks is under way.
  NetworkPacket fileLocksHeldPacket();
  NetworkPacket rangeLocksHeldPacket();
  // Session routines: the old session's locks are gone at the master before a new one registers;
  // after a reclaim or a change of master, waiting requests ask again: the release notice they wait
  // for may have been lost with the link or with the old master (one still held waits again).
  void dropBsdLocksOfOldSession();
  void wakeBsdLockWaiters();
  void dropRangeLocksOfOldSession();
  void wakeRangeLockWaiters();
  void forgetRemoteMandatoryLocks();
  // Under the table mutex, lets `dropFromInode` drop one inode's locks of a kind, adding the file's
  // path when a held one went; then tells at info which files lost their `kind` locks.
  using DropFromInode = std::function<void(uint32_t, InodeLocks&, std::vector<std::string>&)>;
  void dropLocksOfOldSession(const char* kind, const DropFromInode& dropFromInode);
  void addSessionRoutine(MasterConnection::RoutineRole role, std::function<void()> routine);
  void addMasterChangeRoutine(std::function<void()> routine);
  // Whether `call`, a lock request to the master, met another session's lock: the master answers
  // that with status 60, thrown as a QarError. Any other error is thrown on.
  static bool lockedByAnotherSession(const std::function<void()>& call);
  // How a lock request fared at the master.
  struct MasterAnswer {
    enum Kind { kGranted,
                kLocked,
                kUnanswered };
    Kind kind = kGranted;
    // kUnanswered: what failed, and whether the session was there right after.
    std::exception_ptr failure;
    bool sessionAfter = false;
  };
  // Runs `call`, a lock request to the master, without the table mutex. Status 60 is kLocked, any
  // other status is thrown. A failure of the Exception family (the session was lost on the way or
  // is gone) is kUnanswered for a blocking request and thrown for a non-blocking one.
  MasterAnswer askMaster(BlockingMode blockingMode, const std::function<void()>& call);
  // Whether a request whose master call was made must go on waiting (`answer` not kGranted). An
  // unanswered blocking request waits as one that another session keeps out does, for a session
  // routine, a notice or a local unlock to wake it: the unlock of another process that could not
  // reach the master must not end its wait. When the session was there right after the failure
  // (back already, or never gone) it asks again at once, but a second such failure in a row is the
  // master's answer and is thrown. `askedAgain` carries that between the rounds of one request, and
  // `unansweredInARow` the unanswered rounds since the last answer (at most kMostUnansweredInARow).
  // Each unanswered round is counted in "LockService.waitsForSession". Needs the table mutex.
  bool waitsOn(const MasterAnswer& answer, bool& wakeUp, bool& askedAgain, int& unansweredInARow);
  // A request the master leaves unanswered this many times in a row, each after a session came
  // back, fails with the last cause: one that breaks the link every time would otherwise go round
  // until its lock time-out.
  static constexpr int kMostUnansweredInARow = 8;

  // Releases the descriptor's whole-file lock; the master is told when the inode's last held one
  // goes. Needs `lock` held on the table mutex (released and retaken around the master call).
  void unlockFileInternal(uint32_t inode, uint64_t descriptor, std::unique_lock<std::mutex>& lock);
  // Applies `change` to the inode's range locks and, when it changed anything, sends the master the
  // new set (after storing buffered data when data follows locks). The local change stays whatever
  // the master answers. Needs `lock` held on the table mutex.
  void unlockFileRangeInternal(uint32_t inode, const std::function<bool(RangeLocks&)>& change,
                               std::unique_lock<std::mutex>& lock);
  // The wait place of a request of `blockingMode` that is about to go to the master about an inode,
  // taken before it queues behind the inode's exchange under way (`queued`): a blocking request may
  // wait from then on, for that exchange, its own and its turn, and a burst of them must not hold
  // threads in line for the master beyond the caller's places. When the caller's uid has no place
  // free, a queued request is refused (QarError kTooManyWaitingLockCalls, told through `warning`),
  // while one that goes to the master at once goes without a place, since the master may grant it,
  // and takes one only when it has to wait. None for a non-blocking request. Needs the table mutex.
  std::optional<LockWaitPlaces::Place> placeBeforeMaster(const Caller& caller, BlockingMode blockingMode, bool queued,
                                                         LockWaitPlaces::RefusalWarning& warning);
  // Waits on `condition` for `ready` up to the earlier of the two stopwatches; when the
  // request-timeout one runs out it is restarted and the prolonged-call hook runs. Throws QarError
  // 41 when the lock timeout runs out first, and kInterrupted once `interrupted` (may be null)
  // answers true, which it is asked before the wait, when `ready` holds and every
  // interruptCheckPeriod in between.
  void waitForLockTurn(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, Timeout& prolonged,
                       const Timeout& limit, bool (*interrupted)(), const std::function<bool()>& ready);
  // Tells the waits of tests that the state changed. Needs the table mutex.
  void noteChange() { changes_.note(); }

  const Options options_;
  Clock& clock_;
  MasterClient& client_;
  ReplayLog& replayLog_;
  const LockSemantics lockSemantics_;
  Host& host_;
  std::mutex& mutex_;
  std::map<uint32_t, InodeLocks> inodes_;  // guarded by mutex_
  ChangeCount changes_;                    // with mutex_
  std::function<void()> prolongedCallNotifier_;
  // A place is taken under the table mutex; the places' own mutex is a leaf below it. A refusal's
  // warning is written after the table mutex is released.
  LockWaitPlaces waitPlaces_;
  std::list<ElementEraserGuard<MasterConnection::PeriodicPacketList>> periodicPacketGuards_;
  std::list<ElementEraserGuard<MasterConnection::RoutineList>> routineGuards_;
  std::list<ElementEraserGuard<MasterConnection::MasterChangeRoutineList>> masterChangeGuards_;
  // Last: its thread calls back into the fields above.
  RemoteLockAcknowledgeService remoteLockAcknowledgeService_;
};

}  // namespace qar
