/*
 * Exercises AprSocket over real loopback TCP connections: blocking and asynchronous connects,
 * reads and writes that never block, the exact texts of its exceptions, and its statistics.
 * Several tests take a connected client and server from makeLoopbackPair, move bytes with writeAll
 * and readExactly, and compare error texts with what APR itself says on this system. Counters are
 * compared with a value read beforehand, so whatever earlier tests left in them does not matter.
 */
#include "transport/apr_socket.h"

#include <apr_general.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <climits>
#include <functional>

#include "transport/listen_socket.h"
#include "transport/transport_test_util.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/core/watch_stats.h"

namespace qar {

TEST(AprSocketTest, GetHostnameMatchesThePlatformWithAndWithoutAPool) {
  // APR counts its initializations, so this call and the apr_terminate below leave any other user
  // of APR in the process undisturbed.
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  // One byte more than the longest name and zero-filled, so the name stays terminated even at full
  // length.
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(expected, sizeof(expected)), 0);

  EXPECT_EQ(AprSocket::getHostname(nullptr), expected);

  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  EXPECT_EQ(AprSocket::getHostname(pool), expected);
  apr_pool_destroy(pool);
  apr_terminate();
}

TEST(AprSocketTest, SocketExceptionTexts) {
  const SocketException withStatus("cannot retrieve local hostname", APR_ENOMEM);
  char aprText[1024];
  apr_strerror(APR_ENOMEM, aprText, sizeof(aprText));
  // With a status the text is the message, then APR's text for the status, then the client's own
  // status text, each of the latter two in parentheses. Without one, as below, the message stands
  // alone.
  EXPECT_EQ(std::string(withStatus.what()),
            std::string("cannot retrieve local hostname (") + aprText + ") (IO error)");
  EXPECT_EQ(withStatus.status(), kIoError);

  const SocketException plain("connection closed while polling for data to read");
  EXPECT_STREQ(plain.what(), "connection closed while polling for data to read");
  EXPECT_EQ(plain.status(), kIoError);

  // Callers catch it as a member of the family.
  EXPECT_THROW(throw SocketException("x"), OsException);
}

