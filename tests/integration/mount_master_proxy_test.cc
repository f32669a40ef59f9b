// Companion tools through a real mount with the master proxy on, over loopback TCP and over a Unix
// socket (also in a daemonised client): the tool finds the proxy through the mount's extended
// attributes, and what it changes shows to ordinary programs (ls, cat, stat, flock) on the mount.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>

#include "integration/mount_harness.h"
#include "qar_common/core/deadline_test_util.h"
#include "testbed/master/operation_table.h"
#include "testbed/tool/tool_client.h"

namespace qar::mount_test {
namespace {

using testbed::LocalCluster;
using testbed::ToolClient;
using testbed::ToolIdentity;
using testbed::ToolReply;
namespace tool_request = testbed::tool_request;

constexpr auto kReplyLimit = std::chrono::seconds(10);
constexpr const char* kSocketAttribute = "system.com.ostrel.masterproxyunixsocket";
constexpr const char* kIpAttribute = "system.com.ostrel.masterproxyip";
constexpr const char* kPortAttribute = "system.com.ostrel.masterproxyport";
constexpr const char* kChunkSizeAttribute = "system.com.ostrel.masterproxychunksize";
constexpr const char* kVersionAttribute = "system.com.ostrel.masterproxyversion";

struct Endpoint {
  const char* name;
  bool unixSocket;
  bool daemon;             // the client runs in the background, its proxy in the daemon
  const char* socketMode;  // nullptr: the default, which lets every local user connect
};

// The value of an extended attribute, or nothing with errno set.
std::optional<std::string> attribute(const std::string& path, const char* name) {
  char buffer[512];
  const ssize_t size = ::getxattr(path.c_str(), name, buffer, sizeof(buffer));
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(size));
}

template <typename T>
std::optional<T> binaryAttribute(const std::string& path, const char* name) {
  const std::optional<std::string> bytes = attribute(path, name);
  if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes->data(), sizeof(T));
  return value;
}

// How many packets of `type` in `log` name `inode` first after their message id.
size_t packetsAbout(const std::vector<testbed::LoggedPacket>& log, uint32_t type, uint32_t inode) {
  size_t count = 0;
  for (const testbed::LoggedPacket& logged : log) {
    if (logged.packet.type != type) continue;
    testbed::WireReader in = logged.packet.fields();
    in.u32();  // message id
    if (in.u32() == inode) ++count;
  }
  return count;
}

// One cluster for the suite; one mount per test, with the proxy listening the way the case says.
class MountMasterProxyTest : public ::testing::TestWithParam<Endpoint> {
 protected:
  static void SetUpTestSuite() { holder_ = new ClusterHolder(); }
  static void TearDownTestSuite() {
    delete holder_;
    holder_ = nullptr;
  }
  void SetUp() override {
    QAR_REQUIRE_FUSE();
    client_ = std::make_unique<ClientMount>(cluster(), ClientMount::Options{.foreground = !GetParam().daemon});
    // The kernel keeps no entries or attributes of its own, so that what a tool changes shows as soon
    // as the proxy has answered: the client drops its own caches of it before that.
    client_->addArguments({"--master-proxy=yes", "-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0"});
    if (GetParam().daemon) client_->addArguments({"--log-file", client_->logPath()});
    if (GetParam().unixSocket) {
      socketDir_ = client_->dir() + "/sockets";
      std::filesystem::create_directory(socketDir_);
      client_->addArguments({"--master-proxy-unix-socket-dir=" + socketDir_});
      if (GetParam().socketMode) {
        client_->addArguments({std::string("--master-proxy-unix-socket-mode=") + GetParam().socketMode});
      }
    }
    ASSERT_TRUE(client_->mount()) << client_->log();
    // A folder of the test's own: the cluster outlives the test.
    static int serial = 0;
    folder_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
              std::to_string(++serial);
    std::replace(folder_.begin(), folder_.end(), '/', '-');
    folder_[0] = '/';
    ASSERT_TRUE(std::filesystem::create_directory(client_->path(folder_)));
  }
  void TearDown() override {
    if (HasFailure() && client_) std::cerr << "client log:\n"
                                           << client_->log();
    client_.reset();
    for (testbed::TestMaster* master : cluster().world().masterServers()) master->script().clearAll();
  }

  static LocalCluster& cluster() { return holder_->cluster(); }
  static testbed::TestMaster& master() { return *cluster().world().master(); }

  // A tool connected where the mount's extended attributes say the proxy listens.
  ToolClient tool() {
    const std::string root = client_->mountPoint();
    if (GetParam().unixSocket) {
      const std::optional<std::string> path = attribute(root, kSocketAttribute);
      if (!path) throw std::runtime_error(std::string("no socket attribute: ") + std::strerror(errno));
      return ToolClient::overUnixSocket(*path);
    }
    const std::optional<uint16_t> port = binaryAttribute<uint16_t>(root, kPortAttribute);
    if (!port) throw std::runtime_error(std::string("no port attribute: ") + std::strerror(errno));
    return ToolClient::overTcp(*port);
  }

