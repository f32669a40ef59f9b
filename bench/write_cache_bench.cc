// The write cache: buffering speed against memcpy, admission wake-ups against a bare condition
// variable, writeback end to end against the stripe writer alone, and memory in a stall.
//
//   BM_Write (writeback-threads 0): copy_ratio = bytes per second into the cache / memcpy's over the
//     same sizes (goal >= 0.5 at 128 KiB and 1 MiB); ns_per_block = wall time per 64 KiB block.
//   BM_AdmissionWakeUp: p50_us, p99_us of release-to-admission with 1, 8, 32 waiters; bare_p50_us,
//     bare_p99_us of a condition-variable hand-off; p99_ratio (goal <= 3 at one waiter).
//   BM_Writeback: file_ratio = file bytes per second through cache, workers and chunk writers / the
//     stripe writer's alone over the same sink chunkservers (the stripe writer's own benchmark gives
//     its ratio to a raw sender; multiply); cpu_s_per_GiB of each.
//   BM_StallMemory: rss_growth_MiB while chunkservers answer slowly, against limit_MiB =
//     write-buffers-max-size + residual-memory-size.
// The chunkservers run in a child process in sink mode (CRCs checked, bytes dropped).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <apr_general.h>

#include "bench_setup.h"
#include "integration/master_client_fixture.h"
#include "integration/write_cache_test_peer.h"
#include "qar_common/core/block_size.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "testbed/engine/fault_script.h"
#include "write/inode_write_state.h"
#include "write/stripe_writer.h"
#include "write/write_cache.h"
#include "write/write_exceptions.h"
#include "write/write_resources_test_util.h"

using namespace qar;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kServers = 6;
constexpr uint64_t kFirstChunkId = 5000;
constexpr uint64_t kChunkIds = 64;
constexpr uint64_t kFirstSlowChunkId = 6000;
constexpr uint64_t kMiB = 1 << 20;

ChunkPart partOf(uint32_t width, uint32_t index) {
  if (width == 1) return ChunkPart::getStandardChunkPart();
  return index < width ? ChunkPart::getDataChunkPart(width, index) : ChunkPart::getParityChunkPart(width, index - width);
}

// Sink chunkservers in a child process, forked before this process starts any thread. Chunks from
// kFirstSlowChunkId on stall for 2 s at their first status. The child ends when this process closes the pipe.
class SinkServers {
 public:
  static SinkServers& get() {
    static SinkServers servers;
    return servers;
  }
  uint16_t port(size_t i) const { return ports_.at(i); }

 private:
  SinkServers() {
    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      close(toChild[1]);
      close(toParent[0]);
      serve(toChild[0], toParent[1]);
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    keepAlive_ = toChild[1];
    ports_.resize(kServers);
    if (read(toParent[0], ports_.data(), kServers * sizeof(uint16_t)) != kServers * sizeof(uint16_t)) {
      throw std::runtime_error("the chunkserver process did not start");
    }
    close(toParent[0]);
  }

  static void serve(int fromParent, int toParent) {
    std::vector<std::unique_ptr<testbed::TestChunkserver>> servers;
    std::vector<uint16_t> ports;
    for (uint32_t i = 0; i < kServers; ++i) {
      testbed::TestChunkserverOptions options;
      options.logPackets = false;
      servers.push_back(std::make_unique<testbed::TestChunkserver>(options));
      testbed::WriteHandlers& writes = servers.back()->writes();
      writes.setSink(true);
      for (uint64_t id : {kFirstChunkId, kFirstSlowChunkId}) {
        for (uint64_t c = id; c < id + kChunkIds; ++c) {
          for (uint32_t width : {1u, 2u, 4u}) {
            for (uint32_t p = 0; p < width + 2; ++p) writes.createPart(c, partOf(width, p));
          }
        }
      }
      // The first status of the slow chunks comes after 2 s, holding every later one on its link.
      writes.addFault(
          testbed::WriteFault::delayed(2000ms),
          [](const testbed::RequestView& v) { return v.chunkId.value_or(0) >= kFirstSlowChunkId; }, 1);
      servers.back()->start();
      ports.push_back(servers.back()->port());
    }
    if (write(toParent, ports.data(), ports.size() * sizeof(uint16_t)) < 0) return;
    char byte;
    while (read(fromParent, &byte, 1) > 0) {
    }
  }

