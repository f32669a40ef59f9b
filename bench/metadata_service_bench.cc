// MetadataService::getattr against a test master on loopback: uncached (every call a master lookup)
// against a bare MasterClient::lookupAbsolutePath round trip, and cached, with 1 and 16 callers; and
// metadata-change notifications applied per second over 100k cached keys.
#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "integration/master_client_fixture.h"
#include "master/master_client.h"
#include "metadata/data_service_interface.h"
#include "metadata/metadata_service.h"
#include "qar_common/caller.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_master.h"

using namespace qar;
using namespace qar::testbed;

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;

class NoLocalWrites : public DataServiceInterface {
 public:
  FileLengthLowerBounds getFileLengthLowerBounds() override { return {}; }
  void disableMtimeUpdatesOnWriteback(uint32_t) override {}
  void markMtimeGiven(uint32_t) override {}
};

std::unique_ptr<Configuration> makeConfiguration(uint16_t port, bool cached) {
  std::unique_ptr<Configuration> c = master_client_test::makeConfiguration(port);
  c->requestTimeout = std::chrono::seconds(10);
  c->masterConnectTimeout = std::chrono::seconds(10);
  c->fileAttributesCacheTimeout = cached ? std::chrono::hours(1) : std::chrono::microseconds(0);
  c->negativeLookupCacheTimeout = cached ? std::chrono::seconds(10) : std::chrono::microseconds(0);
  c->symlinkCacheTimeout = std::chrono::minutes(10);
  c->statfsCacheTimeout = std::chrono::seconds(2);
  c->xattrCacheTimeout = std::chrono::seconds(2);
  c->decomposePaths = true;
  c->metawatchRepeatDelay = std::chrono::milliseconds(1200);
  return c;
}

// One master, one session and two services on it (one that never caches lookups, one that does),
// made by the first thread that needs them.
struct Setup {
  Setup() {
    apr_initialize();
    master = std::make_unique<TestMaster>(bench::quietMasterOptions());
    handlers = installMetadataHandlers(master->operations());
    for (int d = 0; d < kDirectories; ++d) {
      uint32_t directory = 0;
      handlers->model().create(1, "d" + std::to_string(d), 'd', 0755, 0, 0, directory);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        uint32_t inode = 0;
        handlers->model().create(directory, "f" + std::to_string(f), 'f', 0644, 0, 0, inode);
      }
    }
    master->start();
    record = makeConfiguration(master->port(), false);
    uncachedConfiguration = makeConfiguration(master->port(), false);
    cachedConfiguration = makeConfiguration(master->port(), true);
    client = bench::makeMasterClient(*record);
    client->initializeSession();
    uncached = std::make_unique<MetadataService>(data, *client, replayLog, changes, metadataServiceOptions(*uncachedConfiguration));
    cached = std::make_unique<MetadataService>(data, *client, replayLog, changes, metadataServiceOptions(*cachedConfiguration));
    for (int d = 0; d < kDirectories; ++d) cached->readDir(Caller::client(), "/d" + std::to_string(d));
  }
  ~Setup() {
    cached.reset();
    uncached.reset();
    client->closeSession();
    client.reset();
    master->stop();
  }

  std::unique_ptr<TestMaster> master;
  std::shared_ptr<MetadataHandlers> handlers;
  std::unique_ptr<Configuration> uncachedConfiguration;
  std::unique_ptr<Configuration> cachedConfiguration;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record;
  std::unique_ptr<MasterClient> client;
  NoLocalWrites data;
  ReplayLog replayLog;
  Oplog<char> changes{16 * 1024 * 1024};
  std::unique_ptr<MetadataService> uncached;
  std::unique_ptr<MetadataService> cached;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::string pathOf(int64_t i) {
  return "/d" + std::to_string(i % kDirectories) + "/f" + std::to_string((i / kDirectories) % kFilesPerDirectory);
}

void BM_BareLookupAbsolutePath(benchmark::State& state) {
  MasterClient& client = *setup().client;
  const std::string path = pathOf(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(client.lookupAbsolutePath(Caller::client(), path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLookupAbsolutePath)->Threads(1)->Threads(16)->UseRealTime();

void BM_GetattrUncached(benchmark::State& state) {
  MetadataService& service = *setup().uncached;
  const std::string path = pathOf(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(service.getattr(Caller::client(), path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetattrUncached)->Threads(1)->Threads(16)->UseRealTime();

void BM_GetattrCached(benchmark::State& state) {
  MetadataService& service = *setup().cached;
  int64_t i = state.thread_index() * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(service.getattr(Caller::client(), pathOf(i++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetattrCached)->Threads(1)->Threads(16)->UseRealTime();

// The three kinds of call interleaved in one loop, each timed on its own, so that the load of a shared
// machine weighs on all of them alike: the average time of each per call (us), whose ratios are the
// figures to read (uncached / bare at most 1.1; cached at least 20 times faster than uncached).
void BM_InterleavedRatios(benchmark::State& state) {
  Setup& s = setup();
  const std::string path = pathOf(state.thread_index());
  int64_t i = state.thread_index() * 7919;
  double bareNs = 0, uncachedNs = 0, cachedNs = 0;
  auto timed = [](double& total, auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    timed(bareNs, [&] { return s.client->lookupAbsolutePath(Caller::client(), path); });
    timed(uncachedNs, [&] { return s.uncached->getattr(Caller::client(), path); });
    timed(cachedNs, [&] { return s.cached->getattr(Caller::client(), pathOf(i++)); });
  }
  using benchmark::Counter;
  state.counters["bare_us"] = Counter(bareNs / 1000, Counter::kAvgIterations);
  state.counters["uncached_us"] = Counter(uncachedNs / 1000, Counter::kAvgIterations);
  state.counters["cached_us"] = Counter(cachedNs / 1000, Counter::kAvgIterations);
}
BENCHMARK(BM_InterleavedRatios)->Threads(1)->Threads(16)->UseRealTime();

// A changed entry (one key's subtree) or a directory (a scan of its 1000 children), over the
// 100k keys that the listings cached.
void BM_NotificationsApplied(benchmark::State& state) {
  MetadataService& service = *setup().cached;
  const bool directory = state.range(0) != 0;
  int64_t i = 0;
  for (auto _ : state) {
    MetadataService::Notification n;
    n.inode = 2;
    if (directory) {
      n.dirPath = "/d" + std::to_string(i % kDirectories);
      n.events = 0x01;
    } else {
      n.changedPath = pathOf(i);
      n.events = 0x02;
    }
    ++i;
    service.handleMetadataChangeNotification(std::move(n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotificationsApplied)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
