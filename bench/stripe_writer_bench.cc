// Throughput and CPU of the stripe writer, full stripes with 15 in flight, for a standard chunk,
// 4 + 2 and 2 + 1, against a raw sender in the same run: as many sockets as parts, each sending the
// same 42-byte headers and 64 KiB payloads (one writev per message, CRCs computed once) and reading
// one 25-byte status per message, 15 in flight per socket. The chunkservers run in qar-testbed
// processes of their own in sink mode (CRCs checked, bytes dropped), so that this process's CPU time
// is the client's alone.
//
//   wire_ratio = the writer's wire bytes per second / the raw sender's (goals: standard >= 0.5,
//                4 + 2 >= 0.4)
//   cpu_s_per_GiB, raw_cpu_s_per_GiB = process CPU seconds (getrusage) per GiB of file data
// Writer and raw sender run in alternating turns, each going first every other iteration.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qar_common/core/block_size.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "testbed/chunkserver/write_messages.h"
#include "transport/transport_test_util.h"
#include "write/stripe_writer.h"
#include "write/write_resources_test_util.h"

using namespace qar;

namespace {

// One benchmark call builds a WriterRun and a RawRun for the same layout and lets them send to the
// same sink processes, part i always to server i. Both objects live across iterations, while the
// stripe writer and the raw sockets are made anew in each run, so their set-up counts in both
// timings. measure adds each run's wall and CPU time to its side's total, and the counters come
// from those totals once the loop ends. The first failed run ends the benchmark.
constexpr uint64_t kChunkId = 0x5152535455565758;
constexpr uint32_t kChunkVersion = 9;
// Counts stripes for the writer but messages per socket for the raw sender, where the init message
// also takes a place until its status is read.
constexpr int kInFlight = 15;
constexpr uint32_t kStripesPerRun = 96;
// Enough for the widest registered layout, 4 + 2. A layout with more parts makes port() throw
// std::out_of_range.
constexpr uint32_t kServers = 6;
constexpr size_t kHeadBytes = 42;
constexpr size_t kStatusBytes = 25;

// The sink chunkservers: one `qar-testbed --chunkserver-only --sink` process each, started on first
// use and stopped (SIGTERM) at exit.
class SinkServers {
 public:
  static SinkServers& get() {
    static SinkServers servers;
    return servers;
  }
  uint16_t port(size_t i) const { return ports_.at(i); }

 private:
  SinkServers() {
    for (uint32_t i = 0; i < kServers; ++i) ports_.push_back(startOne());
  }
  ~SinkServers() {
    // All processes are signalled before the first wait, so they shut down side by side; waitpid
    // then reaps each one.
    for (pid_t pid : pids_) kill(pid, SIGTERM);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

  // Starts one process and reads its port from the line it prints before "ready".
  uint16_t startOne() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and its copy of the read end is
    // closed, so this process holds the reader.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string binary = QAR_TESTBED_BINARY;
    std::string only = "--chunkserver-only";
    std::string sink = "--sink";
    char* argv[] = {binary.data(), only.data(), sink.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that dies early shows as end of file in the loop
    // below instead of a wait for the full 20 seconds.
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + binary);
    }
    pids_.push_back(pid);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The text is gathered across reads because one read may end in the middle of a line.
    while (text.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{out[0], POLLIN, 0};
      char buffer[256];
      ssize_t n = 0;
      // The time left is tested first, since poll takes a negative timeout as no limit. A timeout,
      // a poll or read error and end of file all end in the same exception, which carries the text
      // so far.
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
          (n = read(out[0], buffer, sizeof(buffer))) <= 0) {
        close(out[0]);
        throw std::runtime_error("qar-testbed did not get ready: " + text);
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const std::string prefix = "chunkserver 127.0.0.1:";
    const size_t at = text.find(prefix);
    if (at == std::string::npos) throw std::runtime_error("qar-testbed named no port: " + text);
    return static_cast<uint16_t>(std::stoul(text.substr(at + prefix.size())));
  }

