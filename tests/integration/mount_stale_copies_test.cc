// A chunkserver that misses a version of a chunk (killed or paused while the chunk was written)
// comes back with its old part: the cluster must never serve that part as the chunk's current
// copy, through a mount, with the master side and every chunkserver in processes of their own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

#include "integration/mount_harness.h"
#include "testbed/chunkserver/part_store.h"
#include "testbed/chunkserver/write_handlers.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

// Writes `bytes` at `offset` and syncs them; "" or what failed.
std::string writeAt(const std::string& path, off_t offset, const std::vector<uint8_t>& bytes, int flags = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string failure;
  if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
    failure = std::string("write: ") + std::strerror(errno);
  } else if (::fsync(fd) != 0) {
    failure = std::string("fsync: ") + std::strerror(errno);
  }
  if (::close(fd) != 0 && failure.empty()) failure = std::string("close: ") + std::strerror(errno);
  return failure;
}

// The whole file as the daemon reads it (the kernel's pages dropped first).
ReadResult readThrough(const std::string& path) { return readToTheEnd(path, true); }

std::vector<uint8_t> filled(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 4099);
  return bytes;
}

// What a read gave that it should not have, in short.
std::string describe(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& old) {
  return std::to_string(bytes.size()) + " bytes read, " + (bytes == old ? "the old ones" : "not the expected ones");
}

// The chunk versions whose parts lie in a chunkserver's directory.
std::set<std::pair<uint64_t, uint32_t>> versionsIn(const std::string& directory) {
  std::set<std::pair<uint64_t, uint32_t>> versions;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (const std::optional<testbed::PartKey> key = testbed::PartStore::partOfFile(entry.path().filename())) {
      versions.emplace(key->chunkId, key->version);
    }
  }
  return versions;
}

// /plain keeps two copies, on chunkservers 0 and 1. Chunkserver 1 misses an overwrite (killed,
// or paused so that the write fails at it and the client renews its lock); then chunkserver 0
// goes and 1 comes back alone: reads fail rather than give the old bytes, and its stale part is
// gone. With 0 back the new bytes read, and a later write (a new version) still leaves 1 out: the
// cluster makes no copies meanwhile, so that 1 never holds the current version honestly.
TEST(StaleCopiesTest, AServerThatMissedAnOverwriteNeverServesItsOldPart) {
  QAR_REQUIRE_FUSE();
  struct Case {
    const char* name;
    const char* away;  // how chunkserver 1 misses the overwrite
    const char* back;
  };
  const Case cases[] = {
      {"killed", "kill-chunkserver", "start-chunkserver"},
      {"paused", "pause-chunkserver", "resume-chunkserver"},
  };
  ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes"}, in(60s));
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  // Once chunkserver 0 is back the cluster would copy the current version to 1 (/plain keeps two
  // copies), and a later version would then go to both: held, 0 stays the only holder.
  ASSERT_EQ(cluster.control({"hold-replication"}), "ok replication held");
  // A reader gives up after its request time-out, rather than wait for a copy for ever; the writer
  // waits out a chain that stalls at a paused server.
  const ClientMount::Options options{.arguments = {"--request-timeout", "5s"}};
  ClientMount writer(cluster.endpoint(), {});
  ASSERT_TRUE(writer.mount()) << writer.log();
  const std::string dir = cluster.dir() + "/chunkservers/chunkserver-";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("/plain/stale-") + c.name + ".bin";
    const std::vector<uint8_t> old = filled(300000, 1);
    std::vector<uint8_t> now = filled(old.size(), 2);
    ASSERT_EQ(writeAt(writer.path(name), 0, old, O_CREAT | O_TRUNC), "");

    ASSERT_EQ(cluster.control({c.away, "1"}).rfind("ok", 0), 0u);
    ASSERT_EQ(writeAt(writer.path(name), 0, now), "");
    ASSERT_EQ(cluster.control({"kill-chunkserver", "0"}).rfind("ok", 0), 0u);
    ASSERT_EQ(cluster.control({c.back, "1"}).rfind("ok", 0), 0u);
    {
      ClientMount alone(cluster.endpoint(), options);
      ASSERT_TRUE(alone.mount()) << alone.log();
      const ReadResult read = readThrough(alone.path(name));
      EXPECT_TRUE(read.bytes != old) << "the stale copy was served";
      EXPECT_TRUE(read.bytes.empty()) << read.bytes.size() << " bytes read";
      EXPECT_EQ(read.error, EIO) << std::strerror(read.error);
    }
    // Chunkserver 1 holds nothing of a version that chunkserver 0 does not hold too.
    const std::set<std::pair<uint64_t, uint32_t>> good = versionsIn(dir + "0");
    for (const auto& version : versionsIn(dir + "1")) {
      EXPECT_EQ(good.count(version), 1u) << "chunk " << version.first << " version " << version.second;
    }

    ASSERT_EQ(cluster.control({"start-chunkserver", "0"}).rfind("ok", 0), 0u);
    ReadResult read = readThrough(writer.path(name));
    EXPECT_EQ(read.error, 0) << std::strerror(read.error);
    EXPECT_TRUE(read.bytes == now) << describe(read.bytes, old);
    // A new version goes to the holders of the current one: chunkserver 0 alone.
    const std::set<std::pair<uint64_t, uint32_t>> before = versionsIn(dir + "0");
    const std::vector<uint8_t> later = filled(70000, 3);
    ASSERT_EQ(writeAt(writer.path(name), 100000, later), "");
    std::copy(later.begin(), later.end(), now.begin() + 100000);
    std::set<std::pair<uint64_t, uint32_t>> made;
    std::ranges::set_difference(versionsIn(dir + "0"), before, std::inserter(made, made.end()));
    ASSERT_EQ(made.size(), 1u) << "the write made no new version at chunkserver 0";
    for (const auto& version : versionsIn(dir + "1")) {
      EXPECT_NE(version.first, made.begin()->first) << "chunkserver 1 holds version " << version.second;
    }
    ASSERT_EQ(cluster.control({"stop-chunkserver", "0"}).rfind("ok", 0), 0u);
    {
      ClientMount alone(cluster.endpoint(), options);
      ASSERT_TRUE(alone.mount()) << alone.log();
      read = readThrough(alone.path(name));
      EXPECT_TRUE(read.bytes.empty()) << read.bytes.size() << " bytes read";
      EXPECT_EQ(read.error, EIO) << std::strerror(read.error);
    }
    ASSERT_EQ(cluster.control({"start-chunkserver", "0"}).rfind("ok", 0), 0u);
    read = readThrough(writer.path(name));
    EXPECT_EQ(read.error, 0) << std::strerror(read.error);
    EXPECT_TRUE(read.bytes == now) << describe(read.bytes, old);
  }
}

