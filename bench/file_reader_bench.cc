// Reads through FileReaderQar::readData from test chunkservers that run as separate qar-testbed
// processes, so that this process's CPU is the client's alone. An in-process test master hands out
// the chunk locations.
//
//   BM_SequentialVsRawTcp/standard, /ec42: 128 KiB readData calls with 8 MiB of read-ahead over a
//     64 MiB file, against raw loopback streams of the same answers (one per part read), in
//     alternating turns; ratio = readData over raw (goal >= 0.8).
//   BM_DegradedVsHealthy: a 4 + 2 file with a data server stopped against the healthy file; ratio =
//     degraded over healthy (goal >= 0.6); cpu_ns_per_GiB of both.
//   BM_CrcCpu/on, /off: the process's CPU per GiB with check-read-crc on and off (healthy 4 + 2);
//     crc_share = (on - off) / on.
//   BM_PrefetchHit: the cost of a 128 KiB readData served from fetched blocks beyond its memcpy.
//   BM_ManyFiles/1, /4, /16: files read at once, one thread each; aggregate MiB/s.
//   BM_RandomSmallReads: 4 KiB reads at random offsets; 1200 requests per miss and
//     "FileReaderQar.blocks.unused" per read.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "data/data_environment.h"
#include "integration/master_client_fixture.h"
#include "master/master_client.h"
#include "mount/client_options.h"
#include "qar_common/core/chunk_part.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/caller.h"
#include "read/block_buffer_pool.h"
#include "read/block_reader.h"
#include "read/file_reader_qar.h"
#include "read/file_reader_statistics.h"
#include "read/stripe_prefetch_service.h"
#include "testbed/test_world.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"
#include "transport/transport_test_util.h"

using namespace qar;

extern char** environ;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileSize = 64 * kMiB;  // one chunk
constexpr uint64_t kReadSize = 128 * 1024;
constexpr uint64_t kReadAhead = 8 * kMiB;
constexpr uint32_t kVersion = 1;
constexpr uint64_t kStandardChunk = 11;
constexpr uint64_t kStripeChunk = 12;
constexpr uint64_t kSeed = 0xB0B;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double processCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e9 +
         (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) * 1e3;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint64_t counter(const std::string& name) { return UsageStats::getInstance().registerCounter(name).load(); }

// One `qar-testbed --chunkserver-only` process holding every part of both chunks.
class ChunkserverProcess {
 public:
  ChunkserverProcess() {
    const std::filesystem::path testbed =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tests" / "qar-testbed";
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string standard = std::to_string(kStandardChunk) + ":1:" + std::to_string(kFileSize) + ":" + std::to_string(kSeed);
    const std::string stripe = std::to_string(kStripeChunk) + ":1:" + std::to_string(kFileSize) + ":" + std::to_string(kSeed);
    std::vector<std::string> args{testbed.string(), "--chunkserver-only", "--chunk", standard, "--chunk", stripe};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + testbed.string());
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char c = 0;
    while (text.find("ready") == std::string::npos && ::read(out[0], &c, 1) == 1) text += c;
    close(out[0]);
    const size_t colon = text.find("127.0.0.1:");
    if (colon == std::string::npos) throw std::runtime_error("qar-testbed said: " + text);
    port_ = static_cast<uint16_t>(std::stoul(text.substr(colon + 10)));
  }
  ~ChunkserverProcess() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

ChunkPart stripePart(uint8_t k) {
  return k < 4 ? ChunkPart::getDataChunkPart(4, k) : ChunkPart::getParityChunkPart(4, k - 4);
}

