// The login over one socket against a scripted peer on loopback: the synchronous exchange and the
// texts in which each way of failing ends. The logins against a test master, inside TLS and by
// Kerberos, are tried by the integration tests.
#include "master/master_login.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "transport/transport_test_util.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/packet_header.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using transport_test::LoopbackPair;
using transport_test::makeLoopbackPair;

uint32_t typeOf(const std::vector<uint8_t>& bytes) {
  PacketHeader header;
  deserialize(bytes, header);
  return header.type;
}

// Reads one whole packet on the peer's end and returns its type.
uint32_t receiveType(Socket& socket) {
  std::vector<uint8_t> bytes = transport_test::readExactly(socket, PacketHeader::kSize);
  PacketHeader header;
  deserialize(bytes, header);
  transport_test::readExactly(socket, header.length);
  return header.type;
}

// What an operation of the login came to: "" when it returned, "refused: <description>" for a
// refusal by the server, the message of an Exception, or "foreign" for anything else.
std::string outcomeOf(const std::function<void()>& operation) {
  try {
    operation();
    return "";
  } catch (const QarError& e) {
    return "refused: " + e.description();
  } catch (const Exception& e) {
    return e.what();
  } catch (...) {
    return "foreign";
  }
}

MasterLogin::Options loginOptions() {
  MasterLogin::Options options;
  options.user = "u";
  options.password = "p";
  options.mountPoint = "/mnt/q";
  options.subfolder = "/";
  options.masterConnectTimeout = 5s;
  options.requestTimeout = 5s;
  return options;
}

