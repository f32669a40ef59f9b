/*
 * Checks the conversions from configuration record to component options in three ways. A record
 * filled with unusual values goes through each data-side conversion, and shared expect helpers
 * compare the results, also where one option struct is nested in another. A record parsed from a
 * minimal command line is then compared, field by field as text, with default-constructed option
 * structs, so that defaults kept in two places cannot drift apart. The last test covers how the
 * master proxy is sized, lowering the process's own descriptor limit for a moment and putting it
 * back afterwards.
 */
#include "mount/client_options.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "locks/lock_service.h"
#include "mount/unix_configuration_provider.h"
#include "qar_common/core/data_amount.h"

namespace qar {

namespace {

using std::chrono::microseconds;

// A record whose every field the data layers read holds a value of its own, none of them a default.
std::unique_ptr<Configuration> distinctRecord() {
  auto c = std::make_unique<Configuration>();
  // Times run from 7'001 upwards and amounts from 101, so the wrong number in a failure tells
  // which field was read by mistake: 7'003 where 7'001 is expected means the hard read timeout was
  // taken. No time is a whole number of milliseconds, so a conversion that truncates to
  // milliseconds would show as well.
  c->csConnectTimeout = microseconds(7'001);
  c->csReadTimeout = microseconds(7'002);
  c->csHardReadTimeout = microseconds(7'003);
  c->csTcpRto = microseconds(7'004);
  c->csWriteTimeout = microseconds(1'234'567);
  c->csWriteStallThreshold = microseconds(7'005);
  // Factor and exponent differ, so a swap of the two is caught.
  c->readWindowFactor = 0.5;
  c->readWindowExponent = 0.9;
  c->minReadWindow = 3;
  c->maxReadWindow = 21;
  c->maxStreamsPerDescriptor = 6;
  c->readRequestsToRemember = 17;
  c->prefetchMinRequestSize = DataAmount(101);
  c->prefetchMinS3RequestSize = DataAmount(102);
  c->prefetchMaxRequestSize = DataAmount(103);
  c->requestTimeout = microseconds(7'006);
  c->maxConnPerSendThread = 5;
  c->minSendThreadsPerWritebackThread = 4;
  c->writeWindow = 9;
  c->maxChunkLockTime = microseconds(7'007);
  c->writeBuffersMaxSize = DataAmount(104);
  c->writeBuffersInodeSizeSoftLimit = DataAmount(105);
  c->writeBuffersMaxFlushedInodes = 11;
  c->writebackThreads = 7;
  c->recentWritesCacheSize = DataAmount(106);
  c->writeRetryTimeout = microseconds(7'008);
  c->objectStorageCredentialsPrefetchPeriod = microseconds(7'009);
  c->prefetchFiles = 13;
  // Not empty, so the conversion must pass it through unchanged; the fallback for an empty list
  // has a test of its own.
  c->prefetchPatterns = "/a/(\\d+)";
  c->prefetchEagerly = true;
  c->stripePrefetchThreads = 8;
  c->residualMemorySize = DataAmount(107);
  c->doubleReadAheadThreshold = DataAmount(108);
  c->closedFilesInterval = microseconds(7'010);
  c->locksHeldInterval = microseconds(7'011);
  c->fileLockTimeout = microseconds(7'012);
  // A flag cannot have a number of its own, so it takes the opposite of its default. If
  // dataServiceOptions failed to assign one of these, it would still read true.
  c->enableDistributedFileRangeLocks = false;
  c->synchronizeFilesWithLockedRange = false;
  c->obeyMandatoryRangeLocks = false;
  return c;
}

// Called for each struct that embeds stripe reader options, which shows that the nested copy was
// filled and not left at its defaults.
void expectStripeReaderOptions(const StripeReader::Options& o) {
  EXPECT_EQ(microseconds(7'001), o.connectTimeout);
  EXPECT_EQ(microseconds(7'002), o.readTimeout);
  EXPECT_EQ(microseconds(7'003), o.hardReadTimeout);
  EXPECT_EQ(microseconds(7'004), o.tcpRto);
}

// A write connection gets three times cs-connect-timeout.
void expectStripeWriterOptions(const StripeWriter::Options& o) {
  // The product 3 * 7'001 is written out instead of being computed from kConnectTimeoutFactor, so
  // a change of that factor fails here and has to be made on purpose.
  EXPECT_EQ(microseconds(21'003), o.connectTimeout);
  EXPECT_EQ(microseconds(1'234'567), o.receiveTimeout);
  EXPECT_EQ(5u, o.maxConnPerSendThread);
  EXPECT_EQ(4u, o.minSendThreadsPerWritebackThread);
}

void expectFileReaderQarOptions(const FileReaderQar::Options& o) {
  // read-window-coefficients: the exponent first, the coefficient second.
  EXPECT_EQ(0.5, o.readWindow.coefficient);
  // Exact comparison of floating-point values works because the number is only copied, never
  // calculated. Passing it through a float on the way would break this check, while 0.5 would
  // survive.
  EXPECT_EQ(0.9, o.readWindow.exponent);
  EXPECT_EQ(3u, o.readWindow.minimum);
  EXPECT_EQ(21u, o.readWindow.maximum);
  EXPECT_EQ(6u, o.maxStreamsPerDescriptor);
  EXPECT_EQ(17u, o.readRequestsToRemember);
  EXPECT_EQ(101u, o.prefetchMinRequestSize);
  // 103 and not 102: the S3 minimum lies between the two in the record and must not end up in this
  // reader.
  EXPECT_EQ(103u, o.prefetchMaxRequestSize);
  EXPECT_EQ(microseconds(7'006), o.requestTimeout);
  expectStripeReaderOptions(o.stripeReader);
}

void expectFileReaderS3Options(const FileReaderS3::Options& o) {
  EXPECT_EQ(101u, o.prefetchMinRequestSize);
  EXPECT_EQ(102u, o.prefetchMinS3RequestSize);
  EXPECT_EQ(103u, o.prefetchMaxRequestSize);
}

// Covers the write path down to its lowest level: the cache's own fields, then the chunk writer
// inside it, then the stripe writer and reader inside that.
void expectWriteCacheOptions(const WriteCacheOptions& o) {
  EXPECT_EQ(104u, o.writeBuffersMaxSize);
  EXPECT_EQ(105u, o.writeBuffersInodeSizeSoftLimit);
  EXPECT_EQ(11u, o.writeBuffersMaxFlushedInodes);
  EXPECT_EQ(7u, o.writebackThreads);
  EXPECT_EQ(microseconds(7'006), o.requestTimeout);
  EXPECT_EQ(106u, o.recentWritesCacheSize);
  EXPECT_EQ(microseconds(7'007), o.maxChunkLockTime);
  EXPECT_EQ(microseconds(7'005), o.csWriteStallThreshold);
  EXPECT_EQ(microseconds(7'008), o.writeRetryTimeout);
  EXPECT_EQ(9u, o.chunkWriter.writeWindow);
  // The same 7'007 as in the cache's own field above; both layers must see one lock time.
  EXPECT_EQ(microseconds(7'007), o.chunkWriter.maxChunkLockTime);
  expectStripeWriterOptions(o.chunkWriter.stripeWriter);
  expectStripeReaderOptions(o.chunkWriter.stripeReader);
}

void expectChunkPrefetchOptions(const ChunkPrefetchService::Options& o) {
  EXPECT_EQ(13u, o.prefetchFiles);
  EXPECT_EQ("/a/(\\d+)", o.prefetchPatterns);
  EXPECT_TRUE(o.prefetchEagerly);
  EXPECT_EQ(103u, o.prefetchMaxRequestSize);
  EXPECT_EQ(microseconds(7'001), o.csConnectTimeout);
  // The prefetch service holds its own reader options, so they are checked in full here, apart
  // from the copies in the data service.
  expectFileReaderQarOptions(o.qarReader);
  expectFileReaderS3Options(o.s3Reader);
}

// Calls the conversions one by one, so a failure here points at a single function; the next test
// looks at the same values after dataServiceOptions has nested them.
TEST(DataOptionsTest, EveryComponentTakesItsValuesFromTheRecord) {
  const std::unique_ptr<Configuration> c = distinctRecord();
  expectStripeReaderOptions(stripeReaderOptions(*c));
  expectStripeWriterOptions(stripeWriterOptions(*c));
  expectFileReaderQarOptions(fileReaderQarOptions(*c));
  expectFileReaderS3Options(fileReaderS3Options(*c));
  expectWriteCacheOptions(writeCacheOptions(*c));
  expectChunkPrefetchOptions(chunkPrefetchServiceOptions(*c));
  EXPECT_EQ(microseconds(7'009), objectStorageAccessOptions(*c).prefetchPeriod);

  // Only the chunk writer's direct fields are compared. Its nested stripe options are covered by
  // expectWriteCacheOptions, since writeCacheOptions calls this same function.
  const ChunkWriter::Options chunkWriter = chunkWriterOptions(*c);
  EXPECT_EQ(9u, chunkWriter.writeWindow);
  EXPECT_EQ(microseconds(7'007), chunkWriter.maxChunkLockTime);

  const ReadWindowOptions window = readWindowOptions(*c);
  EXPECT_EQ(0.5, window.coefficient);
  EXPECT_EQ(0.9, window.exponent);

  // The benchmark has to get exactly what the file paths get, hence the same helpers.
  const BenchmarkService::Options benchmark = benchmarkServiceOptions(*c);
  expectStripeReaderOptions(benchmark.stripeReader);
  expectStripeWriterOptions(benchmark.stripeWriter);
}

// Several record fields land in more than one place, for example the request timeout of 7'006 in
// the service, its write cache and its reader. The checks go through the service's own fields
// first and then hand each nested struct to the helper that knows it, so a part left out of
// dataServiceOptions shows as a set of default values.
TEST(DataOptionsTest, TheDataServiceTakesItsOwnValuesAndEveryPartsOptions) {
  const std::unique_ptr<Configuration> c = distinctRecord();
  const DataService::Options o = dataServiceOptions(*c);
  EXPECT_EQ(microseconds(7'006), o.requestTimeout);
  EXPECT_EQ(8u, o.stripePrefetchThreads);
  EXPECT_EQ(microseconds(7'003), o.csHardReadTimeout);
  EXPECT_EQ(107u, o.residualMemorySize);
  EXPECT_EQ(106u, o.recentWritesCacheSize);
  // Equal to the reader's readWindow.maximum, checked again through expectFileReaderQarOptions
  // below.
  EXPECT_EQ(21u, o.maxReadWindow);
  EXPECT_EQ(108u, o.doubleReadAheadThreshold);
  EXPECT_TRUE(o.prefetchEagerly);
  EXPECT_EQ(microseconds(7'010), o.closedFilesInterval);
  EXPECT_EQ(microseconds(7'011), o.locksHeldInterval);
  EXPECT_EQ(microseconds(7'012), o.fileLockTimeout);
  EXPECT_FALSE(o.enableDistributedFileRangeLocks);
  EXPECT_FALSE(o.synchronizeFilesWithLockedRange);
  EXPECT_FALSE(o.obeyMandatoryRangeLocks);
  expectWriteCacheOptions(o.writeCache);
  expectFileReaderQarOptions(o.qarReader);
  expectFileReaderS3Options(o.s3Reader);
  EXPECT_EQ(microseconds(7'009), o.objectStorage.prefetchPeriod);
  expectChunkPrefetchOptions(o.chunkPrefetch);
}

// The heap trimmer the composition root builds gives back what lies free beyond the residual memory.
TEST(DataOptionsTest, TheHeapTrimmerTakesTheResidualMemorySize) {
  // Goes through the real parser, so the size suffix is covered too. The 6 passed below must equal
  // the number of entries here, where -H and its value count as two; the array has no terminating
  // null.
  const char* argv[] = {"qar-client", "-H", "m", "--password=pw", "--residual-memory-size=3MiB", "/mnt"};
  UnixConfigurationProvider provider;
  const std::unique_ptr<UnixConfiguration> record = provider.handleOptions(6, argv);
  // 3MiB is 3 << 20, or 3145728 bytes. The options point into the record, which stays alive until
  // the end of the test.
  EXPECT_EQ(uint64_t{3} << 20, qarServicesOptions(*record).heapTrimmer.threshold);
}

TEST(DataOptionsTest, AnEmptyPrefetchPatternListMatchesNoPath) {
  // Starts from the full record and empties only the patterns, so the fallback is the single
  // difference. It is checked directly and again inside the data service's options, because the
  // prefetch service is set up from the nested copy.
  std::unique_ptr<Configuration> c = distinctRecord();
  c->prefetchPatterns.clear();
  EXPECT_EQ("//", chunkPrefetchServiceOptions(*c).prefetchPatterns);
  EXPECT_EQ("//", dataServiceOptions(*c).chunkPrefetch.prefetchPatterns);
}

// A field's value as text, so that fields of every type fit one table.
template <typename T>
std::string shown(const T& value) {
  std::ostringstream out;
  // 17 significant digits are enough to tell any two different doubles apart. With the stream's
  // usual 6, two defaults that differ only further down would print alike and the row would pass.
  out.precision(17);
  // T is deduced without const, so fields of the const option structs below match these type tests
  // as well. The unit is added to the text, which keeps a time from equalling a bare number.
  if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
    out << value.count() << "us";
  } else if constexpr (std::is_enum_v<T>) {
    // A scoped enum has no stream output of its own, so its numeric value is printed.
    out << static_cast<int64_t>(value);
  } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, bool>) {
    out << static_cast<uint64_t>(value);
  } else {
    out << value;
  }
  return out.str();
}

// Each component's `Options` starts from the defaults the option table registers: a field that the
// record sets is, in a default-constructed `Options`, what the parser makes of the option's default
// text. A default written a second time with another value, or read at compile time otherwise than
// the parser reads it, shows here as a row whose two values differ.
TEST(DefaultOptionsTest, EveryComponentStartsFromTheOptionTablesDefaults) {
  // Only the host, local hostname, password and mount point are given, and the fields they set
  // have no row below. What the other options hold therefore comes from their default text. The
  // count of 6 passed to the parser must follow this array.
  const char* argv[] = {"qar-client", "-H", "m", "--local-hostname=me", "--password=pw", "/mnt"};
  UnixConfigurationProvider provider;
  const std::unique_ptr<UnixConfiguration> record = provider.handleOptions(6, argv);
  // The login options keep a pointer into this record, also inside the connection and master
  // options, so it has to outlive the structs built below.
  const UnixConfiguration& c = *record;

  const StripeReader::Options stripeReader = stripeReaderOptions(c);
  const StripeWriter::Options stripeWriter = stripeWriterOptions(c);
  const FileReaderQar::Options qarReader = fileReaderQarOptions(c);
  const ChunkWriter::Options chunkWriter = chunkWriterOptions(c);
  const WriteCacheOptions writeCache = writeCacheOptions(c);
  const FileReaderS3::Options s3Reader = fileReaderS3Options(c);
  const ObjectStorageAccess::Options objectStorage = objectStorageAccessOptions(c);
  const ChunkPrefetchService::Options chunkPrefetch = chunkPrefetchServiceOptions(c);
  const DataService::Options data = dataServiceOptions(c);
  const ClientEnvironment::Options environment = clientEnvironmentOptions(c);
  const MasterLogin::Options login = masterLoginOptions(c);
  const MasterConnection::Options connection = masterConnectionOptions(c);
  const MasterClient::Options master = masterClientOptions(c);
  const MetadataService::Options metadata = metadataServiceOptions(c);
  // Its connection bounds and user id have no row in the table, since they come from the running
  // process and not from an option's default.
  const MasterProxy::Options proxy = masterProxyOptions(c);

  // Both values are held as text so that times, flags, numbers and strings fit one array; the name
  // is a string literal and needs no copy.
  struct Row {
    const char* field;
    std::string fromTable;
    std::string structDefault;
  };
// A macro because the member name is used both as code and as text. The field may contain a dot:
// readWindow.minimum expands to qarReader.readWindow.minimum on one side and
// FileReaderQar::Options().readWindow.minimum on the other, and is reported as
// "FileReaderQar::Options.readWindow.minimum".
#define QAR_ROW(record, Type, field) \
  { #Type "." #field, shown(record.field), shown(Type().field) }
  // Rows are added by hand, so a new option field is covered only once it has one. The left value
  // is what the conversion returns, not the raw record field: the stripe writer's default connect
  // timeout must already contain the factor of three, and changeNotices must match the default of
  // metawatchEnabled. The LockService rows read the data service's options on the left, which ties
  // the defaults of both structs to the same option table.
  const Row rows[] = {
      QAR_ROW(stripeReader, StripeReader::Options, connectTimeout),
      QAR_ROW(stripeReader, StripeReader::Options, readTimeout),
      QAR_ROW(stripeReader, StripeReader::Options, hardReadTimeout),
      QAR_ROW(stripeReader, StripeReader::Options, tcpRto),
      QAR_ROW(stripeWriter, StripeWriter::Options, connectTimeout),
      QAR_ROW(stripeWriter, StripeWriter::Options, receiveTimeout),
      QAR_ROW(stripeWriter, StripeWriter::Options, maxConnPerSendThread),
      QAR_ROW(stripeWriter, StripeWriter::Options, minSendThreadsPerWritebackThread),
      QAR_ROW(qarReader, FileReaderQar::Options, readWindow.coefficient),
      QAR_ROW(qarReader, FileReaderQar::Options, readWindow.exponent),
      QAR_ROW(qarReader, FileReaderQar::Options, readWindow.minimum),
      QAR_ROW(qarReader, FileReaderQar::Options, readWindow.maximum),
      QAR_ROW(qarReader, FileReaderQar::Options, maxStreamsPerDescriptor),
      QAR_ROW(qarReader, FileReaderQar::Options, readRequestsToRemember),
      QAR_ROW(qarReader, FileReaderQar::Options, prefetchMinRequestSize),
      QAR_ROW(qarReader, FileReaderQar::Options, prefetchMaxRequestSize),
      QAR_ROW(qarReader, FileReaderQar::Options, requestTimeout),
      QAR_ROW(chunkWriter, ChunkWriter::Options, writeWindow),
      QAR_ROW(chunkWriter, ChunkWriter::Options, maxChunkLockTime),
      QAR_ROW(writeCache, WriteCacheOptions, writeBuffersMaxSize),
      QAR_ROW(writeCache, WriteCacheOptions, writeBuffersInodeSizeSoftLimit),
      QAR_ROW(writeCache, WriteCacheOptions, writeBuffersMaxFlushedInodes),
      QAR_ROW(writeCache, WriteCacheOptions, writebackThreads),
      QAR_ROW(writeCache, WriteCacheOptions, requestTimeout),
      QAR_ROW(writeCache, WriteCacheOptions, recentWritesCacheSize),
      QAR_ROW(writeCache, WriteCacheOptions, maxChunkLockTime),
      QAR_ROW(writeCache, WriteCacheOptions, csWriteStallThreshold),
      QAR_ROW(writeCache, WriteCacheOptions, writeRetryTimeout),
      QAR_ROW(s3Reader, FileReaderS3::Options, prefetchMinRequestSize),
      QAR_ROW(s3Reader, FileReaderS3::Options, prefetchMinS3RequestSize),
      QAR_ROW(s3Reader, FileReaderS3::Options, prefetchMaxRequestSize),
      QAR_ROW(objectStorage, ObjectStorageAccess::Options, prefetchPeriod),
      QAR_ROW(chunkPrefetch, ChunkPrefetchService::Options, prefetchFiles),
      QAR_ROW(chunkPrefetch, ChunkPrefetchService::Options, prefetchPatterns),
      QAR_ROW(chunkPrefetch, ChunkPrefetchService::Options, prefetchEagerly),
      QAR_ROW(chunkPrefetch, ChunkPrefetchService::Options, prefetchMaxRequestSize),
      QAR_ROW(chunkPrefetch, ChunkPrefetchService::Options, csConnectTimeout),
      QAR_ROW(data, DataService::Options, requestTimeout),
      QAR_ROW(data, DataService::Options, stripePrefetchThreads),
      QAR_ROW(data, DataService::Options, csHardReadTimeout),
      QAR_ROW(data, DataService::Options, residualMemorySize),
      QAR_ROW(data, DataService::Options, recentWritesCacheSize),
      QAR_ROW(data, DataService::Options, maxReadWindow),
      QAR_ROW(data, DataService::Options, doubleReadAheadThreshold),
      QAR_ROW(data, DataService::Options, prefetchEagerly),
      QAR_ROW(data, DataService::Options, closedFilesInterval),
      QAR_ROW(data, DataService::Options, locksHeldInterval),
      QAR_ROW(data, DataService::Options, fileLockTimeout),
      QAR_ROW(data, DataService::Options, enableDistributedFileRangeLocks),
      QAR_ROW(data, DataService::Options, synchronizeFilesWithLockedRange),
      QAR_ROW(data, DataService::Options, obeyMandatoryRangeLocks),
      QAR_ROW(data, LockService::Options, requestTimeout),
      QAR_ROW(data, LockService::Options, locksHeldInterval),
      QAR_ROW(data, LockService::Options, fileLockTimeout),
      QAR_ROW(data, LockService::Options, enableDistributedFileRangeLocks),
      QAR_ROW(data, LockService::Options, synchronizeFilesWithLockedRange),
      QAR_ROW(data, LockService::Options, obeyMandatoryRangeLocks),
      QAR_ROW(environment, ClientEnvironment::Options, histogramBucketWidth),
      QAR_ROW(environment, ClientEnvironment::Options, histogramBucketCount),
      QAR_ROW(environment, ClientEnvironment::Options, socketBufferSize),
      QAR_ROW(environment, ClientEnvironment::Options, extraConnectionsPerSecond),
      QAR_ROW(environment, ClientEnvironment::Options, extraConnectionsBurst),
      QAR_ROW(login, MasterLogin::Options, subfolder),
      QAR_ROW(login, MasterLogin::Options, useKerberos),
      QAR_ROW(login, MasterLogin::Options, useTls),
      QAR_ROW(login, MasterLogin::Options, masterConnectTimeout),
      QAR_ROW(login, MasterLogin::Options, requestTimeout),
      QAR_ROW(connection, MasterConnection::Options, port),
      QAR_ROW(connection, MasterConnection::Options, delayedInit),
      QAR_ROW(connection, MasterConnection::Options, keepRetryingAuth),
      QAR_ROW(master, MasterClient::Options, clientSymlinks),
      QAR_ROW(master, MasterClient::Options, caseInsensitiveLookup),
      QAR_ROW(master, MasterClient::Options, allowChangingPermissions),
      QAR_ROW(master, MasterClient::Options, metawatchEnabled),
      QAR_ROW(metadata, MetadataService::Options, fileAttributesCacheTimeout),
      QAR_ROW(metadata, MetadataService::Options, negativeLookupCacheTimeout),
      QAR_ROW(metadata, MetadataService::Options, symlinkCacheTimeout),
      QAR_ROW(metadata, MetadataService::Options, statfsCacheTimeout),
      QAR_ROW(metadata, MetadataService::Options, xattrCacheTimeout),
      QAR_ROW(metadata, MetadataService::Options, cacheAcls),
      QAR_ROW(metadata, MetadataService::Options, autocacheAppleDouble),
      QAR_ROW(metadata, MetadataService::Options, dropCacheSubtreeOnExternalChanges),
      QAR_ROW(metadata, MetadataService::Options, metawatchRepeatDelay),
      QAR_ROW(metadata, MetadataService::Options, requestTimeout),
      QAR_ROW(metadata, MetadataService::Options, clientSymlinks),
      QAR_ROW(metadata, MetadataService::Options, caseInsensitiveLookup),
      QAR_ROW(metadata, MetadataService::Options, decomposePaths),
      QAR_ROW(metadata, MetadataService::Options, showQuota),
      QAR_ROW(metadata, MetadataService::Options, showProjectQuota),
      QAR_ROW(metadata, MetadataService::Options, sortReaddir),
      QAR_ROW(metadata, MetadataService::Options, changeNotices),
      QAR_ROW(proxy, MasterProxy::Options, unixSocketMode),
      QAR_ROW(proxy, MasterProxy::Options, requestTimeout),
      QAR_ROW(proxy, MasterProxy::Options, decomposePaths),
  };
#undef QAR_ROW
  // EXPECT instead of ASSERT, so one run lists each differing row, with the field name attached
  // because the line number is the same for all of them.
  for (const Row& row : rows) {
    EXPECT_EQ(row.fromTable, row.structDefault) << row.field;
  }
}

// Other users' tool connections through the proxy take a quarter of the client's descriptors at
// most, so that the client keeps enough of its own; with plenty the proxy's own bound stands.
TEST(MasterProxyOptionsTest, TheProxysPlacesFollowTheDescriptorLimit) {
  // 256 is the smallest limit whose quarter reaches the upper bound of 64, and 255 shows the
  // rounding down to 63. 20 gives 5, just above the floor, while 8 and 0 would give 2 and 0 and
  // are raised to 4.
  const std::vector<std::pair<uint64_t, size_t>> cases = {
      {1024, 64}, {256, 64}, {255, 63}, {64, 16}, {20, 5}, {8, 4}, {0, 4}  // limit, places
  };
  for (const auto& [limit, places] : cases) EXPECT_EQ(masterProxyConnectionsFor(limit), places) << limit;

  // The proxy is sized by the limit the client runs with.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A soft limit cannot be set above the hard one, so the value of 64 used below needs a hard
  // limit at least that high.
  ASSERT_GE(saved.rlim_max, 64u);
  // An ASSERT that fails returns from the test at once. The destructor still runs then, so later
  // tests in this process do not inherit the lowered limit. It is created before the limit is
  // changed, so no path can skip the restoring.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } const restore{saved};
  // Starts from the saved pair so that the hard limit stays as it was. An unprivileged process
  // that lowers its hard limit cannot raise it again, and restoring would fail.
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const MasterProxy::Options proxy = masterProxyOptions(Configuration());
  // The numbers follow from the lowered soft limit and not from the record, which is a default
  // one: 64 / 4 = 16 places in total and 16 / 4 = 4 for one user.
  EXPECT_EQ(proxy.maxConnections, 16u);
  EXPECT_EQ(proxy.maxConnectionsPerUser, 4u);
}

}  // namespace

}  // namespace qar
