// Round trips of MasterClient::lookupRelativePath against a test master in a process of its own on
// loopback, with one and with 32 callers sharing one session, against a raw blocking ping-pong of
// the same lookup to the same master. Counters: the client's and the master's CPU time per lookup
// (the client's is this whole process, so the raw runs show what the ping-pong alone costs here), and
// the client's context switches per lookup, and the time the client's callers and the master's
// threads spent runnable but waiting for a processor per lookup (on a loaded machine that wait,
// not the work, sets the pace of a round trip). Beside them, what waking the callers of a batch of
// replies costs the thread that hands them out, without a master.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "integration/bench_mount_support.h"
#include "master/master_client.h"
#include "master/pending_reply.h"
#include "qar_common/caller.h"
#include "testbed/engine/raw_client.h"

using namespace qar;
using namespace qar::testbed;

namespace {

// Every lookup walks the same two components, seeded by the cluster.
constexpr const char* kPath = "plain/big.bin";

// One master process and one client for the whole run, made by the first thread that needs them.
struct Setup {
  Setup() : cluster(QAR_TESTBED_BINARY) {
    apr_initialize();
    if (!cluster.process.ok()) return;
    const mount_test::ClusterEndpoint endpoint = cluster.endpoint();
    std::unique_ptr<Configuration> configuration = bench::sessionConfiguration(endpoint.port);
    configuration->user = endpoint.user;
    std::ifstream password(endpoint.passwordPath);
    std::getline(password, configuration->password);
    record = std::move(configuration);
    client = bench::makeMasterClient(*record);
    client->initializeSession();
    masters = cluster.process.serverPids();
  }
  ~Setup() {
    if (client) client->closeSession();
    client.reset();
  }

  bench_mount::BenchCluster cluster;
  std::vector<pid_t> masters;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record;
  std::unique_ptr<MasterClient> client;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every thread's, voluntary or not: with many callers, each lookup is a caller put to sleep and woken.
double processContextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// The seconds a task spent runnable but waiting for a processor, from its schedstat file (its
// second field); 0 when the file cannot be read.
double runQueueWaitSeconds(const std::filesystem::path& schedstat) {
  std::ifstream in(schedstat);
  uint64_t runNs = 0;
  uint64_t waitNs = 0;
  if (!(in >> runNs >> waitNs)) return 0;
  return static_cast<double>(waitNs) / 1e9;
}

// The same for every thread of the given processes alive now.
double runQueueWaitSeconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      total += runQueueWaitSeconds(task.path() / "schedstat");
    }
  }
  return total;
}

// CPU time of this process and of the cluster's processes across one run, per item; taken by the
// first thread of the run only. The run-queue wait of the callers is each thread's own, summed
// over the threads of the run by the benchmark library.
class CpuPerItem {
 public:
  explicit CpuPerItem(const benchmark::State& state)
      : active_(state.thread_index() == 0), callerWait_(runQueueWaitSeconds("/proc/thread-self/schedstat")) {
    if (active_) {
      client_ = processCpuSeconds();
      server_ = bench_mount::cpuSeconds(setup().masters);
      switches_ = processContextSwitches();
      serverWait_ = runQueueWaitSeconds(setup().masters);
    }
  }
  void report(benchmark::State& state, double items) const {
    if (items <= 0) return;
    state.counters["client_runq_us"] =
        (runQueueWaitSeconds("/proc/thread-self/schedstat") - callerWait_) * 1e6 / items;
    if (!active_) return;
    state.counters["client_cpu_us"] = (processCpuSeconds() - client_) * 1e6 / items;
    state.counters["server_cpu_us"] = (bench_mount::cpuSeconds(setup().masters) - server_) * 1e6 / items;
    state.counters["client_csw"] = (processContextSwitches() - switches_) / items;
    state.counters["server_runq_us"] = (runQueueWaitSeconds(setup().masters) - serverWait_) * 1e6 / items;
  }

 private:
  bool active_;
  double callerWait_;
  double client_ = 0;
  double server_ = 0;
  double switches_ = 0;
  double serverWait_ = 0;
};

void BM_LookupRelativePath(benchmark::State& state) {
  if (!setup().client) return state.SkipWithError("no cluster");
  MasterClient& client = *setup().client;
  const CpuPerItem cpu(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.lookupRelativePath(Caller::client(), 1, kPath, FollowSymlinksMode::kServerDefault,
                                                       CaseSensitivity::kCaseSensitive));
  }
  state.SetItemsProcessed(state.iterations());
  cpu.report(state, static_cast<double>(state.iterations()) * state.threads());
}
BENCHMARK(BM_LookupRelativePath)->Threads(1)->Threads(32)->UseRealTime();

