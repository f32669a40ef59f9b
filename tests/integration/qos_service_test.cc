// The QoS service against the test master: configurations pushed at any time, iolimit requests
// byte for byte, limiters per group and per uid, their collection and the "/.-qos" table.
#include "data/qos_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "integration/master_client_fixture.h"
#include "integration/qos_service_test_peer.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/usage_stats.h"
#include "testbed/master/qos_handlers.h"

namespace qar {
namespace {

using namespace master_client_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSecond = 1000000;

const std::string kHeader = "storage-node-group  uid  req-waiting-count  req-waiting-size  throughput  ";

// One rendered row: every cell padded to its column's width and followed by two blanks.
std::string row(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string text;
  for (size_t i = 0; i < cells.size(); ++i) text += cells[i] + std::string(widths[i] - cells[i].size(), ' ') + "  ";
  return text;
}

class QosServiceTest : public MasterClientFixture {
 protected:
  void SetUp() override {
    MasterClientFixture::SetUp();
    char pattern[] = "/tmp/qos-log-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    logPath_ = pattern;
    // Installed before any thread of the session exists, removed after they are gone.
    logger_ = std::make_unique<ScopedLogger>(
        std::make_unique<LevelAwareLogger>(logPath_, LogSeverity::kInfo, TimePrecision::kSeconds));
    start();
    qos_ = installQosHandlers(master_->operations());
    service_ = std::make_unique<QosService>(*client_, clock_);
  }

  void TearDown() override {
    service_.reset();
    MasterClientFixture::TearDown();
    logger_.reset();
    unlink(logPath_.c_str());
  }

  // The session of the client's open link (waiting for one while the client reconnects).
  uint32_t sessionId() const {
    master_->waitForConnections(
        [](const std::vector<ConnectionSnapshot>& connections) {
          for (const ConnectionSnapshot& connection : connections) {
            if (connection.open && connection.sessionId != 0) return true;
          }
          return false;
        },
        seconds(10));
    for (const ConnectionSnapshot& connection : master_->connections()) {
      if (connection.open && connection.sessionId != 0) return connection.sessionId;
    }
    return 0;
  }

  // Pushes `packet` to the session's link.
  void send(const TestbedPacket& packet) { ASSERT_EQ(master_->sendToSession(sessionId(), packet), 1u); }

  // Pushes a configuration and returns once the service shows exactly `groups` as limited. The
  // client's dispatcher handles a push on its own time, so the test watches for the effect.
  void push(const TestbedPacket& packet, const std::vector<std::string>& groups) {
    send(packet);
    waitUntilShown([&] { return limitedGroups() == groups; });
  }

  void waitUntilShown(const std::function<bool()>& shown) {
    if (!QosServiceTestPeer(*service_).waitForConfiguration(shown, seconds(10))) {
      FAIL() << "the configuration did not arrive:\n"
             << qosText();
    }
  }

  // The groups of the "/.-qos" rows, each once, in order.
  std::vector<std::string> limitedGroups() {
    std::vector<std::string> groups;
    std::istringstream text(qosText());
    std::string line;
    std::getline(text, line);  // the header
    while (std::getline(text, line)) {
      const std::string group = line.substr(0, line.find(' '));
      if (groups.empty() || groups.back() != group) groups.push_back(group);
    }
    return groups;
  }

  std::string qosText() { return service_->getQosSpecialFile()->getDataStringWithCache(); }

  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  uint64_t counter(const std::string& name) { return UsageStats::getInstance().registerCounter(name).load(); }

