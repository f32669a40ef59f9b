// The engine on its own, with a protocol that echoes: links, threads, the log and the script.
#include "testbed/engine/packet_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "testbed/engine/raw_client.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};
constexpr uint32_t kRequest = 2001;

// Answers type T with type T + 1 and the same data. Requests of kHeld wait in answer() until
// release().
class EchoProtocol : public PacketProtocol {
 public:
  static constexpr uint32_t kHeld = 2101;

  std::vector<TestbedPacket> answer(Link&, const TestbedPacket& request) override {
    if (request.type == kHeld) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return {TestbedPacket(request.type + 1, request.data)};
  }
  std::vector<TestbedPacket> statusReply(const TestbedPacket& request, uint8_t status) override {
    return {TestbedPacket::statusReply(request.type, request.messageId().value_or(0), status)};
  }
  TestbedPacket errorReply(const TestbedPacket&, uint8_t status) override {
    return TestbedPacket(9, {status});
  }
  bool carriesMessageId(const TestbedPacket& request) const override {
    return request.data.size() >= 8;
  }
  void describe(RequestView& view) const override {
    if (view.packet.data.size() < 12) return;
    WireReader in = view.packet.fields();
    in.u32();  // message id
    view.inode = in.u32();
  }

  void forget(uint64_t linkId) override { forgotten.push_back(linkId); }

  std::vector<uint64_t> forgotten;  // under the server's state lock

  bool waitForEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// New style: version 0, message id, inode.
TestbedPacket request(uint32_t type, uint32_t messageId, uint32_t inode) {
  WireWriter body;
  body.u32(messageId).u32(inode);
  return TestbedPacket::make(type, 0, body);
}

class PacketServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    protocol_.release();
    server_.stop();
  }

  EchoProtocol protocol_;
  PacketServer server_{protocol_};
};

TEST_F(PacketServerTest, FinishedLinksAndTheirThreadsAreReclaimed) {
  server_.start();
  constexpr size_t kLinks = 40;
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < kLinks; ++i) {
      clients.push_back(std::make_unique<RawClient>(server_.port()));
      ASSERT_TRUE(clients.back()->exchange(request(kRequest, 1, 1), kWait));
    }
    EXPECT_EQ(server_.openLinkCount(), kLinks);
    EXPECT_GE(server_.linkThreadCount(), kLinks);
  }
  ASSERT_TRUE(server_.waitForLinks(
      [](const std::vector<LinkSnapshot>& links) {
        for (const LinkSnapshot& link : links) {
          if (link.open) return false;
        }
        return links.size() == kLinks;
      },
      kWait));
  EXPECT_EQ(server_.openLinkCount(), 0u);
  // Only the spare threads wait for the next links; the others ended and were joined.
  EXPECT_TRUE(server_.waitForLinkThreads(PacketServer::kSpareLinkThreads, kWait))
      << server_.linkThreadCount() << " link threads alive";
  // Finished links stay visible with what they did.
  for (const LinkSnapshot& link : server_.links()) EXPECT_EQ(link.packetsReceived, 1u);

  // The spare threads serve the next links at once.
  RawClient again(server_.port());
  std::optional<TestbedPacket> reply = again.exchange(request(kRequest, 7, 8), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kRequest + 1);
}

TEST(PacketServerHistoryTest, OnlyTheMostRecentFinishedLinksStayVisible) {
  EchoProtocol protocol;
  PacketServerOptions options;
  options.finishedLinksKept = 3;
  PacketServer server(protocol, options);
  server.start();
  // One link after the other, so that they finish in the order of their ids.
  for (int i = 0; i < 5; ++i) {
    {
      RawClient client(server.port());
      ASSERT_TRUE(client.exchange(request(kRequest, 1, 1), kWait));
    }
    ASSERT_TRUE(server.waitForLinks(
        [](const std::vector<LinkSnapshot>& links) { return !links.back().open; }, kWait));
  }
  std::vector<uint64_t> ids;
  for (const LinkSnapshot& link : server.links()) ids.push_back(link.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 4, 5}));
  std::vector<uint64_t> forgotten;
  server.readState([&] { forgotten = protocol.forgotten; });
  EXPECT_EQ(forgotten, (std::vector<uint64_t>{1, 2}));
  server.stop();
}

TEST_F(PacketServerTest, APacketIsLoggedOnceItsHandlingIsDone) {
  server_.start();
  RawClient client(server_.port());
  client.send(request(EchoProtocol::kHeld, 3, 4));
  ASSERT_TRUE(protocol_.waitForEntered(1));
  // Handling has begun and is not done: neither the log nor the link count shows the packet.
  EXPECT_EQ(server_.log().size(), 0u);
  EXPECT_EQ(server_.links().at(0).packetsReceived, 0u);
  protocol_.release();
  std::optional<TestbedPacket> reply = client.receive(kWait);
  ASSERT_TRUE(reply);
  // The reply goes out after the packet was logged.
  EXPECT_EQ(server_.log().count(EchoProtocol::kHeld), 1u);
}

TEST_F(PacketServerTest, ScriptRulesSeeTheFieldsTheProtocolDecoded) {
  server_.start();
  server_.script().addWhen(kRequest, onInode(0x0B0B0B0B), ScriptAction::withStatus(17), FaultScript::kForever);
  server_.script().addWhen(kRequest, onInode(0x0C0C0C0C), ScriptAction::wrongId());
  RawClient client(server_.port());
  std::optional<TestbedPacket> plain = client.exchange(request(kRequest, 5, 0x0A0A0A0A), kWait);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, kRequest + 1);
  std::optional<TestbedPacket> status = client.exchange(request(kRequest, 6, 0x0B0B0B0B), kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->bytes(), TestbedPacket::statusReply(kRequest, 6, 17).bytes());
  std::optional<TestbedPacket> wrongId = client.exchange(request(kRequest, 7, 0x0C0C0C0C), kWait);
  ASSERT_TRUE(wrongId);
  EXPECT_EQ(wrongId->messageId(), 8u);
}

}  // namespace

}  // namespace qar::testbed
