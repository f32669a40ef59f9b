// The client's assembly: control files, the change subscription, file-size notices and shutdown.
#include <string>
#include <vector>

#include "integration/qar_client_fixture.h"
#include "testbed/master/metadata_handlers.h"

namespace qar {
namespace qar_client_test {
namespace {

using QarClientAssemblyTest = QarClientFixture;

// The fields of every subscription request (node, events, flags), in order.
struct Subscription {
  uint32_t inode;
  uint16_t events;
  uint16_t flags;
  bool operator==(const Subscription&) const = default;
};

std::vector<Subscription> subscriptions(const TestMaster& master) {
  std::vector<Subscription> out;
  for (const LoggedPacket& p : master.log().ofType(testbed::op::kSubscribe)) {
    WireReader in = p.packet.fields();
    in.u32();  // message id
    Subscription s{};
    s.inode = in.u32();
    s.events = in.u16();
    s.flags = in.u16();
    out.push_back(s);
  }
  return out;
}

QarStatus statusOfGetattr(SpecialFile& file) {
  try {
    file.getattr();
  } catch (const QarError& e) {
    return e.status();
  }
  return kOk;
}

TEST_F(QarClientAssemblyTest, ControlFilesOfTheServicesAndBlockedPaths) {
  struct Case {
    std::set<std::string> blocked;
    // Path and whether it answers (status 0) or looks absent (status 3).
    std::vector<std::pair<std::string, QarStatus>> expected;
  };
  const std::vector<Case> cases = {
      {{}, {{"/.-master-connections", kOk}, {"/.-qos", kOk}}},
      // A blocked path replaces the control file of that path and hides a volume path too.
      {{"/.-qos", "/private"},
       {{"/.-master-connections", kOk}, {"/.-qos", kNoSuchFileOrDirectory}, {"/private", kNoSuchFileOrDirectory}}},
  };
  for (const Case& c : cases) {
    configure([&](UnixConfiguration& u) { u.blockFiles = c.blocked; });
    QarClient& client = makeClient();
    EXPECT_EQ(client.controlFiles().size(), c.expected.size());
    for (const auto& [path, status] : c.expected) {
      SpecialFile* file = client.controlFiles().find(path);
      ASSERT_NE(file, nullptr) << path;
      EXPECT_EQ(statusOfGetattr(*file), status) << path;
    }
    EXPECT_EQ(client.controlFiles().find("/.-stats"), nullptr);
    qarClient_.reset();
  }
}

TEST_F(QarClientAssemblyTest, SubscriptionFollowsTheOptionsAndTheMasterVersion) {
  struct Case {
    bool metawatch;
    bool showPath;
    bool getMine;
    TestbedVersion version;
    std::vector<Subscription> expected;
  };
  const std::vector<Case> cases = {
      {true, false, false, kTestbedProtocolVersion, {{1, 0x43, 0x09}}},
      {true, true, false, kTestbedProtocolVersion, {{1, 0x43, 0x0B}}},
      {true, false, true, kTestbedProtocolVersion, {{1, 0x43, 0x0D}}},
      {true, false, false, TestbedVersion(2, 10, 2), {{1, 0x43, 0x09}}},
      {true, false, false, TestbedVersion(2, 10, 1), {}},
      {false, false, false, kTestbedProtocolVersion, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases.data()));
    master_->updateOptions([&](TestMasterOptions& o) { o.version = c.version; });
    master_->log().clear();
    configure([&](UnixConfiguration& u) {
      u.metawatchEnabled = c.metawatch;
      u.metawatchShowPath = c.showPath;
      u.metawatchGetMine = c.getMine;
    });
    QarClient& client = makeClient();
    // The routine runs while the session registers, before the session serves requests.
    client.metadataService().getattr("/");
    EXPECT_EQ(subscriptions(*master_), c.expected);
    qarClient_.reset();
  }
  EXPECT_EQ(log_->countStartingWith("[WARNING] Master server responded"), 0u);
}

TEST_F(QarClientAssemblyTest, RefusedSubscriptionIsLoggedAndTheClientRuns) {
  answerWith(testbed::op::kSubscribe, newStyleReply(4555, 0, WireWriter().u8(kPermissionDenied)));
  QarClient& client = makeClient();
  EXPECT_EQ(client.metadataService().getattr("/").inode, 1u);
  EXPECT_EQ(log_->count("[WARNING] Master server responded with an error to request for metadata change "
                        "notifications: Permission denied. Metadata change notifications will not be provided."),
            1u);
}

TEST_F(QarClientAssemblyTest, FileLengthNoticeDropsTheCachedLookup) {
  const uint32_t inode = createFile("f");
  QarClient& client = makeClient();
  const uint64_t descriptor = client.open("/f", O_RDONLY).descriptor;
  std::string key = "/f";
  MetadataService::PathForLookup pfl(key, false);
  QarLookupResult cached;
  ASSERT_TRUE(client.metadataService().lookupPathInCaches(pfl, cached));
  ASSERT_EQ(master_->sendToSession(client.services().masterClient().currentSessionId(),
                                   TestbedPacket::make(4551, 0, WireWriter().u32(inode).u64(5))),
            1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client.metadataService().lookupPathInCaches(pfl, cached) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(client.metadataService().lookupPathInCaches(pfl, cached));
  client.release(descriptor);
}

TEST_F(QarClientAssemblyTest, ShutdownRunsEveryStepInOrderWhateverFails) {
  const std::vector<std::string> order = {"benchmark", "data", "metadata", "session"};
  // The session step is left out: without closing the session the connection may not be destroyed.
  for (const std::string failing : {"", "benchmark", "data", "metadata"}) {
    SCOPED_TRACE(failing);
    const size_t closesBefore = closeForms();
    const size_t failuresBefore = log_->countStartingWith("[ERROR] Shutdown failed: ");
    QarClient& client = makeClient();
    std::vector<std::string> ran;
    client.setShutdownStepHookForTesting([&](const char* step) {
      ran.push_back(step);
      if (step == failing) throw Exception("step " + failing + " broke");
    });
    qarClient_.reset();
    EXPECT_EQ(ran, order);
    EXPECT_TRUE(waitForCloseForms(closesBefore + 1));
    EXPECT_EQ(closeForms(), closesBefore + 1);
    EXPECT_EQ(log_->countStartingWith("[ERROR] Shutdown failed: "), failuresBefore + (failing.empty() ? 0 : 1));
    if (!failing.empty()) EXPECT_EQ(log_->count("[ERROR] Shutdown failed: step " + failing + " broke"), 1u);
  }
}

TEST_F(QarClientAssemblyTest, RefusedSessionFailsTheConstructionAndTakesEverythingDown) {
  master_->updateOptions([](TestMasterOptions& o) { o.password = "right"; });
  configure([](UnixConfiguration& u) { u.password = "wrong"; });
  std::string message;
  try {
    makeClient();
  } catch (const Exception& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("Incorrect password"), std::string::npos) << message;
  EXPECT_EQ(qarClient_, nullptr);
  // The failed client was taken down without an abort; a new one starts on the same master.
  master_->updateOptions([](TestMasterOptions& o) { o.password = ""; });
  configure();
  EXPECT_EQ(makeClient().metadataService().getattr("/").inode, 1u);
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
