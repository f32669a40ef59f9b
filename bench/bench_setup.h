// The set-up that several benchmarks share: the test master's options, a client configuration for
// a session on loopback, the product's read-window defaults, a loopback listener and a set-up made once per run. Each benchmark
// keeps only what sets its own run apart. Called from the benchmarks' set-up, one thread at a time;
// nothing here throws.
#ifndef QAR_BENCH_BENCH_SETUP_H_
#define QAR_BENCH_BENCH_SETUP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "harness/figures.h"
#include "config/option_defaults.h"
#include "master/master_client.h"
#include "mount/client_options.h"
#include "testbed/master/test_master.h"
#include "transport/transport_test_util.h"

namespace qar::bench {

// A positive count from the environment, or `fallback`.
inline size_t fromEnvironment(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atol(text) > 0 ? static_cast<size_t>(std::atol(text)) : fallback;
}

// A master that beats every half second and keeps no packet log: a log of millions of packets
// would slow the server down as the run goes on.
inline testbed::TestMasterOptions quietMasterOptions() {
  testbed::TestMasterOptions options;
  options.heartbeatPeriod = std::chrono::milliseconds(500);
  options.logPackets = false;
  return options;
}

// What a session on 127.0.0.1:`port` needs, with timeouts long enough for a loaded machine.
inline std::unique_ptr<Configuration> sessionConfiguration(uint16_t port) {
  auto configuration = std::make_unique<Configuration>();
  configuration->host = "127.0.0.1";
  configuration->port = port;
  configuration->mountPoint = "/mnt/bench";
  configuration->subfolder = "/";
  configuration->localHostname = "localhost";
  configuration->registrationFlags = 0xA;
  configuration->requestTimeout = std::chrono::seconds(10);
  configuration->masterConnectTimeout = std::chrono::seconds(10);
  configuration->histogramBucketSize = std::chrono::microseconds(1000);
  configuration->histogramBucketCount = 100;
  return configuration;
}

// The product's defaults for the read window and the prefetch request sizes, so that a read
// benchmark measures what a mount would do.
inline void setProductReadWindow(Configuration& configuration) {
  using namespace option_defaults;
  configuration.prefetchMinRequestSize = DataAmount(kPrefetchMinRequestSize.bytes());
  configuration.prefetchMaxRequestSize = DataAmount(kPrefetchMaxRequestSize.bytes());
  configuration.maxStreamsPerDescriptor = kMaxStreamsPerDescriptor.count();
  configuration.readRequestsToRemember = kReadRequestsToRemember.count();
  configuration.minReadWindow = kReadWindow.countItem(0);
  configuration.maxReadWindow = kReadWindow.countItem(1);
  configuration.readWindowFactor = kReadWindowCoefficients.fractionItem(1);
  configuration.readWindowExponent = kReadWindowCoefficients.fractionItem(0);
}

// The chunkserver connections of one benchmark client: histograms of 100 buckets of 1 ms, 10 extra
// connections a second with a burst of 500.
struct BenchChunkservers : transport_test::TestChunkserverConnections {
  BenchChunkservers() : TestChunkserverConnections(10, 500) {}
};

// A master client of `configuration` as the mount builds one; it learns the chunkservers' versions
// into `chunkservers` when one is given. `configuration` must outlive the client.
inline std::unique_ptr<MasterClient> makeMasterClient(const Configuration& configuration,
                                                      BenchChunkservers* chunkservers = nullptr) {
  MasterClient::Options options = masterClientOptions(configuration);
  if (chunkservers != nullptr) options.chunkserverStatistics = &chunkservers->connections.statistics();
  return std::make_unique<MasterClient>([] {}, options);
}

inline sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A socket listening on a free loopback port, which lands in `port`. The socket is returned even
// when a step failed: the connection that follows then fails where the benchmark reports it.
inline int listenOnLoopback(int backlog, uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof(address);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, backlog);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// One `T`, made on first use and destroyed at exit before the statics it uses, which were made
// before it registered its removal.
template <typename T>
T& madeOnFirstUse() {
  static T* instance = [] {
    auto* made = new T;
    std::atexit([] { delete &madeOnFirstUse<T>(); });
    return made;
  }();
  return *instance;
}

}  // namespace qar::bench

#endif  // QAR_BENCH_BENCH_SETUP_H_
