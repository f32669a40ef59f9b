#pragma once

#include <cstdint>
#include <string>

namespace qar {

// The one-byte status code that servers put into their replies and that the client uses for every
// failure. The codes below kStatusCount are known; a byte of kStatusCount or more received from a
// server is read as kStatusCount, whose text is "Unknown QAR Status".
//
// The enumeration is unscoped on purpose so that both `kIoError` and `QarStatus::kIoError` spell a
// status; the underlying type keeps it one byte wide.
enum QarStatus : std::uint8_t {
  kOk = 0,
  kOperationNotPermitted = 1,
  kNotADirectory = 2,
  kNoSuchFileOrDirectory = 3,
  kPermissionDenied = 4,
  kFileExists = 5,
  kInvalidArgument = 6,
  kDirectoryNotEmpty = 7,
  kChunkLost = 8,
  kOutOfMemory = 9,
  kIndexTooBig = 10,
  kChunkLocked = 11,
  kNotEnoughChunkServers = 12,
  kNoSuchChunk = 13,
  kChunkBusy = 14,
  kIncorrectRegisterBlob = 15,
  kNoChunkServerPerformedOperation = 16,
  kFileNotOpened = 17,
  kWriteNotStarted = 18,
  kWrongChunkVersion = 19,
  kChunkAlreadyExists = 20,
  kNoSpaceLeft = 21,
  kIoError = 22,
  kIncorrectBlockNumber = 23,
  kIncorrectSize = 24,
  kIncorrectOffset = 25,
  kCantConnect = 26,
  kIncorrectChunkId = 27,
  kDisconnected = 28,
  kCrcError = 29,
  kOperationDelayed = 30,
  kCantCreatePath = 31,
  kDataMismatch = 32,
  kReadOnlyFileSystem = 33,
  kQuotaExceeded = 34,
  kBadSessionId = 35,
  kPasswordNeeded = 36,
  kIncorrectPassword = 37,
  kAttributeNotFound = 38,
  kOperationNotSupported = 39,
  kResultTooLarge = 40,
  kTimeout = 41,
  kMetadataChecksumMismatch = 42,
  kChangelogInconsistent = 43,
  kParsingUnsuccessful = 44,
  kMetadataVersionMismatch = 45,
  kNoSuchLock = 46,
  kWrongLockId = 47,
  kOperationNotPossible = 48,
  kOperationTemporarilyNotPossible = 49,
  kExternalAuthenticationError = 50,
  kTooManySymbolicLinks = 51,
  kValueOrSizeTooBig = 52,
  kNameTooLong = 53,
  kUnknownGoalDefinition = 54,
  kIsADirectory = 55,
  kNotMaster = 56,
  kNotShadowMaster = 57,
  kNoMetadataLoaded = 58,
  kNoCorrectMetadataLoaded = 59,
  kResourceAlreadyLocked = 60,
  kWouldBlock = 61,
  kFunctionNotImplemented = 62,
  kFileSharingViolation = 63,
  kInvalidFileDescriptor = 64,
  kMetadataChangesMissing = 65,
  kMandatoryLockViolation = 66,
  kFileTooLarge = 67,
  kCrossDeviceLink = 68,
  kTooManyOpenFiles = 69,
  kChunkChangedWhileCopied = 70,
  kStaleFileHandle = 71,
  kNoDisksAvailable = 72,
  // Number of known codes; also what every unknown code received from a server is read as.
  kStatusCount = 73,
  // The client's own, never a server's: the process that a request waited for has stopped waiting
  // (a signal interrupted its call). Past kStatusCount, so that no byte received can read as it.
  kInterrupted = 74,
  // The client's own as well: a lock call would wait while its user's calls already wait for as many
  // locks as one user may (ENOLCK).
  kTooManyWaitingLockCalls = 75,
};

// The message text of a status; "Unknown QAR Status" for kStatusCount and above, the client's own
// excepted. Never fails; any thread.
const std::string& errorString(QarStatus status);

// The errno of a status (0 for kOk), or -1 where none exists and for every code above
// kStaleFileHandle but the client's own: kInterrupted (EINTR), kTooManyWaitingLockCalls (ENOLCK).
// Callers that must answer the kernel use EIO for -1.
// Never fails; any thread.
int qarStatusToUnixError(QarStatus status);

}  // namespace qar
