// The data service's own cost on top of what it drives: each benchmark alternates turns of the
// service and of the part it wraps, over the same files, in the same run, and reports
// ratio = the part's time / the service's time (1.0: the service adds nothing), the median over
// the iterations. An in-process test
// master and one test chunkserver on loopback (sink mode for writes: CRCs checked, bytes dropped).
//
//   BM_SequentialReads: 128 KiB preads over a 16 MiB file against FileReaderQar::readData alone
//     with the read-ahead the service would pass (goal >= 0.95).
//   BM_CachedSmallReads: 4 KiB sequential preads, served from the reader's fetched blocks, against
//     the reader alone (goal >= 0.8).
//   BM_SequentialWrites: 128 KiB pwrites over 16 MiB then fdatasync, against WriteCache::write and
//     flush alone (writeback on; goal >= 0.95).
//   BM_OpenRelease: open + release against MasterClient::open + close (goal >= 0.8).
//   BM_ParallelFiles: 8 threads reading 8 files through the service, against 1 thread reading one;
//     scaling = aggregate bytes per second of 8 / of 1 (reported).

#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "data/data_environment.h"
#include "data/data_service.h"
#include "diagnostics/replay_log.h"
#include "integration/master_client_fixture.h"
#include "master/master_client.h"
#include "mount/client_options.h"
#include "read/file_reader_qar.h"
#include "read/stripe_prefetch_service.h"
#include "testbed/test_world.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"
#include "write/inode_write_state.h"
#include "write/write_cache.h"

using namespace qar;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileSize = 16 * kMiB;
constexpr uint64_t kReadSize = 128 * 1024;
constexpr uint64_t kSmallRead = 4 * 1024;
constexpr uint64_t kSmallReadSpan = 2 * kMiB;
constexpr int kFiles = 8;
constexpr int kOpens = 200;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string pathOf(int n) { return "/read" + std::to_string(n); }

// The servers, a session, the service and the parts it wraps (for the reference turns), made once.
class Setup {
 public:
  Setup() {
    apr_initialize();
    testbed::TestWorldOptions options;
    options.chunkservers = 1;
    options.chunkserver.sink = true;
    options.master.logPackets = false;
    world_ = std::make_unique<testbed::TestWorld>(options);
    world_->start();
    auto configuration = master_client_test::makeConfiguration(world_->entryPort());
    bench::setProductReadWindow(*configuration);
    configuration->csConnectTimeout = std::chrono::milliseconds(100);
    configuration->csReadTimeout = std::chrono::milliseconds(500);
    configuration->csHardReadTimeout = std::chrono::milliseconds(2000);
    configuration->requestTimeout = std::chrono::seconds(30);
    // The product's write defaults.
    configuration->writeBuffersMaxSize = DataAmount(1024 * kMiB);
    configuration->writeBuffersInodeSizeSoftLimit = DataAmount(4 * kMiB);
    configuration->writeBuffersMaxFlushedInodes = 15;
    configuration->writebackThreads = 5;
    configuration->maxConnPerSendThread = 10;
    configuration->minSendThreadsPerWritebackThread = 2;
    configuration->writeWindow = 15;
    configuration->residualMemorySize = DataAmount(64 * kMiB);
    configuration->writeRetryTimeout = std::chrono::seconds(120);
    configuration->maxChunkLockTime = std::chrono::seconds(2);
    configuration->csWriteStallThreshold = std::chrono::milliseconds(500);
    record_ = std::move(configuration);
    // The service and the parts driven directly each draw on an environment of their own, as two
    // clients would.
    serviceEnvironment_ = std::make_unique<DataEnvironment>(chunkservers_.connections, &record_->checkReadCrc,
                                                            realClock());
    directEnvironment_ = std::make_unique<DataEnvironment>(directChunkservers_.connections,
                                                           &record_->checkReadCrc, realClock());
    master_ = bench::makeMasterClient(*record_, &chunkservers_);
    master_->initializeSession();
    for (int n = 0; n < kFiles; ++n) {
      const std::vector<uint8_t> bytes(kFileSize, static_cast<uint8_t>(n + 1));
      readInodes_.push_back(
          world_->createFile(pathOf(n).substr(1), bytes, {testbed::TestWorld::standardCopies({0})}));
    }
    // Written over in place: its chunk exists on the chunkserver from the start.
    writeInode_ = world_->createFile("written", std::vector<uint8_t>(kFileSize, 0),
                                     {testbed::TestWorld::standardCopies({0})});
    openInode_ = world_->createFile("opened", {}, {testbed::TestWorld::standardCopies({0})});
    service_ = std::make_unique<DataService>(*master_, replayLog_, LockSemantics::kPosix, *serviceEnvironment_,
                                             dataServiceOptions(*record_));
    stripes_ = std::make_unique<StripePrefetchService>(5, std::chrono::seconds(2));
    writeCache_ = std::make_unique<WriteCache>(*master_, writeCacheOptions(*record_),
                                               directEnvironment_->writeResources(), realClock());
  }