  int keepAlive_ = -1;
  std::vector<uint16_t> ports_;
};

// A test master (64 MiB chunks) and a client session on it.
// The pools, send workers and connections of the bench's one client; made on first use and kept,
// so that no worker is joined during static destruction.
write_test::TestWriteResources& clientResources() {
  static write_test::TestWriteResources* const gResources = new write_test::TestWriteResources();
  return *gResources;
}

class Master {
 public:
  static Master& get() {
    static Master master;
    return master;
  }
  MasterClient& client() { return *client_; }
  ChunkserverConnections& chunkservers() { return chunkservers_; }
  ~Master() {
    client_->closeSession();
    client_.reset();
    master_->stop();
  }

  // A new file whose first chunk lies on the sink servers in the geometry (parities 0: standard).
  uint32_t newFile(uint32_t width, uint32_t parities, bool slow, uint32_t chunks = 1) {
    uint32_t inode = 0;
    handlers_->model().create(1, "f" + std::to_string(files_++), 'f', 0644, 0, 0, inode);
    std::vector<testbed::NodeChunkLocation> locations;
    for (uint32_t p = 0; p < width + parities; ++p) {
      locations.push_back({testbed::TestChunkserver::kIp, SinkServers::get().port(p), partOf(width, p)});
    }
    uint64_t& next = slow ? nextSlow_ : next_;
    for (uint32_t index = 0; index < chunks; ++index) {
      handlers_->model().placeChunk(inode, index, testbed::NodeChunk{next++, 1, 0}, locations);
    }
    if (next_ >= kFirstChunkId + kChunkIds - 1) next_ = kFirstChunkId;
    return inode;
  }

 private:
  Master() {
    SinkServers::get();
    apr_initialize();
    testbed::TestMasterOptions options;
    options.logPackets = false;
    master_ = std::make_unique<testbed::TestMaster>(options);
    handlers_ = testbed::installMetadataHandlers(master_->operations());
    master_->start();
    record_ = master_client_test::makeConfiguration(master_->port());
    client_ = bench::makeMasterClient(*record_, &chunkservers_);
    client_->initializeSession();
  }

  std::unique_ptr<testbed::TestMaster> master_;
  std::shared_ptr<testbed::MetadataHandlers> handlers_;
  bench::BenchChunkservers chunkservers_;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record_;
  std::unique_ptr<MasterClient> client_;
  uint64_t next_ = kFirstChunkId;
  uint64_t nextSlow_ = kFirstSlowChunkId;
  int files_ = 0;
};

