#pragma once

// Master messages of file locks: whole-file (flock) locks, POSIX byte-range locks and mandatory
// range locks; the master's notices about them; and the periodic reports of the locks this client
// holds. The records they carry are here too, except LockedRange (locked_range.h).
//
// Ranges received here are kept as received, start > end included (see locked_range.h).
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException, or ConfirmationModeOutOfRangeException for a confirmation
// byte above 2.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qar_common/core/locked_range.h"
#include "qar_common/core/message.h"
#include "qar_common/core/status_reply.h"

namespace qar {

// Whether the master wants this session to acknowledge a change of mandatory locks: only
// kAcknowledge does; the values 0 and 2 ask nothing of the client.
enum class ConfirmationMode : uint8_t {
  kAcknowledge = 1,
};
QAR_DECLARE_ENUM_READER(ConfirmationMode, 3, ConfirmationModeOutOfRangeException)

// A whole-file lock this client holds: 5 bytes on the wire (inode, mode byte). Only written.
struct ClientFileLockInfo {
  uint32_t inode = 0;
  FileLockMode mode = FileLockMode::kExclusive;

  QAR_SERIALIZABLE_FIELDS(inode, mode)
  bool operator==(const ClientFileLockInfo&) const = default;
};

// One lock the master knows of. A whole-file lock has start and end 0 in its range, whose bit 0
// still tells shared from exclusive. The text is copied unchanged.
struct SessionFileLockInfo {
  uint32_t inode = 0;
  std::string text;
  uint32_t sessionId = 0;
  LockedRange range;

  QAR_SERIALIZABLE_FIELDS(inode, text, sessionId, range)
  bool operator==(const SessionFileLockInfo&) const = default;
};

// One lock of a file as the client answers a companion tool: a SessionFileLockInfo with the pid of
// the local process that holds it (0 for other sessions' locks). On the wire the flags come before
// start and end.
struct SessionFileLockInfoWithPid {
  uint32_t inode = 0;
  std::string text;
  uint32_t sessionId = 0;
  uint64_t pid = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t flags = 0;

  QAR_SERIALIZABLE_FIELDS(inode, text, sessionId, pid, flags, start, end)
  bool operator==(const SessionFileLockInfoWithPid&) const = default;
};

// One session that has a file open. The client hands these on to tools without reading them.
struct SessionOpenFileInfo {
  uint32_t number1 = 0;
  std::string text;
  uint32_t number2 = 0;
  uint32_t number3 = 0;
  uint32_t number4 = 0;

  QAR_SERIALIZABLE_FIELDS(number1, text, number2, number3, number4)
  bool operator==(const SessionOpenFileInfo&) const = default;
};

// Ranges by a u32 key (a session id or an inode), in ascending key order on the wire. A key that
// comes twice keeps its first ranges.
using LockMap = std::map<uint32_t, std::vector<LockedRange>>;

namespace cltoma {

struct lockFile : MessageVersion<"cltoma", "lockFile", 4570, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                 uint32_t /*flags*/> {
  struct flags {
    static constexpr uint32_t kShared = 0x1;
    static constexpr uint32_t kNonBlocking = 0x2;
  };
};

using unlockFile = MessageVersion<"cltoma", "unlockFile", 4572, 0, uint32_t /*messageId*/, uint32_t /*inode*/>;

// The ranges are all the range locks this session holds on the inode after the change; an empty
// vector releases them all.
struct updateRangeLocks : MessageVersion<"cltoma", "updateRangeLocks", 4590, 0, uint32_t /*messageId*/,
                                         uint32_t /*inode*/, uint32_t /*flags*/,
                                         std::vector<LockedRange> /*ranges*/> {
  struct flags {
    static constexpr uint32_t kNonBlocking = 0x1;
  };
};

using canLockFileRange = MessageVersion<"cltoma", "canLockFileRange", 4593, 0, uint32_t /*messageId*/,
                                        uint32_t /*inode*/, LockedRange /*wanted*/>;

using listLocks = MessageVersion<"cltoma", "listLocks", 4576, 0, uint32_t /*messageId*/, uint32_t /*inode*/>;

using listOpenFiles = MessageVersion<"cltoma", "listOpenFiles", 4578, 0, uint32_t /*messageId*/,
                                     uint32_t /*inode*/>;

// Answers a mandatoryLocksChanged with ConfirmationMode::kAcknowledge, echoing its change id.
using acknowledgeRemoteMandatoryLocks = MessageVersion<"cltoma", "acknowledgeRemoteMandatoryLocks", 4606, 0,
                                                       uint32_t /*inode*/, uint64_t /*changeId*/>;

// Periodic: the whole-file locks this client holds, one entry per inode.
using fileLocksHeld = MessageVersion<"cltoma", "fileLocksHeld", 4575, 0, std::vector<ClientFileLockInfo>>;

// Periodic: the range locks this client holds, by inode.
using rangeLocksHeld = MessageVersion<"cltoma", "rangeLocksHeld", 4595, 0, LockMap>;

}  // namespace cltoma

namespace matocl {

using lockFile = StatusReply<"matocl", "lockFile", 4571>;

using unlockFile = StatusReply<"matocl", "unlockFile", 4573>;

using updateRangeLocks = StatusReply<"matocl", "updateRangeLocks", 4591>;

// Version 0: kOk means no lock of another session conflicts. Version 1: a conflicting lock.
struct canLockFileRange : Message<StatusReply<"matocl", "canLockFileRange", 4594>,
                                  MessageVersion<"matocl", "canLockFileRange", 4594, 1, uint32_t /*messageId*/,
                                                 LockedRange /*conflicting*/>> {};

struct listLocks : Message<StatusReply<"matocl", "listLocks", 4577>,
                           MessageVersion<"matocl", "listLocks", 4577, 1, uint32_t /*messageId*/,
                                          std::vector<SessionFileLockInfo>>> {};

struct listOpenFiles : Message<StatusReply<"matocl", "listOpenFiles", 4579>,
                               MessageVersion<"matocl", "listOpenFiles", 4579, 1, uint32_t /*messageId*/,
                                              std::vector<SessionOpenFileInfo>>> {};

// Pushed: a whole-file lock on the inode was released.
using fileUnlocked = MessageVersion<"matocl", "fileUnlocked", 4574, 0, uint32_t /*inode*/>;

// Pushed: the range locks on the inode changed.
using rangeLocksChanged = MessageVersion<"matocl", "rangeLocksChanged", 4592, 0, uint32_t /*inode*/>;

// Pushed: the mandatory ranges that each session holds on the inode.
using mandatoryLocksChanged = MessageVersion<"matocl", "mandatoryLocksChanged", 4605, 0, uint32_t /*inode*/,
                                             uint64_t /*changeId*/, ConfirmationMode /*confirmation*/,
                                             LockMap /*locks*/>;

}  // namespace matocl

}  // namespace qar
