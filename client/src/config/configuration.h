// The configuration record: one field per command-line option, filled at
// start-up and handed by the start-up code to whatever is built from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "qar_common/core/data_amount.h"

namespace qar {

// How the client asks the master to resolve symbolic links.
enum class FollowSymlinksMode : int32_t {
  kServerDefault = 0,
  kAlways = 1,
  kNever = 2,
};

// Bits of `Configuration::registrationFlags`, sent with the session registration.
constexpr uint64_t kRegistrationFlagPrecomposedUtf8Lookup = 0x02;
constexpr uint64_t kRegistrationFlagDecomposedUtf8Lookup = 0x04;
constexpr uint64_t kRegistrationFlagFailOpenWhenNoChunkservers = 0x08;
constexpr uint64_t kRegistrationFlagReadOnly = 0x10;
constexpr uint64_t kRegistrationFlagClientSymlinks = 0x20;
constexpr uint64_t kRegistrationFlagNeverFollowSymlinks = 0x40;

// What the program does once the options are parsed (`Configuration::action`).
constexpr int32_t kActionRun = 0;
constexpr int32_t kActionHelp = 1;
constexpr int32_t kActionVersion = 2;

// The settings of the client.
//
// Deliberately has no user-provided constructor: `Configuration{}` (or
// `new UnixConfiguration()`) value-initialises every field to zero, false or
// empty, and the option registration then applies the defaults. Filled on the
// start-up thread; once filled, it is read by any thread without locks. Only
// `registrationFlags` and `checkReadCrc` change afterwards (atomically, through
// the parameters control file), hence `mutable`. Not copyable (it holds
// atomics). Throws nothing.
struct Configuration {
  virtual ~Configuration() = default;

  int32_t action;
  std::string host;
  int32_t port;
  std::string user;
  std::string password;
  std::string passwordFile;
  std::string subfolder;
  std::string mountPoint;
  std::string volumeName;
  mutable std::atomic<uint64_t> registrationFlags;
  std::string localHostname;
  std::string logFile;
  bool logMicroseconds;
  std::string oplogFile;
  std::string eventFile;
  bool delayedInit;
  DataAmount doubleReadAheadThreshold;
  double readWindowFactor;
  double readWindowExponent;
  uint32_t minReadWindow;
  uint32_t maxReadWindow;
  uint32_t maxStreamsPerDescriptor;
  uint32_t readRequestsToRemember;
  int32_t minLogSeverity;
  bool showQuota;
  bool showProjectQuota;
  std::chrono::microseconds masterConnectTimeout;
  std::chrono::microseconds requestTimeout;
  std::chrono::microseconds csConnectTimeout;
  std::chrono::microseconds csReadTimeout;
  std::chrono::microseconds csHardReadTimeout;
  std::chrono::microseconds csTcpRto;
  std::chrono::microseconds csWriteTimeout;
  std::chrono::microseconds csWriteStallThreshold;
  uint64_t maxSwiftReadConnectionsPerSecond;
  uint64_t maxSwiftReadConnectionsBurst;
  bool decomposePaths;
  FollowSymlinksMode clientSymlinks;
  bool caseInsensitiveLookup;
  bool flushOnClose;
  bool allowChangingPermissions;
  DataAmount socketBufferSize;
  DataAmount writeBuffersMaxSize;
  DataAmount writeBuffersInodeSizeSoftLimit;
  DataAmount recentWritesCacheSize;
  DataAmount residualMemorySize;
  uint32_t writeBuffersMaxFlushedInodes;
  uint32_t writebackThreads;
  uint32_t maxConnPerSendThread;
  uint32_t minSendThreadsPerWritebackThread;
  uint32_t writeWindow;
  std::chrono::microseconds writeRetryTimeout;
  std::chrono::microseconds fileAttributesCacheTimeout;
  std::chrono::microseconds negativeLookupCacheTimeout;
  std::chrono::microseconds symlinkCacheTimeout;
  bool autocacheAppleDouble;
  bool cacheAcls;
  std::chrono::microseconds statfsCacheTimeout;
  std::chrono::microseconds xattrCacheTimeout;
  bool dropCacheSubtreeOnExternalChanges;
  bool directorySizeSummary;
  mutable std::atomic<bool> checkReadCrc;
  uint32_t stripePrefetchThreads;
  uint32_t prefetchFiles;
  DataAmount prefetchMinRequestSize;
  DataAmount prefetchMinS3RequestSize;
  DataAmount prefetchMaxRequestSize;
  std::string prefetchPatterns;
  bool prefetchEagerly;
  bool sortReaddir;
  bool useTls;
  std::string tlsCaFile;
  std::string tlsCaDir;
  bool masterProxy;
  std::optional<std::string> masterProxyUnixSocketDir;
  uint16_t masterProxyUnixSocketMode;
  std::chrono::microseconds closedFilesInterval;
  std::chrono::microseconds locksHeldInterval;
  bool keepRetryingAuth;
  std::string masterNetbiosName;
  bool useKerberos;
  bool metawatchEnabled;
  uint16_t metawatchEvents;
  std::chrono::microseconds metawatchRepeatDelay;
  std::chrono::microseconds maxChunkLockTime;
  std::chrono::microseconds fileLockTimeout;
  bool obeyWindowsSharing;
  bool enableDistributedFileRangeLocks;
  bool synchronizeFilesWithLockedRange;
  bool obeyMandatoryRangeLocks;
  uint16_t minimalFilePermissions;
  uint16_t minimalDirectoryPermissions;
  std::set<std::string> blockFiles;
  std::chrono::microseconds histogramBucketSize;
  uint64_t histogramBucketCount;
  std::chrono::microseconds objectStorageCredentialsPrefetchPeriod;
  bool objectStorageDebug;
  bool hiddenOptions;
};

}  // namespace qar