WriteCache::Options cacheOptions(uint32_t workers) {
  WriteCache::Options o;
  o.writebackThreads = workers;
  o.writeBuffersMaxSize = 1024 * kMiB;
  o.writeBuffersInodeSizeSoftLimit = 1024 * kMiB;
  o.requestTimeout = 60s;
  return o;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- 1. Buffering against memcpy ----

// range(0): write size; range(1): threads; range(2): 1 random offsets (4 KiB aligned), 0 sequential.
void BM_Write(benchmark::State& state) {
  const uint64_t size = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const bool random = state.range(2) != 0;
  constexpr uint64_t kPerThread = 32 * kMiB;
  Master& master = Master::get();
  std::vector<uint8_t> source(size, 0x3C);
  // Buffers are recycled as in a running client (whose reserve is residual-memory-size), so that
  // page faults of fresh memory do not count against the cache only.
  clientResources().read.reserve.setMaxPreservedItemCount(threads * kPerThread / kQarBlockSize + 64);
  std::vector<std::vector<uint8_t>> targets(threads, std::vector<uint8_t>(kPerThread));
  double cacheSeconds = 0;
  double copySeconds = 0;
  for (auto _ : state) {
    auto cache = std::make_unique<WriteCache>(master.client(), cacheOptions(0), clientResources().get(), realClock());
    std::vector<InodeWriteState*> states;
    for (int t = 0; t < threads; ++t) states.push_back(cache->createHandle(master.newFile(1, 0, false), "/f"));
    auto offsets = [&](int t) {
      std::vector<uint64_t> out;
      for (uint64_t o = 0; o + size <= kPerThread; o += size) out.push_back(o);
      if (random) std::shuffle(out.begin(), out.end(), std::mt19937(t));
      return out;
    };
    auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (uint64_t o : offsets(t)) cache->write(states[t], o, size, source.data(), Timeout(60s));
        });
      }
      for (std::thread& w : workers) w.join();
    }
    cacheSeconds += seconds(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    {
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (uint64_t o : offsets(t)) std::memcpy(targets[t].data() + o, source.data(), size);
          benchmark::DoNotOptimize(targets[t].data());
        });
      }
      for (std::thread& w : workers) w.join();
    }
    copySeconds += seconds(std::chrono::steady_clock::now() - start);
    state.PauseTiming();
    cache.reset();  // no workers: the buffered blocks are dropped
    state.ResumeTiming();
  }
  const double bytes = double(kPerThread) * threads * state.iterations();
  state.counters["cache_MiB_per_s"] = bytes / cacheSeconds / kMiB;
  state.counters["memcpy_MiB_per_s"] = bytes / copySeconds / kMiB;
  state.counters["copy_ratio"] = copySeconds / cacheSeconds;
  state.counters["ns_per_block"] = cacheSeconds * 1e9 / (bytes / kQarBlockSize);
}
BENCHMARK(BM_Write)
    ->Args({4096, 1, 0})
    ->Args({128 * 1024, 1, 0})
    ->Args({1 << 20, 1, 0})
    ->Args({4096, 1, 1})
    ->Args({4096, 2, 0})
    ->Args({128 * 1024, 2, 0})
    ->Args({1 << 20, 2, 0})
    ->Args({4096, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// ---- 2. Admission wake-ups ----

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// range(0): waiters. Each waiter writes 100 bytes into a new block of its own file while the pool is
// full; the benchmark gives one buffer back and times until a waiter is admitted.
void BM_AdmissionWakeUp(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  constexpr int kRounds = 200;
  Master& master = Master::get();
  std::vector<double> latencies;
  std::vector<double> bare;
  for (auto _ : state) {
    WriteCache::Options o = cacheOptions(0);
    o.writeBuffersMaxSize = 64 * kMiB;
    WriteCache cache(master.client(), o, clientResources().get(), realClock());
    BlockBufferPool& pool = clientResources().writeBuffers;
    std::vector<BlockBuffer> held;
    while (pool.hasFreeSpace()) held.push_back(pool.acquireBlockBuffer());
    std::mutex mutex;
    std::condition_variable admitted;
    std::vector<std::chrono::steady_clock::time_point> admissions;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const uint8_t bytes[100] = {};
    std::vector<uint32_t> inodes;
    for (int w = 0; w < waiters; ++w) {
      inodes.push_back(master.newFile(1, 0, false));
      InodeWriteState* s = cache.createHandle(inodes.back(), "/f");
      threads.emplace_back([&, s] {
        for (uint64_t block = 0; !stop; ++block) {
          try {
            cache.write(s, block * kQarBlockSize + 1, 100, bytes, Timeout(10s));
          } catch (const WriteCacheException&) {
            return;  // shutdown
          }
          std::lock_guard<std::mutex> lock(mutex);
          admissions.push_back(std::chrono::steady_clock::now());
          admitted.notify_all();
        }
      });
    }
    for (int round = 0; round < kRounds && !held.empty(); ++round) {
      // Every waiter waits (the pool is full) before a buffer comes back.
      auto waiting = [&] {
        int n = 0;
        for (uint32_t inode : inodes) n += WriteCacheTestPeer(cache).writersWaiting(inode);
        return n;
      };
      while (waiting() < waiters) std::this_thread::yield();
      std::this_thread::sleep_for(200us);
      const auto released = std::chrono::steady_clock::now();
      pool.releaseBlockBuffer(std::move(held.back()));
      held.pop_back();
      std::unique_lock<std::mutex> lock(mutex);
      admitted.wait(lock, [&] { return admissions.size() > static_cast<size_t>(round); });
      latencies.push_back(std::chrono::duration<double, std::micro>(admissions[round] - released).count());
    }
    stop = true;
    for (BlockBuffer& b : held) pool.releaseBlockBuffer(std::move(b));
    held.clear();
    cache.shutdown();  // the waiters leave with "can't write new data during shutdown"
    for (std::thread& t : threads) t.join();

    // The bare hand-off: one waiter on a condition variable.
    for (int round = 0; round < kRounds; ++round) {
      std::mutex m;
      std::condition_variable c;
      bool ready = false;
      bool go = false;
      std::chrono::steady_clock::time_point woke;
      std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        ready = true;
        c.notify_all();
        c.wait(lock, [&] { return go; });
        woke = std::chrono::steady_clock::now();
      });
      {
        // Once the mutex is ours again after `ready`, the waiter sits in wait().
        std::unique_lock<std::mutex> lock(m);
        c.wait(lock, [&] { return ready; });
      }
      std::this_thread::sleep_for(200us);
      std::chrono::steady_clock::time_point sent;
      {
        std::lock_guard<std::mutex> lock(m);
        go = true;
        sent = std::chrono::steady_clock::now();
        c.notify_all();
      }
      waiter.join();
      bare.push_back(std::chrono::duration<double, std::micro>(woke - sent).count());
    }
  }
  state.counters["p50_us"] = percentile(latencies, 0.5);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["bare_p50_us"] = percentile(bare, 0.5);
  state.counters["bare_p99_us"] = percentile(bare, 0.99);
  state.counters["p99_ratio"] = percentile(latencies, 0.99) / percentile(bare, 0.99);
}
BENCHMARK(BM_AdmissionWakeUp)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- 3. Writeback end to end ----

