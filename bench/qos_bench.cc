// The bandwidth limiter and the QoS service against their references: a mutex pair for the
// uncontended paths, a condition-variable hand-off for 32 contending threads, and the configured
// rate for the token-bucket source.
#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "data/bandwidth_limiter.h"
#include "data/qos_service.h"
#include "master/master_client.h"

using namespace qar;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Grants whatever is asked, valid for ever: every wait after the first is served from the leftover.
class GenerousSource final : public BandwidthSource {
 public:
  QosBandwidthGrant request(const Caller&, uint64_t) override { return QosBandwidthGrant{0, kMax / 2, kMax, 0, 0}; }
};

Clock::TimePoint farDeadline() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

void BM_ReferenceMutexPair(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_ReferenceMutexPair);

void BM_LimiterWaitFromLeftover(benchmark::State& state) {
  BandwidthLimiter limiter("bench-leftover", std::make_shared<GenerousSource>());
  const Clock::TimePoint deadline = farDeadline();
  limiter.wait(Caller::client(), 1, deadline);
  for (auto _ : state) limiter.wait(Caller::client(), 65536, deadline);
}
BENCHMARK(BM_LimiterWaitFromLeftover);

// 32 threads take turns through one mutex and one condition variable: the cost of handing the turn
// to a sleeping thread.
void BM_ReferenceConditionHandOff(benchmark::State& state) {
  static std::mutex mutex;
  static std::condition_variable condition;
  static bool busy = false;
  for (auto _ : state) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      condition.wait(lock, [] { return !busy; });
      busy = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy = false;
    }
    condition.notify_one();
  }
}
BENCHMARK(BM_ReferenceConditionHandOff)->Threads(32)->UseRealTime();

void BM_LimiterWait32Threads(benchmark::State& state) {
  static BandwidthLimiter* limiter = nullptr;
  static std::once_flag made;
  std::call_once(made, [] { limiter = new BandwidthLimiter("bench-contended", std::make_shared<GenerousSource>()); });
  const Clock::TimePoint deadline = farDeadline();
  for (auto _ : state) limiter->wait(Caller::client(), 65536, deadline);
}
BENCHMARK(BM_LimiterWait32Threads)->Threads(32)->UseRealTime();

// Counts the calls of the token-bucket source it wraps.
class CountingSource final : public BandwidthSource {
 public:
  CountingSource(uint64_t rate) : bucket_(realClock(), rate, rate, 0) {}
  QosBandwidthGrant request(const Caller&, uint64_t bytes) override {
    ++calls;
    return bucket_.request(Caller::client(), bytes);
  }
  std::atomic<uint64_t> calls{0};

 private:
  TokenBucketBandwidthSource bucket_;
};

// Four callers ask for more than a second's worth at a time for 2 s: a grant round every second
// (the source's retry time), each one source call. rate_ratio is the bytes that passed per second
// over the rate; calls_per_round the source calls per round.
void BM_TokenBucketSourceRate(benchmark::State& state) {
  constexpr uint64_t kRate = 64 << 20;
  for (auto _ : state) {
    auto source = std::make_shared<CountingSource>(kRate);
    BandwidthLimiter limiter("bench-bucket", source);
    std::atomic<uint64_t> passed{0};
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        while (!stop) {
          try {
            limiter.wait(Caller::client(), kRate / 2, end + std::chrono::milliseconds(100));
            passed += kRate / 2;
          } catch (const TimeoutException&) {
            return;
          }
          if (std::chrono::steady_clock::now() >= end) stop = true;
        }
      });
    }
    for (std::thread& t : callers) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first round finds an empty bucket; bytes pass at the rounds after 1 s and 2 s.
    const double rounds = 3;
    state.counters["rate_ratio"] = static_cast<double>(passed) / 2.0 / static_cast<double>(kRate);
    state.counters["calls_per_round"] = static_cast<double>(source->calls) / rounds;
    state.counters["seconds"] = seconds;
  }
}
BENCHMARK(BM_TokenBucketSourceRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client without a session: an unlimited group never reaches the master.
struct QosSetup {
  QosSetup() {
    apr_initialize();
    auto configuration = std::make_unique<Configuration>();
    configuration->host = "127.0.0.1";
    configuration->port = 9;
    configuration->mountPoint = "/mnt/bench";
    configuration->subfolder = "/";
    configuration->localHostname = "localhost";
    configuration->requestTimeout = std::chrono::seconds(1);
    configuration->masterConnectTimeout = std::chrono::seconds(1);
    configuration->histogramBucketSize = std::chrono::microseconds(1000);
    configuration->histogramBucketCount = 100;
    record = std::move(configuration);
    client = bench::makeMasterClient(*record);
    service = std::make_unique<QosService>(*client);
  }
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record;
  std::unique_ptr<MasterClient> client;
  std::unique_ptr<QosService> service;
};

// Argument 0: nothing is limited (before any configuration); 1: another group is.
void BM_WaitForIoUnlimitedGroup(benchmark::State& state) {
  static QosSetup setup;
  setup.service->onConfigurationChange(
      QosClientConfiguration{0, state.range(0) == 0 ? std::vector<std::string>{} : std::vector<std::string>{"limited"}});
  const Clock::TimePoint deadline = farDeadline();
  const std::string group = "unlimited";
  for (auto _ : state) setup.service->waitForIo(Caller{1000, 0, 0}, group, 65536, deadline);
}
BENCHMARK(BM_WaitForIoUnlimitedGroup)->Arg(0)->Arg(1);

}  // namespace
