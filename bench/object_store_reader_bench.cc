// Sequential 128 KiB reads of a 256 MiB object through the object-store file reader, against one
// plain libcurl GET of the whole object and against plain GETs of the reader's ranges, on the same moto server in the same run (moto is the
// bottleneck, so only the ratio and the requests per MiB mean much). Needs the variables of
// scripts/test-servers/start-moto.sh's moto.env; without them every benchmark reports an error.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "master/master_client.h"
#include "objectstore/aws_logging.h"
#include "mount/client_options.h"
#include "objectstore/aws_sdk_client_factory.h"
#include "objectstore/file_reader_s3.h"
#include "objectstore/object_storage_access.h"
#include "qar_common/core/usage_stats.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/object_storage_handlers.h"
#include "testbed/master/test_master.h"
#include "testbed/objectstore/moto_s3.h"

using namespace qar;
using namespace qar::testbed;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kObjectSize = 256 * kMiB;
constexpr uint64_t kReadSize = 128 * 1024;
constexpr uint32_t kInode = 42;
constexpr char kBucket[] = "bench-bucket";
constexpr char kKey[] = "bench/object-256MiB";
constexpr char kLink[] = "bench-link";

// One master, one client, one access cache and the object in moto, made by the first benchmark.
struct Setup {
  Setup() {
    moto = MotoS3::fromEnvironment();
    if (!moto) return;
    apr_initialize();
    master = std::make_unique<TestMaster>(bench::quietMasterOptions());
    handlers = installMetadataHandlers(master->operations());
    master->start();
    objects = installObjectStorageHandlers(*master);
    LinkAccessRecord record;
    record.bucket = kBucket;
    objects->setLink(kLink, record);
    objects->setObject(kInode, {kObjectSize, kKey, kLink});

    configuration = bench::sessionConfiguration(master->port());
    client = bench::makeMasterClient(*configuration);
    client->initializeSession();
    access = std::make_unique<ObjectStorageAccess>(*client, objectStorageAccessOptions(*configuration));

    AwsSdkClientFactory::Options factoryOptions;
    const std::string endpoint = moto->endpoint();
    factoryOptions.environment = [endpoint](const std::string& name) -> std::optional<std::string> {
      if (name == "QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE") return endpoint;
      if (name == "QAR_AWS_ENDPOINT_SCHEME_OVERRIDE") return "http";
      if (name == "QAR_AWS_USE_PATH_STYLE_S3") return "true";
      return std::nullopt;
    };
    factory = std::make_unique<LazyAwsSdkClientFactory>(factoryOptions);

    moto->createBucket(kBucket);
    std::string data(kObjectSize, '\0');
    for (uint64_t i = 0; i < kObjectSize; ++i) data[i] = static_cast<char>(i % 251);
    moto->putObject(kBucket, kKey, data);
  }
  ~Setup() {
    if (!moto) return;
    access.reset();
    client->closeSession();
    client.reset();
    master->stop();
  }

  std::optional<MotoS3> moto;
  std::unique_ptr<TestMaster> master;
  std::shared_ptr<MetadataHandlers> handlers;
  std::shared_ptr<ObjectStorageHandlers> objects;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> configuration;
  std::unique_ptr<MasterClient> client;
  std::unique_ptr<ObjectStorageAccess> access;
  std::unique_ptr<LazyAwsSdkClientFactory> factory;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Arg: the read-ahead each read asks for (prefetch-max-request-size of the options, in MiB).
void BM_FileReaderS3SequentialReads(benchmark::State& state) {
  Setup& s = setup();
  if (!s.moto) {
    state.SkipWithError(MotoS3::missingText().c_str());
    return;
  }
  const uint64_t readAhead = static_cast<uint64_t>(state.range(0)) * kMiB;
  FileReaderS3::Options options;
  options.prefetchMaxRequestSize = readAhead;
  UsageStats::Counter& getObjects = UsageStats::getInstance().registerCounter("FileReaderS3.requests-s3.count");
  const uint64_t requestsBefore = getObjects.load();
  std::vector<uint8_t> buffer(kReadSize);
  for (auto _ : state) {
    auto reader = std::make_shared<FileReaderS3>("/bench", kInode, 0, *s.client, *s.access, *s.factory, options,
                                                 realClock());
    for (uint64_t offset = 0; offset < kObjectSize; offset += kReadSize) {
      const auto result = reader->readData(offset, kReadSize, readAhead, buffer.data(), Timeout(std::chrono::seconds(30)));
      if (result.first != kReadSize || buffer[0] != static_cast<uint8_t>(offset % 251)) {
        state.SkipWithError("wrong data");
        return;
      }
    }
  }
  const double mib = static_cast<double>(kObjectSize / kMiB) * static_cast<double>(state.iterations());
  state.counters["GetObject_per_MiB"] = static_cast<double>(getObjects.load() - requestsBefore) / mib;
  state.SetBytesProcessed(static_cast<int64_t>(kObjectSize) * state.iterations());
}
BENCHMARK(BM_FileReaderS3SequentialReads)->Arg(2)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t discardBody(char*, size_t size, size_t count, void* received) {
  *static_cast<uint64_t*>(received) += size * count;
  return size * count;
}

// Plain libcurl GETs of [first, first + size), signed as the client signs; false when one fails.
bool plainGet(const std::string& url, uint64_t first, uint64_t size) {
  CURL* handle = curl_easy_init();
  uint64_t received = 0;
  const std::string range = std::to_string(first) + "-" + std::to_string(first + size - 1);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(handle, CURLOPT_USERNAME, "key-id");
  curl_easy_setopt(handle, CURLOPT_PASSWORD, "secret");
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  const CURLcode code = curl_easy_perform(handle);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return code == CURLE_OK && received == size;
}

// Arg 0: one GET of the whole object, what moto can deliver. Arg n: the reader's request pattern
// with a read-ahead of n MiB done by plain GETs, to tell moto's cost per request from the reader's.
void BM_PlainCurlGets(benchmark::State& state) {
  Setup& s = setup();
  if (!s.moto) {
    state.SkipWithError(MotoS3::missingText().c_str());
    return;
  }
  ensureAwsSdkInitialized();
  const std::string url = "http://" + s.moto->endpoint() + "/" + kBucket + "/" + kKey;
  const uint64_t step = state.range(0) == 0 ? kObjectSize : kReadSize + static_cast<uint64_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    for (uint64_t first = 0; first < kObjectSize; first += step) {
      if (!plainGet(url, first, std::min(step, kObjectSize - first))) {
        state.SkipWithError("plain GET failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(kObjectSize) * state.iterations());
}
BENCHMARK(BM_PlainCurlGets)->Arg(0)->Arg(2)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