  std::vector<pid_t> pids_;
  std::vector<uint16_t> ports_;
};

// The pools, send workers and connections of the bench's one client; made on first use and kept,
// so that no worker is joined during static destruction.
write_test::TestWriteResources& clientResources() {
  static write_test::TestWriteResources* const gResources = new write_test::TestWriteResources();
  return *gResources;
}

double processCpuSeconds() {
  rusage usage{};
  // RUSAGE_SELF sums user and system time over all threads of this process, so send workers and
  // raw sender threads count, and the spawned chunkservers do not.
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Totals of one side over all iterations. measure fills only the two times; the byte totals for
// the rates come from the run objects.
struct Measure {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double wireBytes = 0;
  double fileBytes = 0;
};

template <typename Run>
void measure(Measure& total, Run run) {
  const double cpu = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  run();
  total.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  total.cpuSeconds += processCpuSeconds() - cpu;
}

// Maps a part's position to its type, data parts first. With width 4, indexes 0 to 3 are data
// parts 0 to 3, and 4 and 5 are parity parts 0 and 1. Width 1 gives the standard part for any
// index.
ChunkPart partOf(uint32_t width, uint32_t index) {
  if (width == 1) return ChunkPart::getStandardChunkPart();
  return index < width ? ChunkPart::getDataChunkPart(width, index) : ChunkPart::getParityChunkPart(width, index - width);
}

// Writes kStripesPerRun full stripes through one stripe writer.
class WriterRun {
 public:
  WriterRun(uint32_t width, uint32_t parities) : width_(width), parities_(parities) {
    info_ = ChunkInfo{kChunkId, kChunkVersion, {}};
    for (uint32_t i = 0; i < width + parities; ++i) {
      info_.locations.emplace_back(NetworkAddress(testbed::TestChunkserver::kIp, SinkServers::get().port(i)),
                                   partOf(width, i));
    }
    std::mt19937 random(width);
    // The blocks are filled here, outside the measured time: 15 stripes' worth, so 60 blocks for
    // width 4. The seed depends on the width alone, which gives the same bytes in every process.
    for (int slot = 0; slot < kInFlight; ++slot) {
      for (uint32_t k = 0; k < width; ++k) {
        auto block = std::make_shared<DataCacheBlock>(clientResources().writeBuffers, 0, 0);
        for (uint32_t i = 0; i < kQarBlockSize; ++i) block->buffer.data()[i] = static_cast<uint8_t>(random());
        block->sizeInBlock = kQarBlockSize;
        ring_.push_back(block);
      }
    }
  }

  // False when the writer reported a failure.
  bool run() {
    // Declared before the writer, so it is destroyed after it: the error callback holds a
    // reference to it. mutex_ guards it together with pending_.
    bool failed = false;
    StripeWriter writer(
        info_,
        [&](std::exception_ptr) {
          std::lock_guard<std::mutex> lock(mutex_);
          failed = true;
          changed_.notify_all();
        },
        StripeWriter::Options{}, realClock(), clientResources().get());
    // 1024, 512 or 256 stripes for widths 1, 2 and 4. The 96 stripes of a run fit in each, so the
    // index wraps only if kStripesPerRun grows past them.
    const uint32_t stripesPerChunk = 1024 / width_;
    for (uint32_t s = 0; s < kStripesPerRun; ++s) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A failure must also end the wait, because stripes that never complete would leave
        // pending_ at the limit.
        changed_.wait(lock, [&] { return pending_ < kInFlight || failed; });
        if (failed) return false;
        ++pending_;
      }
      const uint32_t stripeIndex = s % stripesPerChunk;
      StripeWriter::Stripe stripe(stripeIndex, width_);
      for (uint32_t k = 0; k < width_; ++k) {
        std::shared_ptr<DataCacheBlock>& block = ring_[(s % kInFlight) * width_ + k];
        // The block's place in the chunk, counted over data blocks: stripe 17, k = 2 at width 4
        // gives 17 * 4 + 2 = 70.
        block->blockIndex = stripeIndex * width_ + k;
        stripe.blocks[k] = block;
      }
      writer.enqueueStripe(std::move(stripe), [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        --pending_;
        changed_.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == 0 || failed; });
    if (failed) return false;
    // The callbacks take mutex_, so it is released before finish() to let any that still runs get
    // through.
    lock.unlock();
    writer.finish();
    return true;
  }

  // For 4 + 2 this is 96 * 6 * 65578 = 37772928 bytes. Init, end and status messages are left out
  // here and in RawRun alike, so the ratio of the rates depends on the wall times alone.
  double wireBytes() const { return double(kStripesPerRun) * (width_ + parities_) * (kHeadBytes + kQarBlockSize); }
  double fileBytes() const { return double(kStripesPerRun) * width_ * kQarBlockSize; }

 private:
  uint32_t width_;
  uint32_t parities_;
  ChunkInfo info_;
  transport_test::TestChunkserverConnections chunkservers_;
  std::vector<std::shared_ptr<DataCacheBlock>> ring_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;
};

// One socket per part, each on a thread of its own: the init, then kStripesPerRun data messages
// with kInFlight unanswered at most, then the end.
class RawRun {
 public:
  // One payload and its CRC serve every message of every part; the threads only read them, so they
  // need no lock.
  RawRun(uint32_t width, uint32_t parities) : width_(width), parts_(width + parities), payload_(kQarBlockSize) {
    std::mt19937 random(width + 100);
    for (uint8_t& b : payload_) b = static_cast<uint8_t>(random());
    crc_ = testbed::crc32cOf(payload_.data(), payload_.size());
  }

