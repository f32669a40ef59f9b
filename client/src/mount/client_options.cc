/*
 * Turns one configuration record into the option structs that the client's components are built
 * with. The functions nest as the components do: small conversions such as stripeReaderOptions
 * feed the readers, the writers and the benchmark, dataServiceOptions gathers the data side,
 * masterClientOptions wraps connection and login, and qarServicesOptions assembles the whole. A
 * setting used by several components is read from the same record field for each, so their copies
 * agree. The registration flags and the record itself are passed on as pointers, and
 * masterProxyOptions also asks the operating system for the user id and the descriptor limit.
 */
#include "mount/client_options.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace qar {

// Shared by the file reader, the chunk writer and the benchmark, so a field set here reaches all
// three with the same value.
StripeReader::Options stripeReaderOptions(const Configuration& configuration) {
  StripeReader::Options options;
  options.connectTimeout = configuration.csConnectTimeout;
  options.readTimeout = configuration.csReadTimeout;
  options.hardReadTimeout = configuration.csHardReadTimeout;
  options.tcpRto = configuration.csTcpRto;
  return options;
}

ReadWindowOptions readWindowOptions(const Configuration& configuration) {
  // read-window-coefficients gives the exponent first and the coefficient second.
  ReadWindowOptions options;
  options.coefficient = configuration.readWindowFactor;
  options.exponent = configuration.readWindowExponent;
  options.minimum = configuration.minReadWindow;
  options.maximum = configuration.maxReadWindow;
  return options;
}

FileReaderQar::Options fileReaderQarOptions(const Configuration& configuration) {
  FileReaderQar::Options options;
  options.stripeReader = stripeReaderOptions(configuration);
  options.readWindow = readWindowOptions(configuration);
  options.maxStreamsPerDescriptor = configuration.maxStreamsPerDescriptor;
  options.readRequestsToRemember = configuration.readRequestsToRemember;
  // count() strips the amount to a plain number of bytes, so 3MiB arrives as 3145728.
  options.prefetchMinRequestSize = configuration.prefetchMinRequestSize.count();
  options.prefetchMaxRequestSize = configuration.prefetchMaxRequestSize.count();
  options.requestTimeout = configuration.requestTimeout;
  return options;
}

StripeWriter::Options stripeWriterOptions(const Configuration& configuration) {
  StripeWriter::Options options;
  // The factor is applied here, so the struct holds the final timeout and its user must not
  // multiply again: 7001 us in the record becomes 21003 us with a factor of three.
  options.connectTimeout = StripeWriter::kConnectTimeoutFactor * configuration.csConnectTimeout;
  options.receiveTimeout = configuration.csWriteTimeout;
  options.maxConnPerSendThread = configuration.maxConnPerSendThread;
  options.minSendThreadsPerWritebackThread = configuration.minSendThreadsPerWritebackThread;
  return options;
}

ChunkWriter::Options chunkWriterOptions(const Configuration& configuration) {
  ChunkWriter::Options options;
  options.stripeWriter = stripeWriterOptions(configuration);
  // The chunk writer carries reader options as well, built by the same function as those of the
  // read path, so both run with the same chunkserver timeouts.
  options.stripeReader = stripeReaderOptions(configuration);
  options.writeWindow = configuration.writeWindow;
  options.maxChunkLockTime = configuration.maxChunkLockTime;
  return options;
}

WriteCacheOptions writeCacheOptions(const Configuration& configuration) {
  WriteCacheOptions options;
  options.chunkWriter = chunkWriterOptions(configuration);
  options.writeBuffersMaxSize = configuration.writeBuffersMaxSize.count();
  options.writeBuffersInodeSizeSoftLimit = configuration.writeBuffersInodeSizeSoftLimit.count();
  options.writeBuffersMaxFlushedInodes = configuration.writeBuffersMaxFlushedInodes;
  options.writebackThreads = configuration.writebackThreads;
  options.requestTimeout = configuration.requestTimeout;
  options.recentWritesCacheSize = configuration.recentWritesCacheSize.count();
  // The nested chunk writer options hold this limit too; both must come from the same field or the
  // two layers would disagree on how long a chunk lock may last.
  options.maxChunkLockTime = configuration.maxChunkLockTime;
  options.csWriteStallThreshold = configuration.csWriteStallThreshold;
  options.writeRetryTimeout = configuration.writeRetryTimeout;
  return options;
}

FileReaderS3::Options fileReaderS3Options(const Configuration& configuration) {
  FileReaderS3::Options options;
  options.prefetchMinRequestSize = configuration.prefetchMinRequestSize.count();
  // The S3 reader has a minimum of its own beside the general one; the maximum is shared with the
  // other reader.
  options.prefetchMinS3RequestSize = configuration.prefetchMinS3RequestSize.count();
  options.prefetchMaxRequestSize = configuration.prefetchMaxRequestSize.count();
  return options;
}

