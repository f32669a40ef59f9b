/*
 * Pins the byte form of messages exchanged with the master. The first test builds requests and
 * compares their lengths or whole contents, and the other two feed built, cut or lengthened
 * replies to the readers. What a reader refuses is compared by the exact text of its exception, so
 * a reworded message fails here too.
 */
#include "master/master_session_messages.h"

#include <gtest/gtest.h>

#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

// Takes the length from the header, which counts only the bytes after the 8-byte header: a packet
// with length 51 has a size() of 59.
uint32_t lengthField(const NetworkPacket& packet) {
  PacketHeader header;
  deserialize(packet.bytes(), header);
  return header.length;
}

TEST(MasterSessionMessagesTest, RegistrationFormsHaveTheirDocumentedLengths) {
  const QarVersion v = kImplementedProtocolVersion;
  // user "u", password "p", mount point of 6 bytes, subfolder "/", host "h".
  const NetworkPacket form8 = cltoma::registerClientPassword8::build(v, "u", "p", "/mnt/q", "/", 0xA, "h");
  // Six more than the 45 of form 5 below, which takes the same arguments without the host.
  EXPECT_EQ(lengthField(form8), 51u);
  EXPECT_EQ(form8.size(), 59u);
  // The summands 1, 1, 6 and 1 are the characters of the four strings, and 28 is the rest of the
  // body. Form 5 has 36 there because of the 0xA argument, an eight-byte value as the refresh
  // bytes below show.
  EXPECT_EQ(lengthField(cltoma::registerClientPassword0::build(v, "u", "p", "/mnt/q", "/")), 28u + 1 + 1 + 6 + 1);
  EXPECT_EQ(lengthField(cltoma::registerClientPassword5::build(v, "u", "p", "/mnt/q", "/", 0xA)),
            36u + 1 + 1 + 6 + 1);
  // user of 5 bytes, token of 16 bytes.
  const NetworkPacket reclaim = cltoma::registerClientReclaim::build(v, 7, "alice", std::string(16, 't'));
  // The user and the token give 5 + 16 = 21 of these bytes.
  EXPECT_EQ(lengthField(reclaim), 43u);
  EXPECT_EQ(reclaim.size(), 51u);
  EXPECT_EQ(cltoma::registerClientToShadow::build(v, 7, "alice", std::string(16, 't')).size(), 51u);
  // Big-endian words: type 0x1130 (4400), length 8, then 2 and the argument 9. Refresh below has
  // the same type and differs in the word after the length, 7 instead of 2.
  const Bytes close = {0, 0, 0x11, 0x30, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 9};
  EXPECT_EQ(cltoma::registerClientClose::build(9).bytes(), close);
  const Bytes refresh = {0, 0, 0x11, 0x30, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0x0A};
  EXPECT_EQ(cltoma::registerClientRefresh::build(9, 0xA).bytes(), refresh);
  const Bytes ack = {0, 0, 0x0f, 0xae, 0, 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(cltoma::markNotMaster::build().bytes(), ack);
  const Bytes info = {0, 0, 0x01, 0xfe, 0, 0, 0, 0};
  EXPECT_EQ(cltoma::info::build().bytes(), info);
}

TEST(MasterSessionMessagesTest, InfoReplyMustBeExactly76Bytes) {
  MasterInfo info;
  info.version = QarVersion(2, 11, 0);
  Bytes bytes = matocl::info::build(info).bytes();
  ASSERT_EQ(bytes.size(), 8u + 76u);
  MasterInfo decoded;
  matocl::info::deserialize(NetworkPacket(bytes), decoded);
  EXPECT_EQ(decoded.version, QarVersion(2, 11, 0));

  Bytes shorter(bytes.begin(), bytes.end() - 1);
  // Byte 7 is the low byte of the big-endian length. It is changed together with the data so that
  // header and buffer agree, and the refusal comes from the body's size alone.
  shorter[7] = 75;
  Bytes longer = bytes;
  longer.push_back(0);
  longer[7] = 77;
  EXPECT_EQ(failureOf([&] { matocl::info::deserialize(NetworkPacket(shorter), decoded); }),
            "can't deserialize, unexpected end of buffer");
  EXPECT_EQ(failureOf([&] { matocl::info::deserialize(NetworkPacket(longer), decoded); }),
            "buffer longer than expected");
}

TEST(MasterSessionMessagesTest, ReplyReadersCheckTypeAndVersion) {
  const NetworkPacket refusal = matocl::registerClient::build(QarStatus(37), std::string("bad password"));
  QarStatus status = kOk;
  std::string message;
  matocl::registerClient::deserialize(refusal, status, message);
  EXPECT_EQ(status, QarStatus(37));
  EXPECT_EQ(message, "bad password");

  // The argument types choose the form: a status and a text gave packet version 0 above, while
  // these four give version 2.
  const NetworkPacket v2 = matocl::registerClient::build(QarVersion(5, 13, 0), 12u, uint8_t(0), std::string("tok"));
  QarVersion version;
  uint32_t sessionId = 0;
  uint8_t unused = 0;
  std::string unreadMessage;
  EXPECT_EQ(failureOf([&] { matocl::registerClient::deserialize(v2, status, unreadMessage); }),
            "expected packet version 0, got 2");
  std::string token;
  matocl::registerClient::deserialize(v2, version, sessionId, unused, token);
  EXPECT_EQ(sessionId, 12u);
  EXPECT_EQ(token, "tok");

  // The type is what gets reported, with both message numbers in the text.
  EXPECT_EQ(failureOf([&] { matocl::registerClientToShadow::deserialize(v2, status); }),
            "unexpected packet type #4401 while trying to deserialize matocl::registerClientToShadow (#4439)");
  Bytes shadowReply = matocl::registerClientToShadow::build(kOk).bytes();
  shadowReply.push_back(1);
  shadowReply[7] += 1;
  EXPECT_EQ(failureOf([&] { matocl::registerClientToShadow::deserialize(NetworkPacket(shadowReply), status); }),
            "buffer longer than expected");

  const NetworkPacket error = matoan::error::build(5u, QarStatus(4), std::string("no"));
  uint32_t id = 0;
  std::string errorMessage;
  matoan::error::deserialize(error, id, status, errorMessage);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(status, QarStatus(4));
}

}  // namespace

}  // namespace qar
