// The master proxy on loopback: keep-alive round trips per second over TCP and the Unix socket with 1
// and 32 tools, against a raw ping-pong of the same 8 bytes; a forwarded request's median against a
// raw ping-pong plus a direct MasterClient round trip, measured in one run; and the time from
// connecting to the first reply, with 1,000 other loopback links open (whose owners the TCP
// identity lookup has to search past).
#include <apr_general.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "data/data_environment.h"
#include "data/data_service.h"
#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "integration/master_client_fixture.h"
#include "metadata/metadata_service.h"
#include "proxy/master_proxy.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/operation_table.h"
#include "testbed/master/test_master.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"
#include "testbed/tool/tool_client.h"

using namespace qar;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Echoes every 8 bytes it reads, one thread per connection: the floor under any proxy round trip.
class EchoServer {
 public:
  // The listener is opened before the acceptor thread starts, because that thread reads listener_
  // without a lock. The member port_ begins at 0 and is filled in by the same call, so port() is
  // usable as soon as the constructor returns.
  EchoServer() {
    listener_ = bench::listenOnLoopback(1024, port_);
    std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The connection thread captures its descriptor by value and touches no member, so it may
        // go on running after the EchoServer itself is gone.
        std::thread([fd] {
          // Without TCP_NODELAY the kernel could hold back a small reply while earlier data is
          // unacknowledged, and that delay would show up in the floor being measured.
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          uint8_t buffer[8];
          for (;;) {
            // TCP keeps no message boundaries: 8 bytes may arrive as 3 and then 5, so the loop
            // gathers a full buffer before answering. A result of 0 (the peer closed) or below 0
            // ends the thread.
            size_t got = 0;
            while (got < sizeof(buffer)) {
              const ssize_t n = ::recv(fd, buffer + got, sizeof(buffer) - got, 0);
              if (n <= 0) {
                ::close(fd);
                return;
              }
              got += static_cast<size_t>(n);
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole benchmark process.
            if (::send(fd, buffer, sizeof(buffer), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(buffer))) {
              ::close(fd);
              return;
            }
          }
        }).detach();
      }
    }).detach();
  }
  // The threads end with the process; closing the listener ends the acceptor's wait.
  ~EchoServer() { ::shutdown(listener_, SHUT_RDWR); }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

