// The getattr callback on a cached path against MetadataService::getattr called directly, with the
// operation log inactive, at 1 and 16 threads: the request template's whole cost (caller, counters,
// histogram, the log test, the control-file test, path normalisation, the errno boundary). Then the
// same callback with the operation log active, as lines per second.
//
// Read the figures of BM_InterleavedCallbackVsDirect (callback rate / direct rate, at least 0.8) and
// BM_GetattrCallbackLogged against BM_GetattrCallback. The logged benchmark turns the in-memory
// operation log on for the rest of the run, so it is registered last.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "bench_setup.h"
#include "config/configuration.h"
#include "integration/qar_client_fixture.h"
#include "mount/fuse_callbacks.h"
#include "mount/fuse_mount_context.h"
#include "mount/fuse_request.h"
#include "mount/qar_client.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_master.h"

using namespace qar;
using namespace qar::testbed;

namespace {

constexpr int kFiles = 64;

FuseCaller benchCaller() { return FuseCaller{1000, 100, 4242, 022}; }

// One master with kFiles files in the root and one client whose attribute cache holds them all,
// made by the first thread that needs them.
struct Setup {
  Setup() {
    apr_initialize();
    master = std::make_unique<TestMaster>(bench::quietMasterOptions());
    handlers = installMetadataHandlers(master->operations());
    for (int f = 0; f < kFiles; ++f) {
      uint32_t inode = 0;
      handlers->model().create(1, "f" + std::to_string(f), 'f', 0644, 0, 0, inode);
    }
    // The bench's caller makes its directories in the root.
    handlers->model().setattr(1, /*mode*/ 0x02, 0777, 0, 0, 0, 0);
    master->start();
    auto c = qar_client_test::makeUnixConfiguration(master->port());
    c->fileAttributesCacheTimeout = std::chrono::hours(1);
    configuration = std::move(c);
    gFuseRequestEnvironment.caller = &benchCaller;
    gFuseRequestEnvironment.mount = &mount;
    QarServices::Options o = qarServicesOptions(*configuration);
    mount.client = std::make_unique<QarClient>([] {}, o, KernelCacheTimeouts{});
    for (int f = 0; f < kFiles; ++f) mount.client->metadataService().getattr(Caller::client(), pathOf(f));
  }
  ~Setup() {
    mount.destroyClient();
    gFuseRequestEnvironment.mount = nullptr;
    master->stop();
  }

  static std::string pathOf(int64_t i) { return "/f" + std::to_string(i % kFiles); }

