// Round trips of MasterClient::lookupRelativePath against a test master on loopback, with one and
// with 32 callers sharing one session.
#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "master/master_client.h"
#include "qar_common/operation_info.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/test_master.h"

using namespace qar;
using namespace qar::testbed;

namespace {

// One master and one client for the whole run, made by the first thread that needs them.
struct Setup {
  Setup() {
    apr_initialize();
    TestMasterOptions options;
    options.heartbeatPeriod = std::chrono::milliseconds(500);
    // Hundreds of thousands of lookups: a log of them would be the master's largest cost.
    options.logPackets = false;
    master = std::make_unique<TestMaster>(options);
    handlers = installMetadataHandlers(master->operations());
    uint32_t inode = 0;
    handlers->model().create(1, "dir", 'd', 0755, 0, 0, inode);
    handlers->model().create(inode, "file", 'f', 0644, 0, 0, inode);
    master->start();
    gConfiguration = bench::sessionConfiguration(master->port());
    client = bench::makeMasterClient(*gConfiguration);
    client->initializeSession();
  }
  ~Setup() {
    client->closeSession();
    client.reset();
    master->stop();
  }

  std::unique_ptr<TestMaster> master;
  std::shared_ptr<MetadataHandlers> handlers;
  std::unique_ptr<MasterClient> client;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_LookupRelativePath(benchmark::State& state) {
  MasterClient& client = *setup().client;
  gOperationInfo.uid = 0;
  gOperationInfo.gid = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.lookupRelativePath(1, "dir/file", FollowSymlinksMode::kServerDefault,
                                                       CaseSensitivity::kCaseSensitive));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupRelativePath)->Threads(1)->Threads(32)->UseRealTime();

// The same lookup as a raw blocking ping-pong with the same master: one connection, one request
// written, its reply read; what a round trip of MasterClient is measured against.
void BM_RawLookupRoundTrip(benchmark::State& state) {
  RawClient raw(setup().master->port());
  WireWriter body;
  body.u32(1).u32(1).string("dir/file").u8(0).u32(0).u32(0);
  const TestbedPacket request = TestbedPacket::make(4407, 0, body);
  for (auto _ : state) {
    if (!raw.exchange(request, std::chrono::milliseconds(5000))) return state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLookupRoundTrip)->UseRealTime();

// The master's own ceiling for many callers on one link: 32 lookups written at once on one raw
// connection in one write, then their 32 replies read with as few receives as they come in;
// items are lookups. What 32 MasterClient callers sharing one session can reach at most.
void BM_RawPipelinedLookups(benchmark::State& state) {
  constexpr int kInFlight = 32;
  RawClient raw(setup().master->port());
  WireWriter body;
  body.u32(1).u32(1).string("dir/file").u8(0).u32(0).u32(0);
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
