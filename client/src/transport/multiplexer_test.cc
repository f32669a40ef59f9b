#include "transport/multiplexer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport/qar_async_connection.h"
#include "transport/transport_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

using transport_test::rawPacket;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection that records what the multiplexer asks of it.
class Probe : public Multiplexable {
 public:
  explicit Probe(AprSocket socket) : socket_(std::move(socket)) {}

  // Goes on to the base class after counting, so that the connect is completed as it would be for
  // an ordinary connection.
  void doneConnecting() override {
    ++doneConnectingCalls;
    Multiplexable::doneConnecting();
  }
  // The hook runs on the thread that makes the pass, which in the interrupt test is not the thread
  // that set it.
  bool wantReceive() override {
    if (onWantReceive) {
      onWantReceive();
    }
    return receive;
  }
  // Takes one read of at most 256 bytes. The call is counted before the read, so a read that finds
  // nothing or throws still shows up in receiveCalls and steps.
  void receiveData() override {
    ++receiveCalls;
    steps += 'r';
    uint8_t buffer[256];
    received += socket_.read(buffer, sizeof(buffer));
  }
  // Shares `idle` with timeSinceDataSent(), so a test sets an exact age instead of waiting for it.
  microseconds timeSinceDataReceived() const override { return idle; }
  bool wantSend() override { return send; }
  // Writes nothing and leaves `send` set, so the socket stays writable and every further write
  // step of a pass is counted too.
  void sendData() override {
    ++sendCalls;
    steps += 's';
  }
  microseconds timeSinceDataSent() const override { return idle; }
  AprSocket& getSocket() override { return socket_; }

  bool receive = false;
  bool send = false;
  microseconds idle{0};
  int doneConnectingCalls = 0;
  int receiveCalls = 0;
  int sendCalls = 0;
  size_t received = 0;
  // The write ('s') and read ('r') steps in the order they were taken.
  std::string steps;
  // Called whenever the multiplexer asks whether the connection wants to receive, which a pass does
  // after it has opened its poll window and before it polls.
  std::function<void()> onWantReceive;

 private:
  AprSocket socket_;
};

