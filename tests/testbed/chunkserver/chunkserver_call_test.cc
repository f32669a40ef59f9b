// A link writer's gathered send of a block viewed in a part file: whatever the client's reading pace,
// the bytes that arrive are those of one moment, and match the CRC sent with them even when the block
// is written again while the send is under way.
#include "testbed/chunkserver/chunkserver_call.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qar_common/core/manual_clock.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/part_store.h"

namespace qar::testbed {

namespace {

constexpr uint32_t kBlock = PartStore::kBlockSize;
const PartKey kKey{0x6162636465666768, 0x71727374, ChunkPart::getDataChunkPart(2, 1).hash()};

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 5 * i + (i >> 8));
  return bytes;
}

// Reads exactly `size` bytes; false when the peer is gone or nothing came within the socket's
// receive time-out.
bool receiveExactly(int fd, uint8_t* to, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, to, size, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

class GatheredSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "chunk-link-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    store_ = PartStore::inDirectory(directory_);
  }
  void TearDown() override {
    store_.reset();
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
  }

  std::string directory_;
  std::shared_ptr<PartStore> store_;
};

// The socket holds a few KiB; the client reads half the block, the block is written anew, the client
// reads the rest. A send that took the bytes from the file as the socket made room would deliver new
// bytes behind old ones under the old CRC; the client must get the old block whole, under its CRC.
// (A send the socket takes in one call copies its bytes during that call, which a client draining
// the socket as fast as they come can stretch: a write then shows, as it would in a read call that
// raced it. Hence the client here reads nothing before the rest is copied.)
TEST_F(GatheredSendTest, ABlockWrittenWhileTheClientReadsArrivesAsItWasViewed) {
  const std::vector<uint8_t> before = bytesOf(kBlock, 41);
  const std::vector<uint8_t> after = bytesOf(kBlock, 42);
  store_->write(kKey, 5, 0, before.data(), kBlock, crc32cOf(before.data(), kBlock));
  // A block read again and again, which the store views in place.
  for (uint8_t i = 0; i < PartStore::kViewsCopiedFirst; ++i) {
    PartStore::BlockView copied;
    ASSERT_TRUE(store_->view(kKey, 5, copied));
  }
  PartStore::BlockView view;
  ASSERT_TRUE(store_->view(kKey, 5, view));
  ASSERT_TRUE(view.changing) << "the directory store no longer views blocks in place; this test needs one";

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int client = fds[1];
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeClient{client};
  const int sendBuffer = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)), 0);
  int granted = 0;
  socklen_t grantedSize = sizeof(granted);
  ASSERT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &granted, &grantedSize), 0);
  // What one call can hand the socket lies below what the client reads before the block changes.
  ASSERT_LT(granted, static_cast<int>(kBlock / 4));
  const timeval deadline{5, 0};  // a send that stalls fails the test instead of hanging it
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline)), 0);

  ManualClock clock;
  Link link(1, fds[0], 0, clock);
  std::mutex mutex;
  std::condition_variable wake;
  const bool stopping = false;
  const std::atomic<bool> serverSilent{false};
  ChunkserverRecord record;
  ChunkLinkWriter out(link, clock, mutex, wake, stopping, serverSilent, record);

  uint8_t crcBytes[4];
  std::memcpy(crcBytes, &view.crc, sizeof(crcBytes));
  std::exception_ptr sendFailure;
  std::thread sender([&] {
    try {
      out.sendGathered({iovec{crcBytes, sizeof(crcBytes)}, iovec{const_cast<uint8_t*>(view.bytes), kBlock}},
                       view.changing);
    } catch (...) {
      sendFailure = std::current_exception();
    }
  });
  struct Joiner {
    std::thread& thread;
    Link& link;
    ~Joiner() {
      if (!thread.joinable()) return;
      link.shutdown();  // a sender still waiting for room (the test failed early) gives up
      thread.join();
    }
  } joinSender{sender, link};

  // Nothing is read until the writer has copied what the socket did not take: its call that does not
  // wait took no more than the buffer holds, since nothing drained the socket meanwhile.
  EXPECT_TRUE(record.waitForCopiedSends(1, std::chrono::milliseconds(5000)));
  EXPECT_EQ(record.copiedSends(), 1u);
  // Far more than the send buffer holds: what follows was sent from wherever the rest was kept.
  constexpr size_t kFirstHalf = kBlock / 2;
  std::vector<uint8_t> received(sizeof(crcBytes) + kBlock);
  ASSERT_TRUE(receiveExactly(client, received.data(), sizeof(crcBytes) + kFirstHalf));
  store_->write(kKey, 5, 0, after.data(), kBlock, crc32cOf(after.data(), kBlock));
  ASSERT_TRUE(receiveExactly(client, received.data() + sizeof(crcBytes) + kFirstHalf, kBlock - kFirstHalf));

  uint32_t crc = 0;
  std::memcpy(&crc, received.data(), sizeof(crc));
  const std::vector<uint8_t> block(received.begin() + sizeof(crcBytes), received.end());
  EXPECT_EQ(crc, crc32cOf(block.data(), kBlock)) << "the bytes sent do not match the CRC sent with them";
  EXPECT_EQ(block, before);
  EXPECT_EQ(record.sends(), 1u);
  sender.join();  // every byte was received: the send is over
  EXPECT_FALSE(sendFailure);
  // A view taken now has the new bytes under their CRC.
  PartStore::BlockView now;
  ASSERT_TRUE(store_->view(kKey, 5, now));
  EXPECT_EQ(std::vector<uint8_t>(now.bytes, now.bytes + kBlock), after);
  EXPECT_EQ(now.crc, crc32cOf(after.data(), kBlock));
}

}  // namespace

}  // namespace qar::testbed