// The servers, the master, a session and the prefetch workers, made once.
class Setup {
 public:
  Setup() {
    apr_initialize();
    // The process-wide objects that readers use as they go are made before this object registers
    // its removal at exit, so that they are still there then.
    FileReaderStatistics::instance();
    for (int i = 0; i < 7; ++i) servers_.push_back(std::make_unique<ChunkserverProcess>());
    testbed::TestWorldOptions options;
    options.master.logPackets = false;
    world_ = std::make_unique<testbed::TestWorld>(options);
    world_->start();
    auto configuration = master_client_test::makeConfiguration(world_->entryPort());
    configuration->checkReadCrc = true;
    bench::setProductReadWindow(*configuration);
    configuration->csConnectTimeout = std::chrono::milliseconds(10);
    configuration->csReadTimeout = std::chrono::milliseconds(30);
    configuration->csHardReadTimeout = std::chrono::milliseconds(2000);
    configuration->csTcpRto = std::chrono::milliseconds(50);
    configuration->requestTimeout = std::chrono::seconds(30);
    record_ = std::move(configuration);
    environment_ = std::make_unique<DataEnvironment>(chunkservers_.connections,
                                                     &record_->checkReadCrc, realClock());
    environment_->idleBlockBuffers().setMaxPreservedItemCount(1024);
    master_ = bench::makeMasterClient(*record_, &chunkservers_);
    master_->initializeSession();
    service_ = std::make_unique<StripePrefetchService>(5, std::chrono::seconds(2));
    standard_ = file("standard", kStandardChunk, {{0, ChunkPart::getStandardChunkPart()}});
    std::vector<std::pair<int, ChunkPart>> healthy;
    std::vector<std::pair<int, ChunkPart>> degraded;
    for (uint8_t k = 0; k < 6; ++k) {
      healthy.push_back({k, stripePart(k)});
      degraded.push_back({k == 1 ? 6 : k, stripePart(k)});
    }
    stripe_ = file("stripe", kStripeChunk, healthy);
    degraded_ = file("degraded", kStripeChunk, degraded);
    servers_[6]->stop();  // the degraded file's data part 1 lies on a stopped server
    for (int i = 0; i < 16; ++i) many_.push_back(file("many" + std::to_string(i), kStripeChunk, healthy));
  }

  // In the order that lets every part go: readers (held by the services), the session, the master,
  // then the chunkserver processes.
  ~Setup() {
    service_->shutdown();
    service_.reset();
    master_->closeSession();
    master_.reset();
    world_->stop();
    servers_.clear();
  }

  // Queued at `service` (default: the one with workers), which keeps it while queued.
  std::shared_ptr<FileReaderQar> reader(uint32_t inode, StripePrefetchService* service = nullptr) {
    return std::make_shared<FileReaderQar>("/bench", inode, 1, *master_, service ? *service : *service_,
                                           fileReaderQarOptions(*record_), environment_->readResources(),
                                           realClock());
  }
  uint16_t port(int k) const { return servers_[k]->port(); }
  // The live setting the readers take by address, as the parameters control file changes it.
  void checkReadCrc(bool on) { record_->checkReadCrc = on; }

  uint32_t standard_ = 0;
  uint32_t stripe_ = 0;
  uint32_t degraded_ = 0;
  std::vector<uint32_t> many_;

 private:
  uint32_t file(const std::string& name, uint64_t chunkId, const std::vector<std::pair<int, ChunkPart>>& parts) {
    testbed::TestNamespace& ns = world_->files();
    uint32_t inode = 0;
    ns.create(testbed::TestNamespace::kRootInode, name, 'f', 0644, 0, 0, inode);
    ns.setLength(inode, kFileSize);
    std::vector<testbed::NodeChunkLocation> locations;
    for (const auto& [server, part] : parts) {
      locations.push_back(testbed::NodeChunkLocation{testbed::TestChunkserver::kIp, port(server), part});
    }
    ns.placeChunk(inode, 0, testbed::NodeChunk{chunkId, kVersion, 0}, locations);
    return inode;
  }

  std::vector<std::unique_ptr<ChunkserverProcess>> servers_;
  std::unique_ptr<testbed::TestWorld> world_;
  // (The fields below go first at destruction; ~Setup orders them anyway.)
  bench::BenchChunkservers chunkservers_;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record_;
  std::unique_ptr<DataEnvironment> environment_;
  std::unique_ptr<MasterClient> master_;
  std::unique_ptr<StripePrefetchService> service_;
};

// Goes at exit before the block buffer pools and the counters it uses.
Setup& setup() { return bench::madeOnFirstUse<Setup>(); }

// Seconds to read the whole file once, sequentially, with a fresh reader (a fresh descriptor).
double readWholeFile(uint32_t inode, std::vector<uint8_t>& buffer) {
  auto reader = setup().reader(inode);
  buffer.resize(kReadSize);
  const double start = steadySeconds();
  for (uint64_t offset = 0; offset < kFileSize; offset += kReadSize) {
    reader->readData(offset, kReadSize, kReadAhead, buffer.data(), Timeout(std::chrono::seconds(30)));
  }
  benchmark::DoNotOptimize(buffer.data());
  return steadySeconds() - start;
}

