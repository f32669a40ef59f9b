// Reads through real mounts, side by side with what FUSE and loopback TCP allow on this machine:
// qar-client (and optionally a baseline build of it) over clusters of test servers in processes of
// their own, one with 64 MiB chunks and one with 1 MiB chunks, against a null FUSE file system with
// the same libfuse, options and multithreaded loop (reads from memory), against the same null file
// system in a process of its own whose reads copy from a 1 MiB cache-hot buffer ("null FUSE hot": the
// least a FUSE read costs; the bench's executable run again) and against loopback TCP over
// as many streams as readers. Every scenario runs its subjects in alternating turns and prints
// min/median/max of each and of each ratio to the reference, the client's and the servers'
// CPU-seconds per GiB, the client's minor page faults and the context switches of the client and of
// the servers per MiB (per read for random reads) and, when strace is there, the client's futex
// calls and socket reads per MiB. The random reads of one job and of four are also set against the
// floor a miss has on this cluster: a null FUSE read plus a chunkserver block round trip (one read
// request for a random whole block on a bare loopback socket, the block received into one reused
// buffer and its CRC checked; four jobs of them on four sockets and threads for four jobs of reads),
// timed in the same turns; with both, the four jobs' rates and floor are set against the one job's of
// the same turn. A second null file system, whose FUSE threads each make a block round trip on a
// socket of their own for every read ("FUSE + block round trip"), gives a miss with nothing of the
// client in it: FUSE's hand-offs and the chunkserver's in the order a client makes them.
//
// One command: build/bench/mount_read_bench (no arguments). Environment:
//   QAR_READ_BENCH_MIB      file size in MiB (default 1024)
//   QAR_READ_BENCH_TURNS    alternating turns (default 6; a multiple of the number of clients keeps
//                           the order balanced)
//   QAR_READ_BENCH_RANDOM   4 KiB random reads per job and turn (default 3000)
//   QAR_BASELINE_CLIENT     paths of other qar-client builds, separated by ':', measured in the same
//                           turns ("baseline", "baseline 2", ...)
//   QAR_READ_BENCH_STRACE   0: no syscall counts; n: that many alternating turns of syscall counts
//                           (default 1, when strace is installed): per MiB of a sequential read, and
//                           per random read on the client and on the servers
//   QAR_READ_BENCH_COUNT    0: no counts without a tracer; n: that many alternating turns in which
//                           `perf stat` counts the client's futex calls and all its syscalls per MiB
//                           of a sequential read (default: as many as QAR_READ_BENCH_STRACE, when perf
//                           is installed). strace stops the traced thread at every call, and the
//                           slower reads miss blocks the read-ahead would have had and wait more
//                           (futex calls per MiB with 1 MiB chunks were 4x the untraced count); a
//                           counting tracepoint leaves the read at its speed.
//   QAR_READ_BENCH_THREADS  1: for every random turn of a client or of the block round trips, a table
//                           of the threads of the client (or of the bench) and of the servers: CPU
//                           and run-queue wait as shares of the turn, timeslices and context
//                           switches per read, from /proc/<pid>/task/*/schedstat and status (default 0)
//   QAR_READ_BENCH_ONLY     run only the scenarios whose name contains this text (e.g. "4 reader")
//   QAR_READ_BENCH_PERF     a folder: `perf record -g` of the client during one sequential read of
//                           each chunk size goes there (perf-64.data, perf-1.data)
//   QAR_READ_BENCH_PERF_EVENT  the event recorded (default: cycles), e.g. sched:sched_switch for the
//                           stacks at which client threads go to sleep, one sample per sleep
//   QAR_READ_BENCH_WARMUP   0: no untimed read of every file by every mount before the first turn
//                           (default 1)
//   QAR_READ_BENCH_ROTATE   0: every turn runs the subjects in the same order (default 1: clients
//                           trade places every turn, the start moves every k turns)
//   QAR_READ_BENCH_FUSE_OPTIONS  the FUSE options of every mount, the null file system's too (default
//                           use_ino,big_writes), e.g. with max_readahead=1048576 to see what a deeper
//                           kernel read-ahead gives both
//   QAR_READ_BENCH_DROP_AFTER  0: a sequential read leaves its file's pages in the page cache, as
//                           before (default 1: dropped after the read as well as before it)
//
// Every sequential read, of a client or of a reference, drops its file's pages before it starts and
// again when it ends, so that each starts in the same state: nothing of any mount's files held in
// the page cache, and the gigabyte the read before it took given back. Kept, the pages of the warm-up
// and of each turn's reads (a gigabyte per mount and file) filled this machine's memory within the
// first turn (free memory from 12 GiB to 0.2 GiB, reclaim from then on), so that early turns' reads
// found memory free and later ones took their pages from the cache by reclaim. With the pages
// dropped, 1-3.5 GiB stayed free; what reclaim remains comes from other work on the machine (16-58
// MiB of the 1 GiB a read takes). Measured at load 10-25 in runs of 4 to 6 turns with one and two
// clients, the null file system's read did not move with its place in the order (first: 749-956
// MiB/s, after the clients' reads: 827-978), the clients and servers used no CPU (<= 0.02 s) while it
// read, and its CPU per GiB (1.55-1.65 s) did not change: it needs about 1.6 cores per GiB/s, so its
// rate follows the cores other work leaves it, which the load average tells. Each turn's line ends
// with the free memory before it, the pages reclaimed directly during it, and the load average.
//
// Like is compared with like. The clients (qar-client and each baseline, k of them) trade places
// every turn: in turn t the places of client c's subjects hold client (c + t) mod k's subjects of the
// same kind (a subject is a client's when it is named "<client>" or "<client> <kind>"). Every k turns
// the order starts one place later, so that the first place, which follows another scenario's read or
// the servers reading another file, goes round. So within each group of k turns from the first (turns
// 1 to k, k+1 to 2k, ...; the default 6 turns with one baseline are three pairs) a client's subject
// and the same subject of each other client follow the same subjects equally often, a client's
// subject counting as its counterpart of the other client (in turns 1 and 2 of the one-reader read,
// qar-client's 64 MiB read follows loopback TCP once and the baseline's 1 MiB read once, the
// baseline's 64 MiB read follows loopback TCP once and qar-client's 1 MiB read once), and are first
// equally often; turns past the last whole group are not balanced. Every mount reads every file once
// before the first turn (so that the first turn does not pay alone for part files the servers open
// and map, or for connections and pools the client builds). Each turn's figures are printed in the
// order they ran. For the clients' sequential reads the bench also
// reads the client's "/.-stats" around the read: at most how many 128 KiB FUSE reads waited for
// chunkservers (every stripe read by the read thread itself is counted, more than one may fall on one
// read: cold when nothing of its chunk was requested, warm when the read-ahead had requested it but it
// had not arrived), and how often a stream's pipeline started from empty.
//
// At the end a "goals" summary sets figures of different subjects and scenarios against each other
// turn by turn, for every client: turn t of one against turn t of the other, the same client's (four
// readers against one, the read with a chunkserver process stopped against the healthy one, four
// random jobs against one), or a reference's of the same scenario; min / median / max of those
// ratios beside each goal, rather than a ratio of medians taken from different turns. The futex calls
// per MiB come from the strace turns and, apart, from the turns perf stat counts. The load average at
// the start and at the end frame it.
#define FUSE_USE_VERSION 26
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <netinet/tcp.h>

#include "bench_setup.h"
#include "qar_common/core/crc.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/chunkserver/part_store.h"
#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"

using namespace qar;
using qar::bench_mount::NullMount;

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kIoSize = kMiB;
constexpr size_t kRandomIoSize = 4096;
// The subject that reads blocks straight from a chunkserver (see blockRoundTrips).
constexpr const char* kBlockRoundTrip = "chunkserver block round trip";
// The subject whose FUSE threads make the block round trips (see fuse_blocks).
constexpr const char* kFuseBlockRoundTrip = "FUSE + block round trip";
// The null file system in a process of its own whose reads copy from a small hot buffer
// (bench_mount::HotNullProcess): the least a FUSE read costs.
constexpr const char* kHotNull = "null FUSE hot";

size_t envNumber(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

const size_t gFileSize = envNumber("QAR_READ_BENCH_MIB", 1024) * kMiB;
const size_t gTurns = std::max<size_t>(envNumber("QAR_READ_BENCH_TURNS", 6), 1);
const size_t gRandomReads = envNumber("QAR_READ_BENCH_RANDOM", 3000);
const bool gDropAfter = envNumber("QAR_READ_BENCH_DROP_AFTER", 1) != 0;
const bool gRotate = envNumber("QAR_READ_BENCH_ROTATE", 1) != 0;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Context switches of this process, voluntary or not, its ended threads included (the null file
// system's reading threads end with each turn).
double selfContextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Free memory in MiB and the pages reclaimed so far by allocating threads themselves (direct reclaim),
// which a read pays for in its own time.
struct MemoryState {
  double freeMiB = 0;
  double directlyReclaimed = 0;
};
MemoryState memoryState() {
  MemoryState state;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "MemFree: %ld kB", &kib) == 1) state.freeMiB = static_cast<double>(kib) / 1024;
  }
  std::ifstream vmstat("/proc/vmstat");
  std::string name;
  for (double value = 0; vmstat >> name >> value;) {
    if (name == "pgsteal_direct") state.directlyReclaimed = value;
  }
  return state;
}