std::string addressOf(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// A connection whose receive, connect completion or send step fails with a status of its own.
class FailingProbe : public Probe {
 public:
  enum class Step { kReceive,
                    kConnect,
                    kSend };
  FailingProbe(AprSocket socket, Step step) : Probe(std::move(socket)), step_(step) {}
  // The count goes up before the throw, so a failed completion is still recorded as a call.
  void doneConnecting() override {
    Probe::doneConnecting();
    fail(Step::kConnect);
  }
  // Never reads, so whatever the peer sent stays in the socket.
  void receiveData() override { fail(Step::kReceive); }
  void sendData() override { fail(Step::kSend); }

 private:
  // Throws only for the step chosen at construction; the other steps return without effect, so
  // each case has a single possible cause.
  void fail(Step step) {
    if (step == step_) {
      throw Exception("step failed", kOperationNotPermitted);
    }
  }
  Step step_;
};

// Lets one step at a time throw and expects a MultiplexableException that carries the step's
// wording, the peer address, the cause's text and status, and a pointer to the connection
// concerned.
TEST(MultiplexerTest, FailingStepIsWrappedWithTheAddressAndTheCauseStatus) {
  struct Case {
    FailingProbe::Step step;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {FailingProbe::Step::kReceive, "error while receiving data from "},
      {FailingProbe::Step::kSend, "error while sending data to "},
      // No blank between the words and the address. Last, as it may have to be skipped.
      {FailingProbe::Step::kConnect, "error after connecting to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Port 0 lets the system pick a free port, which boundPort() then tells.
    ListenSocketTCP listener("127.0.0.1", 0);
    AprSocket socket;
    socket.startConnecting("127.0.0.1", listener.boundPort());
    // A connect that is already complete leaves no asynchronous completion to fail. The skip
    // returns from the whole test, not just from this round of the loop.
    if (c.step == FailingProbe::Step::kConnect && socket.isConnected()) {
      GTEST_SKIP() << "the loopback connect completed at once";
    }
    FailingProbe probe(std::move(socket), c.step);
    probe.receive = true;
    probe.send = c.step == FailingProbe::Step::kSend;
    auto accepted = listener.accept(seconds(5));
    ASSERT_TRUE(accepted);
    // The byte makes the socket readable; without it the receive step would not be reached and the
    // passes would run out.
    if (c.step == FailingProbe::Step::kReceive) {
      transport_test::writeAll(*accepted, {1});
    }
    Multiplexer multiplexer(8);
    multiplexer.addConnection(&probe);
    try {
      // The connect may still be pending, so the failing step can need more than one pass. 100
      // passes of 50 milliseconds bound the wait at about 5 seconds.
      for (int pass = 0; pass < 100; ++pass) {
        multiplexer.waitAndHandleEvents(milliseconds(50));
      }
      FAIL() << "the failing step was not reported";
    } catch (const MultiplexableException& e) {
      EXPECT_EQ(std::string(e.what()), c.prefix + addressOf(listener.boundPort()) +
                                           "\n  caused by: step failed (Operation not permitted)");
      EXPECT_EQ(e.status(), kOperationNotPermitted);
      EXPECT_EQ(e.multiplexable(), &probe);
    }
  }
}

TEST(MultiplexerTest, DrivesManyConnectionsBothWays) {
  constexpr int kConnections = 40;
  ListenSocketTCP listener("127.0.0.1", 0);
  std::vector<std::unique_ptr<QarAsyncConnection>> connections;
  std::vector<std::unique_ptr<AprSocket>> servers;
  // 256 leaves ample room: 40 connections, at most 40 receive watches and the eventfd make 81
  // descriptors.
  InterruptibleMultiplexer multiplexer(256);
  for (int i = 0; i < kConnections; ++i) {
    AprSocket socket;
    socket.startConnecting("127.0.0.1", listener.boundPort());
    connections.push_back(std::make_unique<QarAsyncConnection>(std::move(socket)));
    multiplexer.addConnection(connections.back().get());
    // Queued while the connect may still be pending, so the packet has to wait for its completion.
    // The index tells the packets of the 40 connections apart.
    connections.back()->enqueuePacket(NetworkPacket(rawPacket(1001, 100, static_cast<uint8_t>(i))));
  }
  // The checks below pair servers[i] with connections[i], which relies on connections being
  // accepted in the order they were started.
  for (int i = 0; i < kConnections; ++i) {
    servers.push_back(listener.accept(seconds(5)));
    ASSERT_TRUE(servers.back());
    transport_test::writeAll(*servers.back(), rawPacket(1002, 10, static_cast<uint8_t>(i)));
  }
  int withReply = 0;
  for (int pass = 0; pass < 1000 && withReply < kConnections; ++pass) {
    multiplexer.waitAndHandleEvents(milliseconds(100));
    // Counted afresh on every pass, since a reply stays in its connection until it is picked up
    // and would otherwise be counted again.
    withReply = 0;
    for (auto& connection : connections) {
      withReply += connection->hasReceivedPacket() ? 1 : 0;
    }
  }
  ASSERT_EQ(withReply, kConnections);
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(connections[i]->getSocket().isConnected());
    // Nothing is left to send, so the queued packet has gone out completely.
    EXPECT_FALSE(connections[i]->wantSend());
    NetworkPacket reply = connections[i]->getReceivedPacket();
    EXPECT_EQ(reply.bytes(), rawPacket(1002, 10, static_cast<uint8_t>(i)));
  }
  // Each server got its own connection's packet.
  for (int i = 0; i < kConnections; ++i) {
    // 108 bytes are the 8-byte header and the 100 bytes of body.
    EXPECT_EQ(transport_test::readExactly(*servers[i], 108), rawPacket(1001, 100, static_cast<uint8_t>(i)));
  }
  multiplexer.clearConnections();
  EXPECT_EQ(multiplexer.connectionCount(), 0u);
}

TEST(MultiplexerTest, CompletedConnectIsReportedOnceAndSendFollowsOnlyIfWanted) {
  ListenSocketTCP listener("127.0.0.1", 0);
  AprSocket socket;
  socket.startConnecting("127.0.0.1", listener.boundPort());
  // A connect that completes at once has no completion to report, so the expected number of calls
  // below is 0 instead of 1.
  const bool connectedAtOnce = socket.isConnected();
  Probe probe(std::move(socket));
  Multiplexer multiplexer(8);
  multiplexer.addConnection(&probe);
  for (int pass = 0; pass < 100 && !probe.getSocket().isConnected(); ++pass) {
    multiplexer.waitAndHandleEvents(milliseconds(50));
  }
  ASSERT_TRUE(probe.getSocket().isConnected());
  EXPECT_EQ(probe.doneConnectingCalls, connectedAtOnce ? 0 : 1);
  // The event that completed the connect must not bring a write step along, as the probe has not
  // asked to send.
  EXPECT_EQ(probe.sendCalls, 0);
  // A further pass on the connected socket shows that the completion is not reported again.
  multiplexer.waitAndHandleEvents(milliseconds(10));
  EXPECT_EQ(probe.doneConnectingCalls, connectedAtOnce ? 0 : 1);
  probe.send = true;
  multiplexer.waitAndHandleEvents(milliseconds(50));
  // Exactly one: writing before the poll is off by default, so only the poll's report leads to a
  // write step.
  EXPECT_EQ(probe.sendCalls, 1);
}

TEST(MultiplexerTest, FailedAsynchronousConnectIsNeverCountedAsConnected) {
  AprSocket socket;
  const uint16_t port = transport_test::closedPort();
  // The refusal may already come out of startConnecting(), and then there is no pending connect
  // left to poll.
  try {
    socket.startConnecting("127.0.0.1", port);
  } catch (const SocketException&) {
    GTEST_SKIP() << "refused at once";
  }
  Probe probe(std::move(socket));
  Multiplexer multiplexer(8);
  multiplexer.addConnection(&probe);
  // The counter belongs to a process-wide instance that other tests may have raised, so it is
  // compared with its earlier value rather than with 0.
  const auto connectedBefore = UsageStats::getInstance().registerCounter("AprSocket.connected").load();
  try {
    for (int pass = 0; pass < 100; ++pass) {
      multiplexer.waitAndHandleEvents(milliseconds(50));
    }
    FAIL() << "the refused connect was not reported";
  } catch (const MultiplexableException& e) {
    EXPECT_EQ(std::string(e.what()), "error signaled while polling on " + addressOf(port));
    EXPECT_EQ(e.multiplexable(), &probe);
  }
  // The error has to win over the completion: neither the probe nor the usage counter may see a
  // connect.
  EXPECT_EQ(probe.doneConnectingCalls, 0);
  EXPECT_FALSE(probe.getSocket().isConnected());
  EXPECT_EQ(UsageStats::getInstance().registerCounter("AprSocket.connected").load(), connectedBefore);
  multiplexer.removeConnection(&probe);
}

// interrupt() also reaches a poll that has not begun yet; interruptIfPolling() only one whose pass
// has begun, so it is called once the polling thread has asked its connection what it wants, which
// it does inside its poll window and before it polls.
TEST(MultiplexerTest, InterruptsWakeAPollWithoutLimit) {
  struct Case {
    std::string name;
    std::function<void(InterruptibleMultiplexer&)> wake;
    bool afterPassBegan;
  };
  const std::vector<Case> cases{
      {"interrupt before the pass", [](InterruptibleMultiplexer& m) { m.interrupt(); }, false},
      {"interrupt during the pass", [](InterruptibleMultiplexer& m) { m.interrupt(); }, true},
      {"interruptIfPolling during the pass", [](InterruptibleMultiplexer& m) { m.interruptIfPolling(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = transport_test::makeLoopbackPair();
    Probe probe(std::move(pair.client));
    // The peer never sends, so with a poll without limit only the wake-up can end the pass.
    probe.receive = true;
    std::promise<void> passBegan;
    std::future<void> passBeganFuture = passBegan.get_future();
    // The hook may be called more than once, and a second set_value() on the same promise would
    // throw.
    std::once_flag once;
    probe.onWantReceive = [&] { std::call_once(once, [&] { passBegan.set_value(); }); };
    InterruptibleMultiplexer multiplexer(8);
    multiplexer.addConnection(&probe);
    if (!c.afterPassBegan) {
      // No pass has begun, so the signal has to stay pending in the eventfd until the poll looks
      // at it.
      c.wake(multiplexer);
    }
    // A negative time-out makes the poll wait without limit, so returning at all proves the
    // wake-up.
    auto returned = std::async(std::launch::async, [&] { multiplexer.waitAndHandleEvents(microseconds(-1)); });
    if (c.afterPassBegan) {
      // Must not leave the test early: the future's destructor waits for the thread, which would
      // still be blocked in its poll.
      EXPECT_EQ(passBeganFuture.wait_for(seconds(10)), std::future_status::ready) << "the pass never began";
      c.wake(multiplexer);
    }
    const bool woken = returned.wait_for(seconds(10)) == std::future_status::ready;
    if (!woken) {
      multiplexer.interrupt();  // so that the test ends
    }
    // Joins the thread before the probe's counters are read and passes on an exception thrown by
    // the pass.
    returned.get();
    EXPECT_TRUE(woken);
    EXPECT_EQ(probe.receiveCalls, 0);
  }
}

// Counts the write steps of one pass over a connection that always wants to send and whose socket
// is writable: one from the poll's report, one more before the poll when writing first is on, and
// one more after a wake-up (that is, when the eventfd was signalled).
TEST(MultiplexerTest, WritesBeforeThePollAndAfterAWakeUpButNoWakeUpIsLeftOverFromAnIdleTime) {
  struct Case {
    std::string name;
    bool writeBeforePoll;
    std::function<void(InterruptibleMultiplexer&)> before;
    int sendCalls;
  };
  // The counts add up as follows: "write first" is 1 before the poll plus 1 from its report, and
  // "interrupted" adds 1 after the wake-up, giving 3. Two interrupts still give 3, as both signals
  // are seen by the same poll. With nobody polling, interruptIfPolling() signals nothing, which
  // leaves 2.
  const std::vector<Case> cases{
      {"plain pass", false, [](InterruptibleMultiplexer&) {}, 1},
      {"write first", true, [](InterruptibleMultiplexer&) {}, 2},
      {"interrupted", true, [](InterruptibleMultiplexer& m) { m.interrupt(); }, 3},
      {"interrupted twice", true, [](InterruptibleMultiplexer& m) { m.interrupt(); m.interrupt(); }, 3},
      {"nobody polling", true, [](InterruptibleMultiplexer& m) { m.interruptIfPolling(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = transport_test::makeLoopbackPair();
    Probe probe(std::move(pair.client));
    probe.send = true;
    InterruptibleMultiplexer multiplexer(8);
    multiplexer.setWriteBeforePoll(c.writeBeforePoll);
    multiplexer.addConnection(&probe);
    c.before(multiplexer);
    // Does not take the full second, because the writable socket ends the poll at once.
    multiplexer.waitAndHandleEvents(milliseconds(1000));
    EXPECT_EQ(probe.sendCalls, c.sendCalls);
    // The wake-up was used up: the next pass writes as an uninterrupted one does.
    probe.sendCalls = 0;
    multiplexer.waitAndHandleEvents(milliseconds(1000));
    EXPECT_EQ(probe.sendCalls, c.writeBeforePoll ? 2 : 1);
  }
}

// A reader that skips looking at its socket before it polls relies on the poll to report what
// arrived earlier: bytes already in the socket when a pass starts (and writes first) are received in
// that same pass, without waiting for more.
TEST(MultiplexerTest, DataInTheSocketBeforeAWritingPassIsReceivedByThatPass) {
  auto pair = transport_test::makeLoopbackPair();
  Probe probe(std::move(pair.client));
  // Sent before the connection is even registered, so no new arrival during the poll can be what
  // reports the bytes.
  transport_test::writeAll(*pair.server, {1, 2, 3, 4, 5});
  probe.send = true;
  probe.receive = true;
  Multiplexer multiplexer(8);
  multiplexer.setWriteBeforePoll(true);
  multiplexer.addConnection(&probe);
  // A single pass, whose poll the writable socket would end anyway; if the waiting bytes were not
  // reported along with it, the steps would be "ss".
  multiplexer.waitAndHandleEvents(seconds(5));
  // Written before the poll, then received and (the socket being writable) written again in the
  // poll's report: a pass that polled first would read before its first write ("rs").
  EXPECT_EQ(probe.steps, "srs");
  EXPECT_EQ(probe.receiveCalls, 1);
  EXPECT_EQ(probe.received, 5u);
}

TEST(MultiplexerTest, ReceiveTimeoutIsStrictlyLonger) {
  auto pair = transport_test::makeLoopbackPair();
  const uint16_t port = pair.listener->boundPort();
  Probe probe(std::move(pair.client));
  probe.receive = true;
  Multiplexer multiplexer(8);
  multiplexer.setReceiveTimeout(milliseconds(30));
  multiplexer.addConnection(&probe);
  // An idle time equal to the limit still passes; one microsecond more, 30001 against 30000,
  // fails.
  probe.idle = milliseconds(30);
  // A poll time of 0 returns at once, so the time-out check is reached without waiting.
  EXPECT_NO_THROW(multiplexer.waitAndHandleEvents(microseconds(0)));
  probe.idle = milliseconds(30) + microseconds(1);
  try {
    multiplexer.waitAndHandleEvents(microseconds(0));
    FAIL() << "expected a receive time-out";
  } catch (const MultiplexableException& e) {
    // The text names the limit, not the slightly longer time that has passed.
    EXPECT_EQ(std::string(e.what()), "no data received from " + addressOf(port) + " within 30 milliseconds");
    EXPECT_EQ(e.multiplexable(), &probe);
    EXPECT_EQ(e.status(), kIoError);
  }
  // handleEvents never checks time-outs.
  EXPECT_NO_THROW(multiplexer.handleEvents());
  // The probe is still idle for longer than 30 milliseconds, so this shows that 0 switches the
  // check off rather than making every idle time too long.
  multiplexer.setReceiveTimeout(microseconds(0));
  EXPECT_NO_THROW(multiplexer.waitAndHandleEvents(microseconds(0)));
}

TEST(MultiplexerTest, ConnectTimeoutNamesTheAddress) {
  // Keeps its accept queue full so that a new connect stays pending; where the system completes it
  // anyway, the test is skipped.
  transport_test::SaturatedListener listener;
  AprSocket socket;
  socket.startConnecting("127.0.0.1", listener.port);
  if (socket.isConnected()) {
    GTEST_SKIP() << "connected despite a full accept queue";
  }
  // Time moves only through advance(), so the limit can be met exactly and then passed by one
  // microsecond.
  ManualClock clock;
  QarAsyncConnection connection(std::move(socket), clock);
  Multiplexer multiplexer(8);
  multiplexer.setConnectTimeout(milliseconds(30));
  multiplexer.addConnection(&connection);
  clock.advance(milliseconds(30));
  EXPECT_NO_THROW(multiplexer.waitAndHandleEvents(microseconds(0)));
  clock.advance(microseconds(1));
  try {
    multiplexer.waitAndHandleEvents(microseconds(0));
    FAIL() << "expected a connect time-out";
  } catch (const MultiplexableException& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not connect to " + addressOf(listener.port) + " within 30 milliseconds");
  }
}

TEST(MultiplexerTest, PeerResetFailsTheConnection) {
  auto pair = transport_test::makeLoopbackPair();
  const uint16_t port = pair.listener->boundPort();
  QarAsyncConnection connection(std::move(pair.client));
  Multiplexer multiplexer(8);
  multiplexer.addConnection(&connection);
  // Has to be set before the socket is closed in the next step, since it changes what that close
  // sends to the peer.
  transport_test::setResetOnClose(*pair.server);
  pair.server.reset();
  try {
    for (int pass = 0; pass < 100; ++pass) {
      multiplexer.waitAndHandleEvents(milliseconds(50));
    }
    FAIL() << "the reset was not reported";
  } catch (const MultiplexableException& e) {
    const std::string text = e.what();
    // Both outcomes are right: the poll may signal the error itself, or report the socket readable
    // so that the read fails. The second text is compared only up to the bracket, as the status
    // after it may vary.
    EXPECT_TRUE(text == "error signaled while polling on " + addressOf(port) ||
                text.rfind("error while receiving data from " + addressOf(port) +
                               "\n  caused by: failed to read data into packet\n  caused by: "
                               "failed to read data from socket (",
                           0) == 0)
        << text;
    EXPECT_EQ(e.multiplexable(), &connection);
  }
}

TEST(MultiplexerTest, DataBeforeHangUpIsDeliveredFirst) {
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client));
  Multiplexer multiplexer(8);
  multiplexer.addConnection(&connection);
  // Packet and close are both under way before the first pass, so the hang-up may be reported
  // together with the data.
  transport_test::writeAll(*pair.server, rawPacket(1001, 20));
  pair.server.reset();
  bool failed = false;
  try {
    for (int pass = 0; pass < 100; ++pass) {
      multiplexer.waitAndHandleEvents(milliseconds(50));
    }
  } catch (const MultiplexableException&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  // The packet must still be there to pick up after the connection has failed.
  ASSERT_TRUE(connection.hasReceivedPacket());
  EXPECT_EQ(connection.getReceivedPacket().bytes(), rawPacket(1001, 20));
}

// A descriptor closed underneath its socket polls as invalid; it must fail the connection rather than
// return at once on every pass without anyone noticing.
TEST(MultiplexerTest, InvalidDescriptorFailsLikeAnError) {
  auto pair = transport_test::makeLoopbackPair();
  const uint16_t port = pair.listener->boundPort();
  Probe probe(std::move(pair.client));
  probe.receive = true;
  Multiplexer multiplexer(8);
  multiplexer.addConnection(&probe);
  const int fd = transport_test::descriptorOf(probe.getSocket());
  // The duplicate keeps the connection itself open while its original number becomes invalid. That
  // number has to stay unused until dup2() restores it.
  const int saved = ::dup(fd);
  ::close(fd);
  try {
    for (int pass = 0; pass < 5; ++pass) {
      multiplexer.waitAndHandleEvents(milliseconds(10));
    }
    ADD_FAILURE() << "the invalid descriptor was not reported";
  } catch (const MultiplexableException& e) {
    EXPECT_EQ(std::string(e.what()), "error signaled while polling on " + addressOf(port));
  }
  // The socket's own waits have to fail on the invalid descriptor as well, instead of just running
  // out of time.
  EXPECT_THROW(probe.getSocket().waitForDataToRead(milliseconds(10)), SocketException);
  EXPECT_THROW(probe.getSocket().waitToWriteData(milliseconds(10)), SocketException);
  // Clears the registration while the descriptor is still invalid, so removal has to cope with
  // that too.
  multiplexer.clearConnections();
  // Give the socket its descriptor back so that it closes what it owns.
  ::dup2(saved, fd);
  ::close(saved);
}

TEST(MultiplexerTest, HandleEventsSendsAndReceivesWithoutPolling) {
  auto pair = transport_test::makeLoopbackPair();
  Probe probe(std::move(pair.client));
  Multiplexer multiplexer(8);
  multiplexer.addConnection(&probe);
  multiplexer.handleEvents();
  // A connection that wants nothing is left alone, although its socket could be written to.
  EXPECT_EQ(probe.sendCalls + probe.receiveCalls, 0);
  probe.send = true;
  probe.receive = true;
  multiplexer.handleEvents();
  EXPECT_EQ(probe.sendCalls, 1);
  // The peer has sent nothing: without a poll the receive step depends only on what the connection
  // wants, not on readiness.
  EXPECT_EQ(probe.receiveCalls, 1);
  EXPECT_EQ(probe.doneConnectingCalls, 0);
}

TEST(MultiplexerTest, RemovingUnknownConnectionDoesNothing) {
  auto pair = transport_test::makeLoopbackPair();
  Probe registered(std::move(pair.client));
  // Holds a socket that was never connected, and removing it must leave the registered connection
  // in place.
  Probe stranger{AprSocket()};
  Multiplexer multiplexer(8);
  multiplexer.addConnection(&registered);
  multiplexer.removeConnection(&stranger);
  EXPECT_EQ(multiplexer.connectionCount(), 1u);
  multiplexer.removeConnection(&registered);
  EXPECT_EQ(multiplexer.connectionCount(), 0u);
}

TEST(MultiplexerTest, FullPollsetRefusesAnotherDescriptor) {
  std::vector<transport_test::LoopbackPair> pairs;
  // Held by pointer so that the probes keep their addresses when the vector grows, as the
  // multiplexer refers to them.
  std::vector<std::unique_ptr<Probe>> probes;
  Multiplexer multiplexer(2);
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(transport_test::makeLoopbackPair());
    probes.push_back(std::make_unique<Probe>(std::move(pairs.back().client)));
  }
  multiplexer.addConnection(probes[0].get());
  multiplexer.addConnection(probes[1].get());
  try {
    multiplexer.addConnection(probes[2].get());
    FAIL() << "a third descriptor must not fit";
  } catch (const MultiplexerException& e) {
    // Only the start and the end of the text are compared; what stands between the brackets is
    // left open.
    EXPECT_EQ(std::string(e.what()).rfind("failed to add descriptor to pollset(", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(") (IO error)"), std::string::npos);
  }
}

}  // namespace

}  // namespace qar