  // Runs waitForIo on a thread of its own; the future ends with its outcome ("" or the error).
  std::future<std::string> waitInBackground(const std::string& group, uint32_t uid, uint64_t bytes,
                                            Clock::TimePoint deadline) {
    return std::async(std::launch::async, [=, this] {
      try {
        service_->waitForIo(Caller{uid, 0, 0}, group, bytes, deadline);
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }

  // The outcome of a background wait, which must end within a real-time limit; one that does not
  // fails the test and is let go (every group dropped, its deadline passed), so that no fault hangs it.
  std::string outcomeOf(std::future<std::string>& waiter) {
    if (waiter.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      service_->onConfigurationChange(QosClientConfiguration{});
      clock_.advance(std::chrono::hours(24));
    }
    return waiter.get();
  }

  ManualClock clock_;
  std::string logPath_;
  std::unique_ptr<ScopedLogger> logger_;
  std::shared_ptr<QosHandlers> qos_;
  std::unique_ptr<QosService> service_;
};

TEST_F(QosServiceTest, BeforeAnyConfigurationNothingWaits) {
  service_->waitForIo(Caller{501, 8765, 0}, "fast", kMiB, clock_.now());
  EXPECT_TRUE(qos_->requests().empty());
  EXPECT_EQ(qosText(), kHeader + "\n");
}

TEST_F(QosServiceTest, ALimitedGroupAsksTheMasterForEachTransfer) {
  push(QosHandlers::configPacket(0, {"fast"}), {"fast"});
  EXPECT_EQ(qosText(), kHeader + "\n" + row({"fast", "-", "-", "-", "-"}, {18, 3, 17, 16, 10}) + "\n");
  service_->waitForIo(Caller{4321, 8765, 0}, "fast", 3 * kMiB, clock_.now() + seconds(10));
  service_->waitForIo(Caller{4321, 8765, 0}, "slow", 5 * kMiB, clock_.now() + seconds(10));
  const std::vector<IolimitRequest> requests = qos_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].group, "fast");
  EXPECT_EQ(requests[0].uid, 4321u);
  EXPECT_EQ(requests[0].gid, 8765u);
  EXPECT_EQ(requests[0].amount, 3 * kMiB);
  const TestbedPacket packet = lastRequest(op::kIolimit);
  EXPECT_EQ(packet.bytes().size(), 8u + 41u);
  EXPECT_EQ(packet.packetVersion(), 1u);
  WireWriter expected;
  expected.u32(4321).u32(8765).u64(0).string("fast").u64(3 * kMiB);
  EXPECT_EQ(fieldsAfterId(packet), expected.bytes());
}

TEST_F(QosServiceTest, PerUidLimitersAndTheirRowsFollowTheFlag) {
  const uint64_t before = counter("BandwidthLimiter.fast501.bandwidthRequests.total");
  push(QosHandlers::configPacket(1, {"fast"}), {"fast"});
  service_->waitForIo(Caller{501, 8765, 0}, "fast", kMiB, clock_.now() + seconds(10));
  service_->waitForIo(Caller{502, 8765, 0}, "fast", 2 * kMiB, clock_.now() + seconds(10));
  service_->waitForIo(Caller{502, 8765, 0}, "fast", 2 * kMiB, clock_.now() + seconds(10));
  EXPECT_EQ(counter("BandwidthLimiter.fast501.bandwidthRequests.total"), before + 1);
  // Each limiter asked for its own demand: 502's second request counts its first one.
  std::vector<uint64_t> amounts;
  for (const IolimitRequest& request : qos_->requests()) amounts.push_back(request.amount);
  EXPECT_EQ(amounts, (std::vector<uint64_t>{kMiB, 2 * kMiB, 4 * kMiB}));
  const std::vector<size_t> widths{18, 3, 17, 16, 11};
  EXPECT_EQ(qosText(), row({"storage-node-group", "uid", "req-waiting-count", "req-waiting-size", "throughput"},
                           widths) +
                           "\n" +
                           row({"fast", "501", "0", "0", "  1.0 MiB/s"}, widths) + "\n" +
                           row({"fast", "502", "0", "0", "  4.0 MiB/s"}, widths) + "\n");

  send(QosHandlers::configPacket(0, {"fast"}));
  waitUntilShown([&] { return qosText().find("501") == std::string::npos; });
  service_->waitForIo(Caller{503, 8765, 0}, "fast", kMiB, clock_.now() + seconds(10));
  EXPECT_EQ(qos_->requests().back().amount, kMiB);  // a new limiter under key 0
  EXPECT_EQ(qosText(), row({"storage-node-group", "uid", "req-waiting-count", "req-waiting-size", "throughput"},
                           widths) +
                           "\n" +
                           row({"fast", "-", "0", "0", "  1.0 MiB/s"}, widths) + "\n" +
                           row({"fast", "-", "0", "0", "  1.0 MiB/s"}, widths) + "\n" +
                           row({"fast", "-", "0", "0", "  4.0 MiB/s"}, widths) + "\n");
}

TEST_F(QosServiceTest, DroppingAGroupReleasesItsWaitersAtOnce) {
  push(QosHandlers::configPacket(0, {"fast", "slow"}), {"fast", "slow"});
  qos_->grantFixed("fast", QosGrant{0, 0, kSecond, kSecond, 3600 * kSecond});
  std::future<std::string> waiter = waitInBackground("fast", 1, kMiB, clock_.now() + std::chrono::hours(2));
  EXPECT_TRUE(qos_->waitForRequests(1, milliseconds(10000)));
  EXPECT_TRUE(clock_.waitForBlocked(1));  // sleeping until the retry time, an hour away
  push(QosHandlers::configPacket(0, {"slow"}), {"slow"});
  EXPECT_EQ(outcomeOf(waiter), "");
  EXPECT_NE(logText().find("[INFO] Disabling QoS for storage node group fast"), std::string::npos) << logText();
  EXPECT_EQ(qosText(), kHeader + "\n" + row({"slow", "-", "-", "-", "-"}, {18, 3, 17, 16, 10}) + "\n");
  EXPECT_EQ(qos_->requests().size(), 1u);
}

TEST_F(QosServiceTest, OnlyVersionOneConfiguresAndAMalformedOneChangesNothing) {
  WireWriter fast;
  fast.u64(0).u32(1).string("fast");
  std::vector<uint8_t> trailing = fast.bytes();
  trailing.push_back(7);
  const struct {
    const char* name;
    TestbedPacket packet;
    bool stillLimited;
  } cases[] = {
      {"version 1 with a trailing byte", QosHandlers::rawConfigPacket(1, trailing), true},
      {"version 0", QosHandlers::rawConfigPacket(0, {}), false},
      {"version 2 naming the group", QosHandlers::rawConfigPacket(2, fast.bytes()), false},
  };
  for (const auto& c : cases) {
    push(QosHandlers::configPacket(0, {"fast"}), {"fast"});
    if (c.stillLimited) {
      // A configuration the client cannot read costs the link it came on; the client comes back.
      const uint32_t session = sessionId();
      send(c.packet);
      ASSERT_TRUE(master_->waitForConnections(
          [session](const std::vector<ConnectionSnapshot>& connections) {
            for (const ConnectionSnapshot& connection : connections) {
              if (connection.sessionId == session && !connection.open) return true;
            }
            return false;
          },
          seconds(10)))
          << c.name;
      EXPECT_EQ(limitedGroups(), std::vector<std::string>{"fast"}) << c.name;
    } else {
      push(c.packet, {});
    }
  }
}

TEST_F(QosServiceTest, CollectionDropsOnlyIdleLimitersWhoseGrantRanOut) {
  push(QosHandlers::configPacket(1, {"fast"}), {"fast"});
  qos_->grantFull("fast", QosGrant{0, 0, 10 * kSecond, kSecond, 0});
  service_->waitForIo(Caller{1, 8765, 0}, "fast", kMiB, clock_.now() + seconds(10));
  qos_->grantFull("fast", QosGrant{0, 0, kSecond, kSecond, 0});
  service_->waitForIo(Caller{2, 8765, 0}, "fast", kMiB, clock_.now() + seconds(10));
  qos_->grantFixed("fast", QosGrant{0, 0, kSecond, kSecond, 3600 * kSecond});
  std::future<std::string> waiter = waitInBackground("fast", 3, kMiB, clock_.now() + std::chrono::hours(2));
  EXPECT_TRUE(qos_->waitForRequests(3, milliseconds(10000)));
  EXPECT_TRUE(clock_.waitForBlocked(1));
  clock_.advance(seconds(2));
  service_->garbageCollectLimiters();
  const std::vector<size_t> widths{18, 3, 17, 16, 11};
  EXPECT_EQ(qosText(), row({"storage-node-group", "uid", "req-waiting-count", "req-waiting-size", "throughput"},
                           widths) +
                           "\n" +
                           row({"fast", "1", "0", "0", "  0.0 MiB/s"}, widths) + "\n" +
                           row({"fast", "3", "1", std::to_string(kMiB), "  0.0 MiB/s"}, widths) + "\n");
  push(QosHandlers::configPacket(1, {}), {});
  EXPECT_EQ(outcomeOf(waiter), "");
  push(QosHandlers::configPacket(1, {"fast"}), {"fast"});
  service_->garbageCollectLimiters();
  EXPECT_EQ(qosText(), kHeader + "\n" + row({"fast", "-", "-", "-", "-"}, {18, 3, 17, 16, 10}) + "\n");
}

TEST_F(QosServiceTest, ThroughputIsTheWindowsBytesPerSecond) {
  push(QosHandlers::configPacket(0, {"fast"}), {"fast"});
  qos_->grantFull("fast", QosGrant{0, 0, 100 * kSecond, 2 * kSecond, 0});
  service_->waitForIo(Caller{1, 8765, 0}, "fast", 5 * kMiB, clock_.now() + seconds(10));
  const std::vector<size_t> widths{18, 3, 17, 16, 11};
  const std::string header =
      row({"storage-node-group", "uid", "req-waiting-count", "req-waiting-size", "throughput"}, widths) + "\n";
  EXPECT_EQ(qosText(), header + row({"fast", "-", "0", "0", "  2.5 MiB/s"}, widths) + "\n");
  clock_.advance(seconds(3));
  EXPECT_EQ(qosText(), header + row({"fast", "-", "0", "0", "  0.0 MiB/s"}, widths) + "\n");
}

TEST_F(QosServiceTest, AReplyOfTheWrongVersionIsLoggedAndRetried) {
  push(QosHandlers::configPacket(0, {"fast"}), {"fast"});
  master_->script().add(op::kIolimit, ScriptAction::wrongVersion(2));
  std::future<std::string> waiter = waitInBackground("fast", 1, kMiB, clock_.now() + seconds(60));
  EXPECT_TRUE(qos_->waitForRequests(1, milliseconds(10000)));
  EXPECT_TRUE(clock_.waitForBlocked(1));  // the second before asking again
  EXPECT_NE(logText().find("[WARNING] Failed to request bandwidth: MasterClient::iolimit failed"), std::string::npos)
      << logText();
  EXPECT_NE(logText().find("; will retry"), std::string::npos);
  // The reply of the wrong version also ends the link; a retry sent before the client has left it
  // would be lost with it and sent once more on the next link.
  EXPECT_TRUE(master_->waitForConnections(
      [](const std::vector<ConnectionSnapshot>& connections) {
        bool closed = false;
        bool inSession = false;
        for (const ConnectionSnapshot& connection : connections) {
          closed |= !connection.open;
          inSession |= connection.open && connection.sessionId != 0;
        }
        return closed && inSession;
      },
      seconds(10)));
  clock_.advance(seconds(1));
  EXPECT_EQ(outcomeOf(waiter), "");
  EXPECT_EQ(qos_->requests().size(), 2u);
}

}  // namespace
}  // namespace qar
