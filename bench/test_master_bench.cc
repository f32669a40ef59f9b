// Round trips against the test master on loopback, from raw blocking sockets: the limit that
// the client's own request path is measured against.
#include <benchmark/benchmark.h>

#include <memory>

#include "testbed/engine/raw_client.h"
#include "testbed/master/test_master.h"

using namespace qar;
using namespace qar::testbed;

namespace {

TestbedPacket lookupRequest(uint32_t id) {
  WireWriter body;
  body.u32(id).u32(1).string("a").u8(0).u32(0).u32(0);
  return TestbedPacket::make(4407, 0, body);
}

TestMaster& sharedMaster() {
  static std::unique_ptr<TestMaster> master = [] {
    TestMasterOptions options;
    options.heartbeatPeriod = std::chrono::milliseconds(0);
    options.logPackets = false;
    auto m = std::make_unique<TestMaster>(options);
    m->start();
    return m;
  }();
  return *master;
}

// One blocking ping-pong per iteration on a connection of its own per thread.
void BM_RawPingPong(benchmark::State& state) {
  RawClient client(sharedMaster().port());
  TestbedPacket request = lookupRequest(static_cast<uint32_t>(state.thread_index()));
  for (auto _ : state) {
    auto reply = client.exchange(request, std::chrono::milliseconds(5000));
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply->data.data());
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPingPong)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// A whole password login on a fresh connection: 510/511 then 4400/4401.
void BM_RawLogin(benchmark::State& state) {
  const TestbedPacket login = passwordLoginRequest(8);
  for (auto _ : state) {
    RawClient client(sharedMaster().port());
    client.exchange(TestbedPacket(testbed_type::kInfo, {}), std::chrono::milliseconds(5000));
    auto reply = client.exchange(login, std::chrono::milliseconds(5000));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RawLogin)->UseRealTime();

}  // namespace