namespace {

using transport_test::closedPort;
using transport_test::descriptorOf;
using transport_test::makeLoopbackPair;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

using transport_test::counter;

// apr_strerror writes into the caller's buffer, so the text is copied into a string before the
// buffer goes away. Expectations built with it follow the wording of the platform.
std::string aprText(apr_status_t status) {
  char text[1024];
  apr_strerror(status, text, sizeof(text));
  return text;
}

TEST(AprSocketTest, BlockingConnectExchangesDataBothWays) {
  auto pair = makeLoopbackPair();
  EXPECT_TRUE(pair.client.isConnected());
  EXPECT_TRUE(pair.server->isConnected());
  EXPECT_EQ(pair.client.getRemoteAddress().toString(':'),
            "127.0.0.1:" + std::to_string(pair.listener->boundPort()));
  // An accepted socket knows its peer's address, without port.
  EXPECT_EQ(pair.server->getRemoteAddress().toString(':'), "127.0.0.1");

  uint8_t buffer[16];
  EXPECT_EQ(pair.server->read(buffer, sizeof(buffer)), 0u);  // nothing yet: 0, not an error
  // A zero time-out looks once and returns, while the 10 ms have to run out; both report missing
  // data as false, not as an exception.
  EXPECT_FALSE(pair.server->waitForDataToRead(microseconds(0)));
  EXPECT_FALSE(pair.server->waitForDataToRead(milliseconds(10)));

  transport_test::writeAll(pair.client, {1, 2, 3});
  EXPECT_EQ(transport_test::readExactly(*pair.server, 3), (std::vector<uint8_t>{1, 2, 3}));
  transport_test::writeAll(*pair.server, {4, 5});
  EXPECT_EQ(transport_test::readExactly(pair.client, 2), (std::vector<uint8_t>{4, 5}));
  EXPECT_TRUE(pair.client.waitToWriteData(microseconds(0)));

  // Connected sockets never block.
  EXPECT_NE(::fcntl(descriptorOf(pair.client), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(descriptorOf(*pair.server), F_GETFL) & O_NONBLOCK, 0);
  // Starts at 0 so that a failed getsockopt cannot pass for an option that is set.
  int noDelay = 0;
  socklen_t length = sizeof(noDelay);
  ::getsockopt(descriptorOf(pair.client), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
  EXPECT_NE(noDelay, 0);
}

TEST(AprSocketTest, PeerCloseIsAlwaysAnException) {
  auto pair = makeLoopbackPair();
  transport_test::writeAll(pair.client, {7});
  // Assigning a fresh socket closes the old connection. The byte sent before stays deliverable,
  // which the first read below relies on.
  pair.client = AprSocket();
  // Linux shows an orderly close as readable data; the hang-up may or may not be reported with it.
  try {
    EXPECT_TRUE(pair.server->waitForDataToRead(seconds(5)));
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "connection closed while polling for data to read");
  }
  uint8_t buffer[4];
  EXPECT_EQ(pair.server->read(buffer, sizeof(buffer)), 1u);
  try {
    // A return of 0 already means that nothing has arrived yet, so the end of the stream needs an
    // exception to be told apart from it.
    pair.server->read(buffer, sizeof(buffer));
    FAIL() << "reading past the end must throw";
  } catch (const SocketException& e) {
    EXPECT_EQ(std::string(e.what()), "failed to read data from socket (" + aprText(APR_EOF) + ") (IO error)");
  }
}

TEST(AprSocketTest, WritevSendsAtMost32Buffers) {
  auto pair = makeLoopbackPair();
  // One byte per buffer makes the returned byte count equal to the number of buffers taken: of 40
  // offered, 32 are sent and the last 8 are left to the caller.
  std::vector<uint8_t> bytes(40);
  std::vector<Socket::OutgoingData> buffers;
  for (int i = 0; i < 40; ++i) {
    bytes[i] = static_cast<uint8_t>(i);
    buffers.push_back({&bytes[i], 1});
  }
  EXPECT_EQ(pair.client.writev({}), 0u);
  EXPECT_EQ(pair.client.writev(buffers), 32u);
  auto received = transport_test::readExactly(*pair.server, 32);
  EXPECT_EQ(received, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32));
}

TEST(AprSocketTest, FullSocketAcceptsNothingAndReturnsZero) {
  auto pair = makeLoopbackPair();
  std::vector<uint8_t> block(1 << 20);
  std::vector<Socket::OutgoingData> buffers{{block.data(), static_cast<uint32_t>(block.size())}};
  int rounds = 0;
  // Nobody reads at the other end, so the kernel's buffers fill until a write takes nothing.
  // Partial writes count as rounds too, and the bound of 1000 ends the loop on a socket that never
  // fills.
  while (pair.client.write(block.data(), static_cast<uint32_t>(block.size())) != 0 && rounds < 1000) {
    ++rounds;
  }
  ASSERT_LT(rounds, 1000);
  // The gathering write reports a full socket with the same 0 as write, and the wait for
  // writability runs out because nothing drains the data.
  EXPECT_EQ(pair.client.writev(buffers), 0u);
  EXPECT_FALSE(pair.client.waitToWriteData(milliseconds(10)));
}

TEST(AprSocketTest, RefusedConnectNamesHostAndPort) {
  const uint16_t port = closedPort();
  struct Case {
    std::function<void(AprSocket&)> connect;
  };
  // On Unix APR_FROM_OS_ERROR leaves the errno value as it is, so this yields the system's own
  // text for a refused connection.
  const std::string expected = "failed to connect to 127.0.0.1:" + std::to_string(port) + " (" +
                               aprText(APR_FROM_OS_ERROR(ECONNREFUSED)) + ") (IO error)";
  // The overload taking a host name and the one taking a NetworkAddress must fail with the same
  // text; 0x7f000001 is 127.0.0.1.
  for (const auto& connect : std::vector<std::function<void(AprSocket&)>>{
           [&](AprSocket& s) { s.connect("127.0.0.1", port, seconds(5)); },
           [&](AprSocket& s) { s.connect(NetworkAddress(0x7f000001, port), seconds(5)); }}) {
    AprSocket socket;
    try {
      connect(socket);
      FAIL() << "connect must fail";
    } catch (const SocketException& e) {
      EXPECT_EQ(std::string(e.what()), expected);
      EXPECT_EQ(e.status(), kIoError);
    }
    EXPECT_FALSE(socket.isConnected());
  }
}

TEST(AprSocketTest, UnresolvableHostIsReported) {
  AprSocket socket;
  try {
    // The top-level domain .invalid is reserved and never resolves.
    socket.connect("no-such-host.invalid", 1, seconds(5));
    FAIL() << "connect must fail";
  } catch (const SocketException& e) {
    // The resolver's reason differs between systems, so only the start of the text is compared:
    // rfind with position 0 finds a match there or nowhere.
    EXPECT_EQ(std::string(e.what()).rfind("can't resolve hostname no-such-host.invalid (", 0), 0u) << e.what();
  }
}

TEST(AprSocketTest, BlockingConnectTimesOut) {
  transport_test::SaturatedListener listener;
  AprSocket socket;
  try {
    // With the accept queue full the handshake stays unanswered and the 50 ms run out. Where the
    // system completes it anyway there is no time-out to check, hence the skip.
    socket.connect("127.0.0.1", listener.port, milliseconds(50));
    GTEST_SKIP() << "this system completed the connect despite a full accept queue";
  } catch (const SocketException& e) {
    EXPECT_EQ(std::string(e.what()), "failed to connect to 127.0.0.1:" + std::to_string(listener.port) + " (" +
                                         aprText(APR_TIMEUP) + ") (IO error)");
  }
  EXPECT_FALSE(socket.isConnected());
}

TEST(AprSocketTest, AsynchronousConnectCompletesThroughWritability) {
  ListenSocketTCP listener("127.0.0.1", 0);
  const auto connectedBefore = counter("AprSocket.connected");
  const auto createdBefore = counter("AprSocket.created");
  AprSocket socket;
  socket.startConnecting(NetworkAddress(0x7f000001, listener.boundPort()));
  EXPECT_EQ(counter("AprSocket.created"), createdBefore + 1);
  // A loopback connect may be complete by the time startConnecting returns, so both outcomes are
  // accepted. One still in progress becomes writable when the handshake ends, and doneConnecting
  // then marks the socket connected.
  if (!socket.isConnected()) {
    EXPECT_EQ(counter("AprSocket.connected"), connectedBefore);
    ASSERT_TRUE(socket.waitToWriteData(seconds(5)));
    socket.doneConnecting();
  }
  EXPECT_TRUE(socket.isConnected());
  EXPECT_EQ(counter("AprSocket.connected"), connectedBefore + 1);
  // The kernel completes the handshake from the listen queue, so the client can be connected
  // before anyone accepts.
  auto accepted = listener.accept(seconds(5));
  ASSERT_TRUE(accepted);
  transport_test::writeAll(socket, {42});
  EXPECT_EQ(transport_test::readExactly(*accepted, 1), std::vector<uint8_t>{42});
}

TEST(AprSocketTest, AsynchronousConnectToClosedPortFailsInPoll) {
  AprSocket socket;
  try {
    socket.startConnecting("127.0.0.1", closedPort());
  } catch (const SocketException& e) {
    return;  // refused at once: also a valid outcome
  }
  ASSERT_FALSE(socket.isConnected());
  // The refusal reaches the poll as an error condition, so the wait throws instead of reporting
  // the socket writable.
  EXPECT_THROW(socket.waitToWriteData(seconds(5)), SocketException);
}

TEST(AprSocketTest, StatisticsFollowSocketsAndMoves) {
  WatchStats::getInstance().setEnabled(true);
  WatchStats::Watch& count = WatchStats::getInstance().registerWatch("AprSocket.socket-count");
  const auto closedBefore = counter("AprSocket.closed");
  const auto liveBefore = count.getValue();
  {
    auto pair = makeLoopbackPair();
    // The client and the accepted end count one each; the listener does not count here.
    EXPECT_EQ(count.getValue(), liveBefore + 2);
    AprSocket moved(std::move(pair.client));
    EXPECT_EQ(count.getValue(), liveBefore + 2);
    EXPECT_FALSE(pair.client.isConnected());
    EXPECT_TRUE(moved.isConnected());
    // A default-constructed socket counts although it is not connected, hence the third.
    AprSocket other;
    EXPECT_EQ(count.getValue(), liveBefore + 3);
    other = std::move(moved);
    EXPECT_TRUE(other.isConnected());
    EXPECT_FALSE(moved.isConnected());
    EXPECT_EQ(count.getValue(), liveBefore + 3);
  }
  EXPECT_EQ(count.getValue(), liveBefore);
  // Both ends of the pair were closed once each; moved-from objects close nothing.
  EXPECT_EQ(counter("AprSocket.closed"), closedBefore + 2);
  WatchStats::getInstance().setEnabled(false);
}

}  // namespace