  static ToolReply ask(ToolClient& tool, const testbed::TestbedPacket& request) {
    std::optional<testbed::TestbedPacket> reply = tool.exchange(request, kReplyLimit);
    if (!reply) {
      ADD_FAILURE() << "no reply to type " << request.type;
      return ToolReply{};
    }
    return ToolReply::decode(*reply);
  }

  // The tool acts as the user running the test, whom the proxy trusts.
  static ToolIdentity me() { return ToolIdentity{::getuid(), ::getgid(), static_cast<uint32_t>(::getpid())}; }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  std::string onMount(const std::string& name) const { return client_->path(path(name)); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(onMount(name), std::ios::binary) << text;
    ASSERT_EQ(readWholeFile(onMount(name)), text);
  }

  static ClusterHolder* holder_;
  std::unique_ptr<ClientMount> client_;
  std::string socketDir_;
  std::string folder_;
};

ClusterHolder* MountMasterProxyTest::holder_ = nullptr;

TEST_P(MountMasterProxyTest, ExtendedAttributesNameTheEndpointInUse) {
  write("file", "x");
  // Every node of the mount answers alike.
  for (const std::string& node : {client_->mountPoint(), client_->path(folder_), onMount("file")}) {
    SCOPED_TRACE(node);
    const std::optional<std::string> socket = attribute(node, kSocketAttribute);
    const std::optional<uint32_t> ip = binaryAttribute<uint32_t>(node, kIpAttribute);
    const std::optional<uint16_t> port = binaryAttribute<uint16_t>(node, kPortAttribute);
    if (GetParam().unixSocket) {
      ASSERT_TRUE(socket.has_value()) << std::strerror(errno);
      EXPECT_EQ(socket->find('\0'), std::string::npos);
      EXPECT_EQ(socket->rfind(socketDir_ + "/", 0), 0u) << *socket;
      struct stat info {};
      ASSERT_EQ(::stat(socket->c_str(), &info), 0) << *socket;
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
      const mode_t mode = GetParam().socketMode ? std::stoul(GetParam().socketMode, nullptr, 8) : 0666;
      EXPECT_EQ(info.st_mode & 07777, mode);
      EXPECT_FALSE(ip.has_value());
      EXPECT_FALSE(port.has_value());
    } else {
      EXPECT_FALSE(socket.has_value());
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(*ip, INADDR_LOOPBACK);
      ASSERT_TRUE(port.has_value());
      EXPECT_NE(*port, 0);
    }
    // Both transports: the chunk size's base-2 logarithm and the master's version, four bytes each.
    const std::optional<uint32_t> chunkBits = binaryAttribute<uint32_t>(node, kChunkSizeAttribute);
    ASSERT_TRUE(chunkBits.has_value());
    EXPECT_EQ(*chunkBits, cluster().options().chunkSizeBits);
    ASSERT_TRUE(binaryAttribute<uint32_t>(node, kVersionAttribute).has_value());
  }
  // Sizes: 0 asks for the length, a buffer too small is refused, a name of the other transport
  // does not exist.
  struct SizeCase {
    const char* name;
    size_t size;
    ssize_t result;  // -1: errno is `error`
    int error;
  };
  const bool unix = GetParam().unixSocket;
  const std::vector<SizeCase> cases = {
      {kPortAttribute, 0, unix ? -1 : 2, unix ? ENODATA : 0},
      {kPortAttribute, 1, -1, unix ? ENODATA : ERANGE},
      {kIpAttribute, 3, -1, unix ? ENODATA : ERANGE},
      {kChunkSizeAttribute, 0, 4, 0},
      {kChunkSizeAttribute, 3, -1, ERANGE},
      {kVersionAttribute, 0, 4, 0},
      {kSocketAttribute, 1, -1, unix ? ERANGE : ENODATA},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
    char buffer[8];
    errno = 0;
    const ssize_t result = ::getxattr(client_->mountPoint().c_str(), c.name, c.size == 0 ? nullptr : buffer, c.size);
    EXPECT_EQ(result, c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
  // The endpoint answers: a keep-alive comes back as an empty type 0.
  ToolClient t = tool();
  std::optional<testbed::TestbedPacket> reply = t.exchange(tool_request::keepAlive(), kReplyLimit);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 0u);
}

// Once unmounted, the client stops its proxy: nothing listens where the attributes said, and the
// socket file is gone.
TEST_P(MountMasterProxyTest, TheProxyEndsWithTheMount) {
  const std::string root = client_->mountPoint();
  const std::optional<std::string> socket = attribute(root, kSocketAttribute);
  const std::optional<uint16_t> port = binaryAttribute<uint16_t>(root, kPortAttribute);
  ASSERT_TRUE(socket.has_value() || port.has_value());
  const auto connects = [&] {
    try {
      if (socket)
        ToolClient::overUnixSocket(*socket);
      else
        ToolClient::overTcp(*port);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  ASSERT_TRUE(connects());
  unmountByAllMeans(root);
  ASSERT_FALSE(isMounted(root));
  if (!GetParam().daemon) {
    EXPECT_EQ(client_->process().wait(std::chrono::steady_clock::now() + kReplyLimit), std::optional<int>(0))
        << client_->log();
  }
  // A daemon is not our child: the removal of its socket file, the last thing its proxy does, is the
  // event to wait for.
  if (GetParam().daemon) {
    ASSERT_TRUE(socket.has_value()) << "a daemon's end is seen through its socket file";
    EXPECT_TRUE(waitForRemoval(*socket, std::chrono::steady_clock::now() + test_deadline::kPatience));
  }
  EXPECT_FALSE(connects());
  if (socket) {
    EXPECT_FALSE(std::filesystem::exists(*socket));
  }
}

TEST_P(MountMasterProxyTest, SnapshotExchangeAndPermissionsShowInLsCatAndStat) {
  write("a", "first file\n");
  write("b", "the second one\n");
  const std::string modeBefore = runCommand({"stat", "-c", "%a", onMount("a")}).output;
  ASSERT_NE(modeBefore, "600\n");
  ToolClient t = tool();

  // The test master gives a snapshot's chunks new ids that no chunkserver holds, so the copy's
  // name, size and mode show here, its bytes do not.
  EXPECT_EQ(ask(t, tool_request::snapshot(path("copy"), path("a"), me(), 0)).status, std::optional<uint8_t>(0));
  EXPECT_EQ(runCommand({"ls", "-1", client_->path(folder_)}).output, "a\nb\ncopy\n");
  EXPECT_EQ(runCommand({"stat", "-c", "%s %a", onMount("copy")}).output, "11 " + modeBefore);

  EXPECT_EQ(ask(t, tool_request::exchangeData(path("a"), path("b"), me())).status, std::optional<uint8_t>(0));
  EXPECT_EQ(runCommand({"stat", "-c", "%s", onMount("a"), onMount("b")}).output, "15\n11\n");
  EXPECT_EQ(runCommand({"cat", onMount("a")}).output, "the second one\n");
  EXPECT_EQ(runCommand({"cat", onMount("b")}).output, "first file\n");

  testbed::ToolPermissionChange change;
  change.second = 0600;
  const ToolReply permissions = ask(t, tool_request::setPermissions(path("a"), me(), {}, change));
  EXPECT_EQ(permissions.status, std::nullopt);
  EXPECT_EQ(permissions.counters.size(), 3u);
  EXPECT_EQ(runCommand({"stat", "-c", "%a", onMount("a")}).output, "600\n");
  EXPECT_EQ(runCommand({"stat", "-c", "%a", onMount("copy")}).output, modeBefore);
}

TEST_P(MountMasterProxyTest, ListLocksShowsAShellsFlockUntilItEnds) {
  write("locked", "x");
  struct stat info {};
  ASSERT_EQ(::stat(onMount("locked").c_str(), &info), 0);
  ToolClient t = tool();
  EXPECT_TRUE(ask(t, tool_request::listLocks(me(), path("locked"))).locks.empty());

  const std::string fifo = client_->dir() + "/release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string ready = client_->dir() + "/ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  // Open before the shell writes to it, so that its write neither blocks nor is lost.
  const int readyReader = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readyReader, 0) << std::strerror(errno);
  ChildProcess holder;
  ASSERT_TRUE(holder.start({"/usr/bin/flock", "-x", onMount("locked"), "/bin/sh", "-c",
                            "echo held > " + ready + "; read line < " + fifo},
                           client_->dir() + "/flock.log", {}));
  const auto locks = [&] { return ask(t, tool_request::listLocks(me(), path("locked"))).locks; };
  // flock(1) runs the shell only once it holds the lock; the shell says so, then waits on the pipe.
  pollfd heard{readyReader, POLLIN, 0};
  const int polled = ::poll(&heard, 1, static_cast<int>(std::chrono::milliseconds(test_deadline::kPatience).count()));
  ::close(readyReader);
  ASSERT_EQ(polled, 1) << "flock did not take the lock";
  const std::vector<testbed::ToolLockEntry> held = locks();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].inode, info.st_ino);
  // The lock is the mount's own: held in the session that the proxy reports for open files.
  const ToolReply session = ask(t, tool_request::listOpenFiles(me(), path("locked")));
  EXPECT_NE(session.sessionId, 0u);
  EXPECT_EQ(held[0].sessionId, session.sessionId);

  // Opening the pipe for writing waits for the shell to read it; the shell then ends, and flock
  // with it; the kernel's release of the file, which gives the lock back, follows on its own.
  std::ofstream(fifo) << "go\n";
  EXPECT_EQ(holder.wait(std::chrono::steady_clock::now() + kReplyLimit), std::optional<int>(0));
  // The kernel releases a dead process's files on its own time; the client then gives the lock
  // back, which the master logs once it has handled it.
  EXPECT_TRUE(master().log().waitFor(
      [&](const std::vector<testbed::LoggedPacket>& log) {
        return packetsAbout(log, testbed::op::kUnlockFile, static_cast<uint32_t>(info.st_ino)) >= 1;
      },
      test_deadline::kPatience));
  EXPECT_TRUE(locks().empty());
}

