// Sequential reads through StripeReader from test chunkservers on loopback (which serve precomputed
// blocks and CRCs), against raw loopback streams of the same answers from the same servers read into
// 64 KiB buffers; erasure-coded reads with a data part absent or a data server silent against the
// healthy read; and the CPU that CRC checks and rebuilds cost on the reading thread. Each pair takes
// alternating turns of one chunk (64 MiB), so that both sides meet the same load of the machine.
//
//   BM_StripeReaderVsRawStreams/standard, /ec42: ratio = reader over raw     (goal >= 0.8)
//   BM_DegradedVsHealthy/absent_part, /silent_server: ratio = degraded over healthy (goal >= 0.6)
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
#include "read/read_resources_test_util.h"
#include "read/stripe_reader.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

constexpr uint64_t kChunkId = 0x00C4'0000'0000'0011;
constexpr uint32_t kChunkVersion = 2;
// The degraded reads take the same bytes under a chunk id of their own, so that a silent server is
// silent to them alone.
constexpr uint64_t kDegradedChunkId = kChunkId + 1;
constexpr uint32_t kChunkBlocks = 1024;      // one whole chunk: 64 MiB of data
constexpr uint32_t kStripesPerRequest = 64;  // stripes asked for at once
constexpr uint32_t kRequestsInFlight = 2;
constexpr uint64_t kBytesPerIteration = uint64_t{kChunkBlocks} * kQarBlockSize;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// The bench's one client, as the product sets it up: read CRC checks on, and the reserve of idle
// block buffers at its default size (residual-memory-size 64 MiB), which the data service sets at
// start. Made on first use.
read_test::TestReadResources& clientResources() {
  static read_test::TestReadResources* const gResources = [] {
    auto* resources = new read_test::TestReadResources();
    resources->checkReadCrc = true;
    resources->reserve.setMaxPreservedItemCount(1024);
    return resources;
  }();
  return *gResources;
}

double counterSum(const char* name) {
  return double(UsageStats::getInstance().registerCounter(std::string("StripeReader.first.") + name).load() +
                UsageStats::getInstance().registerCounter(std::string("StripeReader.next.") + name).load());
}

// Six chunkservers, each holding one part of one chunk (under two ids): server k serves data part k (k < 4) or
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
      server->store().put(kDegradedChunkId, kChunkVersion, contents, parts);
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

enum Layout { kStandard,
              kEc42,
              kEc42AbsentPart,
              kEc42SilentServer };

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the whole chunk per turn through one reader that lives across turns, as a file's read
// stream does, with two requests of 64 stripes in flight; the range restarts at stripe 0.
class ReaderTurns {
 public:
  explicit ReaderTurns(Layout layout)
      : width_(layout == kStandard ? 1 : 4), stripesInChunk_(kChunkBlocks / width_), reader_(chunkOf(layout), StripeReader::Options{}, clientResources().get(), realClock()) {
    for (uint32_t i = 0; i < kRequestsInFlight; ++i) {
      request();
    }
  }
  ~ReaderTurns() { reader_.endSession(); }

  // The reading thread's CPU over all turns.
  double cpuNs() const { return cpuNs_; }
  uint32_t width() const { return width_; }

  // Seconds of one turn.
  double turn() {
    const double start = steadySeconds();
    const double cpuStart = threadCpuNs();
    for (uint32_t s = 0; s < stripesInChunk_; ++s) {
      Stripe stripe = reader_.readNextStripe(Timeout(std::chrono::seconds(10)));
      checksum_ += stripe[0].data()[s % kQarBlockSize];
      const auto [begin, end] = reader_.requestedStripeRange();
      if (begin == end) {
        request();
        request();
      } else if (end - begin <= (kRequestsInFlight - 1) * kStripesPerRequest) {
        request();
      }
    }
    cpuNs_ += threadCpuNs() - cpuStart;
    benchmark::DoNotOptimize(checksum_);
    return steadySeconds() - start;
  }

