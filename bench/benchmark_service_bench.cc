// The benchmark service's own benchmarks, measured against raw loopback TCP in the same run:
//
//   BM_ReadStripesVsRaw/standard, /ec42: "read_stripes" of a file of four 16 MiB chunks from
//     in-process test chunkservers (the service's own figure: its data phase), against raw sockets,
//     one per part the reader reads, asking the same servers for the same blocks with one read
//     request per part and chunk and reading the answers into a 64 KiB buffer.
//     ratio = service over raw (goal >= 0.8)
//   BM_WriteChunkVsRaw/standard, /ec42: "write_chunk" of one 16 MiB chunk to chunkservers in sink
//     mode (CRCs checked, bytes dropped), against raw sockets, one per part, sending the same data
//     and parity bytes to a loopback drain.
//     ratio = service over raw (reported)
// Service and raw side take alternating turns so that both meet the same load of the machine.

#include <benchmark/benchmark.h>
#include <apr_general.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "data/benchmark_service.h"
#include "data/data_environment.h"
#include "master/master_client.h"
#include "qar_common/core/block_size.h"
#include "qar_common/core/chunkserver_messages.h"
#include "qar_common/caller.h"
#include "read/block_buffer_pool.h"
#include "read/block_reader.h"
#include "testbed/test_world.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

constexpr uint8_t kChunkSizeBits = 24;
constexpr uint64_t kChunkSize = uint64_t{1} << kChunkSizeBits;
constexpr uint32_t kChunks = 4;
constexpr uint64_t kFileLength = kChunks * kChunkSize;
constexpr uint32_t kBlocksPerChunk = kChunkSize / kQarBlockSize;
constexpr double kGB = 1e9;

enum Layout { kStandard = 0,
              kEc42 = 1 };

