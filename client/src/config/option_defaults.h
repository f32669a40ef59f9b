// The defaults of the options whose value a component's `Options` also starts from.
#pragma once

#include "config/option_default.h"

// One row per option, named after it: the option table registers the row's text, and each
// component's `Options` takes its value from the same row, so a default is written once and the
// help, the parsed record and a component built without a record agree. An option that no
// component's `Options` mirrors keeps its default in the option table alone.
namespace qar::option_defaults {

// Master session.
inline constexpr OptionDefault kPort{"9421"};
inline constexpr OptionDefault kSubfolder{"/"};
inline constexpr OptionDefault kDelayedInit{"no"};
inline constexpr OptionDefault kMasterConnectTimeout{"10s"};
inline constexpr OptionDefault kRequestTimeout{"30s"};
inline constexpr OptionDefault kTls{"no"};
inline constexpr OptionDefault kKerberos{"no"};
inline constexpr OptionDefault kKeepRetryingAuth{"no"};
inline constexpr OptionDefault kCaseInsensitiveLookup{"no"};
inline constexpr OptionDefault kAllowChangingPermissions{"no"};
inline constexpr OptionDefault kMetawatch{"yes"};

// Metadata caches and names.
inline constexpr OptionDefault kFileAttributesCacheTimeout{"30s"};
inline constexpr OptionDefault kNegativeLookupCacheTimeout{"10s"};
inline constexpr OptionDefault kSymlinkCacheTimeout{"10min"};
inline constexpr OptionDefault kStatfsCacheTimeout{"2s"};
inline constexpr OptionDefault kXattrCacheTimeout{"2s"};
inline constexpr OptionDefault kCacheAcls{"no"};
inline constexpr OptionDefault kAutocacheAppleDouble{"yes"};
inline constexpr OptionDefault kDropCacheSubtreeOnExternalChanges{"no"};
inline constexpr OptionDefault kMetawatchRepeatDelay{"1200ms"};
inline constexpr OptionDefault kDecomposePaths{"no"};
inline constexpr OptionDefault kShowQuota{"yes"};
inline constexpr OptionDefault kShowProjectQuota{"yes"};
inline constexpr OptionDefault kSortReaddir{"no"};
inline constexpr OptionDefault kMasterProxyUnixSocketMode{"0666"};

// Chunkserver connections and statistics.
inline constexpr OptionDefault kCsConnectTimeout{"10ms"};
inline constexpr OptionDefault kCsReadTimeout{"30ms"};
inline constexpr OptionDefault kCsHardReadTimeout{"2s"};
inline constexpr OptionDefault kCsTcpRto{"50ms"};
inline constexpr OptionDefault kCsWriteTimeout{"4s"};
inline constexpr OptionDefault kCsWriteStallThreshold{"500ms"};
inline constexpr OptionDefault kSocketBufferSize{"0B"};
inline constexpr OptionDefault kMaxSwiftReadConnectionsPerSecond{"10"};
inline constexpr OptionDefault kMaxSwiftReadConnectionsBurst{"500"};
inline constexpr OptionDefault kHistogramBucketSize{"100ms"};
inline constexpr OptionDefault kHistogramBucketCount{"10"};

// Reading and prefetching.
inline constexpr OptionDefault kReadWindow{"4:16"};
// The exponent first and the factor second.
inline constexpr OptionDefault kReadWindowCoefficients{"0.75:0.631"};
inline constexpr OptionDefault kMaxStreamsPerDescriptor{"5"};
inline constexpr OptionDefault kReadRequestsToRemember{"15"};
inline constexpr OptionDefault kDoubleReadAheadThreshold{"300MiB"};
inline constexpr OptionDefault kStripePrefetchThreads{"5"};
inline constexpr OptionDefault kPrefetchFiles{"7"};
inline constexpr OptionDefault kPrefetchMinRequestSize{"1MiB"};
inline constexpr OptionDefault kPrefetchMaxRequestSize{"100MiB"};
inline constexpr OptionDefault kPrefetchMinS3RequestSize{"2MiB"};
inline constexpr OptionDefault kPrefetchPatterns{"//"};
inline constexpr OptionDefault kPrefetchEagerly{"no"};
inline constexpr OptionDefault kResidualMemorySize{"64MiB"};
inline constexpr OptionDefault kObjectStorageCredentialsPrefetchPeriod{"60s"};

// Writing.
inline constexpr OptionDefault kWriteBuffersMaxSize{"1GiB"};
inline constexpr OptionDefault kWriteBuffersInodeSizeSoftLimit{"4MiB"};
inline constexpr OptionDefault kRecentWritesCacheSize{"0B"};
inline constexpr OptionDefault kWriteBuffersMaxFlushedInodes{"15"};
inline constexpr OptionDefault kWritebackThreads{"5"};
inline constexpr OptionDefault kMaxConnPerSendThread{"10"};
inline constexpr OptionDefault kMinSendThreadsPerWritebackThread{"2"};
inline constexpr OptionDefault kWriteWindow{"15"};
inline constexpr OptionDefault kWriteRetryTimeout{"120s"};
inline constexpr OptionDefault kMaxChunkLockTime{"2s"};

// Locks and the reports to the master.
inline constexpr OptionDefault kClosedFilesInterval{"10s"};
inline constexpr OptionDefault kLocksHeldInterval{"10s"};
inline constexpr OptionDefault kFileLockTimeout{"8min"};
inline constexpr OptionDefault kEnableDistributedFileRangeLocks{"yes"};
inline constexpr OptionDefault kSynchronizeFilesWithLockedRange{"yes"};
inline constexpr OptionDefault kObeyMandatoryRangeLocks{"yes"};

}  // namespace qar::option_defaults
