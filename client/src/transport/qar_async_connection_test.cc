#include "transport/qar_async_connection.h"

#include <apr_portable.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <vector>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "transport/multiplexer.h"
#include "transport/transport_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using transport_test::Block;
using transport_test::rawPacket;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(QarAsyncConnectionTest, SynchronousExchange) {
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection client(std::move(pair.client));
  QarAsyncConnection server(std::move(*pair.server));
  client.sendPacketNow(NetworkPacket(rawPacket(1001, 300)), seconds(5));
  EXPECT_EQ(server.receivePacketNow(seconds(5)).bytes(), rawPacket(1001, 300));
  try {
    server.receivePacketNow(milliseconds(10));
    FAIL() << "expected TimeoutException";
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when synchronously receiving packet");
  }
}

TEST(QarAsyncConnectionTest, BufferedPacketIsReturnedWithZeroTimeout) {
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client));
  auto stream = rawPacket(1001, 4);
  auto second = rawPacket(1001, 5);
  stream.insert(stream.end(), second.begin(), second.end());
  transport_test::writeAll(*pair.server, stream);
  EXPECT_EQ(connection.receivePacketNow(seconds(5)).bytes(), rawPacket(1001, 4));
  // Read ahead: the second packet came with the first.
  ASSERT_TRUE(connection.hasReceivedPacket());
  EXPECT_EQ(connection.receivePacketNow(microseconds(0)).bytes(), second);
}

// While a caller reads the connection, the multiplexer's side neither asks to read nor takes data or
// packets; the caller takes replies up to the first packet it does not want, and at the end learns
// that the multiplexer's thread must be woken for what is left.
TEST(QarAsyncConnectionTest, CallerReadsWhileTheMultiplexerSideKeepsOff) {
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client));
  ASSERT_TRUE(connection.beginCallerReceive());
  EXPECT_FALSE(connection.beginCallerReceive());
  EXPECT_FALSE(connection.wantReceive());
  auto stream = rawPacket(1001, 4, 1);
  const auto second = rawPacket(1002, 6, 2);
  const auto third = rawPacket(1001, 5, 3);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  transport_test::writeAll(*pair.server, stream);
  ASSERT_TRUE(connection.waitForDataAsCaller(seconds(10)));
  // The multiplexer's read step leaves the data to the caller.
  connection.receiveData();
  NetworkPacket picked;
  EXPECT_FALSE(connection.pickReceivedPacket(picked));
  std::vector<NetworkPacket> taken;
  const auto typeIs1001 = [](const NetworkPacket& packet) { return packet.bytes()[3] == (1001 & 0xff); };
  // The stream may come in pieces: read until the unwanted packet is in and stops the taking.
  connection.readAsCaller();
  while (!connection.takeReceivedPackets(typeIs1001, taken)) {
    ASSERT_TRUE(connection.waitForDataAsCaller(seconds(10)));
    connection.readAsCaller();
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].bytes(), rawPacket(1001, 4, 1));
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kPacketsLeft);
  // Reading is the multiplexer's again, from the packet the caller left.
  EXPECT_TRUE(connection.wantReceive());
  ASSERT_TRUE(connection.pickReceivedPacket(picked));
  EXPECT_EQ(picked.bytes(), second);
}

