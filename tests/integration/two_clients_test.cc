// Two clients in one process, as two mounts of one volume would be: each keeps its own write-buffer
// pool, with its own limit and its own wake-up, through the other's life and end; and what one
// writes and closes, the other's next open sees, length and bytes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "integration/data_service_test_peer.h"
#include "integration/qar_client_fixture.h"
#include "integration/write_cache_test_peer.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {
namespace qar_client_test {
namespace {

class TwoClientsTest : public QarClientFixture {
 protected:
  void TearDown() override {
    second_.reset();
    QarClientFixture::TearDown();
  }

  // A client whose write buffers hold `blocks` blocks. Its record is handed to it and not published:
  // the fixture's session already reads the published one on its own threads.
  std::unique_ptr<QarClient> clientWithWriteBuffers(uint64_t blocks) {
    if (!record_) record_ = makeUnixConfiguration(master_->port());
    configuration_ = record_.get();
    QarServices::Options o = servicesOptions();
    o.data.writeCache.writeBuffersMaxSize = blocks * kBlock;
    return std::make_unique<QarClient>([] {}, o, KernelCacheTimeouts{});
  }

  static BlockBufferPool& writeBuffers(QarClient& client) {
    return client.services().dataEnvironment().writeBuffers();
  }
  // Waits until exactly `count` writers of the inode wait for room in the client's write cache.
  static bool writersWaitingBecome(QarClient& client, uint32_t inode, int32_t count) {
    return WriteCacheTestPeer(DataServiceImplementationTestPeer(client.dataService()).writeCache()).waitForWritersWaiting(inode, count, test_deadline::kPatience);
  }

  // A client of its own record, with the product's defaults but for `flushOnClose`.
  std::unique_ptr<QarClient> clientFlushingOnClose(bool flushOnClose) {
    records_.push_back(makeUnixConfiguration(master_->port()));
    records_.back()->flushOnClose = flushOnClose;
    configuration_ = records_.back().get();
    return std::make_unique<QarClient>([] {}, servicesOptions(), KernelCacheTimeouts{});
  }

  // Writes `bytes` over the file from offset 0 and cuts it to their length; then either fsyncs and
  // closes, or only closes (flush and release, as the kernel does at close).
  static void rewrite(QarClient& client, const std::string& path, const std::vector<uint8_t>& bytes, bool fsync) {
    const uint64_t d = client.open(kCaller, path, O_RDWR).descriptor;
    EXPECT_EQ(client.write(kCaller, path, d, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0),
              bytes.size());
    client.ftruncate(kCaller, path, d, static_cast<off_t>(bytes.size()));
    if (fsync) client.fsync(kCaller, d);
    client.flush(kCaller, path, d);
    client.release(kCaller, d);
  }

  // Opens, reads everything (up to 1 MiB) and closes; the bytes read.
  static std::vector<uint8_t> openAndRead(QarClient& client, const std::string& path) {
    const uint64_t d = client.open(kCaller, path, O_RDONLY).descriptor;
    std::vector<uint8_t> bytes(1 << 20);
    bytes.resize(client.read(kCaller, d, reinterpret_cast<char*>(bytes.data()), bytes.size(), 0));
    client.release(kCaller, d);
    return bytes;
  }

  static off_t sizeOf(QarClient& client, const std::string& path) {
    struct stat out {};
    client.getattr(Caller{}, path, &out);
    return out.st_size;
  }

  // The requests of `type` the master has received so far.
  size_t requestsOf(uint32_t type) const { return master_->log().ofType(type).size(); }