// ---- Readers: each returns bytes (or reads) done, or 0 on failure. ----

// Reads [begin, end) of `path` in 1 MiB requests, its pages dropped first so that every byte comes
// from the file system's daemon.
size_t readRange(const std::string& path, size_t begin, size_t end) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buffer(kIoSize);
  size_t total = 0;
  for (size_t offset = begin; offset < end;) {
    const ssize_t n = ::pread(fd, buffer.data(), std::min(kIoSize, end - offset), static_cast<off_t>(offset));
    if (n <= 0) break;
    offset += static_cast<size_t>(n);
    total += static_cast<size_t>(n);
  }
  // Only the range read: the other readers of the file may still be reading theirs, pages read ahead
  // for them included.
  if (gDropAfter) ::posix_fadvise(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin), POSIX_FADV_DONTNEED);
  ::close(fd);
  return total == end - begin ? total : 0;
}

// `readers` threads, each on a descriptor of its own, read one part of the file each.
size_t readInParts(const std::string& path, size_t readers) {
  std::vector<size_t> done(readers);
  std::vector<std::thread> threads;
  const size_t part = gFileSize / readers;
  for (size_t r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] { done[r] = readRange(path, r * part, r == readers - 1 ? gFileSize : (r + 1) * part); });
  }
  for (std::thread& t : threads) t.join();
  size_t total = 0;
  for (size_t d : done) {
    if (d == 0) return 0;
    total += d;
  }
  return total;
}

// `jobs` threads each do gRandomReads direct 4 KiB reads at random aligned offsets. The offsets follow
// from `seed`, the job count and the job: every subject of a turn reads the same ones (they compare),
// and each turn others (a block read in every turn would be read again and again, which the cluster
// serves differently from a block read once).
size_t randomReads(const std::string& path, size_t jobs, uint64_t seed) {
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (size_t j = 0; j < jobs; ++j) {
    threads.emplace_back([&, j] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
      if (fd < 0) {
        failed = true;
        return;
      }
      void* buffer = nullptr;
      if (::posix_memalign(&buffer, kRandomIoSize, kRandomIoSize) != 0) {
        failed = true;
        ::close(fd);
        return;
      }
      std::mt19937_64 random(seed ^ uint64_t{jobs} << 56 ^ uint64_t{j} << 48);
      const size_t slots = gFileSize / kRandomIoSize;
      for (size_t i = 0; i < gRandomReads; ++i) {
        const off_t offset = static_cast<off_t>(random() % slots * kRandomIoSize);
        if (::pread(fd, buffer, kRandomIoSize, offset) != static_cast<ssize_t>(kRandomIoSize)) {
          failed = true;
          break;
        }
        ++done;
      }
      std::free(buffer);
      ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  return failed ? 0 : done.load();
}

// ---- The floor of a miss: one block straight from a chunkserver, as the client asks for it. ----

// The blocks of the plain big file on one chunkserver: its port and, for every standard copy it holds
// of more than one whole block (the small files' chunks hold one), the chunk id, version and whole
// blocks written, found from its part files' names and lengths.
struct ChunkserverBlocks {
  struct Chunk {
    uint64_t chunkId = 0;
    uint32_t version = 0;
    uint32_t blocks = 0;
  };
  uint16_t port = 0;
  std::vector<Chunk> chunks;
};

ChunkserverBlocks blocksOnChunkserver(const mount_test::ClusterProcess& cluster, size_t server) {
  ChunkserverBlocks where;
  const std::map<std::string, std::string> env = cluster.environment();
  const std::string name = "QAR_CLUSTER_CHUNKSERVER_" + std::to_string(server);
  auto address = env.find(name);
  if (address == env.end() || address->second.rfind(':') == std::string::npos) {
    std::fprintf(stderr, "bench: the cluster gives no address in %s\n", name.c_str());
    return where;
  }
  where.port = static_cast<uint16_t>(std::atoi(address->second.c_str() + address->second.rfind(':') + 1));
  std::map<uint64_t, ChunkserverBlocks::Chunk> newest;
  std::error_code error;
  const std::string dir = cluster.dir() + "/chunkservers/chunkserver-" + std::to_string(server);
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::optional<testbed::PartKey> key = testbed::PartStore::partOfFile(entry.path().filename().string());
    if (!key || key->part != ChunkPart::getStandardChunkPart().hash()) continue;
    std::error_code sizeError;
    const uint64_t length = entry.file_size(sizeError);
    if (sizeError || length < testbed::PartStore::blockOffset(2)) continue;
    ChunkserverBlocks::Chunk& kept = newest[key->chunkId];
    if (kept.blocks == 0 || key->version > kept.version) {
      kept = {key->chunkId, key->version,
              static_cast<uint32_t>((length - testbed::PartStore::blockOffset(0)) / testbed::PartStore::kBlockSize)};
    }
  }
  for (const auto& [chunkId, chunk] : newest) where.chunks.push_back(chunk);
  if (where.chunks.empty()) {
    std::fprintf(stderr, "bench: no part file of more than one block in %s%s%s\n", dir.c_str(), error ? ": " : "",
                 error ? error.message().c_str() : "");
  }
  return where;
}

constexpr size_t kBlockReplyBytes =
    8 + testbed::chunk_message::kReadDataLength + 8 + testbed::chunk_message::kReadStatusLength;

// A socket connected to the chunkserver on `port` with Nagle off, or -1 (said on stderr).
int connectToChunkserver(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::fprintf(stderr, "bench: cannot open a socket: %s\n", std::strerror(errno));
    return -1;
  }
  const sockaddr_in address = bench::loopbackAddress(port);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "bench: cannot connect to the chunkserver on port %u: %s\n", unsigned{port},
                 std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// One round trip on `fd`: a 1200 for block `block` of `chunk`, its 1202 and 1201 received into
// `reply` (kBlockReplyBytes) and the block's CRC checked. Whether a whole block under its CRC came
// back (if not, said on stderr); the block's bytes start at kReadDataHeaderBytes.
bool fetchBlock(int fd, const ChunkserverBlocks::Chunk& chunk, uint32_t block, std::vector<uint8_t>& reply) {
  constexpr size_t kDataPacket = 8 + testbed::chunk_message::kReadDataLength;
  constexpr uint32_t kBlock = testbed::PartStore::kBlockSize;
  testbed::ChunkReadRequest request;
  request.chunkId = chunk.chunkId;
  request.version = chunk.version;
  request.offset = block * kBlock;
  request.size = kBlock;
  const std::vector<uint8_t> bytes = testbed::chunkReadPacket(request).bytes();
  size_t got = 0;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    while (got < reply.size()) {
      const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  const auto u32At = [&](size_t at) {
    return uint32_t{reply[at]} << 24 | uint32_t{reply[at + 1]} << 16 | uint32_t{reply[at + 2]} << 8 | reply[at + 3];
  };
  const uint8_t* data = reply.data() + testbed::chunk_message::kReadDataHeaderBytes;
  if (got != reply.size() || u32At(0) != testbed::chunk_message::kReadData ||
      u32At(kDataPacket) != testbed::chunk_message::kReadStatus || reply.back() != 0 ||
      crc32C(data, kBlock) != u32At(testbed::chunk_message::kReadDataHeaderBytes - 4)) {
    std::fprintf(stderr, "bench: block %u of chunk %016llx: no whole block under its CRC came back\n", block,
                 static_cast<unsigned long long>(chunk.chunkId));
    return false;
  }
  return true;
}

// One job's direct round trips (see fetchBlock), each for one random whole block written, into one
// reused buffer, as every miss of the client needs at least. The seed picks the blocks. Reads done, 0
// on failure (said on stderr).
size_t blockRoundTripJob(const ChunkserverBlocks& where, uint64_t seed,
                         const std::function<void()>& beforeClose = [] {}) {
  const int fd = where.port == 0 || where.chunks.empty() ? -1 : connectToChunkserver(where.port);
  if (fd < 0) {
    beforeClose();
    return 0;
  }
  std::vector<uint8_t> reply(kBlockReplyBytes);
  std::mt19937_64 random(seed);
  size_t done = 0;
  for (; done < gRandomReads; ++done) {
    const ChunkserverBlocks::Chunk& chunk = where.chunks[random() % where.chunks.size()];
    if (!fetchBlock(fd, chunk, static_cast<uint32_t>(random() % chunk.blocks), reply)) break;
  }
  beforeClose();
  ::close(fd);
  return done == gRandomReads ? done : 0;
}

// A FUSE file system whose every read is a block round trip made by the FUSE thread itself on a
// socket of its own (see fetchBlock), the bytes asked for copied out of the block: what a miss costs
// with nothing of the client in it. The offset picks the chunk (one per 64 MiB, in turn) and the block
// within it, so that the random reads' offsets make random blocks.
namespace fuse_blocks {

const ChunkserverBlocks*& where() {
  static const ChunkserverBlocks* blocks = nullptr;
  return blocks;
}

// Each FUSE thread's connection, closed when the thread ends.
struct Connection {
  int fd = -1;
  std::vector<uint8_t> reply = std::vector<uint8_t>(kBlockReplyBytes);
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  constexpr uint64_t kBlock = testbed::PartStore::kBlockSize;
  constexpr uint64_t kChunk = uint64_t{64} << 20;
  thread_local Connection connection;
  const ChunkserverBlocks* blocks = where();
  if (blocks == nullptr || blocks->chunks.empty()) return -EIO;
  if (connection.fd < 0) connection.fd = connectToChunkserver(blocks->port);
  if (connection.fd < 0) return -EIO;
  const uint64_t at = static_cast<uint64_t>(offset);
  const ChunkserverBlocks::Chunk& chunk = blocks->chunks[at / kChunk % blocks->chunks.size()];
  if (!fetchBlock(connection.fd, chunk, static_cast<uint32_t>(at % kChunk / kBlock % chunk.blocks), connection.reply)) {
    ::close(connection.fd);
    connection.fd = -1;
    return -EIO;
  }
  const size_t n = std::min<size_t>(size, kBlock - at % kBlock);
  std::memcpy(buffer, connection.reply.data() + testbed::chunk_message::kReadDataHeaderBytes + at % kBlock, n);
  return static_cast<int>(n);
}

}  // namespace fuse_blocks

// `jobs` concurrent jobs of round trips (see blockRoundTripJob), each on a socket and thread of its
// own, job j to the chunkserver where[j % where.size()]; one job runs on the calling thread with the
// turn's seed, more take seeds as randomReads' jobs do. `allDone` runs once every job has done its
// reads, while their threads and connections (and the chunkserver's threads serving them) are still
// there. Reads done by all, 0 if any failed.
size_t blockRoundTrips(const std::vector<ChunkserverBlocks>& where, size_t jobs, uint64_t seed,
                       const std::function<void()>& allDone = [] {}) {
  if (where.empty()) return 0;
  if (jobs == 1) return blockRoundTripJob(where.front(), seed, allDone);
  std::vector<size_t> done(jobs);
  std::vector<std::thread> threads;
  std::latch finished(static_cast<std::ptrdiff_t>(jobs));
  std::latch release(1);
  for (size_t j = 0; j < jobs; ++j) {
    threads.emplace_back([&, j] {
      done[j] = blockRoundTripJob(where[j % where.size()], seed ^ uint64_t{jobs} << 56 ^ uint64_t{j} << 48, [&] {
        finished.count_down();
        release.wait();
      });
    });
  }
  finished.wait();
  allDone();
  release.count_down();
  for (std::thread& t : threads) t.join();
  if (std::find(done.begin(), done.end(), size_t{0}) != done.end()) return 0;
  return std::accumulate(done.begin(), done.end(), size_t{0});
}

// ---- Who ran and who waited during a random-read turn, thread by thread. ----

// One thread's scheduler figures so far: time on a CPU and waiting on a run queue (ns), timeslices,
// and voluntary and involuntary context switches.
struct ThreadTimes {
  std::string process;  // the label its process was given
  std::string name;     // the thread's comm
  double runNs = 0, waitNs = 0, slices = 0, voluntary = 0, involuntary = 0;
};

// Every live thread of the labelled processes, by thread id.
std::map<pid_t, ThreadTimes> threadTimes(const std::vector<std::pair<std::string, pid_t>>& processes) {
  std::map<pid_t, ThreadTimes> threads;
  for (const auto& [label, pid] : processes) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      ThreadTimes& t = threads[static_cast<pid_t>(std::atoi(task.path().filename().c_str()))];
      t.process = label;
      std::ifstream comm(task.path() / "comm");
      std::getline(comm, t.name);
      std::ifstream schedstat(task.path() / "schedstat");
      schedstat >> t.runNs >> t.waitNs >> t.slices;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1) t.voluntary = static_cast<double>(n);
        if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) t.involuntary = static_cast<double>(n);
      }
    }
  }
  return threads;
}