TEST(QarAsyncConnectionTest, EndOfCallerReceiveTellsHowTheMultiplexerMustBeWoken) {
  struct Case {
    const char* name;
    std::function<void(QarAsyncConnection&)> multiplexerStep;
    QarAsyncConnection::CallerReceiveEnd expected;
  };
  const std::vector<Case> cases = {
      {"multiplexer never looked", [](QarAsyncConnection&) {}, QarAsyncConnection::CallerReceiveEnd::kNothing},
      // It polls without the connection's data: only the caller's end can wake it.
      {"multiplexer left the connection out of a poll", [](QarAsyncConnection& c) { EXPECT_FALSE(c.wantReceive()); },
       QarAsyncConnection::CallerReceiveEnd::kWakeItsPoll},
      // It asks again before its next poll.
      {"multiplexer's read step skipped", [](QarAsyncConnection& c) { c.receiveData(); },
       QarAsyncConnection::CallerReceiveEnd::kNothing},
      {"multiplexer's pick skipped",
       [](QarAsyncConnection& c) {
         NetworkPacket packet;
         EXPECT_FALSE(c.pickReceivedPacket(packet));
       },
       QarAsyncConnection::CallerReceiveEnd::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = transport_test::makeLoopbackPair();
    QarAsyncConnection connection(std::move(pair.client));
    ASSERT_TRUE(connection.beginCallerReceive());
    c.multiplexerStep(connection);
    EXPECT_EQ(connection.endCallerReceive(), c.expected);
    // Either way the next caller starts afresh.
    ASSERT_TRUE(connection.beginCallerReceive());
    EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
  }
}

TEST(QarAsyncConnectionTest, ShutdownEndsACallersWaitAndLaterWritesFailWithoutSignal) {
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client));
  ASSERT_TRUE(connection.beginCallerReceive());
  std::thread closer([&] { connection.shutdownSocket(); });
  // Without the shutdown this wait would last its whole minute: nothing is ever sent.
  EXPECT_THROW(
      {
        if (!connection.waitForDataAsCaller(seconds(60))) {
          FAIL() << "the wait ran out";
        }
        connection.readAsCaller();
      },
      Exception);
  closer.join();
  // A write after the shutdown raises no SIGPIPE (which would end the test binary) but throws.
  EXPECT_THROW(connection.sendPacketFromCaller(NetworkPacket(rawPacket(1001, 4))), SocketException);
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
}

using ReceiveWatch = QarAsyncConnection::ReceiveWatch;

// Whether the connection's receive watch polls readable now.
bool watchReadable(QarAsyncConnection& connection) {
  apr_os_file_t fd = -1;
  EXPECT_EQ(apr_os_file_get(&fd, connection.receiveWatch()), APR_SUCCESS);
  pollfd descriptor{fd, POLLIN, 0};
  return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN) != 0;
}

// While a caller reads, the multiplexer's read step takes nothing: it takes its watch off the
// socket instead, so that a poll does not wake again and again for the caller's data; what the
// caller leaves unread shows again at once when it gives reading back.
TEST(QarAsyncConnectionTest, ReceiveWatchShowsDataOnlyWhileNoCallerReads) {
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection plain(AprSocket{});
  EXPECT_EQ(plain.receiveWatch(), nullptr);
  QarAsyncConnection connection(std::move(pair.client), realClock(), ReceiveWatch::kKeptByConnection);
  ASSERT_NE(connection.receiveWatch(), nullptr);
  EXPECT_FALSE(watchReadable(connection));
  // Data comes while a caller reads but does not wait: the multiplexer may hear of it, but its read
  // step leaves it to the caller and hides it until the caller gives reading back unread.
  ASSERT_TRUE(connection.beginCallerReceive());
  transport_test::writeAll(*pair.server, rawPacket(1001, 4, 1));
  connection.receiveData();
  NetworkPacket unexpected;
  EXPECT_FALSE(connection.pickReceivedPacket(unexpected));
  EXPECT_FALSE(watchReadable(connection));
  ASSERT_TRUE(connection.waitForDataAsCaller(seconds(10)));
  EXPECT_FALSE(watchReadable(connection));
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
  EXPECT_TRUE(watchReadable(connection));
  // The multiplexer's read step empties the socket: nothing to show any more.
  connection.receiveData();
  EXPECT_FALSE(watchReadable(connection));
  NetworkPacket picked;
  ASSERT_TRUE(connection.pickReceivedPacket(picked));
  EXPECT_EQ(picked.bytes(), rawPacket(1001, 4, 1));
  // A caller that reads everything leaves nothing to show; the multiplexer was never asked, so no
  // wake-up either.
  ASSERT_TRUE(connection.beginCallerReceive());
  transport_test::writeAll(*pair.server, rawPacket(1002, 4, 2));
  std::vector<NetworkPacket> taken;
  while (taken.empty()) {
    ASSERT_TRUE(connection.waitForDataAsCaller(seconds(10)));
    connection.readAsCaller();
    connection.takeReceivedPackets([](const NetworkPacket&) { return true; }, taken);
  }
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
  EXPECT_FALSE(watchReadable(connection));
  // A link shut down while a caller reads shows at once on the socket's own descriptor, which the
  // multiplexer polls too, so that it learns of it.
  ASSERT_TRUE(connection.beginCallerReceive());
  connection.shutdownSocket();
  apr_os_sock_t socketFd = -1;
  ASSERT_EQ(apr_os_sock_get(&socketFd, connection.getSocket().aprSocket()), APR_SUCCESS);
  pollfd socketDescriptor{socketFd, 0, 0};
  EXPECT_EQ(::poll(&socketDescriptor, 1, 0), 1);
  EXPECT_NE(socketDescriptor.revents & POLLHUP, 0);
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
}

