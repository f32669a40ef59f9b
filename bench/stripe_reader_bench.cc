// Sequential reads through StripeReader from test chunkservers on loopback (which serve precomputed
// blocks and CRCs), against raw loopback streams of the same answers from the same servers read into
// 64 KiB buffers; erasure-coded reads with a data part absent or a data server silent against the
// healthy read; and the CPU that CRC checks and rebuilds cost on the reading thread.
//
//   ratio (standard) = BM_StripeReader/standard / BM_RawStreams/1      (goal >= 0.8)
//   ratio (EC 4+2)   = BM_StripeReader/ec42 / BM_RawStreams/4          (goal >= 0.8)
//   ratio (degraded) = BM_StripeReader/ec42_absent_part or /ec42_silent_server / BM_StripeReader/ec42
//                                                                       (goal >= 0.6)
//   crc_share, rebuild_share: CPU of the CRC checks and rebuilds (measured alone, per GiB) over the
//   reading thread's CPU for the same bytes (goal together <= 0.10 on the healthy read).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "qar_common/core/crc.h"
#include "qar_common/erasure_coding.h"
#include "read/stripe_reader.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

constexpr uint64_t kChunkId = 0x00C4'0000'0000'0011;
constexpr uint32_t kChunkVersion = 2;
constexpr uint32_t kChunkBlocks = 1024;         // one whole chunk: 64 MiB of data
constexpr uint32_t kStripesPerRequest = 64;     // stripes asked for at once
constexpr uint32_t kRequestsInFlight = 2;
constexpr uint64_t kBytesPerIteration = uint64_t{kChunkBlocks} * kQarBlockSize;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// As in the client: read CRC checks on, and the reserve of idle block buffers at its default size
// (residual-memory-size 64 MiB), which the data service sets at start.
const bool gClientSettings = [] {
  static_cast<void>(transport_test::gConfigurationPublished);
  gConfiguration->checkReadCrc = true;
  BlockBufferPool::getPreservedBlockBuffers().setMaxPreservedItemCount(1024);
  return true;
}();

double counterSum(const char* name) {
  return double(UsageStats::getInstance().registerCounter(std::string("StripeReader.first.") + name).load() +
                UsageStats::getInstance().registerCounter(std::string("StripeReader.next.") + name).load());
}

// Six chunkservers, each holding every part of one chunk: server k serves data part k (k < 4) or
// parity part k - 4 of the 4 + 2 layout, and server 0 also the standard copy.
class Servers {
 public:
  Servers() {
    auto contents = testbed::ChunkContents::generated(kChunkBlocks * kQarBlockSize, 0x5EED);
    for (uint8_t k = 0; k < 6; ++k) {
      testbed::TestChunkserverOptions options;
      options.logPackets = false;
      auto server = std::make_unique<testbed::TestChunkserver>(options);
      std::vector<ChunkPart> parts{part(k)};
      if (k == 0) {
        parts.push_back(ChunkPart::getStandardChunkPart());
      }
      server->store().put(kChunkId, kChunkVersion, contents, parts);
      server->start();
      servers_.push_back(std::move(server));
    }
  }

  static ChunkPart part(uint8_t k) {
    return k < 4 ? ChunkPart::getDataChunkPart(4, k) : ChunkPart::getParityChunkPart(4, k - 4);
  }
  NetworkAddress address(size_t k) const { return NetworkAddress(testbed::TestChunkserver::kIp, servers_[k]->port()); }
  ChunkPartWithAddress location(uint8_t k) const { return ChunkPartWithAddress(address(k), part(k)); }
  testbed::TestChunkserver& operator[](size_t k) { return *servers_[k]; }

 private:
  std::vector<std::unique_ptr<testbed::TestChunkserver>> servers_;
};

Servers& servers() {
  static Servers gServers;
  return gServers;
}

// What one GiB of CRC-32C checks, and of rebuilding one data block of every 4 + 2 stripe from the
// other three and parity 0, cost a thread in CPU nanoseconds.
struct UnitCosts {
  double crcNsPerGiB = 0;
  double rebuildNsPerGiB = 0;
};