// Each case: the packets the peer sends after reading the request. The handler takes 1528, throws
// a foreign exception on 1529 and refuses everything else.
TEST(MasterLoginTest, ExchangeHandsOtherPacketsToTheHandlerAndEndsInItsOwnTexts) {
  const std::string failed = "failed to handle message (type 4005) synchronously\n  caused by: ";
  struct Case {
    const char* name;
    std::vector<NetworkPacket> peerSends;
    std::string expected;
    int taken;  // packets the handler took
  };
  const std::vector<Case> cases = {
      {"reply after an unsolicited packet", {NetworkPacket::make(1528, 0), NetworkPacket::make(4006, 0)}, "", 1},
      {"packet nobody takes",
       {NetworkPacket::make(4444, 0)},
       failed + "unexpected response type 4444 while waiting for 4006",
       0},
      {"error packet from the master",
       {matoan::error::build(0, kOperationTemporarilyNotPossible, "busy")},
       failed + "master signaled an error while processing request type 4005: " +
           QarError(kOperationTemporarilyNotPossible, "busy").description(),
       0},
      {"handler throwing a foreign exception", {NetworkPacket::make(1529, 0)}, failed + "handler blew up", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair = makeLoopbackPair();
    auto peer = std::async(std::launch::async, [&] {
      uint32_t request = receiveType(*pair.server);
      for (const NetworkPacket& packet : c.peerSends) transport_test::writeAll(*pair.server, packet.bytes());
      return request;
    });
    int taken = 0;
    MasterLogin::UnsolicitedPacketHandler handler = [&](const NetworkPacket& packet) {
      const uint32_t type = typeOf(packet.bytes());
      if (type == 1529) throw std::runtime_error("handler blew up");
      taken += type == 1528;
      return type == 1528;
    };
    EXPECT_EQ(outcomeOf([&] {
                NetworkPacket reply = MasterLogin::sendAndReceiveResponseSync(
                    pair.client, NetworkPacket::make(4005, 0), 4006, 5s, handler);
                EXPECT_EQ(typeOf(reply.bytes()), 4006u);
              }),
              c.expected);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(peer.get(), 4005u);
  }
}

TEST(MasterLoginTest, RegistrationsPassRefusalsAndWrapFailuresInTheirOwnTexts) {
  const MasterLogin::Options options = loginOptions();
  MasterLogin::SessionInfo session;
  session.sessionId = 7;
  session.token = "token";
  MasterLogin::SessionInfo withoutToken = session;
  withoutToken.token.clear();

  struct Case {
    const char* name;
    std::function<void(MasterLogin&)> operation;
    uint32_t request;  // 0: nothing may be sent
    NetworkPacket reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"new session refused", [](MasterLogin& l) { l.registerConnect(QarVersion(5, 13, 1)); }, 4400,
       matocl::registerClient::build(kIncorrectPassword, std::string("who are you")),
       "refused: " + QarError(kIncorrectPassword, "who are you").description()},
      {"new session in a reply of another form",
       [](MasterLogin& l) { l.registerConnect(QarVersion(5, 13, 1)); }, 4400,
       NetworkPacket::make(4401, 3, QarVersion(5, 13, 1), uint32_t(7), uint8_t(0), std::string("t"),
                           std::vector<uint8_t>{1}),
       "cannot register a new metadata session\n  caused by: expected packet version 0, got 3"},
      {"reclaim answered by a data form", [&](MasterLogin& l) { l.registerReconnect(session); }, 4400,
       NetworkPacket::make(4401, 2, QarVersion(5, 13, 1), uint32_t(7), uint8_t(0), std::string("token")),
       "cannot reconnect to master server\n  caused by: expected packet version 0, got 2"},
      {"shadow refusal", [&](MasterLogin& l) { l.registerToShadow(session); }, 4438,
       matocl::registerClientToShadow::build(kNotShadowMaster), "refused: " + QarError(kNotShadowMaster).description()},
      {"shadow registration without a token", [&](MasterLogin& l) { l.registerToShadow(withoutToken); }, 0,
       NetworkPacket(),
       "cannot register with shadow metadata server\n  caused by: cannot register to shadow without a session token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair = makeLoopbackPair();
    auto peer = std::async(std::launch::async, [&] {
      if (c.request == 0) return 0u;
      uint32_t request = receiveType(*pair.server);
      transport_test::writeAll(*pair.server, c.reply.bytes());
      return request;
    });
    MasterLogin login(pair.client, options, [](const NetworkPacket&) { return false; });
    EXPECT_EQ(outcomeOf([&] { c.operation(login); }), c.expected);
    EXPECT_EQ(peer.get(), c.request);
    // Nothing more was sent than the request.
    EXPECT_FALSE(pair.server->waitForDataToRead(0us));
  }
}

// A server that takes the connection and the request and stays silent is named, with the message it
// left unanswered and the time waited, so that it is not mistaken for a protocol fault.
TEST(MasterLoginTest, ASilentMasterIsNamedWithItsAddressAndTheTimeWaited) {
  MasterLogin::Options options = loginOptions();
  options.masterConnectTimeout = 20ms;
  LoopbackPair pair = makeLoopbackPair();
  auto peer = std::async(std::launch::async, [&] { return receiveType(*pair.server); });
  MasterLogin login(pair.client, options, [](const NetworkPacket&) { return false; });
  std::string message;
  try {
    login.retrieveMasterVersion();
  } catch (const MasterNoAnswerException& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "master " + pair.client.getRemoteAddress().toString(':') +
                         " accepted the connection but sent no answer to message 510 within 20 milliseconds"
                         " (--master-connect-timeout)");
  EXPECT_EQ(peer.get(), 510u);
}

// The synchronous exchange of the session's other callers (the topology, the client's synchronous
// requests) keeps the chain of every other failure, the silence named at its end.
TEST(MasterLoginTest, ASilentMasterEndsASynchronousExchangeWithTheChainKept) {
  LoopbackPair pair = makeLoopbackPair();
  auto peer = std::async(std::launch::async, [&] { return receiveType(*pair.server); });
  std::string message;
  try {
    MasterLogin::sendAndReceiveResponseSync(pair.client, cltoma::info::build(), matocl::info::kType, 20ms,
                                            [](const NetworkPacket&) { return false; });
  } catch (const MasterNoAnswerException& e) {
    message = e.what();
  }
  EXPECT_EQ(message,
            "failed to handle message (type 510) synchronously\n"
            "  caused by: no answer to message 510 within 20 milliseconds");
  EXPECT_EQ(peer.get(), 510u);
}

}  // namespace

}  // namespace qar