// The same lookup as a raw blocking ping-pong with the same master: one connection, one request
// written, its reply read; what a round trip of MasterClient is measured against.
void BM_RawLookupRoundTrip(benchmark::State& state) {
  if (!setup().client) return state.SkipWithError("no cluster");
  RawClient raw(setup().cluster.endpoint().port);
  WireWriter body;
  body.u32(1).u32(1).string(kPath).u8(0).u32(0).u32(0);
  const TestbedPacket request = TestbedPacket::make(4407, 0, body);
  const CpuPerItem cpu(state);
  for (auto _ : state) {
    if (!raw.exchange(request, std::chrono::milliseconds(5000))) return state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
  cpu.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RawLookupRoundTrip)->UseRealTime();

// The master's own ceiling for many callers on one link: 32 lookups written at once on one raw
// connection in one write, then their 32 replies read with as few receives as they come in;
// items are lookups. What 32 MasterClient callers sharing one session can reach at most.
void BM_RawPipelinedLookups(benchmark::State& state) {
  constexpr int kInFlight = 32;
  if (!setup().client) return state.SkipWithError("no cluster");
  RawClient raw(setup().cluster.endpoint().port);
  WireWriter body;
  body.u32(1).u32(1).string(kPath).u8(0).u32(0).u32(0);
  const std::vector<uint8_t> one = TestbedPacket::make(4407, 0, body).bytes();
  std::vector<uint8_t> requests;
  for (int i = 0; i < kInFlight; ++i) requests.insert(requests.end(), one.begin(), one.end());
  std::vector<uint8_t> in(size_t{1} << 16);
  for (auto _ : state) {
    raw.sendBytes(requests);
    // Replies are counted by their headers as the bytes come; heartbeats are none here.
    int replies = 0;
    size_t held = 0;
    while (replies < kInFlight) {
      const ssize_t n = ::recv(raw.fd(), in.data() + held, in.size() - held, 0);
      if (n <= 0) return state.SkipWithError("no reply");
      held += static_cast<size_t>(n);
      size_t at = 0;
      while (held - at >= TestbedPacket::kHeaderSize) {
        WireReader header(in.data() + at, TestbedPacket::kHeaderSize);
        const uint32_t type = header.u32();
        const size_t size = TestbedPacket::kHeaderSize + header.u32();
        if (held - at < size) break;
        if (type != 0) ++replies;
        at += size;
      }
      std::memmove(in.data(), in.data() + at, held - at);
      held -= at;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_RawPipelinedLookups)->UseRealTime();

// What the thread that hands a batch of replies out spends waking their callers, which is that
// thread's alone while the others wait for it: range(0) callers asleep in PendingReply::waitOrRead on
// one ReplyWakeGroup, each with a bit of its own, filled and woken together (one system call) when
// range(1) is 1, or one by one. Timed: the fills and wake-ups only, once every caller is about to
// sleep and has had a moment to get there. Items are callers woken.
void BM_ReplyWakeUps(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const bool together = state.range(1) != 0;
  std::mutex mutex;
  std::condition_variable changed;
  int sleeping = 0;
  int done = 0;
  uint64_t round = 0;
  bool stop = false;
  std::vector<std::shared_ptr<PendingReply>> replies(callers);
  ReplyWakeGroup group([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++sleeping;
    changed.notify_all();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      uint64_t seen = 0;
      while (true) {
        std::shared_ptr<PendingReply> reply;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return stop || round != seen; });
          if (stop) return;
          seen = round;
          reply = replies[i];
        }
        Clock& clock = realClock();
        reply->waitOrRead(clock, clock.now() + std::chrono::seconds(10));
        std::lock_guard<std::mutex> lock(mutex);
        ++done;
        changed.notify_all();
      }
    });
  }
  double seconds = 0;
  for (auto _ : state) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      for (int i = 0; i < callers; ++i) replies[i] = std::make_shared<PendingReply>(true, group, i);
      sleeping = 0;
      done = 0;
      ++round;
      changed.notify_all();
      changed.wait(lock, [&] { return sleeping >= callers; });
    }
    // From about to sleep to asleep in the kernel.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = std::chrono::steady_clock::now();
    ReplyWakeBatch batch;
    for (int i = 0; i < callers; ++i) {
      if (together) {
        replies[i]->setValue(NetworkPacket(std::vector<uint8_t>(8, 0)), batch);
      } else {
        replies[i]->setValue(NetworkPacket(std::vector<uint8_t>(8, 0)));
      }
    }
    batch.wake();
    const auto end = std::chrono::steady_clock::now();
    seconds += std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done == callers; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  const double woken = static_cast<double>(state.iterations()) * callers;
  state.SetItemsProcessed(static_cast<int64_t>(woken));
  state.counters["waker_us_per_caller"] = woken > 0 ? seconds * 1e6 / woken : 0;
}
BENCHMARK(BM_ReplyWakeUps)
    ->ArgsProduct({{1, 4, 8, 16, 28}, {1}})
    ->ArgsProduct({{8, 28}, {0}})
    ->ArgNames({"callers", "together"})
    ->UseManualTime();

}  // namespace