// The reader's steps until one packet is taken (the data may come in pieces); what it took.
std::vector<NetworkPacket> readOnePacketAsCaller(QarAsyncConnection& connection) {
  std::vector<NetworkPacket> taken;
  for (int step = 0; step < 100 && taken.empty(); ++step) {
    connection.readAsCaller();
    connection.takeReceivedPackets([](const NetworkPacket&) { return true; }, taken);
    if (taken.empty()) {
      EXPECT_TRUE(connection.waitForDataAsCaller(seconds(10)));
    }
  }
  return taken;
}

// Whether the receive watch polls readable within 10 s (on loopback what was written is there
// already; a bounded wait all the same).
bool watchBecomesReadable(QarAsyncConnection& connection) {
  apr_os_file_t fd = -1;
  EXPECT_EQ(apr_os_file_get(&fd, connection.receiveWatch()), APR_SUCCESS);
  pollfd descriptor{fd, POLLIN, 0};
  return ::poll(&descriptor, 1, 10000) == 1;
}

// Whether the descriptor the multiplexer polls holds the connection's socket now (its entries are
// listed in /proc as "tfd: <descriptor> ...").
bool multiplexerWatchHoldsSocket(QarAsyncConnection& connection) {
  apr_os_file_t fd = -1;
  EXPECT_EQ(apr_os_file_get(&fd, connection.receiveWatch()), APR_SUCCESS);
  const int socketFd = transport_test::descriptorOf(connection.getSocket());
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  EXPECT_TRUE(info.is_open());
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string key;
    int target = -1;
    if (fields >> key >> target && key == "tfd:" && target == socketFd) return true;
  }
  return false;
}

// A connection whose caller, waiting for data in a thread of its own, was woken by `bytes`, with the
// caller still reading (beginCallerReceive done, nothing read yet). The caller says when it is about
// to wait and the peer writes once it hears, mostly to a caller asleep in its wait; when not, the
// wake-up reached the multiplexer's descriptor as well (it shows readable) and a fresh connection
// tries again. On a machine whose cores are all busy the peer often runs first (four in five
// attempts were seen to lose, and 20 attempts all lost in about one test in a hundred), so the
// attempts are many: each costs a connection and a thread, well under a millisecond. Null when no
// attempt's wake-up stopped at the caller.
struct WokenCaller {
  transport_test::LoopbackPair pair;
  std::unique_ptr<QarAsyncConnection> connection;
};

std::unique_ptr<WokenCaller> callerWokenAloneBy(const std::vector<uint8_t>& bytes) {
  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto woken = std::make_unique<WokenCaller>();
    woken->pair = transport_test::makeLoopbackPair();
    woken->connection = std::make_unique<QarAsyncConnection>(std::move(woken->pair.client), realClock(),
                                                             ReceiveWatch::kKeptByConnection);
    QarAsyncConnection& connection = *woken->connection;
    if (!connection.beginCallerReceive() || !multiplexerWatchHoldsSocket(connection)) return nullptr;
    std::promise<void> aboutToWait;
    bool gotData = false;
    std::thread caller([&] {
      aboutToWait.set_value();
      gotData = connection.waitForDataAsCaller(seconds(10));
    });
    const bool heard = aboutToWait.get_future().wait_for(seconds(10)) == std::future_status::ready;
    if (heard) transport_test::writeAll(*woken->pair.server, bytes);
    caller.join();
    if (!heard || !gotData) return nullptr;
    if (!watchReadable(connection)) return woken;
  }
  return nullptr;
}

