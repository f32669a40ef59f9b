#include "mount/client_options.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "qar_common/core/data_amount.h"

namespace qar {

namespace {

using std::chrono::microseconds;

// A record whose every field the data layers read holds a value of its own, none of them a default.
std::unique_ptr<Configuration> distinctRecord() {
  auto c = std::make_unique<Configuration>();
  c->csConnectTimeout = microseconds(7'001);
  c->csReadTimeout = microseconds(7'002);
  c->csHardReadTimeout = microseconds(7'003);
  c->csTcpRto = microseconds(7'004);
  c->csWriteTimeout = microseconds(1'234'567);
  c->csWriteStallThreshold = microseconds(7'005);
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
  c->prefetchPatterns = "/a/(\\d+)";
  c->prefetchEagerly = true;
  c->stripePrefetchThreads = 8;
  c->residualMemorySize = DataAmount(107);
  c->doubleReadAheadThreshold = DataAmount(108);
  c->closedFilesInterval = microseconds(7'010);
  c->locksHeldInterval = microseconds(7'011);
  c->fileLockTimeout = microseconds(7'012);
  c->enableDistributedFileRangeLocks = false;
  c->synchronizeFilesWithLockedRange = false;
  c->obeyMandatoryRangeLocks = false;
  return c;
}

void expectStripeReaderOptions(const StripeReader::Options& o) {
  EXPECT_EQ(microseconds(7'001), o.connectTimeout);
  EXPECT_EQ(microseconds(7'002), o.readTimeout);
  EXPECT_EQ(microseconds(7'003), o.hardReadTimeout);
  EXPECT_EQ(microseconds(7'004), o.tcpRto);
}

// A write connection gets three times cs-connect-timeout.
void expectStripeWriterOptions(const StripeWriter::Options& o) {
  EXPECT_EQ(microseconds(21'003), o.connectTimeout);
  EXPECT_EQ(microseconds(1'234'567), o.receiveTimeout);
  EXPECT_EQ(5u, o.maxConnPerSendThread);
  EXPECT_EQ(4u, o.minSendThreadsPerWritebackThread);
}

void expectFileReaderQarOptions(const FileReaderQar::Options& o) {
  // read-window-coefficients: the exponent first, the coefficient second.
  EXPECT_EQ(0.5, o.readWindow.coefficient);
  EXPECT_EQ(0.9, o.readWindow.exponent);
  EXPECT_EQ(3u, o.readWindow.minimum);
  EXPECT_EQ(21u, o.readWindow.maximum);
  EXPECT_EQ(6u, o.maxStreamsPerDescriptor);
  EXPECT_EQ(17u, o.readRequestsToRemember);
  EXPECT_EQ(101u, o.prefetchMinRequestSize);
  EXPECT_EQ(103u, o.prefetchMaxRequestSize);
  EXPECT_EQ(microseconds(7'006), o.requestTimeout);
  expectStripeReaderOptions(o.stripeReader);
}

void expectFileReaderS3Options(const FileReaderS3::Options& o) {
  EXPECT_EQ(101u, o.prefetchMinRequestSize);
  EXPECT_EQ(102u, o.prefetchMinS3RequestSize);
  EXPECT_EQ(103u, o.prefetchMaxRequestSize);
}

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
  expectFileReaderQarOptions(o.qarReader);
  expectFileReaderS3Options(o.s3Reader);
}

TEST(DataOptionsTest, EveryComponentTakesItsValuesFromTheRecord) {
  const std::unique_ptr<Configuration> c = distinctRecord();
  expectStripeReaderOptions(stripeReaderOptions(*c));
  expectStripeWriterOptions(stripeWriterOptions(*c));
  expectFileReaderQarOptions(fileReaderQarOptions(*c));
  expectFileReaderS3Options(fileReaderS3Options(*c));
  expectWriteCacheOptions(writeCacheOptions(*c));
  expectChunkPrefetchOptions(chunkPrefetchServiceOptions(*c));
  EXPECT_EQ(microseconds(7'009), objectStorageAccessOptions(*c).prefetchPeriod);

  const ChunkWriter::Options chunkWriter = chunkWriterOptions(*c);
  EXPECT_EQ(9u, chunkWriter.writeWindow);
  EXPECT_EQ(microseconds(7'007), chunkWriter.maxChunkLockTime);

  const ReadWindowOptions window = readWindowOptions(*c);
  EXPECT_EQ(0.5, window.coefficient);
  EXPECT_EQ(0.9, window.exponent);

  const BenchmarkService::Options benchmark = benchmarkServiceOptions(*c);
  expectStripeReaderOptions(benchmark.stripeReader);
  expectStripeWriterOptions(benchmark.stripeWriter);
}

TEST(DataOptionsTest, TheDataServiceTakesItsOwnValuesAndEveryPartsOptions) {
  const std::unique_ptr<Configuration> c = distinctRecord();
  const DataService::Options o = dataServiceOptions(*c);
  EXPECT_EQ(microseconds(7'006), o.requestTimeout);
  EXPECT_EQ(8u, o.stripePrefetchThreads);
  EXPECT_EQ(microseconds(7'003), o.csHardReadTimeout);
  EXPECT_EQ(107u, o.residualMemorySize);
  EXPECT_EQ(106u, o.recentWritesCacheSize);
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

TEST(DataOptionsTest, AnEmptyPrefetchPatternListMatchesNoPath) {
  std::unique_ptr<Configuration> c = distinctRecord();
  c->prefetchPatterns.clear();
  EXPECT_EQ("//", chunkPrefetchServiceOptions(*c).prefetchPatterns);
  EXPECT_EQ("//", dataServiceOptions(*c).chunkPrefetch.prefetchPatterns);
}

}  // namespace

}  // namespace qar