// The client's process and the cluster's (master first, then chunkserver i as "cs i"), labelled.
std::vector<std::pair<std::string, pid_t>> labelledProcesses(pid_t client, const mount_test::ClusterProcess& cluster) {
  std::vector<std::pair<std::string, pid_t>> processes = {{"client", client}};
  const std::map<std::string, std::string> env = cluster.environment();
  for (const pid_t pid : cluster.serverPids()) {
    std::string label = "cluster";
    for (const auto& [name, value] : env) {
      const bool isPid = name.size() > 4 && name.compare(name.size() - 4, 4, "_PID") == 0;
      if (!isPid || std::atoi(value.c_str()) != pid) continue;
      const size_t prefix = std::string("QAR_CLUSTER_").size();
      const std::string server = name.substr(prefix, name.size() - 4 - prefix);
      label = server.rfind("CHUNKSERVER_", 0) == 0 ? "cs " + server.substr(12) : server == "MASTER_0" ? "master" : server;
    }
    processes.emplace_back(label, pid);
  }
  return processes;
}

// Runs `run`, which calls the function it is given once its reads are done (while the threads that
// did them are still there), and prints, for every thread of `processes` that ran or waited at least
// 1% of the time between, its CPU and run-queue wait as a share of that time and per read, its
// timeslices and context switches per read, and each process's sums. The snapshots are taken inside the timed
// interval: a few milliseconds of /proc reading against a turn of seconds.
size_t withThreadTable(const std::string& title, const std::vector<std::pair<std::string, pid_t>>& labelled,
                       const std::function<size_t(const std::function<void()>&)>& run) {
  const std::map<pid_t, ThreadTimes> before = threadTimes(labelled);
  std::map<pid_t, ThreadTimes> after;
  const double t0 = now();
  double wallNs = 0;
  const size_t done = run([&] {
    wallNs = (now() - t0) * 1e9;
    after = threadTimes(labelled);
  });
  const double reads = std::max<double>(static_cast<double>(done), 1);
  std::printf("  threads during %s: %.2f s, %zu reads, load %s\n", title.c_str(), wallNs / 1e9, done, loadAverage().c_str());
  std::printf("    %-8s %-16s %7s %8s %8s %9s %9s %9s %9s %9s\n", "process", "thread", "tid", "CPU %", "wait %", "CPU us/op",
              "wait us/op", "slices/op", "vcs/op", "ivcs/op");
  const auto print = [&](const std::string& process, const std::string& thread, const std::string& tid, const ThreadTimes& d) {
    std::printf("    %-8s %-16s %7s %8.1f %8.1f %9.1f %9.1f %9.3f %9.3f %9.3f\n", process.c_str(), thread.c_str(), tid.c_str(),
                100 * d.runNs / wallNs, 100 * d.waitNs / wallNs, d.runNs / 1e3 / reads, d.waitNs / 1e3 / reads, d.slices / reads,
                d.voluntary / reads, d.involuntary / reads);
  };
  std::map<std::string, ThreadTimes> sums;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    ThreadTimes d = a;
    if (b != before.end()) {
      d.runNs -= b->second.runNs, d.waitNs -= b->second.waitNs, d.slices -= b->second.slices;
      d.voluntary -= b->second.voluntary, d.involuntary -= b->second.involuntary;
    }
    ThreadTimes& sum = sums[d.process];
    sum.runNs += d.runNs, sum.waitNs += d.waitNs, sum.slices += d.slices;
    sum.voluntary += d.voluntary, sum.involuntary += d.involuntary;
    if (d.runNs >= wallNs / 100 || d.waitNs >= wallNs / 100) print(d.process, d.name, std::to_string(tid), d);
  }
  for (const auto& [label, d] : sums) {
    if (d.runNs >= wallNs / 100) print(label, "(all threads)", "", d);
  }
  return done;
}