TEST_P(MountMasterProxyTest, TheMasterSeesTheReleaseOfAToolsFileAfterTheToolIsGone) {
  // Made in the master's model, so that no release of the mount's own can be taken for the tool's.
  struct stat folder {};
  ASSERT_EQ(::stat(client_->path(folder_).c_str(), &folder), 0);
  uint32_t inode = 0;
  ASSERT_EQ(cluster().world().files().create(static_cast<uint32_t>(folder.st_ino), "opened", 'f', 0644, ::getuid(),
                                             ::getgid(), inode),
            testbed::ns_status::kOk);
  const auto releasesIn = [&](const std::vector<testbed::LoggedPacket>& log) {
    return packetsAbout(log, testbed::op::kRelease, inode);
  };
  const auto releases = [&] { return releasesIn(master().log().all()); };
  {
    ToolClient t = tool();
    EXPECT_EQ(ask(t, tool_request::openFile(me(), path("opened"), 1, 1, 0)).status, std::optional<uint8_t>(0));
    // Another round trip, so that a release done too early would have reached the master by now.
    ASSERT_TRUE(t.exchange(tool_request::keepAlive(), kReplyLimit).has_value());
    EXPECT_EQ(releases(), 0u);
  }
  EXPECT_TRUE(master().log().waitFor(
      [&](const std::vector<testbed::LoggedPacket>& log) { return releasesIn(log) == 1; }, test_deadline::kPatience));
  EXPECT_EQ(releases(), 1u);
}