ObjectStorageAccess::Options objectStorageAccessOptions(const Configuration& configuration) {
  ObjectStorageAccess::Options options;
  options.prefetchPeriod = configuration.objectStorageCredentialsPrefetchPeriod;
  return options;
}

ChunkPrefetchService::Options chunkPrefetchServiceOptions(const Configuration& configuration) {
  ChunkPrefetchService::Options options;
  options.qarReader = fileReaderQarOptions(configuration);
  options.s3Reader = fileReaderS3Options(configuration);
  options.prefetchFiles = configuration.prefetchFiles;
  // An empty pattern list is read as "//", which matches no path.
  options.prefetchPatterns = configuration.prefetchPatterns.empty() ? "//" : configuration.prefetchPatterns;
  options.prefetchEagerly = configuration.prefetchEagerly;
  // Also present in both nested reader options above, from the same field.
  options.prefetchMaxRequestSize = configuration.prefetchMaxRequestSize.count();
  options.csConnectTimeout = configuration.csConnectTimeout;
  return options;
}

DataService::Options dataServiceOptions(const Configuration& configuration) {
  DataService::Options options;
  options.requestTimeout = configuration.requestTimeout;
  options.stripePrefetchThreads = configuration.stripePrefetchThreads;
  options.csHardReadTimeout = configuration.csHardReadTimeout;
  options.residualMemorySize = configuration.residualMemorySize.count();
  options.recentWritesCacheSize = configuration.recentWritesCacheSize.count();
  // The same field is the upper bound of the read window inside qarReader, so the service and its
  // reader work with one maximum.
  options.maxReadWindow = configuration.maxReadWindow;
  options.doubleReadAheadThreshold = configuration.doubleReadAheadThreshold.count();
  options.prefetchEagerly = configuration.prefetchEagerly;
  options.closedFilesInterval = configuration.closedFilesInterval;
  options.locksHeldInterval = configuration.locksHeldInterval;
  options.fileLockTimeout = configuration.fileLockTimeout;
  options.enableDistributedFileRangeLocks = configuration.enableDistributedFileRangeLocks;
  options.synchronizeFilesWithLockedRange = configuration.synchronizeFilesWithLockedRange;
  options.obeyMandatoryRangeLocks = configuration.obeyMandatoryRangeLocks;
  options.writeCache = writeCacheOptions(configuration);
  options.qarReader = fileReaderQarOptions(configuration);
  options.s3Reader = fileReaderS3Options(configuration);
  options.objectStorage = objectStorageAccessOptions(configuration);
  // The prefetch service gets its own copies of both reader option sets. They equal qarReader and
  // s3Reader above because the same functions build them; a change made to only one copy here
  // would split the two paths.
  options.chunkPrefetch = chunkPrefetchServiceOptions(configuration);
  return options;
}

// Uses the conversions of the normal read and write paths, so a benchmark runs with the timeouts
// and connection limits that file access has.
BenchmarkService::Options benchmarkServiceOptions(const Configuration& configuration) {
  BenchmarkService::Options options;
  options.stripeReader = stripeReaderOptions(configuration);
  options.stripeWriter = stripeWriterOptions(configuration);
  return options;
}

ClientEnvironment::Options clientEnvironmentOptions(const Configuration& c) {
  ClientEnvironment::Options options;
  options.histogramBucketWidth = c.histogramBucketSize;
  // The cast checks nothing, so the count must already be in range in the record.
  options.histogramBucketCount = static_cast<size_t>(c.histogramBucketCount);
  options.socketBufferSize = c.socketBufferSize.count();
  options.extraConnectionsPerSecond = c.maxSwiftReadConnectionsPerSecond;
  options.extraConnectionsBurst = c.maxSwiftReadConnectionsBurst;
  return options;
}

MasterLogin::Options masterLoginOptions(const Configuration& c) {
  MasterLogin::Options options;
  options.user = c.user;
  options.password = c.password;
  options.mountPoint = c.mountPoint;
  options.subfolder = c.subfolder;
  options.localHostname = c.localHostname;
  // A pointer, not a copy, so later changes to the record's flags show through it. It travels on
  // inside the connection, master client and service options, and dangles in all of them once the
  // record is gone.
  options.registrationFlags = &c.registrationFlags;
  options.useKerberos = c.useKerberos;
  options.masterNetbiosName = c.masterNetbiosName;
  options.useTls = c.useTls;
  options.tlsCaDir = c.tlsCaDir;
  options.tlsCaFile = c.tlsCaFile;
  options.masterConnectTimeout = c.masterConnectTimeout;
  options.requestTimeout = c.requestTimeout;
  return options;
}