// The same answers over one plain socket per part read, into one 64 KiB buffer.
double rawTurn(uint64_t chunkId, uint32_t streams) {
  constexpr uint32_t kBlocksPerRequest = 64;
  constexpr uint64_t kAnswer = uint64_t{kBlocksPerRequest} * (kReadDataHeadSize + kQarBlockSize) + kReadStatusPacketSize;
  struct Stream {
    AprSocket socket;
    ChunkPart part;
    uint32_t next = 0;
    uint64_t inAnswer = 0;
    uint64_t received = 0;
  };
  const uint32_t partBlocks = static_cast<uint32_t>(kFileSize / kQarBlockSize / streams);
  const uint64_t perStream = uint64_t{partBlocks} / kBlocksPerRequest * kAnswer;
  std::vector<Stream> all(streams);
  std::vector<pollfd> descriptors;
  auto request = [&](Stream& s) {
    if (s.next >= partBlocks) return;
    const NetworkPacket packet = cltocs::read::build(chunkId, kVersion, s.part, /*readOffset=*/s.next * kQarBlockSize,
                                                     /*readSize=*/kBlocksPerRequest * kQarBlockSize,
                                                     /*acceptedCrcPolynomials=*/BlockReader::kAcceptedCrcPolynomials);
    if (s.socket.write(packet.data(), packet.size()) != packet.size()) throw std::runtime_error("request not sent");
    s.next += kBlocksPerRequest;
  };
  const double start = steadySeconds();
  for (uint32_t k = 0; k < streams; ++k) {
    all[k].part = streams == 1 ? ChunkPart::getStandardChunkPart() : stripePart(static_cast<uint8_t>(k));
    all[k].socket.connect(NetworkAddress(testbed::TestChunkserver::kIp, setup().port(k)), std::chrono::seconds(5));
    descriptors.push_back({transport_test::descriptorOf(all[k].socket), POLLIN, 0});
    request(all[k]);
    request(all[k]);
  }
  std::vector<uint8_t> buffer(kQarBlockSize);
  uint32_t finished = 0;
  while (finished < streams) {
    bool progress = false;
    for (uint32_t k = 0; k < streams; ++k) {
      Stream& s = all[k];
      if (s.received >= perStream) continue;
      const ssize_t n = ::read(descriptors[k].fd, buffer.data(), std::min<uint64_t>(buffer.size(), kAnswer - s.inAnswer));
      if (n <= 0) continue;
      progress = true;
      s.received += n;
      s.inAnswer += n;
      if (s.inAnswer == kAnswer) {
        s.inAnswer = 0;
        request(s);
      }
      if (s.received >= perStream) ++finished;
    }
    if (!progress) ::poll(descriptors.data(), descriptors.size(), 100);
  }
  benchmark::DoNotOptimize(buffer.data());
  return steadySeconds() - start;
}

void BM_SequentialVsRawTcp(benchmark::State& state) {
  const bool stripe = state.range(0) == 1;
  const uint32_t inode = stripe ? setup().stripe_ : setup().standard_;
  std::vector<uint8_t> buffer;
  double reader = 0;
  double raw = 0;
  for (auto _ : state) {
    reader += readWholeFile(inode, buffer);
    raw += rawTurn(stripe ? kStripeChunk : kStandardChunk, stripe ? 4 : 1);
  }
  const double bytes = double(state.iterations()) * kFileSize;
  state.counters["reader_MiBps"] = bytes / reader / kMiB;
  state.counters["raw_MiBps"] = bytes / raw / kMiB;
  state.counters["ratio"] = raw / reader;
}

void BM_DegradedVsHealthy(benchmark::State& state) {
  std::vector<uint8_t> buffer;
  double healthy = 0;
  double degraded = 0;
  double healthyCpu = 0;
  double degradedCpu = 0;
  for (auto _ : state) {
    double cpu = processCpuNs();
    healthy += readWholeFile(setup().stripe_, buffer);
    healthyCpu += processCpuNs() - cpu;
    cpu = processCpuNs();
    degraded += readWholeFile(setup().degraded_, buffer);
    degradedCpu += processCpuNs() - cpu;
  }
  const double gib = double(state.iterations()) * kFileSize / kGiB;
  state.counters["ratio"] = healthy / degraded;
  state.counters["healthy_cpu_ms_per_GiB"] = healthyCpu / gib / 1e6;
  state.counters["degraded_cpu_ms_per_GiB"] = degradedCpu / gib / 1e6;
}