  bool run() {
    std::vector<std::thread> threads;
    // Ints rather than bools: std::vector<bool> packs its elements into shared words, and threads
    // writing neighbouring results would race.
    std::vector<int> ok(parts_, 0);
    for (uint32_t p = 0; p < parts_; ++p) threads.emplace_back([this, p, &ok] { ok[p] = sendPart(p); });
    for (std::thread& t : threads) t.join();
    for (int o : ok) {
      if (!o) return false;
    }
    return true;
  }

  double wireBytes() const { return double(kStripesPerRun) * parts_ * (kHeadBytes + kQarBlockSize); }
  double fileBytes() const { return double(kStripesPerRun) * width_ * kQarBlockSize; }

 private:
  bool sendPart(uint32_t p) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(testbed::TestChunkserver::kIp);
    address.sin_port = htons(SinkServers::get().port(p));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const ChunkPart part = partOf(width_, p);
    ok = ok && sendAll(fd, testbed::writeInitPacket(testbed::WriteInitRequest{kChunkId, kChunkVersion, part, {}}).bytes());
    uint8_t head[kHeadBytes];
    testbed::WireWriter fields;
    // The length field leaves out the 8 bytes of type and length, hence 34 + payload for a 42-byte
    // head. The write id at offset 20 and the block number at offset 24 are placeholders,
    // overwritten for each message.
    fields.u32(1212).u32(34 + kQarBlockSize).u32(1).u64(kChunkId).u32(0).u16(0).u32(0).u32(kQarBlockSize).u32(2).u32(crc_);
    std::memcpy(head, fields.bytes().data(), kHeadBytes);
    uint32_t sent = 0;
    uint32_t answered = 0;
    int unanswered = 1;  // the init's status
    uint8_t status[kStatusBytes];
    while (ok && answered < kStripesPerRun) {
      // Sending goes first while there is room. At the start the init fills one of the 15 places,
      // so 14 data messages leave before the first status is read.
      if (sent < kStripesPerRun && unanswered < kInFlight) {
        // Write ids start at 1, which leaves 0 to mark the init's status when the answers are
        // counted below.
        const uint32_t writeId = htonl(++sent);
        std::memcpy(head + 20, &writeId, 4);
        const uint16_t block = htons(static_cast<uint16_t>(sent % 1024));
        std::memcpy(head + 24, &block, 2);
        iovec pieces[2] = {{head, kHeadBytes}, {payload_.data(), kQarBlockSize}};
        ok = writevAll(fd, pieces);
        ++unanswered;
        continue;
      }
      // MSG_WAITALL collects a whole status even when TCP delivers it in pieces. Its last byte
      // must be 0; the four bytes before it hold the write id.
      ok = recv(fd, status, kStatusBytes, MSG_WAITALL) == static_cast<ssize_t>(kStatusBytes) && status[24] == 0;
      --unanswered;
      uint32_t id;
      std::memcpy(&id, status + 20, 4);
      // The init's status frees a place but is no answer to a data message, so the loop runs until
      // all 96 data messages are answered.
      if (ntohl(id) != 0) ++answered;
    }
    ok = ok && sendAll(fd, testbed::writeEndPacket(kChunkId).bytes());
    close(fd);
    return ok;
  }