MasterConnection::Options masterConnectionOptions(const Configuration& c) {
  // Must come first: it fills the whole struct, and the assignments below replace only what the
  // record decides. Fields not named here keep the values from defaultOptions().
  MasterConnection::Options options = MasterConnection::defaultOptions();
  options.host = c.host;
  // Narrows to 16 bits without a check, so 65537 would become 1; the record must hold a port of at
  // most 65535.
  options.port = static_cast<uint16_t>(c.port);
  options.login = masterLoginOptions(c);
  options.delayedInit = c.delayedInit;
  options.keepRetryingAuth = c.keepRetryingAuth;
  options.socket.bufferSize = c.socketBufferSize.count();
  return options;
}

MasterClient::Options masterClientOptions(const Configuration& c) {
  MasterClient::Options options;
  options.connection = masterConnectionOptions(c);
  options.clientSymlinks = c.clientSymlinks;
  options.caseInsensitiveLookup = c.caseInsensitiveLookup;
  options.allowChangingPermissions = c.allowChangingPermissions;
  options.metawatchEnabled = c.metawatchEnabled;
  return options;
}

MetadataService::Options metadataServiceOptions(const Configuration& c) {
  MetadataService::Options options;
  options.fileAttributesCacheTimeout = c.fileAttributesCacheTimeout;
  options.negativeLookupCacheTimeout = c.negativeLookupCacheTimeout;
  options.symlinkCacheTimeout = c.symlinkCacheTimeout;
  options.statfsCacheTimeout = c.statfsCacheTimeout;
  options.xattrCacheTimeout = c.xattrCacheTimeout;
  options.cacheAcls = c.cacheAcls;
  options.autocacheAppleDouble = c.autocacheAppleDouble;
  options.dropCacheSubtreeOnExternalChanges = c.dropCacheSubtreeOnExternalChanges;
  options.metawatchRepeatDelay = c.metawatchRepeatDelay;
  options.requestTimeout = c.requestTimeout;
  options.clientSymlinks = c.clientSymlinks;
  options.caseInsensitiveLookup = c.caseInsensitiveLookup;
  options.decomposePaths = c.decomposePaths;
  options.showQuota = c.showQuota;
  options.showProjectQuota = c.showProjectQuota;
  options.sortReaddir = c.sortReaddir;
  // Takes the field that also sets metawatchEnabled of the master client, so the two sides are
  // switched on or off together.
  options.changeNotices = c.metawatchEnabled;
  return options;
}

// Integer division rounds down before the bounds apply: 255 descriptors give 63 places, 1024 give
// 256 and are cut to 64, and 8 give 2 and are raised to 4.
size_t masterProxyConnectionsFor(uint64_t descriptorLimit) {
  // The upper bound is the struct's own default, so changing that default moves it here too. It
  // must not fall below kLeast, since std::clamp needs its lower bound to be no greater than the
  // upper.
  const uint64_t most = MasterProxy::Options().maxConnections;
  constexpr uint64_t kLeast = 4;
  return static_cast<size_t>(std::clamp<uint64_t>(descriptorLimit / 4, kLeast, most));
}

MasterProxy::Options masterProxyOptions(const Configuration& c) {
  MasterProxy::Options options;
  options.unixSocketDir = c.masterProxyUnixSocketDir;
  options.unixSocketMode = c.masterProxyUnixSocketMode;
  options.requestTimeout = c.requestTimeout;
  options.decomposePaths = c.decomposePaths;
  // The real user id of the process, not the effective one.
  options.clientUid = ::getuid();
  rlimit descriptors{};
  // Uses the soft limit, the one in force. If the call fails or there is no limit, both connection
  // bounds stay at the struct's defaults.
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    options.maxConnections = masterProxyConnectionsFor(descriptors.rlim_cur);
    // One user gets a quarter of the places: 64 descriptors give 16 places, 4 of them per user. At
    // the floor of 4 places this is 1, and the max keeps it from reaching zero should that floor
    // ever be lowered.
    options.maxConnectionsPerUser = std::max<size_t>(options.maxConnections / 4, 1);
  }
  return options;
}

QarServices::Options qarServicesOptions(const UnixConfiguration& c) {
  QarServices::Options options;
  // Keeps the address of the caller's record, so a temporary must not be passed if the result is
  // used after the call.
  options.configuration = &c;
  options.environment = clientEnvironmentOptions(c);
  options.master = masterClientOptions(c);
  options.metadata = metadataServiceOptions(c);
  options.data = dataServiceOptions(c);
  // Only the threshold comes from the record; the trimmer's other options keep their defaults. The
  // data service receives the same residual memory size.
  options.heapTrimmer.threshold = c.residualMemorySize.count();
  options.benchmark = benchmarkServiceOptions(c);
  options.masterProxy = masterProxyOptions(c);
  return options;
}

}  // namespace qar
