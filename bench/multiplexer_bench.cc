// Aggregate throughput of shared 64 KiB blocks sent through one multiplexer to 1, 4 and 16 loopback
// sinks, against gathered writes of the same blocks straight to the descriptors.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/uio.h>

#include <atomic>
#include <thread>

#include "transport/multiplexer.h"
#include "transport/qar_async_connection.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

// Each iteration sends 32 blocks of 64 KiB, 2 MiB in all, to every sink and ends when the sending
// side has nothing left to send, not when the sinks have read it. Sinks holds both ends of the
// connections and drains the server ends on one thread, while the benchmark's own thread sends on
// the client ends. The multiplexed run moves the client ends into its connections and queues
// everything before handling events; the raw run leaves them in place and polls their descriptors.
constexpr uint32_t kBlockSize = 64 * 1024;
constexpr int kBlocksPerSink = 32;

// N loopback connections whose receiving ends a thread drains and discards.
class Sinks {
 public:
  explicit Sinks(int count) {
    for (int i = 0; i < count; ++i) {
      pairs_.push_back(transport_test::makeLoopbackPair());
    }
    // Started only once pairs_ is full, since the thread walks the vector without a lock and keeps
    // the descriptors it finds there.
    drainer_ = std::thread([this] { drain(); });
  }
  ~Sinks() {
    // With the sinks idle the thread sees the flag after one 10 ms poll at the latest; the join
    // keeps the sockets open until it has stopped reading.
    stop_ = true;
    drainer_.join();
  }
  std::vector<transport_test::LoopbackPair>& pairs() { return pairs_; }

 private:
  void drain() {
    std::vector<pollfd> descriptors;
    for (auto& pair : pairs_) {
      descriptors.push_back({transport_test::descriptorOf(*pair.server), POLLIN, 0});
    }
    std::vector<uint8_t> buffer(1 << 20);
    while (!stop_) {
      if (::poll(descriptors.data(), descriptors.size(), 10) <= 0) {
        continue;
      }
      for (auto& descriptor : descriptors) {
        if (descriptor.revents & POLLIN) {
          // Ends when a read brings nothing, which needs a non-blocking descriptor: on a blocking
          // one the thread would wait at this sink while the others fill up.
          while (::read(descriptor.fd, buffer.data(), buffer.size()) > 0) {
          }
        }
      }
    }
  }

  std::vector<transport_test::LoopbackPair> pairs_;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

void BM_MultiplexedSharedBlocks(benchmark::State& state) {
  Sinks sinks(static_cast<int>(state.range(0)));
  auto block = std::make_shared<const transport_test::Block>(std::vector<uint8_t>(kBlockSize, 0x42));
  std::vector<std::unique_ptr<QarAsyncConnection>> connections;
  InterruptibleMultiplexer multiplexer(256);
  for (auto& pair : sinks.pairs()) {
    connections.push_back(std::make_unique<QarAsyncConnection>(std::move(pair.client)));
    // The multiplexer is given a plain pointer and the vector keeps ownership, so the connections
    // must stay alive until clearConnections below.
    multiplexer.addConnection(connections.back().get());
  }
  for (auto _ : state) {
    for (auto& connection : connections) {
      for (int i = 0; i < kBlocksPerSink; ++i) {
        connection->enqueueObject(block);
      }
    }
    bool pending = true;
    while (pending) {
      multiplexer.waitAndHandleEvents(std::chrono::milliseconds(100));
      pending = false;
      for (auto& connection : connections) {
        pending = pending || connection->wantSend();
      }
    }
  }
  // Every queued reference was dropped after sending: the writer never held a copy of its own.
  state.counters["block_refs_left"] = static_cast<double>(block.use_count() - 1);
  multiplexer.clearConnections();
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlockSize * kBlocksPerSink * state.range(0));
}

void BM_RawWritev(benchmark::State& state) {
  Sinks sinks(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> block(kBlockSize, 0x42);
  std::vector<pollfd> descriptors;
  for (auto& pair : sinks.pairs()) {
    descriptors.push_back({transport_test::descriptorOf(pair.client), POLLOUT, 0});
  }
  for (auto _ : state) {
    std::vector<size_t> sent(descriptors.size(), 0);
    const size_t total = size_t(kBlockSize) * kBlocksPerSink;
    size_t unfinished = descriptors.size();
    while (unfinished > 0) {
      ::poll(descriptors.data(), descriptors.size(), 100);
      unfinished = 0;
      for (size_t d = 0; d < descriptors.size(); ++d) {
        if (sent[d] == total) {
          continue;
        }
        if (descriptors[d].revents & POLLOUT) {
          iovec vectors[kBlocksPerSink];
          int count = 0;
          // Rebuilds the vectors from the bytes already sent, so a partial write resumes inside a
          // block: with 100000 sent, the first vector starts at 34464 of its block and holds 31072
          // bytes, and done moves on to 131072.
          for (size_t done = sent[d]; done < total && count < kBlocksPerSink; done += kBlockSize - (done % kBlockSize)) {
            size_t inBlock = done % kBlockSize;
            vectors[count++] = {const_cast<uint8_t*>(block.data()) + inBlock, kBlockSize - inBlock};
          }
          ssize_t n = ::writev(descriptors[d].fd, vectors, count);
          if (n > 0) {
            sent[d] += n;
          }
        }
        // Counted after the write, so the pass that sends the last bytes also ends the loop.
        unfinished += sent[d] < total ? 1 : 0;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlockSize * kBlocksPerSink * state.range(0));
}

BENCHMARK(BM_RawWritev)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_MultiplexedSharedBlocks)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace
