// Round trips through the master session against a test master that answers at once, with 1, 8
// and 32 callers, beside a raw blocking ping-pong of the same packets on one socket (the limit);
// and the time of a whole login on loopback.
#include <apr_general.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "transport/apr_socket.h"
#include "config/configuration.h"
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
void configure(uint16_t port) {
  auto config = session_test::makeSessionConfiguration(port);
  config->mountPoint = "/mnt/bench";
  config->localHostname = "bench";
  config->masterConnectTimeout = 5s;
  config->requestTimeout = 30s;
  gConfiguration = std::move(config);
}

TestMasterOptions serverOptions() { return session_test::makeSessionServerOptions(); }

// One test master and one logged-in session shared by every benchmark thread.
struct Session {
  Session() : master(serverOptions()) {
    master.start();
    configure(master.port());
    connection = std::make_unique<MasterConnection>([] {});
    connection->initialize();
  }
  ~Session() { connection->shutdown(); }
  TestMaster master;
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

void BM_RawPingPong(benchmark::State& state) {
  Session& shared = session();
  AprSocket socket;
  socket.connect("127.0.0.1", shared.master.port(), 5s);
  PacketWriter writer(socket);
  PacketReader reader(socket, PacketReaderMode::kUntilPacketEnd);
  std::vector<double> latencies;
  uint32_t id = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    writer.sendPacketNow(cltoma::readlink::build(id++, 1), 5s);
    NetworkPacket reply = reader.receivePacketNow(5s);
    PacketHeader header;
    deserialize(reply.bytes(), header);
    while (header.type == 0) {  // a heartbeat of the server
      reply = reader.receivePacketNow(5s);
      deserialize(reply.bytes(), header);
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  reportLatencies(state, latencies);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_SendAndReceiveResponse(benchmark::State& state) {
  Session& shared = session();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = shared.connection->sendAndReceiveResponse(cltoma::readlink::build(kMessageIdPlaceholder, 1), 413);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  reportLatencies(state, latencies);
}
BENCHMARK(BM_SendAndReceiveResponse)->UseRealTime()->Threads(1)->Threads(8)->Threads(32);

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