// Another local user, a real process of uid 65534, acts only as himself; a Unix socket of mode
// 0600 keeps him out although its folders let him through.
TEST_P(MountMasterProxyTest, AnotherUserActsOnlyAsHimself) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a tool as uid 65534";
  const std::string root = client_->mountPoint();
  std::vector<std::string> endpoint;
  if (GetParam().unixSocket) {
    const std::optional<std::string> socket = attribute(root, kSocketAttribute);
    ASSERT_TRUE(socket.has_value());
    for (const std::string& folder : {client_->dir(), socketDir_}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    endpoint = {"--socket", *socket};
  } else {
    const std::optional<uint16_t> port = binaryAttribute<uint16_t>(root, kPortAttribute);
    ASSERT_TRUE(port.has_value());
    endpoint = {"--port", std::to_string(*port)};
  }
  struct Row {
    const char* uid;
    const char* gid;
    const char* output;
    bool reachesMaster;
  };
  const std::vector<Row> rows = {
      {"65534", "65534", "reply type=14593 version=1 status=-\n", true},
      {"0", "0", "reply type=14593 version=0 status=1\n", false},
      {"65534", "0", "reply type=14593 version=0 status=1\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.uid) + "/" + row.gid);
    const size_t asked = master().log().count(testbed::op::kSubtreeGetFlags);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QAR_TOOL_BINARY};
    argv.insert(argv.end(), endpoint.begin(), endpoint.end());
    argv.insert(argv.end(), {"get-flags", row.uid, row.gid, folder_});
    const CommandResult result = runCommand(argv);
    if (GetParam().socketMode != nullptr) {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.output.rfind("connect failed: ", 0), 0u) << result.output;
      EXPECT_EQ(master().log().count(testbed::op::kSubtreeGetFlags), asked);
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, row.output);
      EXPECT_EQ(master().log().count(testbed::op::kSubtreeGetFlags), asked + (row.reachesMaster ? 1 : 0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, MountMasterProxyTest,
                         ::testing::Values(Endpoint{"Tcp", false, false, nullptr},
                                           Endpoint{"UnixSocket", true, false, nullptr},
                                           Endpoint{"UnixSocket0600InDaemon", true, true, "0600"}),
                         [](const ::testing::TestParamInfo<Endpoint>& info) { return info.param.name; });

}  // namespace
}  // namespace qar::mount_test
