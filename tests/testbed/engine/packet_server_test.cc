// The engine on its own, with a protocol that echoes: links, threads, the log and the script.
#include "testbed/engine/packet_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <functional>
#include <future>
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
// release(). Requests of kTakesOver end their batch and run `onAnswered` in answered().
class EchoProtocol : public PacketProtocol {
 public:
  static constexpr uint32_t kHeld = 2101;
  static constexpr uint32_t kTakesOver = 2201;

  bool endsBatch(uint32_t type) const override { return type == kTakesOver; }
  bool takesStreamsOver() const override { return takesOver; }
  bool takesOver = true;  // set before the server starts
  void answered(Link& link, const TestbedPacket& request) override {
    if (request.type == kTakesOver && onAnswered) onAnswered(link);
  }
  std::function<void(Link&)> onAnswered;  // set before the server starts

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

std::vector<uint8_t> concatenated(const std::vector<TestbedPacket>& packets) {
  std::vector<uint8_t> bytes;
  for (const TestbedPacket& packet : packets) {
    const std::vector<uint8_t> one = packet.bytes();
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A held reply stays out of the socket, however long the test takes, while the link answers what
// comes after it; it goes out when the gate opens, and a gate once open holds nothing back.
TEST_F(PacketServerTest, AGateHoldsItsRepliesUntilItOpens) {
  server_.start();
  auto gate = std::make_shared<ReplyGate>();
  server_.script().addWhen(kRequest, onInode(0x0D0D0D0D), ScriptAction::normal().heldBy(gate), 2);
  RawClient client(server_.port());
  client.send(request(kRequest, 21, 0x0D0D0D0D));
  std::optional<TestbedPacket> after = client.exchange(request(kRequest, 22, 0x0E0E0E0E), kWait);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->messageId(), 22u);
  EXPECT_EQ(gate->held(), 1u);
  EXPECT_FALSE(readableNow(client.fd())) << "the held reply went out";

  gate->open();
  EXPECT_EQ(gate->held(), 0u);
  std::optional<TestbedPacket> released = client.receive(kWait);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->type, kRequest + 1);
  EXPECT_EQ(released->messageId(), 21u);
  // The rule's second packet finds the gate open.
  std::optional<TestbedPacket> open = client.exchange(request(kRequest, 23, 0x0D0D0D0D), kWait);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->messageId(), 23u);
}

class BatchedPacketServerTest : public ::testing::Test {
 protected:
  static PacketServerOptions batched() {
    PacketServerOptions options;
    options.batchPackets = true;
    return options;
  }
  void TearDown() override {
    protocol_.release();
    server_.stop();
  }
  std::vector<uint32_t> loggedIds() const {
    std::vector<uint32_t> ids;
    for (const LoggedPacket& logged : server_.log().all()) ids.push_back(logged.packet.messageId().value_or(0));
    return ids;
  }

  EchoProtocol protocol_;
  PacketServer server_{protocol_, batched()};
};

TEST_F(BatchedPacketServerTest, RequestsOfOneSegmentAreAnsweredTogetherInOrder) {
  server_.start();
  RawClient client(server_.port());
  const std::vector<TestbedPacket> requests = {request(kRequest, 11, 1), request(kRequest, 12, 2),
                                               request(EchoProtocol::kHeld, 13, 3)};
  client.sendBytes(concatenated(requests));
  ASSERT_TRUE(protocol_.waitForEntered(1));
  // The first two are handled and their replies held for the batch's one write: a reply written
  // on its own would be on the client's socket by now.
  EXPECT_EQ(server_.links().at(0).packetsReceived, 2u);
  EXPECT_FALSE(readableNow(client.fd()));
  protocol_.release();
  for (const TestbedPacket& sent : requests) {
    std::optional<TestbedPacket> reply = client.receive(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, sent.type + 1);
    EXPECT_EQ(reply->data, sent.data);
  }
  EXPECT_EQ(loggedIds(), (std::vector<uint32_t>{11, 12, 13}));
}

TEST_F(BatchedPacketServerTest, ARequestSplitAcrossSegmentsIsReadWhole) {
  server_.start();
  RawClient client(server_.port());
  const TestbedPacket first = request(kRequest, 21, 0x01020304);
  const TestbedPacket second = request(kRequest, 22, 0x05060708);
  const std::vector<uint8_t> secondBytes = second.bytes();
  // Cut inside the second request's header, and then inside its data.
  for (size_t cut : {size_t{5}, secondBytes.size() - 3}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> head = first.bytes();
    head.insert(head.end(), secondBytes.begin(), secondBytes.begin() + static_cast<std::ptrdiff_t>(cut));
    client.sendBytes(head);
    std::optional<TestbedPacket> reply = client.receive(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, first.data);
    client.sendBytes(std::vector<uint8_t>(secondBytes.begin() + static_cast<std::ptrdiff_t>(cut), secondBytes.end()));
    reply = client.receive(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kRequest + 1);
    EXPECT_EQ(reply->data, second.data);
  }
  EXPECT_EQ(loggedIds(), (std::vector<uint32_t>{21, 22, 21, 22}));
  EXPECT_TRUE(server_.protocolErrors().empty());
}