  static bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Repeats writev after a partial write and changes the entries of pieces as it goes, so the
  // caller builds them anew for each message. If 10042 bytes go out first, the 42-byte head is
  // dropped and the payload entry moves on by 10000, leaving 55536.
  static bool writevAll(int fd, iovec (&pieces)[2]) {
    size_t left = pieces[0].iov_len + pieces[1].iov_len;
    iovec* first = pieces;
    int count = 2;
    while (left > 0) {
      const ssize_t n = writev(fd, first, count);
      if (n <= 0) return false;
      left -= static_cast<size_t>(n);
      size_t done = static_cast<size_t>(n);
      while (count > 0 && done >= first->iov_len) {
        done -= first->iov_len;
        ++first;
        --count;
      }
      if (count > 0) {
        first->iov_base = static_cast<uint8_t*>(first->iov_base) + done;
        first->iov_len -= done;
      }
    }
    return true;
  }

  uint32_t width_;
  uint32_t parts_;
  std::vector<uint8_t> payload_;
  uint32_t crc_ = 0;
};

// Arguments: width (1: standard), parity parts.
void BM_StripeWriterVsRawSender(benchmark::State& state) {
  // writev takes no MSG_NOSIGNAL, so a closed connection would otherwise kill the process instead
  // of failing the run. It also comes before the servers start: an ignored signal stays ignored in
  // spawned processes, whose output pipe startOne closes once they are ready.
  signal(SIGPIPE, SIG_IGN);
  // Starts the processes before the timed loop.
  SinkServers::get();
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto parities = static_cast<uint32_t>(state.range(1));
  WriterRun writer(width, parities);
  RawRun raw(width, parities);
  Measure writerTotal;
  Measure rawTotal;
  bool writerFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool ok = true;
      // With writerFirst true, turn 0 is the writer and turn 1 the raw sender; with false the
      // order is reversed. Each side runs exactly once per iteration, so both totals cover the
      // same number of runs.
      if ((turn == 0) == writerFirst) {
        measure(writerTotal, [&] { ok = writer.run(); });
      } else {
        measure(rawTotal, [&] { ok = raw.run(); });
      }
      if (!ok) {
        state.SkipWithError("a write failed");
        return;
      }
    }
    writerFirst = !writerFirst;
  }
  const double runs = static_cast<double>(state.iterations());
  const double gib = 1024.0 * 1024.0 * 1024.0;
  const double writerRate = writer.wireBytes() * runs / writerTotal.wallSeconds;
  const double rawRate = raw.wireBytes() * runs / rawTotal.wallSeconds;
  state.counters["wire_MiB_per_s"] = writerRate / (1024 * 1024);
  state.counters["raw_wire_MiB_per_s"] = rawRate / (1024 * 1024);
  state.counters["wire_ratio"] = writerRate / rawRate;
  state.counters["cpu_s_per_GiB"] = writerTotal.cpuSeconds / (writer.fileBytes() * runs / gib);
  state.counters["raw_cpu_s_per_GiB"] = rawTotal.cpuSeconds / (raw.fileBytes() * runs / gib);
}

// The reported time per iteration covers both turns, so the two sides can be compared only through
// the counters. Real time is used because much of the work is done on other threads.
BENCHMARK(BM_StripeWriterVsRawSender)
    ->ArgNames({"width", "parity"})
    ->Args({1, 0})
    ->Args({4, 2})
    ->Args({2, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
