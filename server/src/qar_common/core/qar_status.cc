/*
 * Turns status codes into readable texts and into platform errno values. Both lookups first handle
 * two codes that have no table row, then check the range, then index a table by the code itself,
 * so the order of rows is part of the meaning. Codes without a text get a general one, and codes
 * without an errno give -1.
 */
#include "qar_common/core/qar_status.h"

#include <array>
#include <cerrno>

namespace qar {

namespace {

// Built on first use rather than as a namespace-scope object, so that status texts are safe to
// read from other translation units' static initialisers.
const std::array<std::string, kStatusCount>& messages() {
  // A row's position is its code, so new texts go at the end and no row may be moved or removed.
  // Too many rows fail to compile, but too few leave empty strings at the end without any
  // complaint. Initialisation of a local static is thread-safe, so concurrent first calls are
  // fine.
  static const std::array<std::string, kStatusCount> kMessages = {
      "OK",
      "Operation not permitted",
      "Not a directory",
      "No such file or directory",
      "Permission denied",
      "File exists",
      "Invalid argument",
      "Directory not empty",
      "Chunk lost",
      "Out of memory",
      "Index too big",
      "Chunk locked",
      "Not enough chunk servers",
      "No such chunk",
      "Chunk is busy",
      "Incorrect register blob",
      "None of chunk servers performed requested operation",
      "File not opened",
      "Write not started",
      "Wrong chunk version",
      "Chunk already exists",
      "No space left",
      "IO error",
      "Incorrect block number",
      "Incorrect size",
      "Incorrect offset",
      "Can't connect",
      "Incorrect chunk id",
      "Disconnected",
      "CRC error",
      "Operation delayed",
      "Can't create path",
      "Data mismatch",
      "Read-only file system",
      "Quota exceeded",
      "Bad session id",
      "Password is needed",
      "Incorrect password",
      "Attribute not found",
      "Operation not supported",
      "Result too large",
      "Timeout",
      "Metadata checksum not matching",
      "Changelog inconsistent",
      "Parsing unsuccessful",
      "Metadata version mismatch",
      "No such lock",
      "Wrong lock id",
      "Operation not possible",
      "Operation temporarily not possible",
      "external authentication error",
      "Too many symbolic links",
      "Value or size too big",
      "Name too long",
      "Unknown goal definition",
      "Is a directory",
      "Server is not the master",
      "Server is not a shadow master",
      "No metadata loaded",
      "No correct metadata loaded",
      "The resource is already locked",
      "Operation would block",
      "Function not implemented",
      "File sharing violation",
      "Invalid file descriptor",
      "Some metadata changes are missing",
      "Mandatory lock violation",
      "File too large",
      "Invalid cross-device link",
      "Too many open files",
      "Chunk was changed while it was copied",
      "Stale file handle",
      "No disks are available for the chunk",
  };
  return kMessages;
}

// Linux has no ENOATTR; a missing extended attribute is ENODATA there.
#ifdef ENOATTR
constexpr int kNoAttributeErrno = ENOATTR;
#else
constexpr int kNoAttributeErrno = ENODATA;
#endif

// Codes 0 to 71; code 72 is known but has no errno.
constexpr int kLastCodeWithErrno = 71;
// Indexed by code like the texts, with -1 where no errno fits. The size comes from
// kLastCodeWithErrno, so the two must grow together: a missing row would shift the later codes and
// leave a 0 at the end, which reads as success. Being constexpr, the table needs no construction
// at run time and is usable during static initialisation. The mapping cannot be reversed, since
// several codes share an errno; codes 10 and 67 both give EFBIG.
constexpr std::array<std::int32_t, kLastCodeWithErrno + 1> kUnixErrors = {
    0,                  // kOk
    EPERM,              // kOperationNotPermitted
    ENOTDIR,            // kNotADirectory
    ENOENT,             // kNoSuchFileOrDirectory
    EACCES,             // kPermissionDenied
    EEXIST,             // kFileExists
    EINVAL,             // kInvalidArgument
    ENOTEMPTY,          // kDirectoryNotEmpty
    -1,                 // kChunkLost
    ENOMEM,             // kOutOfMemory
    EFBIG,              // kIndexTooBig
    -1,                 // kChunkLocked
    ENOSPC,             // kNotEnoughChunkServers
    -1,                 // kNoSuchChunk
    -1,                 // kChunkBusy
    -1,                 // kIncorrectRegisterBlob
    -1,                 // kNoChunkServerPerformedOperation
    -1,                 // kFileNotOpened
    -1,                 // kWriteNotStarted
    -1,                 // kWrongChunkVersion
    -1,                 // kChunkAlreadyExists
    ENOSPC,             // kNoSpaceLeft
    -1,                 // kIoError
    -1,                 // kIncorrectBlockNumber
    -1,                 // kIncorrectSize
    -1,                 // kIncorrectOffset
    -1,                 // kCantConnect
    -1,                 // kIncorrectChunkId
    -1,                 // kDisconnected
    -1,                 // kCrcError
    -1,                 // kOperationDelayed
    EFAULT,             // kCantCreatePath
    -1,                 // kDataMismatch
    EROFS,              // kReadOnlyFileSystem
    EDQUOT,             // kQuotaExceeded
    -1,                 // kBadSessionId
    -1,                 // kPasswordNeeded
    -1,                 // kIncorrectPassword
    kNoAttributeErrno,  // kAttributeNotFound
    ENOTSUP,            // kOperationNotSupported
    ERANGE,             // kResultTooLarge
    ETIMEDOUT,          // kTimeout
    -1,                 // kMetadataChecksumMismatch
    -1,                 // kChangelogInconsistent
    -1,                 // kParsingUnsuccessful
    -1,                 // kMetadataVersionMismatch
    -1,                 // kNoSuchLock
    -1,                 // kWrongLockId
    -1,                 // kOperationNotPossible
    -1,                 // kOperationTemporarilyNotPossible
    -1,                 // kExternalAuthenticationError
    ELOOP,              // kTooManySymbolicLinks
    E2BIG,              // kValueOrSizeTooBig
    ENAMETOOLONG,       // kNameTooLong
    -1,                 // kUnknownGoalDefinition
    EISDIR,             // kIsADirectory
    -1,                 // kNotMaster
    -1,                 // kNotShadowMaster
    -1,                 // kNoMetadataLoaded
    -1,                 // kNoCorrectMetadataLoaded
    -1,                 // kResourceAlreadyLocked
    EAGAIN,             // kWouldBlock
    ENOSYS,             // kFunctionNotImplemented
    EAGAIN,             // kFileSharingViolation
    EBADF,              // kInvalidFileDescriptor
    -1,                 // kMetadataChangesMissing
    EACCES,             // kMandatoryLockViolation
    EFBIG,              // kFileTooLarge
    EXDEV,              // kCrossDeviceLink
    EMFILE,             // kTooManyOpenFiles
    -1,                 // kChunkChangedWhileCopied
    ESTALE,             // kStaleFileHandle
};

}  // namespace

// Returns a reference to a string with static storage, so callers may hold on to it without a
// copy. Unknown codes are no error here and get a fixed text.
const std::string& errorString(QarStatus status) {
  static const std::string kUnknownStatus = "Unknown QAR Status";
  static const std::string kInterruptedStatus = "Interrupted";
  static const std::string kTooManyWaitingLockCallsStatus = "Too many waiting lock calls";
  // These two codes have no row in the table, so they are compared before the range check, which
  // would otherwise answer for them.
  if (status == kInterrupted) return kInterruptedStatus;
  if (status == kTooManyWaitingLockCalls) return kTooManyWaitingLockCallsStatus;
  const auto& list = messages();
  if (status < list.size()) {
    return list[status];
  }
  return kUnknownStatus;
}

// Gives 0 for success, a positive errno, or -1 when there is none. Ordinary failures can yield -1
// too, such as code 22 (an IO error), so a caller has to choose its own fallback before storing
// the result in errno.
int qarStatusToUnixError(QarStatus status) {
  if (status == kInterrupted) return EINTR;
  if (status == kTooManyWaitingLockCalls) return ENOLCK;
  // The bound is the last row of this table, not the number of known codes: 71 gives ESTALE, while
  // 72 has a text but gives -1. Without the check, 72 would read past the end of the array.
  if (status > kLastCodeWithErrno) {
    return -1;
  }
  return kUnixErrors[status];
}

}  // namespace qar