 private:
  static ChunkInfo chunkOf(Layout layout) {
    ChunkInfo chunk{layout == kEc42AbsentPart || layout == kEc42SilentServer ? kDegradedChunkId : kChunkId,
                    kChunkVersion,
                    {}};
    if (layout == kStandard) {
      chunk.locations.emplace_back(servers().address(0), ChunkPart::getStandardChunkPart());
      return chunk;
    }
    for (uint8_t k = 0; k < 6; ++k) {
      if (layout != kEc42AbsentPart || k != 1) {
        chunk.locations.push_back(servers().location(k));
      }
    }
    return chunk;
  }

  void request() {
    const auto [begin, end] = reader_.requestedStripeRange();
    if (begin != end && end == stripesInChunk_) {
      return;  // the range restarts at 0 once it is read to the end
    }
    reader_.enqueueStripeRequests(next_, kStripesPerRequest);
    next_ = (next_ + kStripesPerRequest) % stripesInChunk_;
  }

  const uint32_t width_;
  const uint32_t stripesInChunk_;
  transport_test::TestChunkserverConnections chunkservers_;
  StripeReader reader_;
  uint32_t next_ = 0;  // the next stripe to ask for
  uint64_t checksum_ = 0;
  double cpuNs_ = 0;
};

// The same answers, asked for part by part over one plain socket per server and read by read()
// into one 64 KiB buffer, polling only when no stream had anything: one stream reads the standard
// copy, four read the four data parts.
class RawTurns {
 public:
  explicit RawTurns(uint32_t streams) : streams_(streams), partBlocks_(kChunkBlocks / streams), all_(streams) {
    for (uint32_t k = 0; k < streams_; ++k) {
      all_[k].part = streams_ == 1 ? ChunkPart::getStandardChunkPart() : Servers::part(k);
      all_[k].socket.connect(servers().address(k), std::chrono::seconds(5));
      descriptors_.push_back({transport_test::descriptorOf(all_[k].socket), POLLIN, 0});
      for (uint32_t i = 0; i < kRequestsInFlight; ++i) {
        request(all_[k]);
      }
    }
  }

  double turn() {
    const double start = steadySeconds();
    const uint64_t perStream = uint64_t{partBlocks_} / kStripesPerRequest * kAnswerSize;
    for (Stream& stream : all_) {
      stream.received = 0;
    }
    uint32_t finished = 0;
    while (finished < streams_) {
      bool progress = false;
      for (uint32_t k = 0; k < streams_; ++k) {
        Stream& stream = all_[k];
        if (stream.received >= perStream) {
          continue;
        }
        const uint64_t wanted = std::min<uint64_t>(buffer_.size(), kAnswerSize - stream.inAnswer);
        const ssize_t n = ::read(descriptors_[k].fd, buffer_.data(), wanted);
        if (n <= 0) {
          continue;
        }
        progress = true;
        checksum_ += buffer_[0];
        stream.received += n;
        stream.inAnswer += n;
        if (stream.inAnswer == kAnswerSize) {
          stream.inAnswer = 0;
          request(stream);
        }
        if (stream.received >= perStream) {
          ++finished;
        }
      }
      if (!progress) {
        ::poll(descriptors_.data(), descriptors_.size(), 100);
      }
    }
    benchmark::DoNotOptimize(checksum_);
    return steadySeconds() - start;
  }

 private:
  static constexpr uint64_t kAnswerSize =
      uint64_t{kStripesPerRequest} * (kReadDataHeadSize + kQarBlockSize) + kReadStatusPacketSize;
  struct Stream {
    AprSocket socket;
    ChunkPart part;
    uint32_t next = 0;
    uint64_t inAnswer = 0;
    uint64_t received = 0;
  };

  void request(Stream& stream) {
    const NetworkPacket packet = cltocs::read::build(kChunkId, kChunkVersion, stream.part,
                                                     /*readOffset=*/stream.next * kQarBlockSize,
                                                     /*readSize=*/kStripesPerRequest * kQarBlockSize,
                                                     /*acceptedCrcPolynomials=*/BlockReader::kAcceptedCrcPolynomials);
    if (stream.socket.write(packet.data(), packet.size()) != packet.size()) {
      throw std::runtime_error("request not sent");
    }
    stream.next = (stream.next + kStripesPerRequest) % partBlocks_;
  }

  const uint32_t streams_;
  const uint32_t partBlocks_;
  std::vector<Stream> all_;
  std::vector<pollfd> descriptors_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kQarBlockSize);
  uint64_t checksum_ = 0;
};