uint32_t dataParts(Layout layout) { return layout == kStandard ? 1 : 4; }
uint32_t parityParts(Layout layout) { return layout == kStandard ? 0 : 2; }
ChunkPart partOf(Layout layout, uint32_t k) {
  if (layout == kStandard) return ChunkPart::getStandardChunkPart();
  return k < 4 ? ChunkPart::getDataChunkPart(4, k) : ChunkPart::getParityChunkPart(4, k - 4);
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A master and six chunkservers in this process (server k holds part k of the 4 + 2 files, server 0
// the standard copies), one file of four chunks per layout, and a client session.
class World {
 public:
  World() {
    apr_initialize();
    testbed::TestWorldOptions options;
    options.master.chunkSizeBits = kChunkSizeBits;
    options.master.heartbeatPeriod = std::chrono::milliseconds(500);
    options.chunkservers = 6;
    options.chunkserver.logPackets = false;
    options.chunkserver.sink = true;
    world_ = std::make_unique<testbed::TestWorld>(options);
    world_->start();
    const std::vector<uint8_t> contents = testbed::ChunkContents::generateBytes(kFileLength, 0xBE7C);
    world_->createFile("standard", contents, {testbed::TestWorld::standardCopies({0})});
    world_->createFile("ec42", contents, {testbed::TestWorld::stripe(4, 2, {0, 1, 2, 3, 4, 5})});

    auto configuration = std::make_unique<Configuration>();
    configuration->host = "127.0.0.1";
    configuration->port = world_->entryPort();
    configuration->mountPoint = "/mnt/bench";
    configuration->subfolder = "/";
    configuration->localHostname = "localhost";
    configuration->requestTimeout = std::chrono::seconds(10);
    configuration->masterConnectTimeout = std::chrono::seconds(10);
    configuration->checkReadCrc = true;
    record_ = std::move(configuration);
    environment_ = std::make_unique<DataEnvironment>(chunkservers_.connections,
                                                     &record_->checkReadCrc, realClock());
    // As in the client: the reserve of idle block buffers at its default size (residual-memory-size
    // 64 MiB), which the data service sets at start.
    environment_->idleBlockBuffers().setMaxPreservedItemCount(1024);
    client_ = bench::makeMasterClient(*record_, &chunkservers_);
    client_->initializeSession();
    if (client_->chunkSize() != kChunkSize) throw std::runtime_error("the master's chunk size was not taken");
  }
  ~World() {
    client_->closeSession();
    client_.reset();
    world_->stop();
  }

  MasterClient& client() { return *client_; }
  ChunkserverConnections& chunkservers() { return chunkservers_; }
  DataEnvironment& environment() { return *environment_; }
  testbed::TestWorld& servers() { return *world_; }
  NetworkAddress address(uint32_t k) { return NetworkAddress(testbed::TestChunkserver::kIp, world_->chunkserver(k).port()); }
  // Where new chunks go: the layout's parts on servers 0.. in order.
  void placeNewChunks(Layout layout) {
    std::vector<testbed::NodeChunkLocation> locations;
    for (uint32_t k = 0; k < dataParts(layout) + parityParts(layout); ++k) {
      locations.push_back({testbed::TestChunkserver::kIp, world_->chunkserver(k).port(), partOf(layout, k)});
    }
    world_->files().setChunkLocations(locations);
  }
  testbed::NodeChunk chunkOf(const std::string& name, uint32_t index) {
    uint32_t inode = 0;
    world_->files().lookup(1, name, false, inode);
    uint64_t length = 0;
    testbed::NodeChunk chunk;
    world_->files().readChunk(inode, index, length, chunk);
    return chunk;
  }

 private:
  std::unique_ptr<testbed::TestWorld> world_;
  bench::BenchChunkservers chunkservers_;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record_;
  std::unique_ptr<DataEnvironment> environment_;
  std::unique_ptr<MasterClient> client_;
};

World& world() {
  static World instance;
  return instance;
}

// Runs benchmarks through the service and hands back each result line.
class ServiceTurns {
 public:
  ServiceTurns() : service_(world().client(), world().environment(), options()) {
    service_.setCallback([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    });
  }

  // The data phase of one benchmark in seconds, as its line reports it.
  double run(bool read, const std::string& path) {
    if (read) {
      service_.benchmarkReadStripes(path);
    } else {
      service_.benchmarkWriteChunk(path);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !lines_.empty(); })) {
      throw std::runtime_error("no result within a minute");
    }
    const std::string line = lines_.front();
    lines_.clear();
    const size_t at = line.find("time_elapsed=");
    if (line.find(" succeeded: ") == std::string::npos || at == std::string::npos) throw std::runtime_error(line);
    return std::stod(line.substr(at + 13)) / 1e6;
  }

 private:
  static BenchmarkService::Options options() {
    BenchmarkService::Options o;
    // The product's defaults: the record made here leaves the chunkserver time-outs zero.
    o.stripeReader = StripeReader::Options();
    o.stripeWriter = StripeWriter::Options();
    return o;
  }

  BenchmarkService service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// One plain socket per data part to the servers the service reads from; per chunk one read request
// for each part's share of whole stripes, the answers read into one 64 KiB buffer.
class RawReads {
 public:
  explicit RawReads(Layout layout) : layout_(layout), streams_(dataParts(layout)) {
    for (uint32_t k = 0; k < streams_.size(); ++k) {
      streams_[k].socket.connect(world().address(k), std::chrono::seconds(5));
      descriptors_.push_back({transport_test::descriptorOf(streams_[k].socket), POLLIN, 0});
    }
  }

  double turn(const std::string& name) {
    const double start = steadySeconds();
    const uint32_t blocksPerPart = (kBlocksPerChunk + streams_.size() - 1) / streams_.size();
    const uint64_t answer = uint64_t{blocksPerPart} * (kReadDataHeadSize + kQarBlockSize) + kReadStatusPacketSize;
    for (uint32_t chunk = 0; chunk < kChunks; ++chunk) {
      const testbed::NodeChunk stored = world().chunkOf(name, chunk);
      for (uint32_t k = 0; k < streams_.size(); ++k) {
        const NetworkPacket packet = cltocs::read::build(stored.chunkId, stored.version, partOf(layout_, k),
                                                         /*readOffset=*/0, /*readSize=*/blocksPerPart * kQarBlockSize,
                                                         /*acceptedCrcPolynomials=*/BlockReader::kAcceptedCrcPolynomials);
        if (streams_[k].socket.write(packet.data(), packet.size()) != packet.size()) {
          throw std::runtime_error("request not sent");
        }
        streams_[k].left = answer;
      }
      receive();
    }
    return steadySeconds() - start;
  }

 private:
  struct Stream {
    AprSocket socket;
    uint64_t left = 0;
  };

  void receive() {
    const double giveUp = steadySeconds() + 30;
    size_t open = streams_.size();
    while (open > 0) {
      if (steadySeconds() > giveUp) throw std::runtime_error("raw read answers incomplete after 30 s");
      bool progress = false;
      for (uint32_t k = 0; k < streams_.size(); ++k) {
        Stream& stream = streams_[k];
        if (stream.left == 0) continue;
        const ssize_t n = ::read(descriptors_[k].fd, buffer_.data(), std::min<uint64_t>(buffer_.size(), stream.left));
        if (n <= 0) continue;
        progress = true;
        stream.left -= n;
        if (stream.left == 0) --open;
      }
      if (!progress) ::poll(descriptors_.data(), descriptors_.size(), 100);
    }
    benchmark::DoNotOptimize(buffer_.data());
  }

  const Layout layout_;
  std::vector<Stream> streams_;
  std::vector<pollfd> descriptors_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kQarBlockSize);
};