  ~Setup() {
    writeCache_->shutdown();
    writeCache_.reset();
    stripes_->shutdown();
    stripes_.reset();
    service_->shutdown();
    service_.reset();
    master_->closeSession();
    master_.reset();
    world_->stop();
  }

  // Seconds to read [0, span) of file n in `size` reads through a new descriptor.
  double serviceRead(int n, uint64_t size, uint64_t span) {
    const uint64_t d = service_->open(Caller::client(), readInodes_[n], pathOf(n), 1, SharingInfo()).descriptor;
    std::vector<uint8_t> buffer(size);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < span; offset += size) {
      if (service_->pread(Caller::client(), d, offset, size, buffer.data()) != size)
        throw std::runtime_error("short read");
    }
    const double taken = seconds(start);
    if (buffer[0] != static_cast<uint8_t>(n + 1)) throw std::runtime_error("wrong bytes");
    service_->release(Caller::client(), d);
    return taken;
  }

  // The same reads through a new reader alone, with the read-ahead the service passes to a
  // sequential stream (its largest request, doubled for a fast one).
  double readerRead(int n, uint64_t size, uint64_t span) {
    auto reader = std::make_shared<FileReaderQar>(pathOf(n), readInodes_[n], 1, *master_, *stripes_,
                                                  fileReaderQarOptions(*record_),
                                                  directEnvironment_->readResources(), realClock());
    std::vector<uint8_t> buffer(size);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < span; offset += size) {
      const uint64_t readAhead = offset == 0 ? 0 : 2 * size;
      if (reader->readData(offset, size, readAhead, buffer.data(), Timeout(std::chrono::seconds(30))).first != size) {
        throw std::runtime_error("short read");
      }
    }
    const double taken = seconds(start);
    if (buffer[0] != static_cast<uint8_t>(n + 1)) throw std::runtime_error("wrong bytes");
    return taken;
  }

  double serviceWrite() {
    const uint64_t d = service_->open(Caller::client(), writeInode_, "/written", 3, SharingInfo()).descriptor;
    const std::vector<uint8_t> data(kReadSize, 0x5C);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < kFileSize; offset += kReadSize) {
      service_->pwrite(Caller::client(), d, offset, data.size(), data.data());
    }
    service_->fdatasync(Caller::client(), d, WriteCache::SyncMode::kSync);
    const double taken = seconds(start);
    service_->release(Caller::client(), d);
    return taken;
  }

  double cacheWrite() {
    InodeWriteState* handle = writeCache_->createHandle(writeInode_, "/written");
    const std::vector<uint8_t> data(kReadSize, 0x5C);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < kFileSize; offset += kReadSize) {
      writeCache_->write(handle, offset, data.size(), data.data(), Timeout(std::chrono::seconds(30)));
    }
    writeCache_->flush(writeInode_, WriteCache::SyncMode::kSync);
    const double taken = seconds(start);
    writeCache_->releaseHandle(handle);
    return taken;
  }

  double serviceOpens() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOpens; ++i) {
      const uint64_t descriptor = service_->open(Caller::client(), openInode_, "/opened", 1, SharingInfo()).descriptor;
      service_->release(Caller::client(), descriptor);
    }
    return seconds(start);
  }

  double masterOpens() {
    std::string label;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOpens; ++i) {
      master_->open(Caller::client(), openInode_, 1, SharingInfo(), label);
      master_->close(openInode_);
    }
    return seconds(start);
  }

  // Seconds for `threads` threads to read one file each, whole, through the service.
  double parallelReads(int threads) {
    std::vector<std::thread> readers;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < threads; ++n) readers.emplace_back([this, n] { serviceRead(n, kReadSize, kFileSize); });
    for (std::thread& t : readers) t.join();
    return seconds(start);
  }

 private:
  std::unique_ptr<testbed::TestWorld> world_;
  bench::BenchChunkservers chunkservers_;
  bench::BenchChunkservers directChunkservers_;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record_;
  std::unique_ptr<DataEnvironment> serviceEnvironment_;
  std::unique_ptr<DataEnvironment> directEnvironment_;
  std::unique_ptr<MasterClient> master_;
  ReplayLog replayLog_;
  std::unique_ptr<DataService> service_;
  std::unique_ptr<StripePrefetchService> stripes_;
  std::unique_ptr<WriteCache> writeCache_;
  std::vector<uint32_t> readInodes_;
  uint32_t writeInode_ = 0;
  uint32_t openInode_ = 0;
};

