/*
 * Feeds hand-built packets to the decoder's rules and checks what comes out: a value, a thrown
 * status or a reader's exception, and whether the server was reported. The helpers lay out the
 * bytes, and the fixture keeps the reply and the reported UUIDs. The rules for data are wrapped in
 * a lambda that each test runs on several replies. The last test covers the wrapper that puts the
 * operation's name before an exception's text.
 */
#include "master/master_reply.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "master/master_exceptions.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/master_messages_lookup.h"

namespace qar {

namespace {

// A whole packet: header (type, length of what follows), then the given data bytes.
NetworkPacket rawPacket(uint32_t type, std::initializer_list<uint8_t> data) {
  std::vector<uint8_t> bytes;
  auto put32 = [&](uint32_t v) {
    // Highest byte first: type 405 (0x195) goes out as 0, 0, 1, 0x95.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  };
  put32(type);
  put32(static_cast<uint32_t>(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return NetworkPacket(std::move(bytes));
}

// A new-style reply: version, message id 7, then the fields.
NetworkPacket newStyle(uint32_t type, uint8_t version, std::initializer_list<uint8_t> fields) {
  // Version and message id take 8 bytes, so a single status byte gives a declared length of 9.
  std::vector<uint8_t> data = {0, 0, 0, version, 0, 0, 0, 7};
  data.insert(data.end(), fields.begin(), fields.end());
  std::vector<uint8_t> bytes;
  for (uint32_t v : {type, static_cast<uint32_t>(data.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  }
  bytes.insert(bytes.end(), data.begin(), data.end());
  return NetworkPacket(std::move(bytes));
}

// An old-form attribute pack (35 bytes) of a regular file with the given length byte.
std::vector<uint8_t> attributes(uint8_t length) {
  std::vector<uint8_t> pack(35, 0);
  pack[0] = 'f';
  pack[34] = length;
  return pack;
}

// A version-1 lookupPath reply (message id 7): node information of `inode`.
NetworkPacket nodeLookupReply(uint8_t inode) {
  std::vector<uint8_t> node = {0, 0, 0, inode};
  const std::vector<uint8_t> pack = attributes(0);
  node.insert(node.end(), pack.begin(), pack.end());
  // 0x1138 is 4408, the type the lookup tests also pass to newStyle. The node is 4 bytes of inode
  // and 35 of attributes, so the length byte is 8 + 39 = 47.
  std::vector<uint8_t> bytes = {0, 0, 0x11, 0x38, 0, 0, 0, static_cast<uint8_t>(8 + node.size()), 0, 0, 0, 1, 0, 0, 0, 7};
  bytes.insert(bytes.end(), node.begin(), node.end());
  return NetworkPacket(std::move(bytes));
}

class MasterReplyTest : public ::testing::Test {
 protected:
  // Stores the packet in the fixture first, because the decoder only refers to its reply and a
  // local one would be gone when the rule runs. A further call replaces the reply under an earlier
  // decoder, so use one decoder at a time.
  MasterReplyDecoder decoder(NetworkPacket packet) {
    reply_ = MasterReply{std::move(packet), "server-uuid"};
    return MasterReplyDecoder(reply_, [this](const std::string& uuid) { reported_.push_back(uuid); });
  }

  // Returns the status of the QarError that f throws. Another kind of exception escapes and fails
  // the test. When nothing is thrown the failure is recorded, and kIoError merely gives the
  // function something to return.
  template <class F>
  QarStatus thrownStatus(F&& f) {
    try {
      f();
    } catch (const QarError& e) {
      return e.status();
    }
    ADD_FAILURE() << "no QarError thrown";
    return kIoError;
  }

  // Returns the text of the Exception that f throws. QarError is not derived from Exception and
  // would escape, so a check made through here also shows that the reply was not taken for a
  // status.
  template <class F>
  std::string thrownMessage(F&& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "no Exception thrown";
    return "";
  }

  MasterReply reply_;
  // Gets one entry per report, so its size also shows a reply reported twice.
  std::vector<std::string> reported_;
};

TEST_F(MasterReplyTest, StatusOnlyRuleTreatsZeroAsSuccess) {
  EXPECT_NO_THROW(decoder(rawPacket(405, {0, 0, 0, 7, 0})).expectOk<matocl::access>());
  EXPECT_EQ(thrownStatus([&] { decoder(rawPacket(405, {0, 0, 0, 7, 3})).expectOk<matocl::access>(); }),
            kNoSuchFileOrDirectory);
  // A status byte of 73 or more reads as 73.
  EXPECT_EQ(thrownStatus([&] { decoder(rawPacket(405, {0, 0, 0, 7, 200})).expectOk<matocl::access>(); }),
            static_cast<QarStatus>(73));
  // Statuses that could be read are the master's answers, not faults, so nothing has been reported
  // yet.
  EXPECT_TRUE(reported_.empty());
  // A longer status reply is undecodable and reported.
  EXPECT_NE(thrownMessage([&] { decoder(rawPacket(405, {0, 0, 0, 7, 0, 0})).expectOk<matocl::access>(); })
                .find("buffer longer than expected"),
            std::string::npos);
  EXPECT_EQ(reported_, std::vector<std::string>{"server-uuid"});
}

TEST_F(MasterReplyTest, LegacyReplyBelowSixBytesIsAStatusWhateverItsValue) {
  auto readEntries = [&](const MasterReplyDecoder& d) {
    return d.legacyData<matocl::getDir>([&] {
      uint32_t id = 0;
      PrammVector<QarDirEntry> entries;
      matocl::getDir::deserialize(d.packet(), id, entries);
      return entries.size();
    });
  };
  // Five data bytes, so the status form: 0 is thrown too, since a listing was expected and none
  // came.
  EXPECT_EQ(thrownStatus([&] { readEntries(decoder(rawPacket(429, {0, 0, 0, 7, 0}))); }), kOk);
  EXPECT_EQ(thrownStatus([&] { readEntries(decoder(rawPacket(429, {0, 0, 0, 7, 4}))); }), kPermissionDenied);
  // Six or more bytes are data: here the message id and an empty listing padded by a lone name.
  std::vector<uint8_t> data = {0, 0, 0, 7, 1, 'x', 0, 0, 0, 9};
  const std::vector<uint8_t> pack = attributes(1);
  data.insert(data.end(), pack.begin(), pack.end());
  // 0x1ad is 429. The 10 bytes above and the 35 of attributes make a length of 45, which is well
  // past the limit of 6, and one entry named x is read.
  std::vector<uint8_t> bytes = {0, 0, 1, 0xad, 0, 0, 0, static_cast<uint8_t>(data.size())};
  bytes.insert(bytes.end(), data.begin(), data.end());
  EXPECT_EQ(readEntries(decoder(NetworkPacket(bytes))), 1u);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(MasterReplyTest, ListedDataVersionsAndStatusForTheRest) {
  auto readLookup = [&](const MasterReplyDecoder& d) {
    return d.listedData<matocl::lookupPath>({2, 1}, [&](uint32_t version) {
      uint32_t id = 0;
      QarNodeInfo node;
      // The version that matched the list selects the type to read into, since each version has
      // its own layout.
      if (version == 1) {
        matocl::lookupPath::deserialize(d.packet(), id, node);
        return node.inode;
      }
      QarLookupResult result;
      matocl::lookupPath::deserialize(d.packet(), id, result);
      return result.inode;
    });
  };
  EXPECT_EQ(readLookup(decoder(nodeLookupReply(42))), 42u);

  // Version 0 is not listed, so the status reader takes the reply, and even kOk is thrown because
  // no node came with it.
  EXPECT_EQ(thrownStatus([&] { readLookup(decoder(newStyle(4408, 0, {0}))); }), kOk);
  EXPECT_EQ(thrownStatus([&] { readLookup(decoder(newStyle(4408, 0, {3}))); }), kNoSuchFileOrDirectory);
  EXPECT_TRUE(reported_.empty());

  // Version 3 is neither listed nor 0, so the status reader refuses it. That is an Exception, and
  // the server is reported.
  EXPECT_EQ(thrownMessage([&] { readLookup(decoder(newStyle(4408, 3, {0}))); }),
            "expected packet version 0, got 3");
  EXPECT_EQ(reported_.size(), 1u);
}

// The answered status comes back and leaves the result alone; data comes back as kOk; every other
// status (kOk too) is thrown, and a bad reply, even one whose status byte is the answered one, is
// reported and thrown as listedData's are.
TEST_F(MasterReplyTest, ListedDataOrReturnsOnlyTheAnsweredStatus) {
  // Differs from the inode in the data reply, so a write to the result would show.
  constexpr uint32_t kUntouched = 0xdeadbeef;
  uint32_t inode = kUntouched;
  auto findLookup = [&](const MasterReplyDecoder& d) {
    // The version is ignored because the only data reply given to this lambda has version 1.
    return d.listedDataOr<matocl::lookupPath>(kNoSuchFileOrDirectory, {2, 1}, inode, [&](uint32_t) {
      uint32_t id = 0;
      QarNodeInfo node;
      matocl::lookupPath::deserialize(d.packet(), id, node);
      return node.inode;
    });
  };
  EXPECT_EQ(findLookup(decoder(nodeLookupReply(42))), kOk);
  EXPECT_EQ(inode, 42u);

  // Reset because the data case above left 42 here.
  inode = kUntouched;
  EXPECT_EQ(findLookup(decoder(newStyle(4408, 0, {3}))), kNoSuchFileOrDirectory);
  EXPECT_EQ(inode, kUntouched);
  struct Thrown {
    uint8_t status;
    QarStatus expected;
  };
  // Status 0 must not be returned, as the caller would take kOk to mean that inode was filled. 200
  // reads as 73 and is thrown like the rest.
  for (const Thrown& t : {Thrown{0, kOk}, Thrown{4, kPermissionDenied}, Thrown{200, static_cast<QarStatus>(73)}}) {
    // Cast because a uint8_t would be streamed as a character.
    SCOPED_TRACE(int(t.status));
    EXPECT_EQ(thrownStatus([&] { findLookup(decoder(newStyle(4408, 0, {t.status}))); }), t.expected);
    EXPECT_EQ(inode, kUntouched);
  }
  EXPECT_TRUE(reported_.empty());

  // One byte too many for a status, so the length is refused although the first byte is the
  // answered status.
  EXPECT_NE(thrownMessage([&] { findLookup(decoder(newStyle(4408, 0, {3, 0}))); }).find("buffer longer than expected"),
            std::string::npos);
  EXPECT_EQ(thrownMessage([&] { findLookup(decoder(newStyle(4408, 3, {3}))); }), "expected packet version 0, got 3");
  EXPECT_EQ(inode, kUntouched);
  // One report for each of the two bad replies.
  EXPECT_EQ(reported_, (std::vector<std::string>{"server-uuid", "server-uuid"}));
}

TEST_F(MasterReplyTest, StatusAtZeroAndEveryOtherVersionIsData) {
  auto readLocks = [&](const MasterReplyDecoder& d) {
    return d.statusAtZero<matocl::listLocks>([&] {
      uint32_t id = 0;
      std::vector<SessionFileLockInfo> locks;
      matocl::listLocks::deserialize(d.packet(), id, locks);
      return locks.size();
    });
  };
  // The four field bytes read as an empty list, which is data and not a status.
  EXPECT_EQ(readLocks(decoder(newStyle(4577, 1, {0, 0, 0, 0}))), 0u);
  EXPECT_EQ(thrownStatus([&] { readLocks(decoder(newStyle(4577, 0, {0}))); }), kOk);
  EXPECT_TRUE(reported_.empty());
  // Any version but 0 goes to the data reader, so the text names version 1 here, where
  // listedData's names 0.
  EXPECT_EQ(thrownMessage([&] { readLocks(decoder(newStyle(4577, 2, {0, 0, 0, 0}))); }),
            "expected packet version 1, got 2");
  EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(MasterReplyTest, ReplyTooShortForItsVersionIsNotReported) {
  // Two data bytes can't hold the 4-byte version. version() runs outside decode(), so its
  // exception doesn't pass the sink.
  EXPECT_EQ(thrownMessage([&] { decoder(rawPacket(4577, {0, 0})).version(); }),
            "can't deserialize, unexpected end of buffer");
  EXPECT_TRUE(reported_.empty());
}

TEST(WrapMasterOperationTest, WrapsExceptionsAndPassesStatusesThrough) {
  try {
    wrapMasterOperation("readChunk", [] { throw IncorrectDeserializationException("expected packet version 1, got 2"); });
    FAIL();
  } catch (const MasterClientException& e) {
    EXPECT_STREQ(e.what(), "MasterClient::readChunk failed\n  caused by: expected packet version 1, got 2");
    EXPECT_EQ(e.status(), kIoError);
  }
  try {
    wrapMasterOperation("access", [] { throw TimeoutException("Request timed out", kTimeout); });
    FAIL();
  } catch (const MasterClientException& e) {
    // The wrapper keeps the status its cause was made with, so callers can still tell a time-out
    // from other failures.
    EXPECT_EQ(e.status(), kTimeout);
  }
  try {
    wrapMasterOperation("access", [] { throw QarError(kNotMaster); });
    // Reached if the wrapper's handler for Exception wrongly let the call return normally.
    FAIL();
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), kNotMaster);
  }
  EXPECT_EQ(wrapMasterOperation("x", [] { return 5; }), 5);
}

}  // namespace

}  // namespace qar