// Counters of one reader's turns: the reading thread's CPU per GiB, and the shares of it that the
// CRC checks of every block read and the rebuilds of the stripes that needed one would cost.
void cpuCounters(benchmark::State& state, const ReaderTurns& reader, double rebuiltStripes) {
  const double gib = double(state.iterations()) * kBytesPerIteration / kGiB;
  const double rebuiltGiB = rebuiltStripes * reader.width() * kQarBlockSize / kGiB;
  state.counters["cpu_ns_per_GiB"] = reader.cpuNs() / gib;
  state.counters["crc_ns_per_GiB"] = unitCosts().crcNsPerGiB;
  state.counters["rebuild_ns_per_GiB"] = unitCosts().rebuildNsPerGiB;
  state.counters["crc_share"] = unitCosts().crcNsPerGiB * gib / reader.cpuNs();
  state.counters["rebuild_share"] = unitCosts().rebuildNsPerGiB * rebuiltGiB / reader.cpuNs();
  state.counters["rebuilt_stripes"] = rebuiltStripes;
}

// The stripe reader and raw streams (as many as the reader has parts to read) take alternating
// turns of one chunk from the same servers, so that both meet the same load of the machine; the
// iteration time is the reader's turn.
//   reader_GBps, raw_GBps: throughput of each; ratio: reader over raw (goal >= 0.8).
void BM_StripeReaderVsRawStreams(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  ReaderTurns reader(layout);
  RawTurns raw(reader.width());
  const double rebuildsBefore = counterSum("from-parity");
  double readerSeconds = 0;
  double rawSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rawSeconds += raw.turn();
    state.ResumeTiming();
    readerSeconds += reader.turn();
  }
  const double bytes = double(state.iterations()) * kBytesPerIteration;
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerIteration);
  state.counters["reader_GBps"] = bytes / readerSeconds / 1e9;
  state.counters["raw_GBps"] = bytes / rawSeconds / 1e9;
  state.counters["ratio"] = rawSeconds / readerSeconds;
  cpuCounters(state, reader, counterSum("from-parity") - rebuildsBefore);
}

// A 4 + 2 read with data part 1 absent from the locations (a rebuild for every stripe) or with
// data part 1's server silent, against the healthy 4 + 2 read, in alternating turns; the
// iteration time is the degraded reader's turn.
//   degraded_GBps, healthy_GBps; ratio: degraded over healthy (goal >= 0.6).
void BM_DegradedVsHealthy(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  if (layout == kEc42SilentServer) {
    servers()[1].addFault(testbed::ChunkFault::silent(), testbed::onChunk(kDegradedChunkId),
                          testbed::FaultScript::kForever);
  }
  ReaderTurns healthy(kEc42);
  ReaderTurns degraded(layout);
  const double swiftReadsBefore = counterSum("swift-read.done");
  double healthySeconds = 0;
  double degradedSeconds = 0;
  double rebuilt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    healthySeconds += healthy.turn();
    const double rebuildsBefore = counterSum("from-parity");
    state.ResumeTiming();
    degradedSeconds += degraded.turn();
    rebuilt += counterSum("from-parity") - rebuildsBefore;
  }
  servers()[1].clearFaults();
  const double bytes = double(state.iterations()) * kBytesPerIteration;
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerIteration);
  state.counters["degraded_GBps"] = bytes / degradedSeconds / 1e9;
  state.counters["healthy_GBps"] = bytes / healthySeconds / 1e9;
  state.counters["ratio"] = healthySeconds / degradedSeconds;
  state.counters["swift_reads"] = counterSum("swift-read.done") - swiftReadsBefore;
  cpuCounters(state, degraded, rebuilt);
}

}  // namespace

BENCHMARK(BM_StripeReaderVsRawStreams)->Arg(kStandard)->ArgName("standard")->UseRealTime();
BENCHMARK(BM_StripeReaderVsRawStreams)->Arg(kEc42)->ArgName("ec42")->UseRealTime();
BENCHMARK(BM_DegradedVsHealthy)->Arg(kEc42AbsentPart)->ArgName("absent_part")->UseRealTime();
BENCHMARK(BM_DegradedVsHealthy)->Arg(kEc42SilentServer)->ArgName("silent_server")->UseRealTime();