// Writes `total` bytes of full stripes straight through one stripe writer, 15 stripes in flight.
bool writeWithStripeWriter(uint32_t width, uint32_t parities, uint64_t chunkId, uint64_t total) {
  ChunkInfo info{chunkId, 1, {}};
  for (uint32_t p = 0; p < width + parities; ++p) {
    info.locations.emplace_back(NetworkAddress(testbed::TestChunkserver::kIp, SinkServers::get().port(p)),
                                partOf(width, p));
  }
  std::mutex mutex;
  std::condition_variable changed;
  int pending = 0;
  bool failed = false;
  StripeWriter writer(
      info,
      [&](std::exception_ptr) {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        changed.notify_all();
      },
      StripeWriter::Options{}, realClock(), clientResources().get());
  const uint32_t stripes = static_cast<uint32_t>(total / (width * kQarBlockSize));
  for (uint32_t s = 0; s < stripes; ++s) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return pending < 15 || failed; });
      if (failed) return false;
      ++pending;
    }
    StripeWriter::Stripe stripe(s, width);
    for (uint32_t k = 0; k < width; ++k) {
      auto block = std::make_shared<DataCacheBlock>(clientResources().writeBuffers, 0, s * width + k);
      std::memset(block->buffer.data(), static_cast<int>(s), kQarBlockSize);
      block->sizeInBlock = kQarBlockSize;
      stripe.blocks[k] = block;
    }
    writer.enqueueStripe(std::move(stripe), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      --pending;
      changed.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return pending == 0 || failed; });
  if (failed) return false;
  lock.unlock();
  writer.finish();
  return true;
}

