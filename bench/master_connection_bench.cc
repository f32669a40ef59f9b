// Round trips through the master session against a test master that answers at once, with 1, 8
// and 32 callers, against a raw blocking ping-pong of the same packets on one socket to the same
// server (the limit); and the time of a whole login on loopback.
//
// Wake-ups dominate a loopback round trip: the raw ping-pong hands over twice per round trip, the
// session four times (caller, dispatcher, server, dispatcher, caller). Their price changes with
// how busy the machine is and with where the scheduler puts the threads (an idle virtual CPU is
// slow to wake; two threads that share one CPU hand over cheaply), so a reference taken minutes
// apart says little. Hence the counter vs_raw: each session run divides its rate by that of a raw
// ping-pong run made just before it; and the one-caller case also runs interleaved, a raw and a
// session round trip per iteration. For the session's own cost rather than the scheduler's
// placement, run it on one CPU (taskset -c N).
#include <apr_general.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "transport/apr_socket.h"
#include "config/configuration.h"
#include "mount/client_options.h"
#include "master/master_connection.h"
#include "transport/packet_reader.h"
#include "transport/packet_writer.h"
#include "integration/session_test_configuration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/scoped_logger.h"
#include "testbed/master/test_master.h"

using namespace qar;
using namespace qar::testbed;

namespace {

using namespace std::chrono_literals;

const bool gAprInitialized = [] { return apr_initialize() == APR_SUCCESS; }();

// The tests' session, with time-outs long enough for 32 callers on a loaded machine.
std::unique_ptr<Configuration> configure(uint16_t port) {
  auto config = session_test::makeSessionConfiguration(port);
  config->mountPoint = "/mnt/bench";
  config->localHostname = "bench";
  config->masterConnectTimeout = 5s;
  config->requestTimeout = 30s;
  return config;
}

TestMasterOptions serverOptions() {
  TestMasterOptions options = session_test::makeSessionServerOptions();
  // A log of millions of packets would make the server slower as the run goes on.
  options.logPackets = false;
  return options;
}

// One test master and one logged-in session shared by every benchmark thread.
struct Session {
  Session() : master(serverOptions()) {
    master.start();
    record = configure(master.port());
    connection = std::make_unique<MasterConnection>([] {}, masterConnectionOptions(*record));
    connection->initialize();
  }
  ~Session() { connection->shutdown(); }
  TestMaster master;
  std::unique_ptr<Configuration> record;
  std::unique_ptr<MasterConnection> connection;
};

std::unique_ptr<ScopedLogger> gQuiet;
std::unique_ptr<Session> gSession;
std::mutex gSessionMutex;

Session& session() {
  std::lock_guard<std::mutex> lock(gSessionMutex);
  if (gSession == nullptr) {
    gQuiet = std::make_unique<ScopedLogger>(
        std::make_unique<LevelAwareLogger>(nullptr, LogSeverity::kCritical, TimePrecision::kSeconds));
    gSession = std::make_unique<Session>();
  }
  return *gSession;
}

void reportLatencies(benchmark::State& state, std::vector<double>& latenciesUs) {
  if (latenciesUs.empty()) {
    return;
  }
  std::sort(latenciesUs.begin(), latenciesUs.end());
  auto at = [&](double q) { return latenciesUs[static_cast<size_t>(q * static_cast<double>(latenciesUs.size() - 1))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(latenciesUs.size()), benchmark::Counter::kIsRate);
}

// A blocking ping-pong on a socket of its own to the shared test master.
class RawLink {
 public:
  explicit RawLink(uint16_t port) : writer_(socket_), reader_(socket_, PacketReaderMode::kUntilPacketEnd) {
    socket_.connect("127.0.0.1", port, 5s);
  }

  NetworkPacket exchange() {
    writer_.sendPacketNow(cltoma::readlink::build(id_++, 1), 5s);
    NetworkPacket reply = reader_.receivePacketNow(5s);
    PacketHeader header;
    deserialize(reply.bytes(), header);
    while (header.type == 0) {  // a heartbeat of the server
      reply = reader_.receivePacketNow(5s);
      deserialize(reply.bytes(), header);
    }
    return reply;
  }

 private:
  AprSocket socket_;
  PacketWriter writer_;
  PacketReader reader_;
  uint32_t id_ = 1;
};

NetworkPacket sessionExchange(MasterConnection& connection) {
  return connection.sendAndReceiveResponse(cltoma::readlink::build(kMessageIdPlaceholder, 1), 413).first;
}

double elapsedUs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The rate of the last raw ping-pong run, the reference of the session run that follows it.
double gReferenceRate = 0;

// The argument only tells the runs apart: the caller count of the session run that follows.
void BM_RawPingPong(benchmark::State& state) {
  Session& shared = session();
  RawLink link(shared.master.port());
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    NetworkPacket reply = link.exchange();
    latencies.push_back(elapsedUs(start));
    benchmark::DoNotOptimize(reply);
  }
  reportLatencies(state, latencies);
  const double seconds = std::accumulate(latencies.begin(), latencies.end(), 0.0) / 1e6;
  if (seconds > 0) {
    gReferenceRate = static_cast<double>(latencies.size()) / seconds;
  }
}

// vs_raw: the session's rate with state.threads() callers over the rate of the raw ping-pong run
// just before (a counter summed over the threads: each thread's iterations per reference rate,
// divided by the run's time).
void BM_SendAndReceiveResponse(benchmark::State& state) {
  Session& shared = session();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    NetworkPacket reply = sessionExchange(*shared.connection);
    latencies.push_back(elapsedUs(start));
    benchmark::DoNotOptimize(reply);
  }
  reportLatencies(state, latencies);
  if (gReferenceRate > 0) {
    state.counters["vs_raw"] = benchmark::Counter(static_cast<double>(state.iterations()) / gReferenceRate,
                                                  benchmark::Counter::kIsRate);
  }
}