// A reply that comes while its caller waits wakes the caller alone: the multiplexer's descriptor
// never learns of it, nothing is taken off or put back, and once the caller has read it nothing is
// left to show, and the next caller begins the cheap way too.
TEST(QarAsyncConnectionTest, AReplyToAWaitingCallerLeavesTheMultiplexersWatchAlone) {
  const std::unique_ptr<WokenCaller> woken = callerWokenAloneBy(rawPacket(1001, 12, 1));
  ASSERT_NE(woken, nullptr) << "no reply to a waiting caller stayed away from the multiplexer's watch";
  QarAsyncConnection& connection = *woken->connection;
  EXPECT_FALSE(watchReadable(connection));
  EXPECT_TRUE(multiplexerWatchHoldsSocket(connection));
  connection.readAsCaller();
  std::vector<NetworkPacket> taken;
  EXPECT_FALSE(connection.takeReceivedPackets([](const NetworkPacket&) { return true; }, taken));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].bytes(), rawPacket(1001, 12, 1));
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
  EXPECT_FALSE(watchReadable(connection));
  EXPECT_TRUE(multiplexerWatchHoldsSocket(connection));
  ASSERT_TRUE(connection.beginCallerReceive());
  EXPECT_TRUE(multiplexerWatchHoldsSocket(connection));
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
}

// The reply woke the waiting caller alone, but is larger than the reader's room: what the caller's
// read leaves on the socket no wake-up will announce again, so giving reading back puts the watch
// back onto the socket, which shows it at once.
TEST(QarAsyncConnectionTest, DataACallersReadLeftOnTheSocketShowsOnceItGivesReadingBack) {
  // One write, one segment on loopback, well beyond the reader's first room.
  const auto reply = rawPacket(1003, 3 * PacketReader::kInitialBufferSize, 3);
  const std::unique_ptr<WokenCaller> woken = callerWokenAloneBy(reply);
  ASSERT_NE(woken, nullptr) << "no reply to a waiting caller stayed away from the multiplexer's watch";
  QarAsyncConnection& connection = *woken->connection;
  connection.readAsCaller();
  int unread = 0;
  ASSERT_EQ(::ioctl(transport_test::descriptorOf(connection.getSocket()), FIONREAD, &unread), 0);
  ASSERT_GT(unread, 0);
  EXPECT_FALSE(watchReadable(connection));
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
  EXPECT_TRUE(watchReadable(connection));
  EXPECT_TRUE(multiplexerWatchHoldsSocket(connection));
  // The multiplexer's read steps take the rest.
  for (int step = 0; step < 100 && !connection.hasReceivedPacket(); ++step) {
    ASSERT_TRUE(watchReadable(connection));
    connection.receiveData();
  }
  ASSERT_TRUE(connection.hasReceivedPacket());
  EXPECT_EQ(connection.getReceivedPacket().bytes(), reply);
  EXPECT_FALSE(watchReadable(connection));
}