// Connections that only stay open, so that /proc/net/tcp holds 2 x `count` more entries.
class IdleLinks {
 public:
  explicit IdleLinks(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = bench::loopbackAddress(port);
      // A link is kept, and counted by size(), once its connect has succeeded, so size() can be
      // lower than the count asked for.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) fds_.push_back(fd);
    }
  }
  // Closing a link makes the echo server's recv on the other end return 0, which ends the thread
  // that was parked on it.
  ~IdleLinks() {
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The servers, a session, the services and the two proxies, made once.
struct Setup {
  // Built from the bottom up: the master must be listening before its port goes into the
  // configuration, the client needs that configuration, the services need the client, and the
  // proxies need all of these.
  Setup() {
    apr_initialize();
    testbed::TestMasterOptions options;
    options.heartbeatPeriod = 500ms;
    options.logPackets = false;
    master = std::make_unique<testbed::TestMaster>(options);
    // The handlers go into the operation table before start(), so no session can meet a master
    // that lacks them.
    handlers = testbed::installMetadataHandlers(master->operations());
    master->start();
    auto configuration = master_client_test::makeConfiguration(master->port());
    configuration->requestTimeout = 30s;
    configuration->decomposePaths = true;
    configuration->fileAttributesCacheTimeout = 30s;
    // Moving the pointer leaves the Configuration at the same address, which matters because the
    // environment below is handed a pointer to its checkReadCrc field.
    record = std::move(configuration);
    client = bench::makeMasterClient(*record, &chunkservers);
    client->initializeSession();
    DataService::Options serviceOptions;
    serviceOptions.writeCache = WriteCache::Options();
    serviceOptions.writeCache.writeBuffersMaxSize = 64 << 20;
    serviceOptions.writeCache.writebackThreads = 1;
    serviceOptions.stripePrefetchThreads = 1;
    environment = std::make_unique<DataEnvironment>(chunkservers.connections,
                                                    &record->checkReadCrc, realClock());
    data = std::make_unique<DataService>(*client, replayLog, LockSemantics::kPosix, *environment, serviceOptions);
    metadata = std::make_unique<MetadataService>(*data, *client, replayLog, changes, metadataServiceOptions(*record));
    MasterProxy::Options proxyOptions;
    proxyOptions.requestTimeout = 30s;
    // Names are decomposed on the way, as the record above asks.
    proxyOptions.decomposePaths = true;
    // The benchmark's tools run inside this process, so the uid they connect with is this
    // process's own.
    proxyOptions.clientUid = ::getuid();
    tcpProxy = std::make_unique<MasterProxy>(*metadata, *data, *client, proxyOptions);
    std::filesystem::create_directories(socketDir);
    // The second proxy reuses the options of the first with just the socket directory added, and
    // the directory is created beforehand. Both sit on the same services and session, so the TCP
    // and Unix runs differ in the transport and not in what lies behind it.
    proxyOptions.unixSocketDir = socketDir;
    unixProxy = std::make_unique<MasterProxy>(*metadata, *data, *client, proxyOptions);
  }
  // Tears down in reverse: the proxies refer to the services, metadata refers to data, and data is
  // shut down while the client still has its session. The master stops after the session is
  // closed. The environment is freed later with the remaining members, when data no longer refers
  // to it.
  ~Setup() {
    unixProxy.reset();
    tcpProxy.reset();
    metadata.reset();
    data->shutdown();
    data.reset();
    client->closeSession();
    client.reset();
    master->stop();
    std::filesystem::remove_all(socketDir);
  }

  testbed::ToolClient tool(bool overUnix) const {
    return overUnix ? testbed::ToolClient::overUnixSocket(unixProxy->unixSocketPath())
                    : testbed::ToolClient::overTcp(tcpProxy->listenPort());
  }

  // The process id in the name keeps two runs on one machine from sharing, or deleting, each
  // other's socket directory.
  const std::string socketDir = "/tmp/qar-proxy-bench-" + std::to_string(::getpid());
  std::unique_ptr<testbed::TestMaster> master;
  std::shared_ptr<testbed::MetadataHandlers> handlers;
  // Declared ahead of client and environment, which are given its address and its connections, so
  // it is destroyed after them.
  bench::BenchChunkservers chunkservers;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record;
  std::unique_ptr<MasterClient> client;
  ReplayLog replayLog;
  Oplog<char> changes{1 << 20};
  std::unique_ptr<DataEnvironment> environment;
  std::unique_ptr<DataService> data;
  std::unique_ptr<MetadataService> metadata;
  std::unique_ptr<MasterProxy> tcpProxy;
  std::unique_ptr<MasterProxy> unixProxy;
  EchoServer echo;
};

// A function-local static is initialised once even when 32 benchmark threads arrive together: one
// builds it and the others wait. It is destroyed at process exit.
Setup& setup() {
  static Setup instance;
  return instance;
}

// The caller owns the returned descriptor and closes it. Nagle's delay is switched off here as on
// the server's side, so neither direction waits for an acknowledgement.
int connectRaw(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = bench::loopbackAddress(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// One blocking round trip: it ends when all 8 bytes are back, however many pieces they come in.
// The contents do not matter, so the send buffer doubles as the receive buffer. Returns false on a
// short send, an error or a closed connection.
bool pingPong(int fd) {
  uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(fd, bytes, sizeof(bytes), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(bytes))) return false;
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::recv(fd, bytes + got, sizeof(bytes) - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// size, rounded down: 3,000 samples at 0.5 give index 1,500. The min keeps p = 1 inside the array,
// and an empty set gives 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

void BM_RawPingPong(benchmark::State& state) {
  // Connecting happens before the timed loop, and with 32 threads each has a connection, and hence
  // an echo thread, of its own.
  const int fd = connectRaw(setup().echo.port());
  for (auto _ : state) {
    if (!pingPong(fd)) state.SkipWithError("echo failed");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because a caller spends most of a round trip blocked, which its CPU time would
// not show.
BENCHMARK(BM_RawPingPong)->Threads(1)->Threads(32)->UseRealTime();

void keepAlives(benchmark::State& state, bool overUnix) {
  // Each benchmark thread makes its own tool, so 32 threads mean 32 connections to the proxy
  // rather than one shared link.
  testbed::ToolClient tool = setup().tool(overUnix);
  const testbed::TestbedPacket keepAlive = testbed::tool_request::keepAlive();
  for (auto _ : state) {
    if (!tool.exchange(keepAlive, 10s)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ProxyKeepAliveTcp(benchmark::State& state) { keepAlives(state, false); }
void BM_ProxyKeepAliveUnix(benchmark::State& state) { keepAlives(state, true); }
BENCHMARK(BM_ProxyKeepAliveTcp)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_ProxyKeepAliveUnix)->Threads(1)->Threads(32)->UseRealTime();

// In one run, interleaved: a raw ping-pong, the echo request sent by MasterClient itself, and the
// same request forwarded by the proxy. Reports the three medians and forwarded / (raw + direct).
void BM_ForwardedAgainstDirect(benchmark::State& state) {
  Setup& s = setup();
  const int raw = connectRaw(s.echo.port());
  testbed::ToolClient tool = s.tool(false);
  const testbed::TestbedPacket echo = testbed::tool_request::forwarded(testbed::op::kEcho, 0, {1, 2, 3, 4});
  // Built from the same bytes the tool sends, so the direct and the forwarded request differ in
  // their route alone.
  const NetworkPacket direct(echo.bytes());
  std::vector<double> rawSamples, directSamples, forwardedSamples;
  for (auto _ : state) {
    // Neighbouring samples share a clock reading, and the samples are stored after t3, so growth
    // of the vectors falls into none of the three intervals.
    auto t0 = Clock::now();
    pingPong(raw);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(s.client->forwardPacketAndReceiveResponse(direct));
    auto t2 = Clock::now();
    if (!tool.exchange(echo, 10s)) state.SkipWithError("no reply");
    auto t3 = Clock::now();
    rawSamples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    directSamples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    forwardedSamples.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  ::close(raw);
  const double rawP50 = percentile(rawSamples, 0.5);
  const double directP50 = percentile(directSamples, 0.5);
  const double forwardedP50 = percentile(forwardedSamples, 0.5);
  state.counters["raw_p50_us"] = rawP50;
  state.counters["direct_p50_us"] = directP50;
  state.counters["forwarded_p50_us"] = forwardedP50;
  // With medians of 20 us raw, 60 us direct and 96 us forwarded this gives 96 / (20 + 60) = 1.2:
  // the proxy adds a fifth to what one more hop and the request itself cost.
  state.counters["forwarded_over_raw_plus_direct"] = forwardedP50 / (rawP50 + directP50);
}
BENCHMARK(BM_ForwardedAgainstDirect)->Iterations(3000)->UseRealTime();

void connectToFirstReply(benchmark::State& state, bool overUnix) {
  Setup& s = setup();
  std::unique_ptr<IdleLinks> links;
  // The idle links go to the echo server, so they lengthen the system's TCP table without
  // occupying the proxy. They stay open until the function returns.
  if (!overUnix) links = std::make_unique<IdleLinks>(s.echo.port(), 1000);
  const testbed::TestbedPacket keepAlive = testbed::tool_request::keepAlive();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The tool is made inside the timed part, so connecting and whatever the proxy does for a new
    // connection are counted. It is destroyed after the sample is taken, so closing is not in the
    // percentiles.
    testbed::ToolClient tool = s.tool(overUnix);
    if (!tool.exchange(keepAlive, 10s)) state.SkipWithError("no reply");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(samples, 0.5);
  // With the 500 iterations set below, this is index 495 of the sorted samples, leaving four
  // slower ones above it.
  state.counters["p99_us"] = percentile(samples, 0.99);
  if (links) state.counters["other_links"] = static_cast<double>(links->size());
}
void BM_ConnectToFirstReplyTcp(benchmark::State& state) { connectToFirstReply(state, false); }
void BM_ConnectToFirstReplyUnix(benchmark::State& state) { connectToFirstReply(state, true); }
BENCHMARK(BM_ConnectToFirstReplyTcp)->Iterations(500)->UseRealTime();
BENCHMARK(BM_ConnectToFirstReplyUnix)->Iterations(500)->UseRealTime();

// The identity lookup alone, on one accepted loopback connection with 1,000 other links open.
void BM_TcpPeerLookup(benchmark::State& state) {
  Setup& s = setup();
  IdleLinks links(s.echo.port(), 1000);
  uint16_t port = 0;
  const int listener = bench::listenOnLoopback(1, port);
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // for a listening socket before accept is called.
  const int client = connectRaw(port);
  const int accepted = ::accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    // Both ends of the connection belong to this process, so an owner exists to be found in every
    // iteration.
    if (!tcpSocketPeer(accepted)) state.SkipWithError("no owner");
  }
  ::close(accepted);
  ::close(client);
  ::close(listener);
}
BENCHMARK(BM_TcpPeerLookup)->UseRealTime();

}  // namespace