// Each session run right after a reference run of its own.
BENCHMARK(BM_RawPingPong)->UseRealTime()->Arg(1);
BENCHMARK(BM_SendAndReceiveResponse)->UseRealTime()->Threads(1);
BENCHMARK(BM_RawPingPong)->UseRealTime()->Arg(8);
BENCHMARK(BM_SendAndReceiveResponse)->UseRealTime()->Threads(8);
BENCHMARK(BM_RawPingPong)->UseRealTime()->Arg(32);
BENCHMARK(BM_SendAndReceiveResponse)->UseRealTime()->Threads(32);

// One caller, a raw and a session round trip in every iteration, so that both see the same
// machine: vs_raw is the raw time over the session time.
void BM_SessionAndRawInterleaved(benchmark::State& state) {
  Session& shared = session();
  RawLink link(shared.master.port());
  std::vector<double> raw;
  std::vector<double> viaSession;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(link.exchange());
    raw.push_back(elapsedUs(start));
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sessionExchange(*shared.connection));
    viaSession.push_back(elapsedUs(start));
  }
  if (raw.empty()) {
    return;
  }
  const double rawTotal = std::accumulate(raw.begin(), raw.end(), 0.0);
  const double sessionTotal = std::accumulate(viaSession.begin(), viaSession.end(), 0.0);
  state.counters["vs_raw"] = rawTotal / sessionTotal;
  std::sort(raw.begin(), raw.end());
  std::sort(viaSession.begin(), viaSession.end());
  state.counters["raw_p50_us"] = raw[raw.size() / 2];
  state.counters["session_p50_us"] = viaSession[viaSession.size() / 2];
  state.counters["vs_raw_p50"] = raw[raw.size() / 2] / viaSession[viaSession.size() / 2];
}
BENCHMARK(BM_SessionAndRawInterleaved)->UseRealTime();

void BM_LoginAndClose(benchmark::State& state) {
  Session& shared = session();  // quiet logger and configuration
  TestMaster master(serverOptions());
  master.start();
  configure(master.port());
  for (auto _ : state) {
    MasterConnection connection([] {});
    connection.initialize();
    connection.shutdown();
  }
  configure(shared.master.port());
}
BENCHMARK(BM_LoginAndClose)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