// Once a reply reached the multiplexer before its caller waited, the watch stays off the socket
// while callers keep reading, so that their replies wake nobody but them whatever the order, and no
// reading takes it off or puts it back. It goes back when a review finds that no caller read since
// the review before, and what came meanwhile then shows at once; or at the end of a reading that a
// review found in progress, with no review due before that end.
TEST(QarAsyncConnectionTest, ARaceTakesTheWatchOffUntilAReviewFindsTheLinkLeftAlone) {
  using WatchReview = QarAsyncConnection::WatchReview;
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client), realClock(), ReceiveWatch::kKeptByConnection);
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kShown);
  // One reading: the reply comes before the caller waits. Returns whether the multiplexer's watch
  // showed it.
  const auto reading = [&](uint8_t seed, bool multiplexerSteps) {
    EXPECT_TRUE(connection.beginCallerReceive());
    const bool held = multiplexerWatchHoldsSocket(connection);
    EXPECT_EQ(connection.receiveWatchShown(), held);
    const auto sent = rawPacket(1004, 4, seed);
    transport_test::writeAll(*pair.server, sent);
    // The caller's descriptor shows it in any case.
    EXPECT_TRUE(connection.waitForDataAsCaller(seconds(10)));
    const bool shown = watchReadable(connection);
    EXPECT_EQ(held, shown);
    if (multiplexerSteps) connection.receiveData();
    const std::vector<NetworkPacket> taken = readOnePacketAsCaller(connection);
    EXPECT_EQ(taken.size(), 1u);
    if (!taken.empty()) {
      EXPECT_EQ(taken[0].bytes(), sent);
    }
    EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
    EXPECT_FALSE(watchReadable(connection));
    return shown;
  };
  // The race: the multiplexer is woken and its read step takes its watch off, for good.
  ASSERT_TRUE(reading(0, true));
  EXPECT_FALSE(multiplexerWatchHoldsSocket(connection));
  EXPECT_FALSE(connection.receiveWatchShown());
  for (uint8_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    ASSERT_FALSE(reading(i, false));
    EXPECT_FALSE(multiplexerWatchHoldsSocket(connection));
  }
  // Readings since the last review: still off. A reading that two reviews find leaves the watch to
  // its end, which puts it back.
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kOffReviewDue);
  ASSERT_TRUE(connection.beginCallerReceive());
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kOffReviewDue);
  EXPECT_FALSE(multiplexerWatchHoldsSocket(connection));
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kOffUntilReadingEnds);
  EXPECT_FALSE(multiplexerWatchHoldsSocket(connection));
  EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
  EXPECT_TRUE(multiplexerWatchHoldsSocket(connection));
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kShown);
  // Another race; readings since it.
  ASSERT_TRUE(reading(4, true));
  ASSERT_FALSE(reading(5, false));
  EXPECT_FALSE(multiplexerWatchHoldsSocket(connection));
  // Data on a link nobody reads and nobody watches waits for the review that finds it left alone.
  const auto unsolicited = rawPacket(1005, 4, 5);
  transport_test::writeAll(*pair.server, unsolicited);
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kOffReviewDue);
  EXPECT_FALSE(watchReadable(connection));
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kShown);
  EXPECT_TRUE(multiplexerWatchHoldsSocket(connection));
  EXPECT_TRUE(watchBecomesReadable(connection));
  connection.receiveData();
  NetworkPacket picked;
  ASSERT_TRUE(connection.pickReceivedPacket(picked));
  EXPECT_EQ(picked.bytes(), unsolicited);
  EXPECT_EQ(connection.reviewReceiveWatch(), WatchReview::kShown);
  // Back on: the cheap way again, a reply before the wait reaches the multiplexer.
  EXPECT_TRUE(reading(6, false));
}

// A reader whose reading turned a caller away hears of it at its end and keeps reading, so that it
// can hand reading on to that caller; each turn-away is reported once. A reader that leaves replies
// owed gives reading back whoever was turned away, and with the watch off puts it back, so that
// what comes wakes the multiplexer.
TEST(QarAsyncConnectionTest, ATurnedAwayCallerKeepsReadingTakenAndOwedRepliesPutTheWatchBack) {
  using End = QarAsyncConnection::CallerReceiveEnd;
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client), realClock(), ReceiveWatch::kKeptByConnection);
  // The race, which takes the watch off.
  ASSERT_TRUE(connection.beginCallerReceive());
  const auto reply = rawPacket(1006, 4, 1);
  transport_test::writeAll(*pair.server, reply);
  ASSERT_TRUE(connection.waitForDataAsCaller(seconds(10)));
  connection.receiveData();
  ASSERT_FALSE(connection.receiveWatchShown());
  ASSERT_EQ(readOnePacketAsCaller(connection).size(), 1u);
  // Two callers turned away: one report, and reading stays taken.
  EXPECT_FALSE(connection.beginCallerReceive());
  EXPECT_FALSE(connection.beginCallerReceive());
  EXPECT_EQ(connection.endCallerReceive(), End::kCallerTurnedAway);
  EXPECT_FALSE(connection.beginCallerReceive());
  EXPECT_EQ(connection.endCallerReceive(), End::kCallerTurnedAway);
  EXPECT_FALSE(connection.receiveWatchShown());
  EXPECT_EQ(connection.endCallerReceive(), End::kNothing);
  EXPECT_FALSE(connection.receiveWatchShown());
  // Owed replies: given back at once, and the watch shows what comes next.
  ASSERT_TRUE(connection.beginCallerReceive());
  EXPECT_FALSE(connection.beginCallerReceive());
  EXPECT_EQ(connection.endCallerReceive(true), End::kNothing);
  EXPECT_TRUE(connection.receiveWatchShown());
  EXPECT_TRUE(multiplexerWatchHoldsSocket(connection));
  const auto late = rawPacket(1007, 4, 2);
  transport_test::writeAll(*pair.server, late);
  EXPECT_TRUE(watchBecomesReadable(connection));
  connection.receiveData();
  NetworkPacket picked;
  ASSERT_TRUE(connection.pickReceivedPacket(picked));
  EXPECT_EQ(picked.bytes(), late);
  // The next reading begins afresh: nothing is reported of the earlier turn-away.
  ASSERT_TRUE(connection.beginCallerReceive());
  EXPECT_EQ(connection.endCallerReceive(), End::kNothing);
}