// A protocol that cannot take the stream over has each batch received without a look first: the
// bytes of a request cut anywhere are kept for the next receive, and a request larger than one
// receive's buffer is read whole.
TEST_F(BatchedPacketServerTest, WithoutTakeOverEveryCutOfTheStreamIsKeptForTheNextReceive) {
  protocol_.takesOver = false;
  server_.start();
  RawClient client(server_.port());
  WireWriter large;
  large.u32(43).u32(0x0A0B0C0D);
  for (int i = 0; i < 40000; ++i) large.u32(static_cast<uint32_t>(i) * 2654435761u);
  const TestbedPacket big = TestbedPacket::make(kRequest, 0, large);
  const std::vector<TestbedPacket> requests = {request(kRequest, 41, 0x01020304), request(kRequest, 42, 0x05060708),
                                               big, request(kRequest, 44, 0x11121314)};
  const std::vector<uint8_t> bytes = concatenated(requests);
  // Cut inside the second request's header, inside its data, and inside the large one.
  const size_t first = requests[0].bytes().size();
  const std::vector<size_t> cuts = {first + 5, first + 13, first + requests[1].bytes().size() + 70000, bytes.size()};
  size_t sent = 0;
  size_t answered = 0;
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    client.sendBytes(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    sent = cut;
    // Every request whose last byte went out is answered before more comes.
    size_t whole = 0;
    for (size_t i = 0, end = 0; i < requests.size(); ++i) {
      end += requests[i].bytes().size();
      if (end <= sent) whole = i + 1;
    }
    for (; answered < whole; ++answered) {
      std::optional<TestbedPacket> reply = client.receive(kWait);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->type, kRequest + 1);
      EXPECT_EQ(reply->data, requests[answered].data);
    }
  }
  EXPECT_EQ(answered, requests.size());
  EXPECT_EQ(loggedIds(), (std::vector<uint32_t>{41, 42, 43, 44}));
  EXPECT_TRUE(server_.protocolErrors().empty());
}

// Requests behind one that ended its batch came in the same receive: they are the next batch, and
// are answered while the client, waiting for their replies, sends nothing more.
TEST_F(BatchedPacketServerTest, RequestsKeptBehindABatchsEndAreAnsweredWithoutMoreBytes) {
  protocol_.takesOver = false;
  server_.start();
  RawClient client(server_.port());
  const std::vector<TestbedPacket> requests = {
      request(kRequest, 51, 0x01020304), request(EchoProtocol::kTakesOver, 52, 0x05060708),
      request(kRequest, 53, 0x090A0B0C), request(EchoProtocol::kTakesOver, 54, 0x0D0E0F10),
      request(kRequest, 55, 0x11121314)};
  client.sendBytes(concatenated(requests));
  for (const TestbedPacket& sent : requests) {
    std::optional<TestbedPacket> reply = client.receive(kWait);
    ASSERT_TRUE(reply) << "no reply to " << sent.messageId().value_or(0);
    EXPECT_EQ(reply->type, sent.type + 1);
    EXPECT_EQ(reply->data, sent.data);
  }
  EXPECT_EQ(loggedIds(), (std::vector<uint32_t>{51, 52, 53, 54, 55}));
  EXPECT_TRUE(server_.protocolErrors().empty());
}

TEST_F(BatchedPacketServerTest, ARequestThatTakesTheStreamOverEndsItsBatch) {
  RawClient* client = nullptr;
  int unreadOnLink = -1;
  bool earlierReplySent = false;
  std::promise<void> looked;
  protocol_.onAnswered = [&](Link& link) {
    ::ioctl(link.fd(), FIONREAD, &unreadOnLink);
    // Waited for: a reply still held would only leave once this returns. The test reads nothing
    // before this is done.
    pollfd p{client->fd(), POLLIN, 0};
    earlierReplySent = ::poll(&p, 1, static_cast<int>(kWait.count())) > 0;
    looked.set_value();
  };
  server_.start();
  RawClient raw(server_.port());
  client = &raw;
  const TestbedPacket after = request(kRequest, 33, 3);
  raw.sendBytes(concatenated({request(kRequest, 31, 1), request(EchoProtocol::kTakesOver, 32, 2), after}));
  ASSERT_EQ(looked.get_future().wait_for(2 * kWait), std::future_status::ready);
  for (uint32_t id : {31u, 32u, 33u}) {
    std::optional<TestbedPacket> reply = raw.receive(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->messageId(), id);
  }
  // The request after it was left on the socket for whatever reads it next, and the reply before
  // it was out before the request's own work with the client began.
  EXPECT_EQ(unreadOnLink, static_cast<int>(after.bytes().size()));
  EXPECT_TRUE(earlierReplySent);
}

}  // namespace

}  // namespace qar::testbed