// Loopback TCP: `streams` senders, the file size in all, received in 1 MiB reads.
size_t loopbackTcp(size_t streams) {
  uint16_t port = 0;
  const int listener = bench::listenOnLoopback(static_cast<int>(streams), port);
  const size_t part = gFileSize / streams;
  std::vector<std::thread> senders;
  for (size_t s = 0; s < streams; ++s) {
    senders.emplace_back([listener, part] {
      const int connection = ::accept(listener, nullptr, nullptr);
      std::vector<char> buffer(kIoSize, 's');
      for (size_t sent = 0; sent < part;) {
        const ssize_t n = ::send(connection, buffer.data(), std::min(kIoSize, part - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(connection);
    });
  }
  std::vector<size_t> received(streams);
  std::vector<std::thread> receivers;
  for (size_t s = 0; s < streams; ++s) {
    receivers.emplace_back([&, s] {
      const int receiver = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = bench::loopbackAddress(port);
      if (::connect(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
      std::vector<char> buffer(kIoSize);
      for (ssize_t n; (n = ::recv(receiver, buffer.data(), buffer.size(), 0)) > 0;) received[s] += static_cast<size_t>(n);
      ::close(receiver);
    });
  }
  for (std::thread& t : receivers) t.join();
  for (std::thread& t : senders) t.join();
  ::close(listener);
  size_t total = 0;
  for (size_t r : received) total += r;
  return total;
}

// ---- Subjects and scenarios. ----

struct Sample {
  double rate = 0;             // MiB/s or reads/s
  double cpuPerGiB = 0;        // CPU-seconds of the serving process per GiB (reads: per 262,144 reads)
  double serverCpuPerGiB = 0;  // the same of the cluster's servers
  double faultsPerUnit = 0;    // minor page faults of the serving process per MiB or per read
  double switchesPerUnit = 0;  // context switches of the serving process per MiB or per read
  double serverSwitchesPerUnit = 0;  // the same of the cluster's servers
  // Counters of the client's "/.-stats" that moved during the turn, per 128 KiB read (sequential
  // reads of a client only).
  std::map<std::string, double> countersPer128KiB;
};

struct Subject {
  using Measure = std::function<double()>;
  static double none() { return 0.0; }
  using Counters = std::function<std::map<std::string, double>()>;
  Subject(std::string name, std::function<size_t()> run, Measure cpu, Measure serverCpu = none, Measure faults = none,
          Measure switches = none, Measure serverSwitches = none, Counters counters = nullptr)
      : name(std::move(name)), run(std::move(run)), cpu(std::move(cpu)), serverCpu(std::move(serverCpu)), faults(std::move(faults)),
        switches(std::move(switches)), serverSwitches(std::move(serverSwitches)), counters(std::move(counters)) {}
  std::string name;
  std::function<size_t()> run;        // bytes or reads done, 0 on failure
  std::function<double()> cpu;        // CPU-seconds of whoever serves the reads so far
  std::function<double()> serverCpu;  // CPU-seconds of the servers behind it so far
  std::function<double()> faults;     // minor page faults of whoever serves the reads so far
  Measure switches;                   // context switches of whoever serves the reads so far
  Measure serverSwitches;             // context switches of the servers behind it so far
  Counters counters;                  // the client's statistics counters so far (none: not read)
  static constexpr size_t kNoClient = static_cast<size_t>(-1);
  size_t client = kNoClient;          // index of the client it reads through (none: a reference)
  std::string kind;                   // what of the client it reads ("" or e.g. "64 MiB chunks")
  std::vector<Sample> samples;
};

// The counters of a client's statistics file ("<value>  <name>" lines). The file's text is made at
// most once a second: a reading less than a second after the one before may repeat it, so the bench
// waits out the second (outside the timed read).
std::map<std::string, double> statisticsCounters(const std::string& statsPath) {
  static std::map<std::string, std::chrono::steady_clock::time_point> lastRead;
  auto& last = lastRead[statsPath];
  const auto due = last + std::chrono::milliseconds(1100);
  if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
  std::map<std::string, double> counters;
  std::ifstream in(statsPath);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double value = 0;
    std::string name;
    if (fields >> value >> name && name.rfind("FileReaderQar.", 0) == 0) counters[name] = value;
  }
  last = std::chrono::steady_clock::now();
  return counters;
}

// Minor page faults a live process has taken; 0 once it is gone.
double minorFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces: fields count from its closing parenthesis. Seven fields from the
  // state on (3 to 9), then minflt (10).
  const size_t end = text.rfind(')');
  unsigned long long faults = 0;
  if (end != std::string::npos) std::sscanf(text.c_str() + end + 1, " %*s %*s %*s %*s %*s %*s %*s %llu", &faults);
  return static_cast<double>(faults);
}

// Context switches, voluntary or not, of the live threads of `pids`: each is a sleep and a wake-up,
// which is most of what a read's hand-offs between FUSE, the client and a chunkserver cost. Threads
// that end during a turn take theirs along; the long-lived FUSE and link threads do not.
double contextSwitches(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream in(task.path() / "status");
      for (std::string line; std::getline(in, line);) {
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1 ||
            std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
          total += static_cast<double>(n);
        }
      }
    }
  }
  return total;
}

struct Scenario {
  Scenario(std::string name, std::string unit) : name(std::move(name)), unit(std::move(unit)) {}
  std::string name;
  std::string unit;  // "MiB/s" or "IOPS"
  std::vector<Subject> subjects;
  size_t reference = 0;  // index of the subject ratios are taken to
  std::function<void()> before = [] {};
  std::function<void()> after = [] {};
};

struct Stats {
  double min = 0, median = 0, max = 0;
};
Stats statsOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// The order of turn `turn` among `clients` clients: the subjects as declared, started
// turn / clients places later, with each client's subjects in the places of client
// (its index - turn) mod clients (see the file's header). Rotation off: the declared order.
std::vector<size_t> turnOrder(const Scenario& scenario, size_t turn, size_t clients) {
  const size_t count = scenario.subjects.size();
  std::vector<size_t> order;
  for (size_t k = 0; k < count; ++k) {
    const size_t place = gRotate ? (turn / std::max<size_t>(clients, 1) + k) % count : k;
    const Subject& held = scenario.subjects[place];
    size_t chosen = place;
    if (gRotate && held.client != Subject::kNoClient) {
      const size_t client = (held.client + turn) % clients;
      for (size_t i = 0; i < count; ++i) {
        if (scenario.subjects[i].client == client && scenario.subjects[i].kind == held.kind) chosen = i;
      }
    }
    order.push_back(chosen);
  }
  return order;
}

void runTurn(Scenario& scenario, size_t turn, size_t clients) {
  scenario.before();
  const MemoryState memory = memoryState();
  std::string ran;
  const std::vector<size_t> order = turnOrder(scenario, turn, clients);
  for (size_t k = 0; k < order.size(); ++k) {
    Subject& subject = scenario.subjects[order[k]];
    const std::map<std::string, double> counters0 = subject.counters ? subject.counters() : std::map<std::string, double>{};
    const double cpu0 = subject.cpu();
    const double serverCpu0 = subject.serverCpu();
    const double faults0 = subject.faults();
    const double switches0 = subject.switches();
    const double serverSwitches0 = subject.serverSwitches();
    const double t0 = now();
    const size_t done = subject.run();
    const double seconds = now() - t0;
    const double cpu = subject.cpu() - cpu0;
    const double serverCpu = subject.serverCpu() - serverCpu0;
    const double faults = subject.faults() - faults0;
    const double switches = subject.switches() - switches0;
    const double serverSwitches = subject.serverSwitches() - serverSwitches0;
    Sample sample;
    if (done != 0 && seconds > 0) {
      const bool bytes = scenario.unit == "MiB/s";
      sample.rate = bytes ? static_cast<double>(done) / kMiB / seconds : static_cast<double>(done) / seconds;
      const double gib = bytes ? static_cast<double>(done) / (1024.0 * kMiB) : static_cast<double>(done) * kRandomIoSize / (1024.0 * kMiB);
      sample.cpuPerGiB = gib > 0 ? cpu / gib : 0;
      sample.serverCpuPerGiB = gib > 0 ? serverCpu / gib : 0;
      const double units = bytes ? static_cast<double>(done) / kMiB : static_cast<double>(done);
      sample.faultsPerUnit = faults / units;
      sample.switchesPerUnit = switches / units;
      sample.serverSwitchesPerUnit = serverSwitches / units;
      if (subject.counters && bytes) {
        const double reads = static_cast<double>(done) / (128.0 * 1024);
        for (const auto& [name, value] : subject.counters()) {
          auto before = counters0.find(name);
          sample.countersPer128KiB[name] = (value - (before == counters0.end() ? 0.0 : before->second)) / reads;
        }
      }
    }
    subject.samples.push_back(sample);
    char figure[160];
    std::snprintf(figure, sizeof(figure), "%s%s %.1f", k == 0 ? "" : ", ", subject.name.c_str(), sample.rate);
    ran += figure;
  }
  scenario.after();
  std::fprintf(stderr, "  turn %zu of %s, in order: %s; free memory %.0f MiB before, %.0f pages reclaimed directly, load %s\n", turn + 1,
               scenario.name.c_str(), ran.c_str(), memory.freeMiB, memoryState().directlyReclaimed - memory.directlyReclaimed,
               loadAverage().c_str());
}

void report(const Scenario& scenario) {
  std::printf("\n%s (%zu turns)\n", scenario.name.c_str(), scenario.subjects.front().samples.size());
  const bool bytes = scenario.unit == "MiB/s";
  std::printf("  %-28s %10s %10s %10s %12s %12s %10s %10s %10s   %s\n", "subject", "min", "median", "max", "CPU-s/GiB",
              "server CPU", bytes ? "faults/MiB" : "faults/op", bytes ? "cs/MiB" : "cs/op", "server cs",
              "ratio to reference min/median/max");
  const Subject& reference = scenario.subjects[scenario.reference];
  for (const Subject& subject : scenario.subjects) {
    std::vector<double> rates, cpus, serverCpus, faults, switches, serverSwitches, ratios;
    for (size_t i = 0; i < subject.samples.size(); ++i) {
      rates.push_back(subject.samples[i].rate);
      cpus.push_back(subject.samples[i].cpuPerGiB);
      serverCpus.push_back(subject.samples[i].serverCpuPerGiB);
      faults.push_back(subject.samples[i].faultsPerUnit);
      switches.push_back(subject.samples[i].switchesPerUnit);
      serverSwitches.push_back(subject.samples[i].serverSwitchesPerUnit);
      const double ref = reference.samples[i].rate;
      if (ref > 0) ratios.push_back(subject.samples[i].rate / ref);
    }
    const Stats r = statsOf(rates), c = statsOf(cpus), sc = statsOf(serverCpus), f = statsOf(faults), q = statsOf(ratios);
    const Stats w = statsOf(switches), sw = statsOf(serverSwitches);
    std::printf("  %-28s %10.1f %10.1f %10.1f %12.3f %12.3f %10.2f %10.2f %10.2f   %.3f / %.3f / %.3f %s\n",
                subject.name.c_str(), r.min, r.median, r.max, c.median, sc.median, f.median, w.median, sw.median, q.min,
                q.median, q.max, scenario.unit.c_str());
  }
  // Medians over the turns of the client counters, per 128 KiB read.
  for (const Subject& subject : scenario.subjects) {
    if (!subject.counters || subject.samples.empty() || subject.samples.front().countersPer128KiB.empty()) continue;
    auto median = [&subject](const std::string& name) {
      std::vector<double> values;
      for (const Sample& sample : subject.samples) {
        auto found = sample.countersPer128KiB.find(name);
        values.push_back(found == sample.countersPer128KiB.end() ? 0.0 : found->second);
      }
      return statsOf(values).median;
    };
    // The client counts every stripe its read thread read itself, not the reads that waited: one read
    // may count more than one, so "waits for data" is an upper bound.
    std::printf("  %-28s per 128 KiB read: waits for data, at most (stripes read by the read thread) %.3f (cold %.3f, warm %.3f), blocks missed %.3f, "
                "pipeline starts %.4f, continuations %.3f, prefetch hand-overs %.3f, streams made %.4f\n",
                subject.name.c_str(), median("FileReaderQar.stripes.read-sync.total"),
                median("FileReaderQar.stripes.read-sync.cold"), median("FileReaderQar.stripes.read-sync.warm"),
                median("FileReaderQar.blocks.prefetch-miss"), median("FileReaderQar.enqueued-requests.initial"),
                median("FileReaderQar.enqueued-requests.continuation"), median("FileReaderQar.stripes.prefetched.total"),
                median("FileReaderQar.streams.created"));
  }
}

