// Open to first byte over a numbered sequence of files, read one after another as a player of image
// sequences does, with the next-file prefetch service predicting nothing ("//") or the sequence
// ("/seq*.dat/"). An in-process test master and test chunkservers on loopback.
//
//   BM_OpenToFirstByte/patterns:0, /patterns:1: 50 files of 1 MiB; each is opened as the data service
//     does (the master's open, then a prepared reader from retrieveReader with a 100 ms wait, else
//     disablePrefetch and a new reader), its first 64 KiB read (the first read asks for the analysis), then read to its end in
//     128 KiB reads. The reported time is the sum of the 50 opens to first byte of one pass;
//     us_per_file is its mean and prepared the share of opens that found a reader.
//     ratio = patterns:0 over patterns:1.

#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "data/chunk_prefetch_service.h"
#include "data/data_environment.h"
#include "integration/master_client_fixture.h"
#include "master/master_client.h"
#include "mount/client_options.h"
#include "objectstore/object_storage_access.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/caller.h"
#include "read/file_reader_qar.h"
#include "read/stripe_prefetch_service.h"
#include "testbed/test_world.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"
#include "write/write_cache.h"

using namespace qar;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr int kFiles = 50;
constexpr uint64_t kFileSize = kMiB;
constexpr uint64_t kFirstRead = 64 * 1024;
constexpr uint64_t kReadSize = 128 * 1024;
constexpr std::chrono::microseconds kRetrieveWait{100'000};

std::string pathOf(int n) {
  char name[32];
  std::snprintf(name, sizeof(name), "/seq%04d.dat", n);
  return name;
}

// The servers, a session, the stripe prefetch workers, the write cache and the files, made once.
class Setup {
 public:
  Setup() {
    apr_initialize();
    testbed::TestWorldOptions options;
    options.chunkservers = 3;
    options.master.logPackets = false;
    world_ = std::make_unique<testbed::TestWorld>(options);
    world_->start();
    auto configuration = master_client_test::makeConfiguration(world_->entryPort());
    configuration->prefetchFiles = 7;
    bench::setProductReadWindow(*configuration);
    configuration->csConnectTimeout = std::chrono::milliseconds(10);
    configuration->csReadTimeout = std::chrono::milliseconds(30);
    configuration->csHardReadTimeout = std::chrono::milliseconds(2000);
    configuration->csTcpRto = std::chrono::milliseconds(50);
    configuration->requestTimeout = std::chrono::seconds(30);
    record_ = std::move(configuration);
    environment_ = std::make_unique<DataEnvironment>(chunkservers_.connections,
                                                     &record_->checkReadCrc, realClock());
    master_ = bench::makeMasterClient(*record_, &chunkservers_);
    master_->initializeSession();
    stripes_ = std::make_unique<StripePrefetchService>(5, std::chrono::seconds(2));
    access_ = std::make_unique<ObjectStorageAccess>(*master_, objectStorageAccessOptions(*record_));
    writeCache_ = std::make_unique<WriteCache>(*master_, writeCacheOptions(*record_),
                                               environment_->writeResources(), realClock());
    for (int n = 1; n <= kFiles; ++n) {
      const std::vector<uint8_t> bytes(kFileSize, static_cast<uint8_t>(n));
      inodes_.push_back(world_->createFile(pathOf(n).substr(1), bytes, {testbed::TestWorld::standardCopies({static_cast<size_t>(n % 3), static_cast<size_t>((n + 1) % 3)})}));
    }
  }

  ~Setup() {
    writeCache_->shutdown();
    writeCache_.reset();
    access_.reset();
    stripes_->shutdown();
    stripes_.reset();
    master_->closeSession();
    master_.reset();
    world_->stop();
  }

  // One pass over the files; returns the summed opens to first byte and counts prepared readers.
  std::chrono::nanoseconds pass(const std::string& patterns, int& prepared) {
    ChunkPrefetchService::Options options = chunkPrefetchServiceOptions(*record_);
    options.prefetchPatterns = patterns;
    ChunkPrefetchService prefetch(*master_, *access_, *writeCache_, *stripes_, environment_->readResources(),
                                  environment_->s3Clients(), options, realClock());
    std::vector<uint8_t> buffer(kReadSize);
    std::chrono::nanoseconds total{0};
    for (int n = 1; n <= kFiles; ++n) {
      const std::string path = pathOf(n);
      const uint32_t inode = inodes_[n - 1];
      const auto start = std::chrono::steady_clock::now();
      const QarFileAttributes opened = master_->open(Caller::client(), inode, 0x01);
      std::shared_ptr<FileReader> reader = prefetch.retrieveReader(inode, path, opened, kRetrieveWait);
      if (reader) {
        ++prepared;
      } else {
        prefetch.disablePrefetch(path);
        reader = std::make_shared<FileReaderQar>(path, inode, 1, *master_, *stripes_,
                                                 fileReaderQarOptions(*record_),
                                                 environment_->readResources(), realClock());
      }
      reader->readData(0, kFirstRead, 0, buffer.data(), Timeout(std::chrono::seconds(5)));
      total += std::chrono::steady_clock::now() - start;
      if (buffer[0] != static_cast<uint8_t>(n)) throw std::runtime_error("wrong bytes in " + path);
      prefetch.requestAnalysis(path);
      for (uint64_t offset = kFirstRead; offset < kFileSize; offset += kReadSize) {
        reader->readData(offset, kReadSize, 8 * kMiB, buffer.data(), Timeout(std::chrono::seconds(5)));
      }
    }
    return total;
  }

 private:
  std::unique_ptr<testbed::TestWorld> world_;
  bench::BenchChunkservers chunkservers_;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record_;
  std::unique_ptr<DataEnvironment> environment_;
  std::unique_ptr<MasterClient> master_;
  std::unique_ptr<StripePrefetchService> stripes_;
  std::unique_ptr<ObjectStorageAccess> access_;
  std::unique_ptr<WriteCache> writeCache_;
  std::vector<uint32_t> inodes_;
};

Setup* gSetup = nullptr;

Setup& setup() {
  if (gSetup == nullptr) {
    gSetup = new Setup();
    // Registered after the process-wide objects the servers use, so it runs before they go.
    std::atexit([] { delete gSetup; });
  }
  return *gSetup;
}

void BM_OpenToFirstByte(benchmark::State& state) {
  const std::string patterns = state.range(0) != 0 ? "/seq*.dat/" : "//";
  Setup& s = setup();
  int prepared = 0;
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const std::chrono::nanoseconds one = s.pass(patterns, prepared);
    total += one;
    state.SetIterationTime(std::chrono::duration<double>(one).count());
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["us_per_file"] = std::chrono::duration<double, std::micro>(total).count() / passes / kFiles;
  state.counters["prepared"] = prepared / passes / kFiles;
}

}  // namespace

BENCHMARK(BM_OpenToFirstByte)->Arg(0)->Arg(1)->ArgName("patterns")->UseManualTime()->Iterations(10);