void BM_CrcCpu(benchmark::State& state) {
  std::vector<uint8_t> buffer;
  double on = 0;
  double off = 0;
  for (auto _ : state) {
    setup().checkReadCrc(true);
    double cpu = processCpuNs();
    readWholeFile(setup().stripe_, buffer);
    on += processCpuNs() - cpu;
    setup().checkReadCrc(false);
    cpu = processCpuNs();
    readWholeFile(setup().stripe_, buffer);
    off += processCpuNs() - cpu;
  }
  setup().checkReadCrc(true);
  const double gib = double(state.iterations()) * kFileSize / kGiB;
  state.counters["crc_on_cpu_ms_per_GiB"] = on / gib / 1e6;
  state.counters["crc_off_cpu_ms_per_GiB"] = off / gib / 1e6;
  state.counters["crc_share"] = (on - off) / on;
}

void BM_PrefetchHit(benchmark::State& state) {
  constexpr uint64_t kPrefetched = 16 * kMiB;
  std::vector<uint8_t> buffer(kReadSize);
  // The baseline copies the same amount from as large an area, so that both meet the same caches.
  std::vector<uint8_t> source(kPrefetched, 7);
  double readSeconds = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // No workers: this loop alone prefetches. The service goes (with the reader) at the iteration's end.
    StripePrefetchService idle(0, std::chrono::seconds(2));
    auto reader = setup().reader(setup().stripe_, &idle);
    reader->readData(0, 1, 0, buffer.data(), Timeout(std::chrono::seconds(30)));  // learns the length
    reader->requestPrefetch(0, kPrefetched);
    while (reader->doPrefetch(std::chrono::seconds(2))) {
    }
    state.ResumeTiming();
    const double start = steadySeconds();
    for (uint64_t offset = 4 * kQarBlockSize; offset + kReadSize <= kPrefetched; offset += kReadSize, ++calls) {
      reader->readData(offset, kReadSize, 0, buffer.data(), Timeout(std::chrono::seconds(30)));
    }
    readSeconds += steadySeconds() - start;
  }
  const double memcpyStart = steadySeconds();
  const uint64_t slices = kPrefetched / kReadSize;
  for (uint64_t i = 0; i < calls; ++i) {
    std::memcpy(buffer.data(), source.data() + (i % slices) * kReadSize, kReadSize);
    benchmark::DoNotOptimize(buffer.data());
  }
  const double memcpySeconds = steadySeconds() - memcpyStart;
  state.counters["ns_per_call"] = readSeconds / double(calls) * 1e9;
  state.counters["memcpy_ns"] = memcpySeconds / double(calls) * 1e9;
  state.counters["beyond_memcpy_ns"] = (readSeconds - memcpySeconds) / double(calls) * 1e9;
}

void BM_ManyFiles(benchmark::State& state) {
  const auto files = static_cast<size_t>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    const double start = steadySeconds();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < files; ++i) {
      threads.emplace_back([i] {
        std::vector<uint8_t> buffer;
        readWholeFile(setup().many_[i], buffer);
      });
    }
    for (std::thread& t : threads) t.join();
    seconds += steadySeconds() - start;
  }
  state.counters["aggregate_MiBps"] = double(state.iterations()) * double(files) * kFileSize / seconds / kMiB;
}

void BM_RandomSmallReads(benchmark::State& state) {
  std::mt19937_64 random(5);
  std::vector<uint8_t> buffer(4096);
  auto reader = setup().reader(setup().stripe_);
  const uint64_t requests = counter("FileReaderQar.enqueued-requests.total");
  const uint64_t misses = counter("FileReaderQar.blocks.prefetch-miss");
  const uint64_t unused = counter("FileReaderQar.blocks.unused");
  uint64_t reads = 0;
  for (auto _ : state) {
    const uint64_t offset = random() % (kFileSize - 4096);
    reader->readData(offset, 4096, 0, buffer.data(), Timeout(std::chrono::seconds(30)));
    ++reads;
  }
  reader.reset();
  state.counters["requests_per_miss"] =
      double(counter("FileReaderQar.enqueued-requests.total") - requests) / double(counter("FileReaderQar.blocks.prefetch-miss") - misses);
  state.counters["unused_blocks_per_read"] = double(counter("FileReaderQar.blocks.unused") - unused) / double(reads);
}

}  // namespace

BENCHMARK(BM_SequentialVsRawTcp)->Arg(0)->ArgName("standard")->UseRealTime()->Iterations(8);
BENCHMARK(BM_SequentialVsRawTcp)->Arg(1)->ArgName("ec42")->UseRealTime()->Iterations(8);
BENCHMARK(BM_DegradedVsHealthy)->UseRealTime()->Iterations(8);
BENCHMARK(BM_CrcCpu)->UseRealTime()->Iterations(40);
BENCHMARK(BM_PrefetchHit)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ManyFiles)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RandomSmallReads)->UseRealTime()->Iterations(2000);