  std::unique_ptr<TestMaster> master;
  std::shared_ptr<MetadataHandlers> handlers;
  std::unique_ptr<const UnixConfiguration> configuration;
  FuseMountContext mount;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_GetattrDirect(benchmark::State& state) {
  setup();
  MetadataService& service = setup().mount.client->metadataService();
  const std::string path = Setup::pathOf(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(service.getattr(Caller::client(), path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetattrDirect)->Threads(1)->Threads(16)->UseRealTime();

void getattrCallbacks(benchmark::State& state) {
  setup();
  const std::string path = Setup::pathOf(state.thread_index());
  struct stat st;
  for (auto _ : state) {
    if (qar_fuse::getattr(path.c_str(), &st) != 0) state.SkipWithError("getattr failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetattrCallback(benchmark::State& state) { getattrCallbacks(state); }
BENCHMARK(BM_GetattrCallback)->Threads(1)->Threads(16)->UseRealTime();

// Both calls in one loop, each timed on its own, so that the load of a shared machine weighs on
// both alike: the average time of each (us) and callback_vs_direct, the callback's rate over the
// direct rate.
void BM_InterleavedCallbackVsDirect(benchmark::State& state) {
  setup();
  MetadataService& service = setup().mount.client->metadataService();
  const std::string path = Setup::pathOf(state.thread_index());
  struct stat st;
  double directNs = 0, callbackNs = 0;
  auto timed = [](double& total, auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    timed(directNs, [&] { return service.getattr(Caller::client(), path); });
    timed(callbackNs, [&] { return qar_fuse::getattr(path.c_str(), &st); });
  }
  using benchmark::Counter;
  state.counters["direct_us"] = Counter(directNs / 1000, Counter::kAvgIterations);
  state.counters["callback_us"] = Counter(callbackNs / 1000, Counter::kAvgIterations);
  state.counters["callback_vs_direct"] = Counter(callbackNs > 0 ? directNs / callbackNs : 0, Counter::kAvgThreads);
}
BENCHMARK(BM_InterleavedCallbackVsDirect)->Threads(1)->Threads(16)->UseRealTime();

// A name that is not there, as the kernel looks up before every creation: the callback, which ends in
// -ENOENT, against the service's own failure caught at once (one throw), each timed in the same loop
// (direct_us, callback_us). The negative answer comes from the lookup cache after the first request.
void BM_InterleavedAbsentNameCallbackVsDirect(benchmark::State& state) {
  setup();
  MetadataService& service = setup().mount.client->metadataService();
  const std::string path = "/absent" + std::to_string(state.thread_index());
  struct stat st;
  double directNs = 0, callbackNs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    try {
      benchmark::DoNotOptimize(service.getattr(Caller::client(), path));
      state.SkipWithError("the absent name was found");
      break;
    } catch (const QarError& e) {
      benchmark::DoNotOptimize(e.status());
    }
    directNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    if (qar_fuse::getattr(path.c_str(), &st) != -ENOENT) {
      state.SkipWithError("getattr of the absent name did not give -ENOENT");
      break;
    }
    callbackNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  using benchmark::Counter;
  state.counters["direct_us"] = Counter(directNs / 1000, Counter::kAvgIterations);
  state.counters["callback_us"] = Counter(callbackNs / 1000, Counter::kAvgIterations);
}
BENCHMARK(BM_InterleavedAbsentNameCallbackVsDirect)->Threads(1)->Threads(16)->UseRealTime();

// Names that are not there, each asked once, as the kernel looks a name up before each creation, so
// that every answer is the master's own, not a negative entry's. Timed in the same loop: the getattr
// callback, which ends in -ENOENT (callback_us); the master client's lookup that throws the status,
// caught at once (thrown_us); and its lookup that returns it (returned_us). The last two differ by
// the exception alone; each is a master round trip.
void BM_AbsentNamesAtTheMaster(benchmark::State& state) {
  setup();
  MasterClient& master = setup().mount.client->services().masterClient();
  // The library runs the function again for each iteration count it tries.
  static std::atomic<int> runs{0};
  const std::string prefix = "/never" + std::to_string(runs++) + "-" + std::to_string(state.thread_index()) + "-";
  struct stat st;
  double callbackNs = 0, thrownNs = 0, returnedNs = 0;
  int64_t n = 0;
  auto elapsedSince = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (qar_fuse::getattr((prefix + std::to_string(n++)).c_str(), &st) != -ENOENT) {
      return state.SkipWithError("getattr of the absent name did not give -ENOENT");
    }
    callbackNs += elapsedSince(start);
    const std::string thrownPath = prefix + std::to_string(n++);
    start = std::chrono::steady_clock::now();
    try {
      benchmark::DoNotOptimize(master.lookupAbsolutePath(Caller::client(), thrownPath));
      return state.SkipWithError("the absent name was found");
    } catch (const QarError& e) {
      benchmark::DoNotOptimize(e.status());
    }
    thrownNs += elapsedSince(start);
    const std::string returnedPath = prefix + std::to_string(n++);
    QarLookupResult out;
    start = std::chrono::steady_clock::now();
    if (master.findAbsolutePath(Caller::client(), returnedPath, out) != kNoSuchFileOrDirectory) {
      return state.SkipWithError("the absent name was found");
    }
    returnedNs += elapsedSince(start);
  }
  using benchmark::Counter;
  state.counters["callback_us"] = Counter(callbackNs / 1000, Counter::kAvgIterations);
  state.counters["thrown_us"] = Counter(thrownNs / 1000, Counter::kAvgIterations);
  state.counters["returned_us"] = Counter(returnedNs / 1000, Counter::kAvgIterations);
}
BENCHMARK(BM_AbsentNamesAtTheMaster)->Threads(1)->UseRealTime();

// The requests the kernel sends for a creation (open O_CREAT and close of a new name) and for a
// removal, through the callbacks against the test master, in a new directory made through the
// callbacks: create_us is the getattr of the absent name, create, the getattr of the new
// file, flush and release; delete_us the getattr and the unlink. For `perf record` of the client's
// own share beside the master's round trips.
void BM_CreateAndDeleteThroughCallbacks(benchmark::State& state) {
  setup();
  // The library runs the function again for each iteration count it tries.
  static std::atomic<int> runs{0};
  const std::string directory = "/created" + std::to_string(runs++);
  if (qar_fuse::mkdir(directory.c_str(), 0755) != 0) return state.SkipWithError("mkdir failed");
  struct stat st;
  double createNs = 0, deleteNs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string path = directory + "/f" + std::to_string(n++);
    auto start = std::chrono::steady_clock::now();
    fuse_file_info fi{};
    fi.flags = O_CREAT | O_WRONLY | O_TRUNC;
    if (qar_fuse::getattr(path.c_str(), &st) != -ENOENT || qar_fuse::create(path.c_str(), S_IFREG | 0644, &fi) != 0 ||
        qar_fuse::getattr(path.c_str(), &st) != 0 || qar_fuse::flush(path.c_str(), &fi) != 0 ||
        qar_fuse::release(path.c_str(), &fi) != 0) {
      return state.SkipWithError("the creation failed");
    }
    createNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    if (qar_fuse::getattr(path.c_str(), &st) != 0 || qar_fuse::unlink(path.c_str()) != 0) {
      return state.SkipWithError("the removal failed");
    }
    deleteNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  using benchmark::Counter;
  state.counters["create_us"] = Counter(createNs / 1000, Counter::kAvgIterations);
  state.counters["delete_us"] = Counter(deleteNs / 1000, Counter::kAvgIterations);
}
BENCHMARK(BM_CreateAndDeleteThroughCallbacks)->Threads(1)->UseRealTime();

// Every request writes its line into the in-memory operation log from here on.
void BM_GetattrCallbackLogged(benchmark::State& state) {
  setup();
  if (state.thread_index() == 0) setup().mount.client->oplog().enableInMemoryOplog();
  getattrCallbacks(state);
}
BENCHMARK(BM_GetattrCallbackLogged)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
