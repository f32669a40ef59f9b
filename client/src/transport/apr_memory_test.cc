#include "transport/apr_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/listen_socket.h"
#include "transport/multiplexer.h"
#include "transport/qar_async_connection.h"
#include "transport/transport_test_util.h"

namespace qar {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

apr_pool_t* makePool(AprMemory& memory) {
  apr_pool_t* pool = nullptr;
  EXPECT_EQ(memory.createPool(&pool), APR_SUCCESS);
  EXPECT_NE(pool, nullptr);
  return pool;
}

// `size` bytes from `pool`, every one set to `fill`.
uint8_t* filled(apr_pool_t* pool, size_t size, uint8_t fill) {
  auto* bytes = static_cast<uint8_t*>(apr_palloc(pool, size));
  std::memset(bytes, fill, size);
  return bytes;
}

bool allAre(const uint8_t* bytes, size_t size, uint8_t fill) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != fill) return false;
  }
  return true;
}

bool overlap(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) { return a < b + bSize && b < a + aSize; }

TEST(AprMemoryTest, APoolMadeAfterAnotherWasDestroyedReusesItsMemoryAndNeverALivePoolsMemory) {
  AprMemory memory;
  // Sizes of one allocator block and of several, so that both the small and the large free lists are
  // walked.
  for (size_t size : {size_t{1000}, size_t{5000}, size_t{70000}}) {
    SCOPED_TRACE(size);
    apr_pool_t* first = makePool(memory);
    filled(first, size, 0xA1);
    apr_pool_t* live = makePool(memory);
    uint8_t* liveBytes = filled(live, size, 0xB2);
    apr_pool_destroy(first);

    apr_pool_t* next = makePool(memory);
    uint8_t* nextBytes = filled(next, size, 0xC3);
    // The destroyed pool's block came back: its node holds the new pool (the point of sharing).
    EXPECT_EQ(static_cast<void*>(next), static_cast<void*>(first));
    EXPECT_FALSE(overlap(nextBytes, size, liveBytes, size));
    EXPECT_TRUE(allAre(liveBytes, size, 0xB2));
    EXPECT_TRUE(allAre(nextBytes, size, 0xC3));
    apr_pool_destroy(next);
    apr_pool_destroy(live);
  }
}

TEST(AprMemoryTest, ThreadsMakingAndDestroyingPoolsAtOnceEachKeepTheirOwnBytes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  AprMemory memory(64 << 10);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&memory, &failures, t] {
      for (int round = 0; round < kRounds; ++round) {
        apr_pool_t* pool = nullptr;
        if (memory.createPool(&pool) != APR_SUCCESS) {
          ++failures[t];
          continue;
        }
        // A size that changes per thread and round, past one block every few rounds.
        const size_t size = 512 + static_cast<size_t>((round * 7919 + t * 104729) % 20000);
        const auto fill = static_cast<uint8_t>(t * 50 + round % 50 + 1);
        uint8_t* bytes = filled(pool, size, fill);
        uint8_t* more = filled(pool, size / 2, static_cast<uint8_t>(~fill));
        if (!allAre(bytes, size, fill) || !allAre(more, size / 2, static_cast<uint8_t>(~fill))) ++failures[t];
        apr_pool_destroy(pool);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Multiplexers that come and go on one shared memory, as a stream per chunk has them, each carry
// their connection's packets exactly.
TEST(AprMemoryTest, MultiplexersOneAfterAnotherOnSharedMemoryDriveTheirConnections) {
  AprMemory memory;
  ListenSocketTCP listener("127.0.0.1", 0);
  AprSocket::Options options;
  options.memory = &memory;
  for (uint8_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    Multiplexer multiplexer(4, &memory);
    AprSocket socket(options);
    socket.startConnecting("127.0.0.1", listener.boundPort());
    QarAsyncConnection connection(std::move(socket));
    multiplexer.addConnection(&connection);
    connection.enqueuePacket(NetworkPacket(transport_test::rawPacket(1001, 300, round)));
    std::unique_ptr<AprSocket> server = listener.accept(seconds(5));
    ASSERT_TRUE(server);
    transport_test::writeAll(*server, transport_test::rawPacket(1002, 40, static_cast<uint8_t>(round + 100)));
    for (int pass = 0; pass < 1000 && !connection.hasReceivedPacket(); ++pass) {
      multiplexer.waitAndHandleEvents(milliseconds(100));
    }
    ASSERT_TRUE(connection.hasReceivedPacket());
    EXPECT_EQ(connection.getReceivedPacket().bytes(), transport_test::rawPacket(1002, 40, static_cast<uint8_t>(round + 100)));
    EXPECT_EQ(transport_test::readExactly(*server, 308), transport_test::rawPacket(1001, 300, round));
    multiplexer.removeConnection(&connection);
  }
}

}  // namespace

}  // namespace qar