const UnitCosts& unitCosts() {
  static const UnitCosts costs = [] {
    UnitCosts measured;
    std::vector<BlockBuffer> blocks(64);
    uint32_t sink = 0;
    const int rounds = 64;
    double start = threadCpuNs();
    for (int r = 0; r < rounds; ++r) {
      for (const BlockBuffer& block : blocks) {
        sink += qarCrc32(block.data(), kQarBlockSize, CrcPolynomial::kCrc32C);
      }
    }
    benchmark::DoNotOptimize(sink);
    measured.crcNsPerGiB = (threadCpuNs() - start) / (double(rounds) * blocks.size() * kQarBlockSize / kGiB);

    BlockBuffer rebuilt;
    start = threadCpuNs();
    for (int r = 0; r < rounds * 16; ++r) {
      ErasureCoding coding(4);
      coding.addMissingBlock(ChunkPart::getDataChunkPart(4, 1), rebuilt);
      coding.addBlock(ChunkPart::getDataChunkPart(4, 0), blocks[0]);
      coding.addBlock(ChunkPart::getDataChunkPart(4, 2), blocks[1]);
      coding.addBlock(ChunkPart::getDataChunkPart(4, 3), blocks[2]);
      coding.addBlock(ChunkPart::getParityChunkPart(4, 0), blocks[3]);
      coding.calculateMissingDataBlocks();
    }
    // Each rebuild completes one stripe of four data blocks.
    measured.rebuildNsPerGiB = (threadCpuNs() - start) / (double(rounds) * 16 * 4 * kQarBlockSize / kGiB);
    return measured;
  }();
  return costs;
}

enum Layout { kStandard, kEc42, kEc42AbsentPart, kEc42SilentServer };

// Reads the whole chunk per iteration, over and over, through one reader that lives across
// iterations as a file's read stream does, with two requests of 64 stripes in flight.
void BM_StripeReader(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  ChunkInfo chunk{kChunkId, kChunkVersion, {}};
  uint32_t width = 4;
  if (layout == kStandard) {
    width = 1;
    chunk.locations.emplace_back(servers().address(0), ChunkPart::getStandardChunkPart());
  } else {
    for (uint8_t k = 0; k < 6; ++k) {
      if (layout != kEc42AbsentPart || k != 1) {
        chunk.locations.push_back(servers().location(k));
      }
    }
  }
  if (layout == kEc42SilentServer) {
    servers()[1].addFault(testbed::ChunkFault::silent(), nullptr, testbed::FaultScript::kForever);
  }
  const uint32_t stripesInChunk = kChunkBlocks / width;
  const double rebuildsBefore = counterSum("from-parity");
  const double swiftReadsBefore = counterSum("swift-read.done");
  const double reconnectsBefore = counterSum("reconnect.done");

  // The defaults of the cs-* options (the test configuration record leaves them at 0).
  StripeReader reader(chunk, StripeReader::Options{});
  uint32_t next = 0;  // the next stripe to ask for, modulo the chunk
  auto request = [&] {
    const auto [begin, end] = reader.requestedStripeRange();
    if (begin != end && end == stripesInChunk) {
      return;  // the range restarts at 0 once it is read to the end
    }
    reader.enqueueStripeRequests(next, kStripesPerRequest);
    next = (next + kStripesPerRequest) % stripesInChunk;
  };
  for (uint32_t i = 0; i < kRequestsInFlight; ++i) {
    request();
  }
  uint64_t checksum = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = threadCpuNs();
    for (uint32_t s = 0; s < stripesInChunk; ++s) {
      Stripe stripe = reader.readNextStripe(Timeout(std::chrono::seconds(10)));
      checksum += stripe[0].data()[s % kQarBlockSize];
      const auto [begin, end] = reader.requestedStripeRange();
      if (begin == end) {
        request();
        request();
      } else if (end - begin <= (kRequestsInFlight - 1) * kStripesPerRequest) {
        request();
      }
    }
    cpu += threadCpuNs() - start;
  }
  benchmark::DoNotOptimize(checksum);
  reader.endSession();
  if (layout == kEc42SilentServer) {
    servers()[1].clearFaults();
  }

  const double gib = double(state.iterations()) * kBytesPerIteration / kGiB;
  const double rebuilt = counterSum("from-parity") - rebuildsBefore;
  const double rebuiltGiB = rebuilt * width * kQarBlockSize / kGiB;
  // Blocks whose CRC was checked: the data read, and in a rebuild the parity block read instead.
  const double checkedGiB = gib;
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerIteration);
  state.counters["cpu_ns_per_GiB"] = cpu / gib;
  state.counters["crc_ns_per_GiB"] = unitCosts().crcNsPerGiB;
  state.counters["rebuild_ns_per_GiB"] = unitCosts().rebuildNsPerGiB;
  state.counters["crc_share"] = unitCosts().crcNsPerGiB * checkedGiB / cpu;
  state.counters["rebuild_share"] = unitCosts().rebuildNsPerGiB * rebuiltGiB / cpu;
  state.counters["rebuilt_stripes"] = rebuilt;
  state.counters["swift_reads"] = counterSum("swift-read.done") - swiftReadsBefore;
  state.counters["reconnects"] = counterSum("reconnect.done") - reconnectsBefore;
}

