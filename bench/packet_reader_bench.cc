// Throughput of PacketReader in read-ahead mode against a plain read() loop on the same loopback
// connection, with a peer that streams 64 KiB packets as fast as it can.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "transport/packet_reader.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

// A PacketStream keeps one loopback connection full from its own thread, and each benchmark
// consumes the receiving end on the calling thread. An iteration stands for 256 packets, 16 MiB;
// the raw loop counts bytes and the reader counts packets. The stream runs on between iterations,
// so whatever was read beyond one iteration's share is kept for the next.
constexpr uint32_t kPacketSize = 64 * 1024;
constexpr int kPacketsPerIteration = 256;

// A loopback connection whose sending side streams packets until stopped.
class PacketStream {
 public:
  PacketStream() : pair_(transport_test::makeLoopbackPair()) {
    for (int i = 0; i < 16; ++i) {
      auto packet = transport_test::rawPacket(1001, kPacketSize - 8, static_cast<uint8_t>(i));
      chunk_.insert(chunk_.end(), packet.begin(), packet.end());
    }
    sender_ = std::thread([this] { send(); });
  }
  ~PacketStream() {
    stop_ = true;
    sender_.join();
  }
  AprSocket& receiver() { return *pair_.server; }

 private:
  void send() {
    const int fd = transport_test::descriptorOf(pair_.client);
    size_t offset = 0;
    while (!stop_) {
      // May take only part of the chunk. The offset carries on from there and wraps to 0 at the
      // chunk's end, which is a packet boundary, so the receiver sees unbroken packets. The
      // descriptor has to be non-blocking, or a write could hang once the benchmark stops reading
      // and the destructor's join would never return.
      ssize_t n = ::write(fd, chunk_.data() + offset, chunk_.size() - offset);
      if (n > 0) {
        offset = (offset + n) % chunk_.size();
      } else {
        pollfd descriptor{fd, POLLOUT, 0};
        ::poll(&descriptor, 1, 10);
      }
    }
  }

  transport_test::LoopbackPair pair_;
  std::vector<uint8_t> chunk_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

void BM_RawReadLoop(benchmark::State& state) {
  PacketStream stream;
  const int fd = transport_test::descriptorOf(stream.receiver());
  // The same room the reader ends up with: one packet.
  std::vector<uint8_t> buffer(kPacketSize);
  const size_t perIteration = size_t(kPacketSize) * kPacketsPerIteration;
  // Bytes read past one iteration's share count towards the next: 16777000 received plus a read of
  // 1000 leaves 784 over 16777216.
  size_t carried = 0;
  for (auto _ : state) {
    size_t received = carried;
    while (received < perIteration) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        received += n;
      } else {
        pollfd descriptor{fd, POLLIN, 0};
        ::poll(&descriptor, 1, 100);
      }
    }
    carried = received - perIteration;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * perIteration);
}

void BM_PacketReaderReadAhead(benchmark::State& state) {
  PacketStream stream;
  PacketReader reader(stream.receiver(), PacketReaderMode::kReadAhead);
  for (auto _ : state) {
    int packets = 0;
    while (packets < kPacketsPerIteration) {
      reader.readData();
      // One readData can complete several packets, so they are picked until none is complete or
      // the iteration has its 256; the rest stay in the reader, which outlives the iteration.
      while (reader.isPacketComplete() && packets < kPacketsPerIteration) {
        benchmark::DoNotOptimize(reader.pickPacket());
        ++packets;
      }
      if (packets < kPacketsPerIteration && !reader.isPacketComplete()) {
        stream.receiver().waitForDataToRead(std::chrono::milliseconds(100));
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacketSize * kPacketsPerIteration);
}

BENCHMARK(BM_RawReadLoop)->UseRealTime();
BENCHMARK(BM_PacketReaderReadAhead)->UseRealTime();

}  // namespace