// A loopback listener whose accepted connections are read and dropped, each by a thread of its own.
class Drain {
 public:
  Drain() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no drain listener");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        readers_.emplace_back([connection] {
          std::vector<uint8_t> buffer(1 << 18);
          while (::read(connection, buffer.data(), buffer.size()) > 0) {
          }
          ::close(connection);
        });
      }
    });
  }
  ~Drain() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (std::thread& reader : readers_) reader.join();
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

// One socket per part (data and parity) to the drain; per turn each sends its part's share of one
// chunk in 64 KiB writes, round-robin.
class RawWrites {
 public:
  explicit RawWrites(Layout layout) : sockets_(dataParts(layout) + parityParts(layout), -1) {
    blocksPerPart_ = (kBlocksPerChunk + dataParts(layout) - 1) / dataParts(layout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(drain_.port());
    for (int& s : sockets_) {
      s = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("no drain connection");
      }
    }
  }
  ~RawWrites() {
    for (int s : sockets_) ::close(s);
  }

  double turn() {
    const double start = steadySeconds();
    for (uint32_t b = 0; b < blocksPerPart_; ++b) {
      for (int s : sockets_) {
        size_t sent = 0;
        while (sent < block_.size()) {
          const ssize_t n = ::write(s, block_.data() + sent, block_.size() - sent);
          if (n <= 0) throw std::runtime_error("raw write failed");
          sent += n;
        }
      }
    }
    return steadySeconds() - start;
  }

 private:
  Drain drain_;
  std::vector<int> sockets_;
  uint32_t blocksPerPart_ = 0;
  std::vector<uint8_t> block_ = std::vector<uint8_t>(kQarBlockSize, 'x');
};

void report(benchmark::State& state, double bytesPerTurn, double serviceSeconds, double rawSeconds) {
  const double bytes = double(state.iterations()) * bytesPerTurn;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["service_GBps"] = bytes / serviceSeconds / kGB;
  state.counters["raw_GBps"] = bytes / rawSeconds / kGB;
  state.counters["ratio"] = rawSeconds / serviceSeconds;
}

void BM_ReadStripesVsRaw(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  const std::string name = layout == kStandard ? "standard" : "ec42";
  ServiceTurns service;
  RawReads raw(layout);
  double serviceSeconds = 0;
  double rawSeconds = 0;
  uint64_t turn = 0;
  for (auto _ : state) {
    double serviceTurn = 0;
    // Each side goes first every other turn.
    if (turn++ % 2 == 0) {
      rawSeconds += raw.turn(name);
      serviceTurn = service.run(true, "/" + name);
    } else {
      serviceTurn = service.run(true, "/" + name);
      rawSeconds += raw.turn(name);
    }
    serviceSeconds += serviceTurn;
    state.SetIterationTime(serviceTurn);
  }
  report(state, double(kFileLength), serviceSeconds, rawSeconds);
}
BENCHMARK(BM_ReadStripesVsRaw)->Arg(kStandard)->Arg(kEc42)->ArgName("layout")->UseManualTime()->MinTime(2.0);

void BM_WriteChunkVsRaw(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  world().placeNewChunks(layout);
  ServiceTurns service;
  RawWrites raw(layout);
  double serviceSeconds = 0;
  double rawSeconds = 0;
  static uint64_t files = 0;
  uint64_t turn = 0;
  for (auto _ : state) {
    const std::string path = "/written-" + std::to_string(files++);
    double serviceTurn = 0;
    if (turn++ % 2 == 0) {
      rawSeconds += raw.turn();
      serviceTurn = service.run(false, path);
    } else {
      serviceTurn = service.run(false, path);
      rawSeconds += raw.turn();
    }
    serviceSeconds += serviceTurn;
    state.SetIterationTime(serviceTurn);
  }
  report(state, double(kChunkSize), serviceSeconds, rawSeconds);
}
BENCHMARK(BM_WriteChunkVsRaw)->Arg(kStandard)->Arg(kEc42)->ArgName("layout")->UseManualTime()->MinTime(2.0);

}  // namespace
