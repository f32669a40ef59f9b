// The seeded world: where its files lie, where new files go, what its environment file says.
#include "testbed/local_cluster.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/cluster_admin.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/master_packets.h"
#include "testbed/objectstore/fast_s3_server.h"

namespace qar::testbed {

namespace {

class LocalClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/qar-local-cluster-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    LocalClusterOptions options;
    options.dir = dir_;
    cluster_ = std::make_unique<LocalCluster>(options);
    cluster_->start();
  }
  void TearDown() override {
    cluster_.reset();
    std::filesystem::remove_all(dir_);
  }

  TestNamespace& files() { return cluster_->world().files(); }
  uint32_t inodeOf(const std::string& path) {
    uint32_t inode = 0;
    EXPECT_EQ(files().lookup(TestNamespace::kRootInode, path, false, inode), ns_status::kOk) << path;
    return inode;
  }
  // (server index, part) of each location of chunk `index` of `path`, with the chunk.
  std::vector<std::pair<size_t, uint16_t>> where(const std::string& path, uint32_t index, NodeChunk& chunk) {
    uint64_t length = 0;
    EXPECT_EQ(files().readChunk(inodeOf(path), index, length, chunk), ns_status::kOk);
    return serversOf(files().chunkLocations(chunk.chunkId));
  }
  std::vector<std::pair<size_t, uint16_t>> serversOf(const std::vector<NodeChunkLocation>& locations) {
    std::vector<std::pair<size_t, uint16_t>> result;
    for (const NodeChunkLocation& location : locations) {
      size_t server = 99;
      for (size_t i = 0; i < cluster_->world().chunkserverCount(); ++i) {
        if (cluster_->world().chunkserver(i).port() == location.port) server = i;
      }
      result.emplace_back(server, location.part.hash());
    }
    return result;
  }
  static std::vector<std::pair<size_t, uint16_t>> stripeOf(uint8_t data, uint8_t parity) {
    std::vector<std::pair<size_t, uint16_t>> result;
    for (uint8_t d = 0; d < data; ++d) result.emplace_back(d, ChunkPart::getDataChunkPart(data, d).hash());
    for (uint8_t p = 0; p < parity; ++p) {
      result.emplace_back(data + p, ChunkPart::getParityChunkPart(data, p).hash());
    }
    return result;
  }

  std::string dir_;
  std::unique_ptr<LocalCluster> cluster_;
};