// A multiplexer asleep in a poll that lasts an hour, while a caller takes reading over and gives it
// back: what the caller leaves and what comes after reaches the multiplexer's thread with no other
// wake-up than the watch's.
TEST(QarAsyncConnectionTest, GivingReadingBackNeedsNoWakeUpOfAPollInProgress) {
  struct Case {
    const char* name;
    bool dataBeforeTheEnd;
  };
  const std::vector<Case> cases = {
      {"data left unread by the caller", true},
      {"data coming after the caller's end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = transport_test::makeLoopbackPair();
    QarAsyncConnection connection(std::move(pair.client), realClock(), ReceiveWatch::kKeptByConnection);
    InterruptibleMultiplexer multiplexer(2);
    multiplexer.addConnection(&connection);
    std::mutex mutex;
    std::condition_variable delivered;
    std::vector<NetworkPacket> packets;
    std::atomic<bool> stop{false};
    std::thread dispatcher([&] {
      NetworkPacket packet;
      while (!stop.load()) {
        multiplexer.waitAndHandleEvents(std::chrono::hours(1));
        while (connection.pickReceivedPacket(packet)) {
          std::lock_guard<std::mutex> lock(mutex);
          packets.push_back(std::move(packet));
          delivered.notify_all();
        }
      }
    });
    for (uint8_t round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      const auto sent = rawPacket(1000 + round, 4, round);
      ASSERT_TRUE(connection.beginCallerReceive());
      if (c.dataBeforeTheEnd) {
        transport_test::writeAll(*pair.server, sent);
        ASSERT_TRUE(connection.waitForDataAsCaller(seconds(10)));
      }
      EXPECT_EQ(connection.endCallerReceive(), QarAsyncConnection::CallerReceiveEnd::kNothing);
      if (!c.dataBeforeTheEnd) {
        transport_test::writeAll(*pair.server, sent);
      }
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(delivered.wait_for(lock, seconds(10), [&] { return packets.size() == round; }));
      EXPECT_EQ(packets.back().bytes(), sent);
    }
    stop = true;
    multiplexer.interrupt();
    dispatcher.join();
    multiplexer.removeConnection(&connection);
  }
}

// Callers and a multiplexer's thread share one connection to an echoing peer, as the master session
// does: a caller that finds the link idle writes and reads itself, the others wait for whoever reads.
// Every packet must come back to its caller exactly once, whether the multiplexer asks the
// connection before every poll or polls its receive watch.
void shareOneConnection(ReceiveWatch watch);

TEST(QarAsyncConnectionTest, CallersAndTheMultiplexerThreadShareOneConnection) {
  for (const ReceiveWatch watch : {ReceiveWatch::kAskedBeforePoll, ReceiveWatch::kKeptByConnection}) {
    SCOPED_TRACE(static_cast<int>(watch));
    shareOneConnection(watch);
  }
}

void shareOneConnection(ReceiveWatch watch) {
  constexpr uint32_t kCallers = 4;
  constexpr uint32_t kPerCaller = 300;
  constexpr uint32_t kStopType = 1;
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client), realClock(), watch);
  QarAsyncConnection peer(std::move(*pair.server));
  std::thread echo([&] {
    while (true) {
      NetworkPacket packet = peer.receivePacketNow(seconds(30));
      if (packet.bytes()[3] == kStopType && packet.bytes()[2] == 0) return;
      peer.sendPacketNow(std::move(packet), seconds(30));
    }
  });

  std::mutex mutex;
  std::condition_variable delivered;
  std::map<uint32_t, int> deliveries;
  const auto deliver = [&](const NetworkPacket& packet) {
    const std::vector<uint8_t>& bytes = packet.bytes();
    const uint32_t type = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    std::lock_guard<std::mutex> lock(mutex);
    ++deliveries[type];
    delivered.notify_all();
  };

  InterruptibleMultiplexer multiplexer(2);
  multiplexer.setWriteBeforePoll(true);
  multiplexer.addConnection(&connection);
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    NetworkPacket packet;
    while (!stop.load()) {
      // A watch taken off by a caller's race comes back through a review or a reading's end.
      const bool reviewDue = connection.reviewReceiveWatch() == QarAsyncConnection::WatchReview::kOffReviewDue;
      multiplexer.waitAndHandleEvents(milliseconds(reviewDue ? 2 : 100));
      while (connection.pickReceivedPacket(packet)) deliver(packet);
    }
  });

  std::vector<std::thread> callers;
  for (uint32_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (uint32_t i = 0; i < kPerCaller; ++i) {
        const uint32_t type = 1000 + c * kPerCaller + i;
        const bool reads = connection.beginCallerReceive();
        if (connection.sendPacketFromCaller(NetworkPacket(rawPacket(type, 4, static_cast<uint8_t>(i))))) {
          multiplexer.interruptIfPolling();
        }
        const auto mine = [&] { return deliveries.count(type) > 0; };
        if (reads) {
          std::vector<NetworkPacket> taken;
          while (true) {
            connection.takeReceivedPackets([](const NetworkPacket&) { return true; }, taken);
            for (const NetworkPacket& packet : taken) deliver(packet);
            taken.clear();
            {
              std::lock_guard<std::mutex> lock(mutex);
              if (mine()) break;
            }
            ASSERT_TRUE(connection.waitForDataAsCaller(seconds(10)));
            connection.readAsCaller();
          }
          QarAsyncConnection::CallerReceiveEnd end = connection.endCallerReceive();
          if (end == QarAsyncConnection::CallerReceiveEnd::kCallerTurnedAway) {
            // Reading is never handed on here: the callers turned away wait for the dispatcher.
            end = connection.endCallerReceive(true);
          }
          switch (end) {
            case QarAsyncConnection::CallerReceiveEnd::kCallerTurnedAway:
              ADD_FAILURE() << "reading kept after replies were owed";
              break;
            case QarAsyncConnection::CallerReceiveEnd::kNothing:
              break;
            case QarAsyncConnection::CallerReceiveEnd::kWakeItsPoll:
              multiplexer.interruptIfPolling();
              break;
            case QarAsyncConnection::CallerReceiveEnd::kPacketsLeft:
              multiplexer.interrupt();
              break;
          }
        }
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(delivered.wait_for(lock, seconds(10), mine)) << type;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  connection.sendPacketFromCaller(NetworkPacket(rawPacket(kStopType, 4)));
  multiplexer.interrupt();
  echo.join();
  stop = true;
  multiplexer.interrupt();
  dispatcher.join();
  multiplexer.removeConnection(&connection);
  ASSERT_EQ(deliveries.size(), kCallers * kPerCaller);
  for (const auto& [type, count] : deliveries) {
    EXPECT_EQ(count, 1) << type;
  }
}

TEST(QarAsyncConnectionTest, SendNowWaitsForQueuedDataOrTimesOut) {
  auto pair = transport_test::makeLoopbackPair();
  QarAsyncConnection connection(std::move(pair.client));
  const std::vector<uint8_t> big(1 << 20, 3);
  connection.enqueueObject(std::make_shared<const Block>(big));
  std::vector<uint8_t> received;
  std::thread reader([&] { received = transport_test::readExactly(*pair.server, big.size() + 12); });
  connection.sendPacketNow(NetworkPacket(rawPacket(1001, 4)), seconds(10));
  reader.join();
  EXPECT_FALSE(connection.wantSend());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), received.begin()));

  // Now nobody reads.
  connection.enqueueObject(std::make_shared<const Block>(std::vector<uint8_t>(64 << 20, 1)));
  try {
    connection.sendPacketNow(NetworkPacket(rawPacket(1001, 4)), milliseconds(20));
    FAIL() << "expected TimeoutException";
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when synchronously sending packet");
  }
  EXPECT_TRUE(connection.wantSend());
}