// The same answers, asked for part by part over one plain socket per server and read by read()
// into one 64 KiB buffer, polling only when no stream had anything: streams 1 reads the standard
// copy, streams 4 the four data parts.
void BM_RawStreams(benchmark::State& state) {
  const auto streams = static_cast<uint32_t>(state.range(0));
  const uint32_t partBlocks = kChunkBlocks / streams;
  const uint64_t answerSize = uint64_t{kStripesPerRequest} * (kReadDataHeadSize + kQarBlockSize) + kReadStatusPacketSize;
  struct Stream {
    AprSocket socket;
    ChunkPart part;
    uint32_t next = 0;
    uint64_t inAnswer = 0;
    uint64_t received = 0;
  };
  std::vector<Stream> all(streams);
  std::vector<pollfd> descriptors;
  for (uint32_t k = 0; k < streams; ++k) {
    all[k].part = streams == 1 ? ChunkPart::getStandardChunkPart() : Servers::part(k);
    all[k].socket.connect(servers().address(k), std::chrono::seconds(5));
    descriptors.push_back({transport_test::descriptorOf(all[k].socket), POLLIN, 0});
  }
  auto request = [&](Stream& stream) {
    const NetworkPacket packet = cltocs::read::build(kChunkId, kChunkVersion, stream.part,
                                                     /*readOffset=*/stream.next * kQarBlockSize,
                                                     /*readSize=*/kStripesPerRequest * kQarBlockSize,
                                                     /*acceptedCrcPolynomials=*/BlockReader::kAcceptedCrcPolynomials);
    if (stream.socket.write(packet.data(), packet.size()) != packet.size()) {
      throw std::runtime_error("request not sent");
    }
    stream.next = (stream.next + kStripesPerRequest) % partBlocks;
  };
  for (Stream& stream : all) {
    for (uint32_t i = 0; i < kRequestsInFlight; ++i) {
      request(stream);
    }
  }
  std::vector<uint8_t> buffer(kQarBlockSize);
  uint64_t checksum = 0;
  const uint64_t perStream = uint64_t{partBlocks} / kStripesPerRequest * answerSize;
  for (auto _ : state) {
    for (Stream& stream : all) {
      stream.received = 0;
    }
    uint32_t finished = 0;
    while (finished < streams) {
      bool progress = false;
      for (uint32_t k = 0; k < streams; ++k) {
        Stream& stream = all[k];
        if (stream.received >= perStream) {
          continue;
        }
        const uint64_t wanted = std::min<uint64_t>(buffer.size(), answerSize - stream.inAnswer);
        const ssize_t n = ::read(descriptors[k].fd, buffer.data(), wanted);
        if (n <= 0) {
          continue;
        }
        progress = true;
        checksum += buffer[0];
        stream.received += n;
        stream.inAnswer += n;
        if (stream.inAnswer == answerSize) {
          stream.inAnswer = 0;
          request(stream);
        }
        if (stream.received >= perStream) {
          ++finished;
        }
      }
      if (!progress) {
        ::poll(descriptors.data(), descriptors.size(), 100);
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerIteration);
}

}  // namespace

BENCHMARK(BM_RawStreams)->Arg(1)->ArgName("streams")->UseRealTime();
BENCHMARK(BM_StripeReader)->Arg(kStandard)->ArgName("standard")->UseRealTime();
BENCHMARK(BM_RawStreams)->Arg(4)->ArgName("streams")->UseRealTime();
BENCHMARK(BM_StripeReader)->Arg(kEc42)->ArgName("ec42")->UseRealTime();
BENCHMARK(BM_StripeReader)->Arg(kEc42AbsentPart)->ArgName("ec42_absent_part")->UseRealTime();
BENCHMARK(BM_StripeReader)->Arg(kEc42SilentServer)->ArgName("ec42_silent_server")->UseRealTime();