const Subject* subjectNamed(const Scenario& scenario, const std::string& name) {
  for (const Subject& subject : scenario.subjects) {
    if (subject.name == name) return &subject;
  }
  return nullptr;
}

// Per turn, the rate of a null FUSE read followed by a chunkserver block round trip (their times
// added, each at the scenario's number of jobs); empty when the scenario has no such subjects.
std::vector<double> floorsOf(const Scenario& scenario) {
  const Subject* null = subjectNamed(scenario, "null FUSE");
  const Subject* block = subjectNamed(scenario, kBlockRoundTrip);
  std::vector<double> floors;
  if (null == nullptr || block == nullptr) return floors;
  for (size_t i = 0; i < null->samples.size(); ++i) {
    const double a = null->samples[i].rate, b = block->samples[i].rate;
    floors.push_back(a > 0 && b > 0 ? 1.0 / (1.0 / a + 1.0 / b) : 0.0);
  }
  return floors;
}

// Turn t of `a` against turn t of `b`; a turn whose `b` failed (0) gives no ratio, one whose `a`
// failed gives 0.
std::vector<double> perTurnRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    if (b[t] > 0) ratios.push_back(a[t] / b[t]);
  }
  return ratios;
}

// A subject's rate in every turn.
std::vector<double> ratesOf(const Subject& subject) {
  std::vector<double> values;
  for (const Sample& sample : subject.samples) values.push_back(sample.rate);
  return values;
}

// The floor of a miss per turn (see floorsOf), and each client's rate against it: the part of what
// this cluster allows that a client gets.
void reportFloor(const Scenario& scenario) {
  const Subject* null = subjectNamed(scenario, "null FUSE");
  const Subject* block = subjectNamed(scenario, kBlockRoundTrip);
  const std::vector<double> floors = floorsOf(scenario);
  if (floors.empty()) return;
  const Stats f = statsOf(floors);
  std::printf("  %-28s %10.1f %10.1f %10.1f   (a null FUSE read, then a block round trip)\n", "floor of a miss", f.min, f.median,
              f.max);
  for (const Subject& subject : scenario.subjects) {
    if (&subject == null || &subject == block) continue;
    const Stats q = statsOf(perTurnRatios(ratesOf(subject), floors));
    std::printf("  %-28s ratio to the floor %.3f / %.3f / %.3f\n", subject.name.c_str(), q.min, q.median, q.max);
  }
  // The clients against the FUSE threads' own round trips, turn by turn.
  const Subject* fuseBlocks = subjectNamed(scenario, kFuseBlockRoundTrip);
  if (fuseBlocks == nullptr) return;
  for (const Subject& subject : scenario.subjects) {
    if (subject.client == Subject::kNoClient) continue;
    const Stats q = statsOf(perTurnRatios(ratesOf(subject), ratesOf(*fuseBlocks)));
    std::printf("  %-28s ratio to %s %.3f / %.3f / %.3f\n", subject.name.c_str(), kFuseBlockRoundTrip, q.min, q.median, q.max);
  }
}

// Four random jobs against one, turn by turn (turn i of the one against turn i of the other, which
// ran in the same round of turns): each subject's rate and the floor of a miss.
void reportScaling(const Scenario& one, const Scenario& four) {
  std::printf("\n4 KiB random direct reads, four jobs against one, per turn (%zu turns)\n", one.subjects.front().samples.size());
  auto row = [](const std::string& name, const std::vector<double>& oneJob, const std::vector<double>& fourJobs) {
    const Stats q = statsOf(perTurnRatios(fourJobs, oneJob));
    std::printf("  %-28s four jobs / one job %.3f / %.3f / %.3f\n", name.c_str(), q.min, q.median, q.max);
  };
  for (const Subject& subject : four.subjects) {
    if (const Subject* other = subjectNamed(one, subject.name)) row(subject.name, ratesOf(*other), ratesOf(subject));
  }
  const std::vector<double> oneFloors = floorsOf(one), fourFloors = floorsOf(four);
  if (!oneFloors.empty() && !fourFloors.empty()) row("floor of a miss", oneFloors, fourFloors);
}

// Starts the tool `argv` that attaches to processes, gives it `settle` to attach, runs `work`, and
// stops the tool with SIGINT (on which it writes what it counted); false when it did not start.
bool whileAttached(const std::vector<std::string>& argv, std::chrono::milliseconds settle,
                   const std::function<void()>& work) {
  const pid_t tool = bench_mount::spawn(argv);
  if (tool < 0) return false;
  // Attaching takes a moment; a bench may wait for it.
  std::this_thread::sleep_for(settle);
  work();
  ::kill(tool, SIGINT);
  int status = 0;
  ::waitpid(tool, &status, 0);
  return true;
}

// Attaches strace to every thread of `pids`, runs `work`, and returns the calls per syscall (and "total").
std::map<std::string, double> syscallCounts(const std::vector<pid_t>& pids, const std::function<void()>& work) {
  std::map<std::string, double> counts;
  const std::string out = "/tmp/qar-read-bench-strace-" + std::to_string(::getpid()) + ".txt";
  // With -f, attaching to a process attaches to every one of its threads.
  std::vector<std::string> argv = {"strace", "-c", "-f", "-q", "-o", out};
  for (pid_t pid : pids) argv.insert(argv.end(), {"-p", std::to_string(pid)});
  if (!whileAttached(argv, std::chrono::milliseconds(500), work)) return counts;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    // % time, seconds, usecs/call, calls, [errors], syscall
    if (words.size() >= 5 && std::isdigit(static_cast<unsigned char>(words[0][0]))) {
      counts[words.back()] = std::strtod(words[3].c_str(), nullptr);
    }
  }
  ::unlink(out.c_str());
  return counts;
}

// One line of syscall counts: `work` returns what the counts are divided by (MiB or reads); the
// counts per unit of every turn are kept per syscall.
struct SyscallRow {
  std::string name;
  std::map<std::string, std::vector<double>> perUnit;
  std::function<size_t()> work;
  std::vector<pid_t> pids;
};

// Counts the syscalls of every thread of `pids` (those started meanwhile too) while `work` runs.
using SyscallCounter =
    std::function<std::map<std::string, double>(const std::vector<pid_t>&, const std::function<void()>&)>;

// `perf stat` counting the futex calls and all syscalls ("total") on tracepoints: no thread stops.
// Counters opened on a thread are inherited by the threads it starts, so that FUSE threads libfuse
// starts during the read count too.
std::map<std::string, double> countedSyscalls(const std::vector<pid_t>& pids, const std::function<void()>& work) {
  std::map<std::string, double> counts;
  const std::string out = "/tmp/qar-read-bench-perf-stat-" + std::to_string(::getpid()) + ".txt";
  std::string pidList;
  for (pid_t pid : pids) pidList += (pidList.empty() ? "" : ",") + std::to_string(pid);
  if (!whileAttached({"perf", "stat", "-x", ",", "-o", out, "-e", "syscalls:sys_enter_futex,raw_syscalls:sys_enter", "-p",
                      pidList},
                     std::chrono::milliseconds(300), work)) {
    return counts;
  }
  std::ifstream in(out);
  std::string line;
  // count,unit,event,...
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream csv(line);
    for (std::string f; std::getline(csv, f, ',');) fields.push_back(f);
    if (fields.size() < 3 || fields[0].empty() || !std::isdigit(static_cast<unsigned char>(fields[0][0]))) continue;
    if (fields[2] == "syscalls:sys_enter_futex") counts["futex"] = std::strtod(fields[0].c_str(), nullptr);
    if (fields[2] == "raw_syscalls:sys_enter") counts["total"] = std::strtod(fields[0].c_str(), nullptr);
  }
  ::unlink(out.c_str());
  return counts;
}

// Every row once per turn, rows alternating within a turn.
void countSyscalls(std::vector<SyscallRow>& rows, size_t turns, const SyscallCounter& counter = syscallCounts,
                   const char* how = "strace") {
  for (size_t turn = 0; turn < turns; ++turn) {
    for (SyscallRow& row : rows) {
      size_t units = 0;
      const auto counts = counter(row.pids, [&] { units = row.work(); });
      for (const auto& [name, count] : counts) {
        row.perUnit[name].push_back(units == 0 ? 0.0 : count / static_cast<double>(units));
      }
      row.perUnit["total"];  // present even when strace failed, so that every line prints
      // Each turn's futex calls as it ends, so that a turn apart from the rest shows with its load.
      const auto futex = counts.find("futex");
      std::fprintf(stderr, "  %s turn %zu, %s: futex %.2f per unit, load %s\n", how, turn + 1, row.name.c_str(),
                   futex == counts.end() || units == 0 ? 0.0 : futex->second / static_cast<double>(units),
                   loadAverage().c_str());
    }
  }
}