Setup& setup() { return bench::madeOnFirstUse<Setup>(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Alternates a reference turn and a service turn per iteration. ratio is the median of the
// iterations' ratios, so that a turn slowed by the other processes of a shared machine does not
// decide it; sum_ratio is the ratio of the summed times.
template <class Reference, class Service>
void alternate(benchmark::State& state, Reference reference, Service service, double bytesPerTurn) {
  double referenceSeconds = 0;
  double serviceSeconds = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double r = reference();
    const double s = service();
    referenceSeconds += r;
    serviceSeconds += s;
    ratios.push_back(r / s);
  }
  const double turns = static_cast<double>(state.iterations());
  state.counters["ratio"] = median(ratios);
  state.counters["sum_ratio"] = referenceSeconds / serviceSeconds;
  if (bytesPerTurn > 0) {
    state.counters["service_MiB_s"] = bytesPerTurn * turns / serviceSeconds / double(kMiB);
    state.counters["reference_MiB_s"] = bytesPerTurn * turns / referenceSeconds / double(kMiB);
  } else {
    state.counters["service_us"] = serviceSeconds / turns / kOpens * 1e6;
    state.counters["reference_us"] = referenceSeconds / turns / kOpens * 1e6;
  }
}

void BM_SequentialReads(benchmark::State& state) {
  Setup& s = setup();
  alternate(
      state, [&] { return s.readerRead(0, kReadSize, kFileSize); }, [&] { return s.serviceRead(0, kReadSize, kFileSize); },
      double(kFileSize));
}
BENCHMARK(BM_SequentialReads)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedSmallReads(benchmark::State& state) {
  Setup& s = setup();
  alternate(
      state, [&] { return s.readerRead(1, kSmallRead, kSmallReadSpan); },
      [&] { return s.serviceRead(1, kSmallRead, kSmallReadSpan); }, double(kSmallReadSpan));
}
BENCHMARK(BM_CachedSmallReads)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SequentialWrites(benchmark::State& state) {
  Setup& s = setup();
  alternate(
      state, [&] { return s.cacheWrite(); }, [&] { return s.serviceWrite(); }, double(kFileSize));
}
BENCHMARK(BM_SequentialWrites)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenRelease(benchmark::State& state) {
  Setup& s = setup();
  alternate(
      state, [&] { return s.masterOpens(); }, [&] { return s.serviceOpens(); }, 0);
}
BENCHMARK(BM_OpenRelease)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParallelFiles(benchmark::State& state) {
  Setup& s = setup();
  double one = 0;
  double eight = 0;
  for (auto _ : state) {
    one += s.parallelReads(1);
    eight += s.parallelReads(kFiles);
  }
  // Eight times the bytes in `eight` seconds against one file's in `one`.
  state.counters["scaling"] = kFiles * one / eight;
}
BENCHMARK(BM_ParallelFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
