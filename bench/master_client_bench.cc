// Round trips of MasterClient::lookupRelativePath against a test master in a process of its own on
// loopback, with one and with 32 callers sharing one session, against a raw blocking ping-pong of
// the same lookup to the same master. Counters: the client's and the master's CPU time per lookup
// (the client's is this whole process, so the raw runs show what the ping-pong alone costs here).
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "integration/bench_mount_support.h"
#include "master/master_client.h"
#include "qar_common/operation_info.h"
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
    gConfiguration = std::move(configuration);
    client = bench::makeMasterClient(*gConfiguration);
    client->initializeSession();
    masters = cluster.process.serverPids();
  }
  ~Setup() {
    if (client) client->closeSession();
    client.reset();
  }

  bench_mount::BenchCluster cluster;
  std::vector<pid_t> masters;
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

// CPU time of this process and of the cluster's processes across one run, per item; taken by the
// first thread of the run only.
class CpuPerItem {
 public:
  explicit CpuPerItem(const benchmark::State& state) : active_(state.thread_index() == 0) {
    if (active_) {
      client_ = processCpuSeconds();
      server_ = bench_mount::cpuSeconds(setup().masters);
    }
  }
  void report(benchmark::State& state, double items) const {
    if (!active_ || items <= 0) return;
    state.counters["client_cpu_us"] = (processCpuSeconds() - client_) * 1e6 / items;
    state.counters["server_cpu_us"] = (bench_mount::cpuSeconds(setup().masters) - server_) * 1e6 / items;
  }

 private:
  bool active_;
  double client_ = 0;
  double server_ = 0;
};

void BM_LookupRelativePath(benchmark::State& state) {
  if (!setup().client) return state.SkipWithError("no cluster");
  MasterClient& client = *setup().client;
  gOperationInfo.uid = 0;
  gOperationInfo.gid = 0;
  const CpuPerItem cpu(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        client.lookupRelativePath(1, kPath, FollowSymlinksMode::kServerDefault, CaseSensitivity::kCaseSensitive));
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

}  // namespace