// range(0), range(1): width and parities; range(2): write size; range(3): first offset.
void BM_Writeback(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto parities = static_cast<uint32_t>(state.range(1));
  const uint64_t size = state.range(2);
  const uint64_t first = state.range(3);
  constexpr uint64_t kTotal = 48 * kMiB;
  Master& master = Master::get();
  std::vector<uint8_t> source(size, 0x6B);
  double cacheSeconds = 0;
  double cacheCpu = 0;
  double writerSeconds = 0;
  double writerCpu = 0;
  uint64_t writerChunk = kFirstChunkId + kChunkIds - 1;
  for (auto _ : state) {
    {
      WriteCache cache(master.client(), cacheOptions(2), clientResources().get(), realClock());
      const uint32_t inode = master.newFile(width, parities, false);
      InodeWriteState* s = cache.createHandle(inode, "/f");
      // From the first write until the flush has the data stored and the chunk unlocked.
      const double cpu = processCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      for (uint64_t o = first; o + size <= first + kTotal; o += size) cache.write(s, o, size, source.data(), Timeout(60s));
      cache.flush(inode, WriteCache::SyncMode::kSync);
      cacheSeconds += seconds(std::chrono::steady_clock::now() - start);
      cacheCpu += processCpuSeconds() - cpu;
      cache.releaseHandle(s);
    }
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (!writeWithStripeWriter(width, parities, writerChunk, kTotal)) {
      state.SkipWithError("the stripe writer failed");
      return;
    }
    writerSeconds += seconds(std::chrono::steady_clock::now() - start);
    writerCpu += processCpuSeconds() - cpu;
  }
  const double gib = double(kTotal) * state.iterations() / (1024.0 * kMiB);
  state.counters["cache_MiB_per_s"] = double(kTotal) * state.iterations() / cacheSeconds / kMiB;
  state.counters["writer_MiB_per_s"] = double(kTotal) * state.iterations() / writerSeconds / kMiB;
  state.counters["file_ratio"] = writerSeconds / cacheSeconds;
  state.counters["cpu_s_per_GiB"] = cacheCpu / gib;
  state.counters["writer_cpu_s_per_GiB"] = writerCpu / gib;
}
BENCHMARK(BM_Writeback)
    ->Args({1, 0, 1 << 20, 0})
    ->Args({4, 2, 1 << 20, 0})
    ->Args({2, 1, 1 << 20, 0})
    ->Args({4, 2, 4096, 100})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- 4. Memory in a stall ----

uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_StallMemory(benchmark::State& state) {
  constexpr uint64_t kMaxSize = 256 * kMiB;
  constexpr uint64_t kResidual = 64 * kMiB;  // residual-memory-size's default
  clientResources().read.reserve.setMaxPreservedItemCount(kResidual / kQarBlockSize);
  constexpr uint64_t kTotal = 320 * kMiB;
  Master& master = Master::get();
  std::vector<uint8_t> source(kMiB, 0x21);
  uint64_t growth = 0;
  for (auto _ : state) {
    WriteCache::Options o = cacheOptions(2);
    o.writeBuffersMaxSize = kMaxSize;
    o.writeBuffersInodeSizeSoftLimit = 4 * kMiB;
    const uint64_t before = residentBytes();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max<uint64_t>(peak, residentBytes());
        std::this_thread::sleep_for(5ms);
      }
    });
    {
      WriteCache cache(master.client(), o, clientResources().get(), realClock());
      const uint32_t inode = master.newFile(1, 0, true, kTotal / (64 * kMiB));
      InodeWriteState* s = cache.createHandle(inode, "/f");
      for (uint64_t offset = 0; offset < kTotal; offset += kMiB) {
        cache.write(s, offset, kMiB, source.data(), Timeout(120s));
      }
      cache.releaseHandle(s);
    }
    done = true;
    sampler.join();
    growth = std::max(growth, peak.load() - before);
  }
  const uint64_t residual = kResidual;
  state.counters["rss_growth_MiB"] = double(growth) / kMiB;
  state.counters["limit_MiB"] = double(kMaxSize + residual) / kMiB;
}
BENCHMARK(BM_StallMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
