// How long a task queued on a connection event worker waits before it starts, while the worker polls an
// idle connection (p50 and p99 in microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "transport/connection_event_worker.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

// An idle connection that always wants to receive, so that the worker sits in its poll.
class IdleConnection : public Multiplexable {
 public:
  explicit IdleConnection(AprSocket& socket) : socket_(socket) {}
  bool wantReceive() override { return true; }
  void receiveData() override {}
  std::chrono::microseconds timeSinceDataReceived() const override { return {}; }
  bool wantSend() override { return false; }
  void sendData() override {}
  std::chrono::microseconds timeSinceDataSent() const override { return {}; }
  AprSocket& getSocket() override { return socket_; }

 private:
  AprSocket& socket_;
};

void BM_AddTaskDispatchLatency(benchmark::State& state) {
  auto pair = transport_test::makeLoopbackPair();
  IdleConnection connection(pair.client);
  ConnectionEventWorker worker;
  worker.start({&connection}, std::chrono::microseconds(0), std::chrono::microseconds(0));
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    // Let the worker settle back into its poll.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
    std::promise<std::chrono::steady_clock::time_point> started;
    auto queued = std::chrono::steady_clock::now();
    worker.addTask([&] { started.set_value(std::chrono::steady_clock::now()); });
    auto at = started.get_future().get();
    latencies.push_back(std::chrono::duration<double, std::micro>(at - queued).count());
  }
  worker.finish();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
}

BENCHMARK(BM_AddTaskDispatchLatency)->Iterations(2000)->UseRealTime();

}  // namespace