  std::unique_ptr<UnixConfiguration> record_;
  std::vector<std::unique_ptr<UnixConfiguration>> records_;
  std::unique_ptr<QarClient> second_;
};

struct CloseToOpenCase {
  const char* name;
  Geometry geometry;
  uint64_t before;  // the length B read and cached
  uint64_t after;   // the length A leaves
  bool fsync;       // A fsyncs before it closes; else its close flushes (flush-on-close)
};

const CloseToOpenCase kCloseToOpenCases[] = {
    {"plain, rewritten longer, synced", Geometry{}, 3'000, 70'000, true},
    {"plain, shrunk, synced", Geometry{}, 100'000, 50, true},
    {"erasure-coded, rewritten longer, synced", Geometry{2, 1, 0}, 3'000, 70'000, true},
    {"erasure-coded, shrunk, synced", Geometry{2, 1, 0}, 100'000, 50, true},
    {"plain, rewritten longer, flushed on close", Geometry{}, 3'000, 70'000, false},
    {"erasure-coded, shrunk, flushed on close", Geometry{2, 1, 0}, 100'000, 50, false},
};

TEST_F(TwoClientsTest, AnOpenAfterTheOtherClientsCloseSeesItsLengthAndBytes) {
  qarClient_ = clientFlushingOnClose(true);
  second_ = clientFlushingOnClose(false);
  QarClient& a = *qarClient_;
  QarClient& b = *second_;
  for (const CloseToOpenCase& c : kCloseToOpenCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(&c - kCloseToOpenCases);
    const std::string path = "/" + name;
    const uint32_t inode = createFile(name, c.geometry, 1);
    const std::vector<uint8_t> old = pattern(inode, 0, c.before);
    const std::vector<uint8_t> fresh = pattern(inode + 1000, 0, c.after);
    rewrite(a, path, old, true);
    // B reads the file and holds its attributes.
    ASSERT_EQ(openAndRead(b, path), old);
    ASSERT_EQ(sizeOf(b, path), static_cast<off_t>(c.before));

    rewrite(a, path, fresh, c.fsync);
    ASSERT_EQ(lengthAtMaster(inode), c.after);
    const uint64_t d = b.open(kCaller, path, O_RDONLY).descriptor;
    // What the kernel reads up to after the open, then what it reads.
    EXPECT_EQ(sizeOf(b, path), static_cast<off_t>(c.after));
    std::vector<uint8_t> bytes(1 << 20);
    bytes.resize(b.read(kCaller, d, reinterpret_cast<char*>(bytes.data()), bytes.size(), 0));
    EXPECT_TRUE(bytes == fresh) << "read " << bytes.size() << " bytes";
    b.release(kCaller, d);
  }
}

// B holds the attributes of a name from before A put another file under it (a rename over it, an
// unlink and a create); B takes no change notices, so its caches still name the old file, which the
// master has no more, or keeps without a name while B holds it open. B's open of the name opens the
// new file (the name was there all along) and reads A's bytes, past the length the kernel's node
// of that name keeps (the old file's); a descriptor B held open still reads the old file.
TEST_F(TwoClientsTest, AnOpenOfANameTheOtherClientGaveAnotherFileOpensThatFile) {
  qarClient_ = clientFlushingOnClose(true);
  records_.push_back(makeUnixConfiguration(master_->port()));
  records_.back()->metawatchEnabled = false;
  configuration_ = records_.back().get();
  second_ = std::make_unique<QarClient>([] {}, servicesOptions(), KernelCacheTimeouts{});
  QarClient& a = *qarClient_;
  QarClient& b = *second_;
  const auto createWith = [&](const std::string& path, const std::vector<uint8_t>& bytes) {
    createFile(path.substr(1), Geometry{}, 1);
    rewrite(a, path, bytes, false);
  };
  const auto readAll = [&](uint64_t descriptor) {
    std::vector<uint8_t> bytes(1 << 20);
    bytes.resize(b.read(kCaller, descriptor, reinterpret_cast<char*>(bytes.data()), bytes.size(), 0));
    return bytes;
  };
  uint32_t seed = 1;
  for (const bool byRename : {true, false}) {
    for (const bool holding : {false, true}) {
      const std::string name = std::string(byRename ? "renamed" : "recreated") + (holding ? "-held" : "");
      SCOPED_TRACE(name);
      const std::string path = "/" + name;
      const std::vector<uint8_t> old = pattern(seed++, 0, 3'000);
      const std::vector<uint8_t> fresh = pattern(seed++, 0, 70'000);
      createWith(path, old);
      ASSERT_EQ(openAndRead(b, path), old);
      ASSERT_EQ(sizeOf(b, path), static_cast<off_t>(old.size()));
      const uint64_t held = holding ? b.open(kCaller, path, O_RDONLY).descriptor : 0;

      if (byRename) {
        createWith(path + ".new", fresh);
        a.rename(kCaller, path + ".new", path);
      } else {
        a.unlink(kCaller, path);
        createWith(path, fresh);
      }
      const QarClient::OpenResult opened = b.open(kCaller, path, O_RDONLY);
      EXPECT_TRUE(opened.directIo);
      // The kernel's node of the name keeps the old file's length for fstat: it must drop it.
      EXPECT_TRUE(opened.kernelAttributesStale);
      EXPECT_FALSE(opened.keepCache);
      const std::vector<uint8_t> bytes = readAll(opened.descriptor);
      EXPECT_TRUE(bytes == fresh) << "read " << bytes.size() << " bytes";
      b.release(kCaller, opened.descriptor);
      EXPECT_EQ(sizeOf(b, path), static_cast<off_t>(fresh.size()));
      if (holding) {
        EXPECT_TRUE(readAll(held) == old);
        b.release(kCaller, held);
      }
    }
  }
}

TEST_F(TwoClientsTest, AnOpenOfAnUnchangedFileAsksTheMasterNothingButTheOpen) {
  qarClient_ = clientFlushingOnClose(false);
  second_ = clientFlushingOnClose(false);
  const uint32_t inode = createFile("f", Geometry{}, 1);
  const std::vector<uint8_t> bytes = pattern(inode, 0, 5'000);
  rewrite(*qarClient_, "/f", bytes, true);
  QarClient& b = *second_;
  ASSERT_EQ(openAndRead(b, "/f"), bytes);

  struct Counts {
    size_t lookups, opens, chunks;
  };
  auto counts = [&] {
    return Counts{requestsOf(testbed::op::kLookupPath) + requestsOf(testbed::op::kAccess),
                  requestsOf(testbed::op::kOpen) + requestsOf(testbed::op::kSharingOpen),
                  requestsOf(testbed::op::kReadChunk)};
  };
  const Counts start = counts();
  ASSERT_EQ(openAndRead(b, "/f"), bytes);
  const Counts once = counts();
  ASSERT_EQ(openAndRead(b, "/f"), bytes);
  EXPECT_EQ(sizeOf(b, "/f"), 5'000);
  const Counts twice = counts();
  EXPECT_EQ(once.lookups, start.lookups) << "the open took the cached attributes";
  EXPECT_EQ(twice.lookups, once.lookups);
  EXPECT_EQ(once.opens, start.opens + 1);
  EXPECT_EQ(twice.opens, once.opens + 1);
  EXPECT_EQ(twice.chunks - once.chunks, once.chunks - start.chunks) << "the second round asked no more";
}

// Takes a write lock of the whole file through the descriptor, or gives it back: by flock, or by
// an fcntl lock of one owner.
void lockWhole(QarClient& client, const std::string& path, uint64_t descriptor, bool posix, bool take) {
  if (!posix) {
    client.flock(kCaller, path, descriptor, take ? LOCK_EX : LOCK_UN);
    return;
  }
  struct flock whole {};
  whole.l_type = take ? F_WRLCK : F_UNLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  client.lock(kCaller, path, descriptor, 0x51, F_SETLKW, &whole);
}

TEST_F(TwoClientsTest, AppendsUnderALockLandAfterThePreviousHoldersOnTheOtherClient) {
  // Neither client stores anything at a close or a write of its own accord: only the unlock can.
  qarClient_ = clientFlushingOnClose(false);
  second_ = clientFlushingOnClose(false);
  QarClient* clients[2] = {qarClient_.get(), second_.get()};
  for (const bool posix : {false, true}) {
    SCOPED_TRACE(posix ? "fcntl write locks" : "flock");
    const std::string name = posix ? "posix.mbox" : "bsd.mbox";
    const std::string path = "/" + name;
    createFile(name);
    // Both open the file before either writes: each heard of it empty.
    uint64_t descriptors[2];
    for (int i = 0; i < 2; ++i) descriptors[i] = clients[i]->open(kCaller, path, O_RDWR | O_APPEND).descriptor;
    std::string expected;
    for (int turn = 0; turn < 6; ++turn) {
      SCOPED_TRACE("turn " + std::to_string(turn));
      QarClient& client = *clients[turn % 2];
      const uint64_t d = descriptors[turn % 2];
      lockWhole(client, path, d, posix, true);
      // What the other client stored under the lock, and nothing older, is what this one reads.
      std::string seen(expected.size() + 64, '\0');
      seen.resize(client.read(kCaller, d, seen.data(), seen.size(), 0));
      EXPECT_EQ(seen, expected);
      const std::string line = std::string(3 + turn, static_cast<char>('a' + turn)) + "\n";
      // The kernel keeps its own length, of no use here: it places the append at 0 each time.
      uint64_t placedAt = 0;
      EXPECT_EQ(client.write(kCaller, path, d, line.data(), line.size(), 0, QarClient::WriteSource::kDescriptor,
                             true, &placedAt),
                line.size());
      EXPECT_EQ(placedAt, expected.size());
      expected += line;
      lockWhole(client, path, d, posix, false);
    }
    for (int i = 0; i < 2; ++i) {
      clients[i]->flush(kCaller, path, descriptors[i]);
      clients[i]->release(kCaller, descriptors[i]);
    }
    const std::vector<uint8_t> stored = openAndRead(*clients[0], path);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), expected);
  }
}

TEST_F(TwoClientsTest, EachKeepsItsOwnWriteBufferLimitAndWakeUp) {
  const uint32_t inode = createFile("f");
  qarClient_ = clientWithWriteBuffers(16);
  second_ = clientWithWriteBuffers(48);
  BlockBufferPool& first = writeBuffers(*qarClient_);
  BlockBufferPool& second = writeBuffers(*second_);
  ASSERT_NE(&first, &second);
  EXPECT_EQ(first.limit(), 16u) << "the second client's start left the first one's limit alone";
  EXPECT_EQ(second.limit(), 48u);

  // The first client's room all taken: the second's is untouched, and it writes at once.
  std::vector<BlockBuffer> taken;
  while (first.hasFreeSpace()) taken.push_back(first.acquireBlockBuffer());
  EXPECT_EQ(taken.size(), 16u);
  EXPECT_TRUE(second.hasFreeSpace());
  const uint64_t d = second_->open(kCaller, "/f", O_RDWR).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  const char* bytes = reinterpret_cast<const char*>(data.data());
  EXPECT_EQ(second_->write(kCaller, "/f", d, bytes, data.size(), 0), data.size());
  for (BlockBuffer& buffer : taken) first.releaseBlockBuffer(std::move(buffer));
  taken.clear();

  // The first client ends. The second keeps its limit and its wake-up: a write that waits for room
  // goes in as soon as one of its buffers comes back, long before its time-out.
  qarClient_.reset();
  EXPECT_EQ(second.limit(), 48u);
  second_->fsync(kCaller, d);
  while (second.hasFreeSpace()) taken.push_back(second.acquireBlockBuffer());
  auto waiting = std::async(std::launch::async,
                            [&] { return second_->write(kCaller, "/f", d, bytes, data.size(), 1000); });
  ASSERT_TRUE(writersWaitingBecome(*second_, inode, 1));
  second.releaseBlockBuffer(std::move(taken.back()));
  taken.pop_back();
  ASSERT_TRUE(test_deadline::isReadyInTime(waiting));
  EXPECT_EQ(waiting.get(), data.size());
  for (BlockBuffer& buffer : taken) second.releaseBlockBuffer(std::move(buffer));
  taken.clear();
  second_->fsync(kCaller, d);
  EXPECT_EQ(lengthAtMaster(inode), 2000u);
  second_->release(kCaller, d);
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