// "median" for one turn, "median [min max]" for more; a syscall never made counts 0 in every turn.
void printSyscalls(const SyscallRow& row, const std::vector<const char*>& names) {
  for (const char* name : names) {
    auto found = row.perUnit.find(name);
    std::vector<double> values = found == row.perUnit.end() ? std::vector<double>{} : found->second;
    const size_t turns = row.perUnit.at("total").size();
    values.resize(std::max(values.size(), turns), 0.0);
    std::sort(values.begin(), values.end());
    if (values.empty()) {
      std::printf("  %s -", name);
    } else if (values.size() == 1) {
      std::printf("  %s %.2f", name, values[0]);
    } else {
      std::printf("  %s %.2f [%.2f %.2f]", name, values[values.size() / 2], values.front(), values.back());
    }
  }
  std::printf("\n");
}

// ---- The goals: figures of two subjects set against each other turn by turn. ----


// Per turn, the lesser of two figures; a turn where either failed (0) counts as failed.
std::vector<double> perTurnMin(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> least;
  for (size_t t = 0; t < std::min(a.size(), b.size()); ++t) least.push_back(a[t] > 0 && b[t] > 0 ? std::min(a[t], b[t]) : 0.0);
  return least;
}

// The pairing above on made-up figures: a turn lost on either side must not shift the turns after it.
bool goalArithmeticHolds() {
  const std::vector<double> ratios = perTurnRatios({2, 0, 9, 8}, {1, 4, 0, 2});
  const std::vector<double> least = perTurnMin({1, 5, 0}, {3, 2, 7});
  return ratios == std::vector<double>{2, 0, 4} && least == std::vector<double>{1, 2, 0};
}

// One figure of a subject per turn; empty when the scenario or the subject is not there (filtered out).
std::vector<double> figuresOf(const std::vector<Scenario>& scenarios, const std::string& scenario, const std::string& subject,
                              double Sample::*figure = &Sample::rate) {
  for (const Scenario& s : scenarios) {
    if (s.name != scenario) continue;
    for (const Subject& candidate : s.subjects) {
      if (candidate.name != subject) continue;
      std::vector<double> values;
      for (const Sample& sample : candidate.samples) values.push_back(sample.*figure);
      return values;
    }
  }
  return {};
}