namespace {

// Buffer sizes read back doubled (and capped by the system) on Linux, so the test compares with what
// an untouched socket gets rather than with the value read back.
TEST(AprSocketTest, SocketBufferSizeOptionSetsBothBuffersBeforeConnect) {
  // Asks the kernel through the descriptor, so the sizes are those the connected socket really
  // has.
  auto bufferSizes = [](const AprSocket& socket) {
    int receive = 0, send = 0;
    socklen_t length = sizeof(int);
    ::getsockopt(transport_test::descriptorOf(socket), SOL_SOCKET, SO_RCVBUF, &receive, &length);
    ::getsockopt(transport_test::descriptorOf(socket), SOL_SOCKET, SO_SNDBUF, &send, &length);
    return std::make_pair(receive, send);
  };
  ListenSocketTCP listener("127.0.0.1", 0);
  AprSocket plain(AprSocket::Options{.bufferSize = 0});
  plain.connect("127.0.0.1", listener.boundPort(), std::chrono::seconds(5));
  AprSocket sized(AprSocket::Options{.bufferSize = 12345});
  sized.connect("127.0.0.1", listener.boundPort(), std::chrono::seconds(5));

  // The 12345 requested reads back as 24690 in each direction.
  EXPECT_EQ(bufferSizes(sized), std::make_pair(2 * 12345, 2 * 12345));
  EXPECT_NE(bufferSizes(plain), bufferSizes(sized));
}

}  // namespace

}  // namespace qar