TEST_F(LocalClusterTest, SeededFilesLieWhereTheirDirectorySays) {
  const std::vector<std::pair<size_t, uint16_t>> twoCopies = {{0, ChunkPart().hash()}, {1, ChunkPart().hash()}};
  NodeChunk chunk;
  // The big files span three chunks of 1 MiB.
  for (uint32_t index : {0u, 2u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(where("plain/big.bin", index, chunk), twoCopies);
    EXPECT_NE(cluster_->world().chunkserver(1).store().contents(chunk.chunkId, chunk.version), nullptr);
    EXPECT_EQ(cluster_->world().chunkserver(2).store().contents(chunk.chunkId, chunk.version), nullptr);
    EXPECT_EQ(where("ec/big.bin", index, chunk), stripeOf(4, 2));
  }
  NodeAttributes attributes;
  ASSERT_EQ(files().attributes(inodeOf("plain/big.bin"), attributes), ns_status::kOk);
  EXPECT_EQ(attributes.length, cluster_->options().bigFileLength);
  EXPECT_GT(attributes.length, 2 * files().chunkSize());
  EXPECT_EQ(cluster_->seeded().at("/plain/big.bin").size(), attributes.length);
  EXPECT_NE(cluster_->seeded().at("/plain/big.bin"), cluster_->seeded().at("/ec/big.bin"));

  if (cluster_->hasObjectStore()) {
    ASSERT_EQ(files().attributes(inodeOf("s3/hello.txt"), attributes), ns_status::kOk);
    EXPECT_EQ(attributes.flags & NodeAttributes::kInObjectStorage, NodeAttributes::kInObjectStorage);
    EXPECT_EQ(attributes.length, cluster_->seeded().at("/s3/hello.txt").size());
  } else {
    EXPECT_EQ(cluster_->seeded().count("/s3/hello.txt"), 0u);
  }
}

// A file a client makes takes its directory's goal: its new chunks lie as the seeded ones do, and
// every part of a new chunk version exists at its server before anything is written to it.
TEST_F(LocalClusterTest, NewFilesTakeTheirDirectorysGoal) {
  struct Case {
    const char* directory;
    std::vector<std::pair<size_t, uint16_t>> expected;
  };
  const std::vector<Case> cases = {
      {"plain", {{0, ChunkPart().hash()}, {1, ChunkPart().hash()}}},
      {"ec", stripeOf(4, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    uint32_t inode = 0;
    ASSERT_EQ(files().create(inodeOf(c.directory), "new", 'f', 0644, 0, 0, inode), ns_status::kOk);
    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(files().writeChunk(inode, 1, 0, length, chunk), ns_status::kOk);
    EXPECT_EQ(serversOf(files().chunkLocations(chunk.chunkId)), c.expected);
    for (const auto& [server, part] : c.expected) {
      EXPECT_TRUE(cluster_->world().chunkserver(server).parts().holds(PartKey{chunk.chunkId, chunk.version, part}))
          << server;
    }
    if (c.expected.size() < cluster_->world().chunkserverCount()) {
      EXPECT_TRUE(cluster_->world().chunkserver(c.expected.size()).parts().parts(chunk.chunkId).empty());
    }
  }
}

// The control's stop and kill leave the chunkserver out of every new write location at once (not
// at the probe's next round), so that writes go on with the servers left; started again, it is
// named again.
TEST_F(LocalClusterTest, AChunkserverTheControlStopsIsNamedInNoNewLocation) {
  const uint16_t copy = ChunkPart().hash();
  struct Case {
    ControlVerb verb;
    size_t server;
    std::vector<std::pair<size_t, uint16_t>> whileDown;
  };
  const std::vector<Case> cases = {
      {ControlVerb::kStopChunkserver, 0, {{1, copy}}},
      {ControlVerb::kKillChunkserver, 1, {{0, copy}}},
  };
  int made = 0;
  auto newChunkIn = [&](const char* directory) {
    uint32_t inode = 0;
    EXPECT_EQ(files().create(inodeOf(directory), "file-" + std::to_string(made++), 'f', 0644, 0, 0, inode),
              ns_status::kOk);
    uint64_t length = 0;
    NodeChunk chunk;
    EXPECT_EQ(files().writeChunk(inode, 1, 0, length, chunk), ns_status::kOk);
    return serversOf(files().chunkLocations(chunk.chunkId));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(cluster_->control(ControlCommand{c.verb, c.server, {}}).rfind("ok chunkserver", 0), 0u);
    EXPECT_EQ(cluster_->chunkserverPid(c.server), -1);
    EXPECT_EQ(newChunkIn("plain"), c.whileDown);
    EXPECT_EQ(cluster_->control(ControlCommand{ControlVerb::kStartChunkserver, c.server, {}}).rfind("ok", 0), 0u);
    EXPECT_EQ(newChunkIn("plain"), (std::vector<std::pair<size_t, uint16_t>>{{0, copy}, {1, copy}}));
  }
}

TEST_F(LocalClusterTest, WritesItsEnvironmentAndAPrivatePasswordFile) {
  std::ifstream env(cluster_->envPath());
  std::stringstream text;
  text << env.rdbuf();
  std::string expected;
  for (const auto& [name, value] : cluster_->environment()) expected += name + "=" + value + "\n";
  EXPECT_EQ(text.str(), expected);
  EXPECT_NE(expected.find("QAR_CLUSTER_MASTER_PORT=" + std::to_string(cluster_->masterPort()) + "\n"),
            std::string::npos);
  EXPECT_NE(expected.find("QAR_CLUSTER_USER=qar\n"), std::string::npos);
  struct stat status {};
  ASSERT_EQ(::stat(cluster_->passwordPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, static_cast<off_t>(cluster_->options().password.size()));
}

// A cluster whose chunkservers are processes of their own, in a directory of its own.
class LocalClusterProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/qar-local-cluster-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    LocalClusterOptions options;
    options.dir = dir_;
    options.processes = true;
    options.executable = QAR_TESTBED_BINARY;
    adjust(options);
    cluster_ = std::make_unique<LocalCluster>(options);
    cluster_->start();
  }
  void TearDown() override {
    cluster_.reset();
    std::filesystem::remove_all(dir_);
  }
  // What a test changes of the cluster's options.
  virtual void adjust(LocalClusterOptions&) {}

  // The ports the namespace names for a chunk, and the versions of it a chunkserver says it holds.
  std::vector<uint16_t> ports(uint64_t chunkId) {
    std::vector<uint16_t> result;
    for (const NodeChunkLocation& l : cluster_->world().files().chunkLocations(chunkId)) result.push_back(l.port);
    return result;
  }
  std::vector<uint32_t> versionsHeld(size_t server, uint64_t chunkId) {
    using Held = std::vector<std::pair<uint64_t, uint32_t>>;
    std::vector<uint32_t> versions;
    for (const auto& [id, version] : ChunkserverAdmin(cluster_->chunkserverPort(server)).list().value_or(Held{})) {
      if (id == chunkId) versions.push_back(version);
    }
    return versions;
  }
  std::string control(ControlVerb verb, size_t server = 0) {
    return cluster_->control(ControlCommand{verb, server, {}});
  }

  std::string dir_;
  std::unique_ptr<LocalCluster> cluster_;
};

// With its chunkservers in processes of their own, a snapshot's chunks are at the chunkservers:
// the copy reads as its source, and once the source is written, the chunkservers hold a copy of
// the chunk for it with the old bytes, as they do in one process.
TEST_F(LocalClusterProcessesTest, ASnapshotsChunksAreAtTheChunkserverProcesses) {
  LocalCluster& cluster = *cluster_;
  TestNamespace& files = cluster.world().files();
  const std::vector<uint8_t>& seeded = cluster.seeded().at("/plain/big.bin");
  uint32_t plain = 0, source = 0, copy = 0;
  ASSERT_EQ(files.lookup(TestNamespace::kRootInode, "plain", false, plain), ns_status::kOk);
  ASSERT_EQ(files.lookup(plain, "big.bin", false, source), ns_status::kOk);
  ASSERT_EQ(files.snapshot(source, plain, "copy", false), ns_status::kOk);
  ASSERT_EQ(files.lookup(plain, "copy", false, copy), ns_status::kOk);

  // Block b of a chunk at chunkserver `server`, as a client reads it (empty: not answered).
  auto readBlock = [&](size_t server, const NodeChunk& chunk, uint32_t block) {
    RawClient client(cluster.chunkserverPort(server));
    client.send(chunkReadPacket(ChunkReadRequest{chunk.chunkId, chunk.version, ChunkPart(),
                                                 block * kChunkserverBlockSize, kChunkserverBlockSize, 2}));
    std::optional<TestbedPacket> reply = client.receive(std::chrono::seconds(10));
    if (!reply || reply->type != 1202) return std::vector<uint8_t>{};
    return std::vector<uint8_t>(reply->data.begin() + 28, reply->data.end());
  };
  auto expectSeededBytes = [&](const NodeChunk& chunk, const char* what) {
    for (size_t server : {0, 1}) {
      for (uint32_t block : {0u, 15u}) {
        const auto from = seeded.begin() + block * kChunkserverBlockSize;
        EXPECT_EQ(readBlock(server, chunk, block), std::vector<uint8_t>(from, from + kChunkserverBlockSize))
            << what << ", chunkserver " << server << ", block " << block;
      }
    }
  };
  uint64_t length = 0;
  NodeChunk shared;
  ASSERT_EQ(files.readChunk(copy, 0, length, shared), ns_status::kOk);
  expectSeededBytes(shared, "the snapshot");

  NodeChunk locked;
  ASSERT_EQ(files.writeChunk(source, 0, 0, length, locked), ns_status::kOk);
  ASSERT_NE(locked.chunkId, shared.chunkId);
  expectSeededBytes(locked, "the written source's own chunk");
  NodeChunk kept;
  ASSERT_EQ(files.readChunk(copy, 0, length, kept), ns_status::kOk);
  expectSeededBytes(kept, "the snapshot after the write");
}

// With its chunkservers in processes of their own, a chunkserver stopped while a chunk moved on
// is no location of it; started again, it drops the old version and fetches the current one from
// the server that holds it, and is a location again, with the chunk's bytes.
TEST_F(LocalClusterProcessesTest, AChunkserverBackFromAStopDropsItsOldVersionAndFetchesTheCurrentOne) {
  LocalCluster& cluster = *cluster_;
  TestNamespace& files = cluster.world().files();
  const std::vector<uint8_t>& seeded = cluster.seeded().at("/plain/big.bin");
  uint32_t plain = 0, file = 0;
  ASSERT_EQ(files.lookup(TestNamespace::kRootInode, "plain", false, plain), ns_status::kOk);
  ASSERT_EQ(files.lookup(plain, "big.bin", false, file), ns_status::kOk);

  ASSERT_EQ(control(ControlVerb::kStopChunkserver, 1).rfind("ok", 0), 0u);
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(files.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
  ASSERT_EQ(files.writeChunkEnd(chunk.chunkId, file, chunk.lockId, length), ns_status::kOk);
  EXPECT_EQ(ports(chunk.chunkId), std::vector<uint16_t>{cluster.chunkserverPort(0)});
  EXPECT_EQ(versionsHeld(0, chunk.chunkId), std::vector<uint32_t>{chunk.version});

  ASSERT_EQ(control(ControlVerb::kStartChunkserver, 1).rfind("ok", 0), 0u);
  EXPECT_EQ(versionsHeld(1, chunk.chunkId), std::vector<uint32_t>{chunk.version});
  EXPECT_EQ(ports(chunk.chunkId), (std::vector<uint16_t>{cluster.chunkserverPort(0), cluster.chunkserverPort(1)}));
  RawClient client(cluster.chunkserverPort(1));
  client.send(chunkReadPacket(ChunkReadRequest{chunk.chunkId, chunk.version, ChunkPart(), 15 * kChunkserverBlockSize,
                                               kChunkserverBlockSize, 2}));
  const std::optional<TestbedPacket> reply = client.receive(std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, 1202u);
  const auto from = seeded.begin() + 15 * kChunkserverBlockSize;
  EXPECT_TRUE(std::equal(reply->data.begin() + 28, reply->data.end(), from, from + kChunkserverBlockSize));
}

// A chunkserver that runs again but does not answer when it comes back (stopped by a signal the
// cluster did not send: a loaded machine, as far as the cluster can tell) is not back: the return
// fails within the cluster's bound, loudly, and the server stays out of every location until a
// return that it answers. A short bound keeps the test short.
class LocalClusterSlowReturnTest : public LocalClusterProcessesTest {
 protected:
  void adjust(LocalClusterOptions& options) override {
    options.chunkserverReconcileTimeout = std::chrono::milliseconds(300);
  }
};

TEST_F(LocalClusterSlowReturnTest, AChunkserverThatDoesNotListWhatItHoldsIsNotBack) {
  TestWorld& world = cluster_->world();
  const uint16_t port = cluster_->chunkserverPort(1);
  const pid_t pid = cluster_->chunkserverPid(1);
  ASSERT_GT(pid, 0);
  // Silent first (this process is its parent: the wait returns once it stopped), so that the
  // probe, which finds it back as soon as it is unavailable, cannot have it answer.
  int status = 0;
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  world.setChunkserverAvailable(port, false);
  std::string failure;
  try {
    world.setChunkserverAvailable(port, true);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const bool availableWhileSilent = world.files().chunkserverAvailable(TestChunkserver::kIp, port);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_EQ(::waitpid(pid, &status, WCONTINUED), pid);
  EXPECT_NE(failure.find("chunkserver 1 is back but did not list what it holds"), std::string::npos) << failure;
  EXPECT_FALSE(availableWhileSilent);

  EXPECT_NO_THROW(world.setChunkserverAvailable(port, true));
  EXPECT_TRUE(world.files().chunkserverAvailable(TestChunkserver::kIp, port));
}

// The control's hold on replication: a chunkserver back from a stop while it is held still drops
// the version it missed but fetches nothing, and is no location of the chunk; released, its next
// return fetches the current version.
TEST_F(LocalClusterProcessesTest, AChunkserverBackWhileReplicationIsHeldFetchesNothing) {
  TestNamespace& files = cluster_->world().files();
  uint32_t plain = 0, file = 0;
  ASSERT_EQ(files.lookup(TestNamespace::kRootInode, "plain", false, plain), ns_status::kOk);
  ASSERT_EQ(files.lookup(plain, "hello.txt", false, file), ns_status::kOk);
  const std::vector<uint16_t> both = {cluster_->chunkserverPort(0), cluster_->chunkserverPort(1)};

  EXPECT_EQ(control(ControlVerb::kHoldReplication), "ok replication held");
  ASSERT_EQ(control(ControlVerb::kStopChunkserver, 1).rfind("ok", 0), 0u);
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(files.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
  ASSERT_EQ(files.writeChunkEnd(chunk.chunkId, file, chunk.lockId, length), ns_status::kOk);
  ASSERT_EQ(control(ControlVerb::kStartChunkserver, 1).rfind("ok", 0), 0u);
  EXPECT_EQ(versionsHeld(1, chunk.chunkId), std::vector<uint32_t>{});
  EXPECT_EQ(ports(chunk.chunkId), std::vector<uint16_t>{both[0]});

  EXPECT_EQ(control(ControlVerb::kReleaseReplication), "ok replication released");
  ASSERT_EQ(control(ControlVerb::kStopChunkserver, 1).rfind("ok", 0), 0u);
  ASSERT_EQ(control(ControlVerb::kStartChunkserver, 1).rfind("ok", 0), 0u);
  EXPECT_EQ(versionsHeld(1, chunk.chunkId), std::vector<uint32_t>{chunk.version});
  EXPECT_EQ(ports(chunk.chunkId), both);
}

// A cluster whose chunkservers and master sides are processes of their own, and a part of
// chunkserver 0 that the last chunkserver lacks: put there behind the masters' backs, it stands for
// a version that server kept while it missed the chunk's moves.
class MasterSideClusterTest : public ::testing::Test {
 protected:
  using Held = std::vector<std::pair<uint64_t, uint32_t>>;

  void start(size_t masters) {
    std::string pattern = ::testing::TempDir() + "/qar-local-master-side-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    LocalClusterOptions options;
    options.dir = dir_;
    options.processes = true;
    options.masterProcess = true;
    options.masters = masters;
    options.executable = QAR_TESTBED_BINARY;
    cluster_ = std::make_unique<LocalCluster>(options);
    cluster_->start();
    last_ = cluster_->chunkserverCount() - 1;
    const Held first = held(0);
    const Held before = held(last_);
    auto stray = std::find_if(first.begin(), first.end(), [&](const auto& part) {
      return std::find(before.begin(), before.end(), part) == before.end();
    });
    ASSERT_NE(stray, first.end()) << "every part of chunkserver 0 is at chunkserver " << last_;
    stray_ = *stray;
  }
  void TearDown() override {
    cluster_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Held held(size_t server) { return ChunkserverAdmin(cluster_->chunkserverPort(server)).list().value_or(Held{}); }
  bool putStray() {
    const ChunkContents contents(ChunkContents::generateBytes(kChunkserverBlockSize, 5));
    return ChunkserverAdmin(cluster_->chunkserverPort(last_)).put(stray_.first, stray_.second, contents, {ChunkPart()});
  }
  bool lastHoldsStray() {
    const Held parts = held(last_);
    return std::find(parts.begin(), parts.end(), stray_) != parts.end();
  }
  std::string control(ControlVerb verb, size_t server = 0) {
    return cluster_->control(ControlCommand{verb, server, {}});
  }

  std::string dir_;
  std::unique_ptr<LocalCluster> cluster_;
  size_t last_ = 0;
  std::pair<uint64_t, uint32_t> stray_;
};

class LocalClusterFailoverTest : public MasterSideClusterTest {};
class LocalClusterMasterSideTest : public MasterSideClusterTest {};

// A promoted master hears from every chunkserver what it holds before it speaks: a part its
// volume does not count (the stray, as a version given out while the old master stopped would be)
// goes at once, not at that server's next return.
TEST_F(LocalClusterFailoverTest, APromotedMasterHasEveryChunkserverDropWhatItsVolumeDoesNotCount) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  ASSERT_TRUE(putStray());
  ASSERT_TRUE(lastHoldsStray());

  ASSERT_EQ(control(ControlVerb::kStopMaster).rfind("ok", 0), 0u);
  EXPECT_FALSE(lastHoldsStray());
}

// A master side that was paused while a chunkserver came back hears of it once it answers again:
// the server is listed as connected (so named in locations again), and what it holds behind the
// masters' backs goes, as at any return.
TEST_F(LocalClusterMasterSideTest, AChunkserverBackWhileTheMasterWasPausedIsReconciledWhenItAnswers) {
  struct Case {
    ControlVerb away;
    ControlVerb back;
  };
  const std::vector<Case> cases = {{ControlVerb::kStopChunkserver, ControlVerb::kStartChunkserver},
                                   {ControlVerb::kPauseChunkserver, ControlVerb::kResumeChunkserver}};
  ASSERT_NO_FATAL_FAILURE(start(1));
  // The version the master lists the last chunkserver with ("256.0.0": not connected).
  auto listedVersion = [&]() -> std::string {
    RawClient client(cluster_->masterPort());
    WireWriter zero;
    zero.u8(0);
    const std::optional<TestbedPacket> list =
        client.exchange(TestbedPacket::make(testbed_type::kListChunkservers, 0, zero), std::chrono::seconds(10));
    EXPECT_TRUE(list);
    if (!list) return "";
    WireReader in = list->fields();
    for (uint32_t n = in.u32(); n > 0; --n) {
      const TestbedVersion version = in.version();
      in.u32();
      const uint16_t port = in.u16();
      in.u64(), in.u64(), in.u32(), in.u64(), in.u64(), in.u32(), in.u32(), in.string();
      if (port == cluster_->chunkserverPort(last_)) return version.toString();
    }
    ADD_FAILURE() << "chunkserver " << last_ << " is not listed";
    return "";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.away == ControlVerb::kStopChunkserver ? "stopped" : "paused");
    ASSERT_EQ(control(c.away, last_).rfind("ok", 0), 0u);
    ASSERT_EQ(control(ControlVerb::kPauseMaster).rfind("ok", 0), 0u);
    ASSERT_EQ(control(c.back, last_).rfind("ok", 0), 0u);
    ASSERT_TRUE(putStray());
    ASSERT_EQ(control(ControlVerb::kResumeMaster).rfind("ok", 0), 0u);
    EXPECT_NE(listedVersion(), "256.0.0");
    EXPECT_FALSE(lastHoldsStray());
  }
}

// A cluster's start waits for an object store that is slow to answer, on the clock it is given, as
// long as its bound allows; the server runs below the cluster's process, listed in cluster.env, and
// ends with the cluster. The store's starter is a stand-in: it names a port nobody serves yet and
// supervises a process that stands for the server; the test serves that port when it likes.
// A master side counts a chunkserver back only once the cluster tells it the server started: its
// probe may find the server answering first (the cluster starts the process, then tells the side),
// and until then the side tells that server nothing, neither a new version nor what to drop. Here
// the side runs in this process over chunkservers that never stop, so every probe round after the
// stop finds the server answering.
TEST(LocalClusterMasterSideProbeTest, AChunkserverAnsweringBeforeItsStartIsToldIsNotBack) {
  std::string pattern = ::testing::TempDir() + "/qar-local-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  std::vector<std::unique_ptr<TestChunkserver>> servers;
  LocalClusterOptions options;
  options.dir = dir;
  for (size_t i = 0; i < options.chunkservers; ++i) {
    servers.push_back(std::make_unique<TestChunkserver>());
    installAdminHandlers(*servers.back());
    servers.back()->start();
    options.chunkserverPorts.push_back(servers.back()->port());
  }
  {
    LocalCluster side(options);
    side.start();
    TestWorld& world = side.world();
    const uint16_t port = servers[1]->port();
    ASSERT_EQ(side.control(ControlCommand{ControlVerb::kStopChunkserver, 1, {}}).rfind("ok", 0), 0u);
    const uint64_t rounds = world.probeRounds();
    ASSERT_TRUE(world.waitForProbeRounds(rounds + 2, std::chrono::seconds(30)));
    EXPECT_FALSE(world.files().chunkserverAvailable(TestChunkserver::kIp, port));
    ASSERT_EQ(side.control(ControlCommand{ControlVerb::kStartChunkserver, 1, {}}).rfind("ok", 0), 0u);
    EXPECT_TRUE(world.files().chunkserverAvailable(TestChunkserver::kIp, port));
  }
  for (auto& server : servers) server->stop();
  std::filesystem::remove_all(dir);
}

class LocalClusterObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/qar-object-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The starter's server, not one the environment names.
    for (const char* name : {"QAR_TEST_FAST_S3_ENDPOINT", "QAR_TEST_FAST_S3_KEY", "QAR_TEST_FAST_S3_SECRET"}) {
      if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    port_ = freePort();
    ASSERT_NE(port_, 0);
    std::ofstream(dir_ + "/starter.sh") << "set -euo pipefail\n"
                                           "state=$1\n"
                                           ". " QAR_SOURCE_DIR
                                           "/scripts/test-servers/supervision.sh\n"
                                           "mkdir -p \"$state\"\n"
                                           "tail -f /dev/null > /dev/null &\n"
                                           "pid=$!\n"
                                           "echo \"kill $pid 2>/dev/null || true\" > \"$state/fast-s3.stop\"\n"
                                           "printf 'QAR_TEST_FAST_S3_ENDPOINT=127.0.0.1:"
                                        << port_
                                        << "\\nQAR_TEST_FAST_S3_KEY=key\\nQAR_TEST_FAST_S3_SECRET=secret\\n' "
                                           "> \"$state/fast-s3.env\"\n"
                                           "supervise \"$pid\"\n";
    options_.dir = dir_ + "/cluster";
    options_.fastS3Script = dir_ + "/starter.sh";
    options_.objectStoreWait = {.deadline = std::chrono::minutes(5), .retryPause = std::chrono::seconds(10), .clock = &clock_};
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  static uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }
  // The parent of a process, from /proc; 0 when it is gone.
  static pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return state == 'Z' ? 0 : parent;
  }
  // Lets a start that a failed assertion left waiting on the clock run to its end, so that its
  // future's destructor does not wait for ever.
  struct ReleaseClock {
    ManualClock& clock;
    ~ReleaseClock() {
      clock.setAutoAdvance(true);
      clock.advance(std::chrono::hours(1));
    }
  };
  // Lets `attempts` failed attempts of the start's wait pass on the clock: each time the start
  // sleeps after one, the clock moves on by the pause.
  void letAttemptsFail(int attempts) {
    for (int i = 0; i < attempts; ++i) {
      ASSERT_TRUE(clock_.waitForPending(1)) << "attempt " << i + 1;
      clock_.advance(std::chrono::seconds(10));
    }
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
  uint16_t port_ = 0;
  ManualClock clock_;
  LocalClusterOptions options_;
};

TEST_F(LocalClusterObjectStoreTest, TheStartWaitsForASlowServerWhichRunsBelowTheCluster) {
  auto cluster = std::make_unique<LocalCluster>(options_);
  auto started = std::async(std::launch::async, [&cluster] { cluster->start(); });
  const ReleaseClock release{clock_};
  // Twelve refused attempts: two minutes on the clock, four times one request's time-out.
  ASSERT_NO_FATAL_FAILURE(letAttemptsFail(12));
  // The thirteenth failed too; the server answers the fourteenth.
  ASSERT_TRUE(clock_.waitForPending(1));
  FastS3ServerOptions serverOptions;
  serverOptions.port = port_;
  serverOptions.credentials = {{"key", "secret"}};
  FastS3Server server(serverOptions);
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(test_deadline::isReadyInTime(started));
  ASSERT_NO_THROW(started.get());
  EXPECT_TRUE(cluster->hasObjectStore());
  EXPECT_EQ(clock_.sleeps().size(), 13u);
  pid_t pid = 0;
  for (const auto& [name, value] : cluster->environment()) {
    if (name == "QAR_CLUSTER_OBJECT_STORE_PID") pid = static_cast<pid_t>(std::stol(value));
  }
  ASSERT_GT(pid, 0) << "cluster.env names no object-store process";
  const pid_t supervisor = parentOf(pid);
  EXPECT_EQ(parentOf(supervisor), ::getpid()) << "the server does not run below the cluster's process";
  cluster.reset();
  EXPECT_TRUE(::kill(pid, 0) != 0 || parentOf(pid) == 0) << "the server outlived its cluster";
}

TEST_F(LocalClusterObjectStoreTest, AServerThatNeverAnswersIsNamedAtTheBound) {
  options_.objectStoreWait.deadline = std::chrono::minutes(1);
  auto cluster = std::make_unique<LocalCluster>(options_);
  auto started = std::async(std::launch::async, [&cluster] { cluster->start(); });
  const ReleaseClock release{clock_};
  ASSERT_NO_FATAL_FAILURE(letAttemptsFail(6));
  ASSERT_TRUE(test_deadline::isReadyInTime(started));
  try {
    started.get();
    ADD_FAILURE() << "the start did not give up";
  } catch (const std::runtime_error& e) {
    const std::string expected =
        "the fast S3 server at 127.0.0.1:" + std::to_string(port_) + " never answered within 60 s (7 attempts; ";
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
  }
  cluster.reset();
}

TEST(HostGroupsTest, KnownAndUnknownUsers) {
  const std::vector<uint32_t> root = hostGroupsOf(0);
  EXPECT_NE(std::find(root.begin(), root.end(), 0u), root.end());
  EXPECT_TRUE(hostGroupsOf(0xFFFFFFF0u).empty());
}

TEST(LocalClusterOptionsTest, RefusesFewerChunkserversThanAStripeNeeds) {
  LocalClusterOptions options;
  options.chunkservers = 5;
  EXPECT_THROW(LocalCluster{options}, std::invalid_argument);
}

}  // namespace

}  // namespace qar::testbed