TEST(QarAsyncConnectionTest, ConnectingConnectionAsksForWritabilityThenReceives) {
  ListenSocketTCP listener("127.0.0.1", 0);
  AprSocket socket;
  socket.startConnecting("127.0.0.1", listener.boundPort());
  QarAsyncConnection connection(std::move(socket));
  EXPECT_TRUE(connection.wantReceive());
  EXPECT_FALSE(connection.wantSend());
  InterruptibleMultiplexer multiplexer(4);
  multiplexer.addConnection(&connection);
  auto server = listener.accept(seconds(5));
  ASSERT_TRUE(server);
  transport_test::writeAll(*server, rawPacket(1001, 8));
  for (int pass = 0; pass < 100 && !connection.hasReceivedPacket(); ++pass) {
    multiplexer.waitAndHandleEvents(milliseconds(50));
  }
  EXPECT_TRUE(connection.getSocket().isConnected());
  ASSERT_TRUE(connection.hasReceivedPacket());
  EXPECT_EQ(connection.getReceivedPacket().bytes(), rawPacket(1001, 8));
  multiplexer.clearConnections();
}

TEST(QarAsyncConnectionTest, ActivityTimersStartAtConstructionAndRestartOnIo) {
  auto pair = transport_test::makeLoopbackPair();
  ManualClock clock;
  QarAsyncConnection connection(std::move(pair.client), clock);
  clock.advance(milliseconds(30));
  EXPECT_EQ(connection.timeSinceDataReceived(), milliseconds(30));
  EXPECT_EQ(connection.timeSinceDataSent(), milliseconds(30));
  connection.enqueuePacket(NetworkPacket(rawPacket(1001, 1)));
  connection.sendData();
  clock.advance(milliseconds(7));
  EXPECT_EQ(connection.timeSinceDataSent(), milliseconds(7));
  // The last activity is the more recent of the two.
  EXPECT_EQ(connection.timeSinceLastActivity(), milliseconds(7));
  EXPECT_EQ(connection.timeSinceDataReceived(), milliseconds(37));
  connection.receiveData();  // nothing there: no data, so the receive timer keeps running
  EXPECT_EQ(connection.timeSinceDataReceived(), milliseconds(37));
  transport_test::writeAll(*pair.server, rawPacket(1001, 2));
  for (int step = 0; step < 500 && !connection.hasReceivedPacket(); ++step) {
    ASSERT_TRUE(connection.getSocket().waitForDataToRead(seconds(5)));
    connection.receiveData();
  }
  ASSERT_TRUE(connection.hasReceivedPacket());
  clock.advance(milliseconds(2));
  EXPECT_EQ(connection.timeSinceDataReceived(), milliseconds(2));
  EXPECT_EQ(connection.timeSinceDataSent(), milliseconds(9));
}

TEST(QarAsyncConnectionTest, SilentPeerReachesReceiveTimeoutDespiteHandleEvents) {
  auto pair = transport_test::makeLoopbackPair();
  ManualClock clock;
  QarAsyncConnection connection(std::move(pair.client), clock);
  InterruptibleMultiplexer multiplexer(4);
  multiplexer.setReceiveTimeout(milliseconds(40));
  multiplexer.addConnection(&connection);
  // A caller that keeps flushing its queues runs a read step on every pass; the peer says nothing.
  for (int pass = 0; pass < 40; ++pass) {
    clock.advance(milliseconds(1));
    multiplexer.handleEvents();
    EXPECT_NO_THROW(multiplexer.waitAndHandleEvents(microseconds(0))) << "pass " << pass;
  }
  clock.advance(microseconds(1));
  multiplexer.handleEvents();
  EXPECT_THROW(multiplexer.waitAndHandleEvents(microseconds(0)), MultiplexableException);
  multiplexer.clearConnections();
}

}  // namespace

}  // namespace qar