// One goal's line: min / median / max of per-turn `values` (ratios, or a figure with a goal of its
// own) and the goal.
void printGoal(const std::string& what, const std::vector<double>& values, const char* relation, double goal,
               const char* turns = "turns") {
  char figures[64] = "-";
  if (!values.empty()) {
    const Stats q = statsOf(values);
    std::snprintf(figures, sizeof(figures), "%.2f / %.2f / %.2f", q.min, q.median, q.max);
  }
  std::printf("    %-58s %-22s goal %s %g   (%zu %s)\n", what.c_str(), figures, relation, goal, values.size(), turns);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == bench_mount::kHotNullArgument) {
    return bench_mount::serveHotNull(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  const std::string testbed = QAR_TESTBED_BINARY;
  std::vector<std::string> baselines;
  if (const char* list = std::getenv("QAR_BASELINE_CLIENT"); list != nullptr) {
    std::stringstream paths(list);
    for (std::string path; std::getline(paths, path, ':');) {
      if (!path.empty()) baselines.push_back(path);
    }
  }
  if (!goalArithmeticHolds()) {
    std::fprintf(stderr, "bench: the per-turn ratios of the goals pair the wrong turns\n");
    return 1;
  }
  const std::string loadAtStart = loadAverage();
  std::printf("mount_read_bench: file %zu MiB, %zu turns, %zu random reads per job; load average %s\n",
              gFileSize / kMiB, gTurns, gRandomReads, loadAtStart.c_str());
  const char* onlyText = std::getenv("QAR_READ_BENCH_ONLY");
  const std::string only = onlyText != nullptr ? onlyText : "";
  auto selected = [&only](const std::string& scenario) { return scenario.find(only) != std::string::npos; };
  auto sequentialName = [](size_t readers) { return "sequential read, " + std::to_string(readers) + " reader(s), plain file"; };
  auto randomName = [](size_t jobs) { return "4 KiB random direct reads, " + std::to_string(jobs) + " job(s), 64 MiB chunks"; };
  // Only the sequential scenarios read the cluster of 1 MiB chunks: without them it is neither seeded
  // nor mounted, which halves the start on a loaded machine.
  const bool smallChunks = selected(sequentialName(1)) || selected(sequentialName(4));
  const std::string length = std::to_string(gFileSize);
  bench_mount::BenchCluster cluster64(testbed, {"--chunk-size-bits", "26", "--big-file-length", length, "--s3-big-file-length", "0"});
  if (!cluster64.process.ok()) return 1;
  std::optional<bench_mount::BenchCluster> cluster1;
  if (smallChunks) {
    cluster1.emplace(testbed, std::vector<std::string>{"--chunk-size-bits", "20", "--big-file-length", length, "--s3-big-file-length", "0"});
    if (!cluster1->process.ok()) return 1;
  }
  const char* optionsText = std::getenv("QAR_READ_BENCH_FUSE_OPTIONS");
  const std::string options = optionsText != nullptr && *optionsText != '\0' ? optionsText : "use_ino,big_writes";
  std::printf("FUSE options of every mount: %s\n", options.c_str());
  bench_mount::HotNullProcess hotNull(options, gFileSize);
  NullMount null(options, gFileSize);
  // Mounted for the random reads only, on the blocks chunkserver 0 holds.
  const ChunkserverBlocks blocksOfFuse =
      selected("random") ? blocksOnChunkserver(cluster64.process, 0) : ChunkserverBlocks{};
  fuse_blocks::where() = &blocksOfFuse;
  std::optional<NullMount> fuseBlocks;
  if (selected("random")) fuseBlocks.emplace(options, gFileSize, fuse_blocks::read);
  struct Client {
    std::string name;
    std::unique_ptr<bench_mount::DaemonMount> on64, on1;
  };
  std::vector<Client> clients;
  // The subjects below hold references to these entries: no reallocation once they are in.
  clients.reserve(1 + baselines.size());
  auto mountOn = [&](const std::optional<bench_mount::BenchCluster>& cluster, const std::string& client) {
    return cluster ? std::make_unique<bench_mount::DaemonMount>(cluster->endpoint(), testbed, std::vector<std::string>{"-o", options}, client)
                   : nullptr;
  };
  clients.emplace_back("qar-client", std::make_unique<bench_mount::DaemonMount>(cluster64.endpoint(), testbed, std::vector<std::string>{"-o", options}),
                       mountOn(cluster1, ""));
  for (size_t i = 0; i < baselines.size(); ++i) {
    const std::string name = i == 0 ? "baseline" : "baseline " + std::to_string(i + 1);
    std::printf("%s: %s\n", name.c_str(), baselines[i].c_str());
    clients.emplace_back(name, std::make_unique<bench_mount::DaemonMount>(cluster64.endpoint(), testbed, std::vector<std::string>{"-o", options}, baselines[i]),
                         mountOn(cluster1, baselines[i]));
  }
  if (!null.ok() || !hotNull.ok() || (fuseBlocks && !fuseBlocks->ok())) return 1;
  for (const Client& c : clients) {
    if (!c.on64->ok() || (c.on1 && !c.on1->ok())) {
      std::fprintf(stderr, "bench: %s did not mount\n", c.name.c_str());
      return 1;
    }
  }
  const auto nullCpu = [] { return selfCpuSeconds(); };
  const auto noCpu = [] { return 0.0; };
  auto cpuOf = [](const bench_mount::DaemonMount& m) { return [&m] { return bench_mount::cpuSeconds(m.pid()); }; };
  auto serverCpuOf = [](const bench_mount::BenchCluster& c) {
    return [&c] { return bench_mount::cpuSeconds(c.process.serverPids()); };
  };
  auto faultsOf = [](const bench_mount::DaemonMount& m) { return [&m] { return minorFaults(m.pid()); }; };
  auto switchesOf = [](const bench_mount::DaemonMount& m) { return [&m] { return contextSwitches({m.pid()}); }; };
  auto serverSwitchesOf = [](const bench_mount::BenchCluster& c) {
    return [&c] { return contextSwitches(c.process.serverPids()); };
  };
  auto countersOf = [](const bench_mount::DaemonMount& m) {
    return [&m] { return statisticsCounters(m.path("/.-stats")); };
  };
  const auto nullSwitches = [] { return selfContextSwitches(); };
  const auto hotCpu = [&hotNull] { return bench_mount::cpuSeconds(hotNull.pid()); };
  const auto hotSwitches = [&hotNull] { return contextSwitches({hotNull.pid()}); };

  // The random reads' seed, one per turn (see randomReads).
  constexpr uint64_t kFirstSeed = 0x5EED0000;
  uint64_t turnSeed = kFirstSeed;
  std::vector<Scenario> scenarios;
  for (size_t readers : {size_t{1}, size_t{4}}) {
    if (!smallChunks) break;
    const std::string n = std::to_string(readers);
    Scenario s{sequentialName(readers), "MiB/s"};
    s.subjects.emplace_back(
        "null FUSE", [&, readers] { return readInParts(null.path("/file"), readers); }, nullCpu, Subject::none,
        Subject::none, nullSwitches);
    s.subjects.emplace_back(
        kHotNull, [&, readers] { return readInParts(hotNull.path("/file"), readers); }, hotCpu, Subject::none,
        Subject::none, hotSwitches);
    s.subjects.emplace_back(
        "loopback TCP x" + n, [readers] { return loopbackTcp(readers); }, noCpu);
    for (const Client& c : clients) {
      s.subjects.emplace_back(
          c.name + " 64 MiB chunks", [&c, readers] { return readInParts(c.on64->path("/plain/big.bin"), readers); }, cpuOf(*c.on64), serverCpuOf(cluster64), faultsOf(*c.on64),
          switchesOf(*c.on64), serverSwitchesOf(cluster64), countersOf(*c.on64));
      s.subjects.emplace_back(
          c.name + " 1 MiB chunks", [&c, readers] { return readInParts(c.on1->path("/plain/big.bin"), readers); }, cpuOf(*c.on1), serverCpuOf(*cluster1), faultsOf(*c.on1),
          switchesOf(*c.on1), serverSwitchesOf(*cluster1), countersOf(*c.on1));
    }
    scenarios.push_back(std::move(s));
  }
  {
    Scenario s{"EC 4+2 read, 1 reader, 64 MiB chunks (reference: plain)", "MiB/s"};
    for (const Client& c : clients) {
      s.subjects.emplace_back(
          c.name + " plain", [&c] { return readInParts(c.on64->path("/plain/big.bin"), 1); }, cpuOf(*c.on64), serverCpuOf(cluster64), faultsOf(*c.on64),
          switchesOf(*c.on64), serverSwitchesOf(cluster64), countersOf(*c.on64));
      s.subjects.emplace_back(
          c.name + " EC healthy", [&c] { return readInParts(c.on64->path("/ec/big.bin"), 1); }, cpuOf(*c.on64), serverCpuOf(cluster64), faultsOf(*c.on64),
          switchesOf(*c.on64), serverSwitchesOf(cluster64));
    }
    scenarios.push_back(std::move(s));
  }
  {
    // Data part 1's server process stopped: every stripe is rebuilt from parity.
    Scenario s{"EC 4+2 read, one chunkserver process stopped, 64 MiB chunks", "MiB/s"};
    for (const Client& c : clients) {
      s.subjects.emplace_back(
          c.name + " EC one stopped", [&c] { return readInParts(c.on64->path("/ec/big.bin"), 1); }, cpuOf(*c.on64), serverCpuOf(cluster64), faultsOf(*c.on64),
          switchesOf(*c.on64), serverSwitchesOf(cluster64));
    }
    s.before = [&] { cluster64.control({"stop-chunkserver", "1"}); };
    s.after = [&] { cluster64.control({"start-chunkserver", "1"}); };
    scenarios.push_back(std::move(s));
  }
  // QAR_READ_BENCH_THREADS=1: a table of the threads of the client and the servers for every random
  // turn of a client or of the block round trips.
  const bool threadTables = envNumber("QAR_READ_BENCH_THREADS", 0) != 0;
  // The random reads of `path`, with the table of the threads of `pid` and of the cluster when asked.
  auto tabledRandomReads = [&](const std::string& title, pid_t pid, const std::string& path, size_t jobs) {
    if (!threadTables) return randomReads(path, jobs, turnSeed);
    return withThreadTable(title, labelledProcesses(pid, cluster64.process), [&](const std::function<void()>& allDone) {
      const size_t done = randomReads(path, jobs, turnSeed);
      allDone();
      return done;
    });
  };
  for (size_t jobs : {size_t{1}, size_t{4}}) {
    const std::string n = std::to_string(jobs);
    Scenario s{randomName(jobs), "IOPS"};
    s.subjects.emplace_back(
        "null FUSE", [&, jobs] { return randomReads(null.path("/file"), jobs, turnSeed); }, nullCpu, Subject::none, Subject::none,
        nullSwitches);
    s.subjects.emplace_back(
        kHotNull, [&, jobs] { return randomReads(hotNull.path("/file"), jobs, turnSeed); }, hotCpu, Subject::none,
        Subject::none, hotSwitches);
    // What no client can beat on this cluster: a miss is a FUSE round trip and a block's (as many
    // jobs of round trips as of reads).
    s.subjects.emplace_back(
        kBlockRoundTrip,
        [&, jobs, n] {
          auto run = [&](const std::function<void()>& allDone) {
            return blockRoundTrips({blocksOnChunkserver(cluster64.process, 0)}, jobs, turnSeed, allDone);
          };
          if (!threadTables) return run([] {});
          return withThreadTable(std::string(kBlockRoundTrip) + ", " + n + " job(s)",
                                 labelledProcesses(::getpid(), cluster64.process), run);
        },
        nullCpu, serverCpuOf(cluster64), Subject::none, nullSwitches, serverSwitchesOf(cluster64));
    s.subjects.emplace_back(
        kFuseBlockRoundTrip,
        [&, jobs, n] {
          return tabledRandomReads(std::string(kFuseBlockRoundTrip) + ", " + n + " job(s)", ::getpid(),
                                   fuseBlocks->path("/file"), jobs);
        },
        nullCpu, serverCpuOf(cluster64), Subject::none, nullSwitches, serverSwitchesOf(cluster64));
    for (const Client& c : clients) {
      s.subjects.emplace_back(
          c.name,
          [&, jobs, n] {
            return tabledRandomReads(c.name + ", " + n + " job(s)", c.on64->pid(), c.on64->path("/plain/big.bin"), jobs);
          },
          cpuOf(*c.on64), serverCpuOf(cluster64), faultsOf(*c.on64), switchesOf(*c.on64), serverSwitchesOf(cluster64));
    }
    scenarios.push_back(std::move(s));
  }

  std::erase_if(scenarios, [&](const Scenario& s) { return !selected(s.name); });
  if (envNumber("QAR_READ_BENCH_WARMUP", 1) != 0 && !scenarios.empty()) {
    // Untimed: every mount reads every file of its cluster once, so that the first turn's reads find
    // the servers' part files open and mapped and the client's connections made, as later turns do.
    for (const Client& c : clients) {
      readInParts(c.on64->path("/plain/big.bin"), 1);
      readInParts(c.on64->path("/ec/big.bin"), 1);
      if (c.on1) readInParts(c.on1->path("/plain/big.bin"), 1);
    }
    readInParts(null.path("/file"), 1);
    std::fprintf(stderr, "warm-up read done, load average %s\n", loadAverage().c_str());
  }
  // Each subject named after a client is that client's (the longest name that fits: "baseline 2 ..."
  // is not "baseline"'s), so that the clients can trade places turn by turn.
  for (Scenario& s : scenarios) {
    for (Subject& subject : s.subjects) {
      for (size_t c = 0; c < clients.size(); ++c) {
        const std::string& name = clients[c].name;
        const bool fits = subject.name == name || subject.name.rfind(name + " ", 0) == 0;
        if (fits && (subject.client == Subject::kNoClient || name.size() > clients[subject.client].name.size())) {
          subject.client = c;
          subject.kind = subject.name.substr(std::min(name.size() + 1, subject.name.size()));
        }
      }
    }
  }
  for (size_t turn = 0; turn < gTurns; ++turn) {
    turnSeed = kFirstSeed + turn;
    for (Scenario& s : scenarios) runTurn(s, turn, clients.size());
    std::fprintf(stderr, "turn %zu done, load average %s\n", turn + 1, loadAverage().c_str());
  }
  for (const Scenario& s : scenarios) {
    report(s);
    reportFloor(s);
  }
  {
    const auto named = [&](size_t jobs) -> const Scenario* {
      for (const Scenario& s : scenarios) {
        if (s.name == randomName(jobs)) return &s;
      }
      return nullptr;
    };
    if (named(1) != nullptr && named(4) != nullptr) reportScaling(*named(1), *named(4));
  }
  std::printf("\nnull FUSE CPU and context switches are the bench process's own, its reading threads included (those\n"
              "that ended too); loopback TCP has none.\n");
  if (selected("random")) {
    std::printf("The block round trips' server cs counts only the chunkserver threads still there when a turn ends: each\n"
                "connection's thread ends with it, so that the four jobs' mostly count none (QAR_READ_BENCH_THREADS=1 gives them).\n");
  }

  const size_t straceTurns = envNumber("QAR_READ_BENCH_STRACE", 1);
  // Each client's one sequential reader per chunk size, a row of syscall counts.
  auto sequentialRows = [&clients] {
    std::vector<SyscallRow> rows;
    for (const Client& c : clients) {
      for (const auto* mount : {c.on64.get(), c.on1.get()}) {
        if (mount == nullptr) continue;
        rows.push_back({c.name + (mount == c.on64.get() ? " 64 MiB chunks" : " 1 MiB chunks"), {}, [mount] {
                          readInParts(mount->path("/plain/big.bin"), 1);
                          return gFileSize / kMiB;
                        }, {mount->pid()}});
      }
    }
    return rows;
  };
  // Futex calls per MiB of each sequential row ("<client> 64 MiB chunks"), one per turn; a turn
  // without a futex call has none counted: 0, as printed.
  auto futexOf = [](const std::vector<SyscallRow>& rows) {
    std::map<std::string, std::vector<double>> perMiB;
    for (const SyscallRow& row : rows) {
      auto futex = row.perUnit.find("futex");
      std::vector<double>& kept = perMiB[row.name];
      if (futex != row.perUnit.end()) kept = futex->second;
      kept.resize(std::max(kept.size(), row.perUnit.at("total").size()), 0.0);
    }
    return perMiB;
  };
  std::map<std::string, std::vector<double>> futexPerMiB, countedFutexPerMiB;
  const bool strace = straceTurns != 0 && bench_mount::run({"sh", "-c", "strace -V >/dev/null 2>&1"}) == 0;
  if (strace) {
    std::printf("\nsyscalls of the client per MiB, one sequential reader (under strace: slower; %zu alternating turns)\n",
                straceTurns);
    std::vector<SyscallRow> rows = sequentialRows();
    countSyscalls(rows, straceTurns);
    for (const SyscallRow& row : rows) {
      std::printf("  %-26s", row.name.c_str());
      printSyscalls(row, {"futex", "read", "readv", "recvfrom", "poll", "mmap", "munmap", "total"});
    }
    futexPerMiB = futexOf(rows);
  }
  const size_t countTurns = envNumber("QAR_READ_BENCH_COUNT", straceTurns);
  if (countTurns != 0 &&
      bench_mount::run({"sh", "-c", "perf stat -e syscalls:sys_enter_futex true >/dev/null 2>&1"}) == 0) {
    std::printf("\nsyscalls of the client per MiB, one sequential reader, counted by perf stat (no tracer: reads at "
                "their speed; %zu alternating turns)\n",
                countTurns);
    std::vector<SyscallRow> rows = sequentialRows();
    countSyscalls(rows, countTurns, countedSyscalls, "perf stat");
    for (const SyscallRow& row : rows) {
      std::printf("  %-26s", row.name.c_str());
      printSyscalls(row, {"futex", "total"});
    }
    countedFutexPerMiB = futexOf(rows);
  }
  if (strace && selected("random")) {
    // The least a block missed costs: the client's FUSE read and reply, one send and (after a poll)
    // one receive to the chunkserver; the chunkserver's receive, pread and send. Hits cost the FUSE
    // pair alone. Counted on each side separately, so that strace slows only one at a time.
    turnSeed = kFirstSeed + gTurns;  // offsets no timed turn read
    std::printf("\nsyscalls per 4 KiB random read, one job (under strace: slower; misses need the chunkserver; %zu alternating turns)\n",
                straceTurns);
    std::vector<SyscallRow> rows;
    for (const Client& c : clients) {
      const auto* mount = c.on64.get();
      auto work = [mount, &turnSeed] { return randomReads(mount->path("/plain/big.bin"), 1, turnSeed); };
      rows.push_back({c.name + " client", {}, work, {mount->pid()}});
      rows.push_back({c.name + " servers", {}, work, cluster64.process.serverPids()});
    }
    countSyscalls(rows, straceTurns);
    for (size_t i = 0; i < rows.size(); ++i) {
      std::printf("  %-26s", rows[i].name.c_str());
      if (i % 2 == 0) {
        printSyscalls(rows[i], {"read", "writev", "sendmsg", "readv", "poll", "futex", "total"});
      } else {
        printSyscalls(rows[i], {"recvmsg", "pread64", "sendmsg", "sendto", "poll", "futex", "total"});
      }
    }
  }
  if (const char* folder = std::getenv("QAR_READ_BENCH_PERF"); folder != nullptr && *folder != '\0') {
    for (const auto& [mount, name] : {std::pair{clients.front().on64.get(), "64"}, std::pair{clients.front().on1.get(), "1"}}) {
      if (mount == nullptr) continue;
      const std::string out = std::string(folder) + "/perf-" + name + ".data";
      const char* eventText = std::getenv("QAR_READ_BENCH_PERF_EVENT");
      const std::string event = eventText != nullptr && *eventText != '\0' ? eventText : "cycles";
      // Another event's stacks go through libc's waits, which keep no frame pointers: unwound from DWARF.
      const std::string callGraph = event == "cycles" ? "fp" : "dwarf";
      const pid_t perf = bench_mount::spawn(
          {"perf", "record", "-e", event, "--call-graph", callGraph, "-q", "-o", out, "-p", std::to_string(mount->pid())});
      if (perf < 0) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      readInParts(mount->path("/plain/big.bin"), 1);
      ::kill(perf, SIGINT);
      int status = 0;
      ::waitpid(perf, &status, 0);
      std::printf("perf record of one sequential read, %s MiB chunks: %s\n", name, out.c_str());
    }
  }
  // The goals, each client's figures against its own or a reference's of the same turn. Names as the
  // scenarios and subjects above are named; a scenario filtered out leaves its goals out.
  std::printf("\ngoals, turn by turn (turn t of one figure against turn t of the other, same client): min / median / max\n");
  std::printf("  load average at the start %s (one, five, fifteen minutes)\n", loadAtStart.c_str());
  const std::string ecPlainName = "EC 4+2 read, 1 reader, 64 MiB chunks (reference: plain)";
  const std::string ecStoppedName = "EC 4+2 read, one chunkserver process stopped, 64 MiB chunks";
  auto goal = [](const std::string& what, const std::vector<double>& a, const std::vector<double>& b, const char* relation,
                 double threshold) {
    if (!a.empty() && !b.empty()) printGoal(what, perTurnRatios(a, b), relation, threshold);
  };
  for (const Client& c : clients) {
    std::printf("  %s\n", c.name.c_str());
    const std::string one = sequentialName(1), four = sequentialName(4);
    for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
      const std::string subject = c.name + " " + chunks;
      const double oneReaderGoal = std::string(chunks) == "64 MiB chunks" ? 0.8 : 0.7;
      goal(std::string("1 reader / min(null FUSE, loopback TCP) (") + chunks + ")", figuresOf(scenarios, one, subject),
           perTurnMin(figuresOf(scenarios, one, "null FUSE"), figuresOf(scenarios, one, "loopback TCP x1")), ">=",
           oneReaderGoal);
    }
    for (const std::string& scenario : {one, four}) {
      const std::string readers = scenario == one ? "1 reader" : "4 readers";
      for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
        goal(readers + " / " + kHotNull + " (" + chunks + ")", figuresOf(scenarios, scenario, c.name + " " + chunks),
             figuresOf(scenarios, scenario, kHotNull), ">=", std::string(chunks) == "64 MiB chunks" ? 0.8 : 0.7);
      }
    }
    goal("random 4 KiB, 1 job / " + std::string(kHotNull) + "'s IOPS", figuresOf(scenarios, randomName(1), c.name),
         figuresOf(scenarios, randomName(1), kHotNull), ">=", 0.3);
    for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
      const std::string subject = c.name + " " + chunks;
      goal(std::string("4 readers / null FUSE's four (") + chunks + ")", figuresOf(scenarios, four, subject),
           figuresOf(scenarios, four, "null FUSE"), ">=", 0.8);
      goal(std::string("4 readers / 1 reader (") + chunks + ")", figuresOf(scenarios, four, subject),
           figuresOf(scenarios, one, subject), ">=", 2);
    }
    goal("EC healthy / plain", figuresOf(scenarios, ecPlainName, c.name + " EC healthy"),
         figuresOf(scenarios, ecPlainName, c.name + " plain"), ">=", 0.8);
    goal("EC one stopped / EC healthy", figuresOf(scenarios, ecStoppedName, c.name + " EC one stopped"),
         figuresOf(scenarios, ecPlainName, c.name + " EC healthy"), ">=", 0.6);
    goal("random 4 KiB, 1 job / null FUSE's IOPS", figuresOf(scenarios, randomName(1), c.name),
         figuresOf(scenarios, randomName(1), "null FUSE"), ">=", 0.3);
    goal("random 4 KiB, 4 jobs / 1 job", figuresOf(scenarios, randomName(4), c.name),
         figuresOf(scenarios, randomName(1), c.name), ">=", 2.5);
    for (const std::string& scenario : {one, four}) {
      const std::string readers = scenario == one ? "1 reader" : "4 readers";
      for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
        goal("client CPU-s/GiB / null FUSE's, " + readers + " (" + chunks + ")",
             figuresOf(scenarios, scenario, c.name + " " + chunks, &Sample::cpuPerGiB),
             figuresOf(scenarios, scenario, "null FUSE", &Sample::cpuPerGiB), "<=", 2);
      }
    }
    for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
      auto futex = futexPerMiB.find(c.name + " " + chunks);
      if (futex != futexPerMiB.end()) {
        printGoal(std::string("futex calls per MiB, 1 reader (") + chunks + ")", futex->second, "<=", 10, "strace turns");
      }
      auto counted = countedFutexPerMiB.find(c.name + " " + chunks);
      if (counted != countedFutexPerMiB.end()) {
        printGoal(std::string("futex calls per MiB, 1 reader, no tracer (") + chunks + ")", counted->second, "<=", 10,
                  "perf stat turns");
      }
    }
  }
  std::printf("  load average at the end %s (one, five, fifteen minutes)\n", loadAverage().c_str());

  std::printf("\nload average at the end %s\n", loadAverage().c_str());
  return 0;
}