// In the test's process: a write that fails at one of a chunk's two holders (it closes the chain's
// connection) makes the client renew its lock, which moves the chunk to a new version. The
// partly written version is never the current one: afterwards no chunkserver holds any version
// of the chunk but the current one, both holders are its locations, and the file reads whole.
class RenewedLockTest : public MountClusterTest {};

TEST_F(RenewedLockTest, AFailedWriteThatRenewsItsLockMovesTheVersion) {
  testbed::TestNamespace& files = cluster().world().files();
  testbed::TestChunkserver& failing = cluster().world().chunkserver(1);
  const std::unique_ptr<ClientMount> client = mounted();
  const std::string name = "/plain/renewed.bin";
  const std::vector<uint8_t> old = filled(4 * 65536, 4);
  ASSERT_EQ(writeAt(client->path(name), 0, old, O_CREAT | O_TRUNC), "");
  uint32_t plain = 0, inode = 0;
  ASSERT_EQ(files.lookup(testbed::TestNamespace::kRootInode, "plain", false, plain), testbed::ns_status::kOk);
  ASSERT_EQ(files.lookup(plain, "renewed.bin", false, inode), testbed::ns_status::kOk);
  uint64_t length = 0;
  testbed::NodeChunk before;
  ASSERT_EQ(files.readChunk(inode, 0, length, before), testbed::ns_status::kOk);

  // The second block of the next write session at chunkserver 1 never gets its status.
  failing.writes().addFault(testbed::WriteFault::close(), testbed::onWriteId(2));
  std::vector<uint8_t> now = filled(old.size(), 5);
  ASSERT_EQ(writeAt(client->path(name), 0, now), "");
  testbed::NodeChunk after;
  ASSERT_EQ(files.readChunk(inode, 0, length, after), testbed::ns_status::kOk);
  EXPECT_GE(after.version, before.version + 2) << "locked, then renewed";
  size_t renewals = 0;
  for (const testbed::LoggedPacket& logged : master().log().ofType(1434)) {
    testbed::WireReader in = logged.packet.fields();
    in.u32();
    if (in.u32() == inode && in.u32() == 0 && in.u32() != 0) ++renewals;
  }
  EXPECT_GE(renewals, 1u) << "the fault made no write fail";

  for (size_t i = 0; i < cluster().chunkserverCount(); ++i) {
    for (const auto& [chunkId, version] : cluster().world().chunkserver(i).heldChunks()) {
      if (chunkId == after.chunkId) {
        EXPECT_EQ(version, after.version) << "chunkserver " << i;
      }
    }
  }
  std::vector<uint16_t> ports;
  for (const testbed::NodeChunkLocation& l : files.chunkLocations(after.chunkId)) ports.push_back(l.port);
  EXPECT_EQ(ports, (std::vector<uint16_t>{cluster().chunkserverPort(0), cluster().chunkserverPort(1)}));
  const std::unique_ptr<ClientMount> fresh = mounted();
  const ReadResult read = readThrough(fresh->path(name));
  EXPECT_EQ(read.error, 0) << std::strerror(read.error);
  EXPECT_TRUE(read.bytes == now) << describe(read.bytes, old);
}

}  // namespace
}  // namespace qar::mount_test
