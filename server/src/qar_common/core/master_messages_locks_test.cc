/*
 * Pins the flag bits of LockedRange and the bytes of the lock messages. Requests are built and
 * compared with hand-written packets, while replies and pushed notices are assembled with
 * packet(), decoded, and checked by value or by exception. range() writes raw bytes without going
 * through LockedRange's constructor, which lets the tests feed in ranges that the constructor
 * would refuse.
 */
#include "qar_common/core/master_messages_locks.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

namespace {

Bytes range(uint32_t flags, uint64_t start, uint64_t end) { return cat({u32(flags), u64(start), u64(end)}); }

}  // namespace

TEST(LockedRangeTest, FlagsAndWireForm) {
  // Exclusive, POSIX and advisory are each the zero setting of their flag bit, so the flags come
  // to 0.
  const LockedRange whole(0, kLockedRangeEndOfFile, FileLockMode::kExclusive, LockSemantics::kPosix,
                          MandatoryMode::kAdvisory);
  EXPECT_EQ(whole.flags, 0u);
  std::vector<uint8_t> bytes(whole.serializedSize());
  uint8_t* cursor = bytes.data();
  serialize(&cursor, whole);
  EXPECT_EQ(bytes, cat({u32(0), u64(0), Bytes(8, 0xff)}));

  struct Case {
    FileLockMode mode;
    LockSemantics semantics;
    MandatoryMode mandatory;
    uint32_t flags;
  };
  // Bit 0 is shared, bit 1 Windows semantics and bit 2 mandatory: shared and mandatory give 1 + 4
  // = 5, adding Windows gives 7, and Windows alone gives 2.
  for (const Case& c : {Case{FileLockMode::kShared, LockSemantics::kPosix, MandatoryMode::kMandatory, 5},
                        Case{FileLockMode::kShared, LockSemantics::kWindows, MandatoryMode::kMandatory, 7},
                        Case{FileLockMode::kExclusive, LockSemantics::kWindows, MandatoryMode::kAdvisory, 2}}) {
    const LockedRange r(10, 20, c.mode, c.semantics, c.mandatory);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.mode(), c.mode);
    EXPECT_EQ(r.semantics(), c.semantics);
    EXPECT_EQ(r.mandatory(), c.mandatory);
  }
}

TEST(LockedRangeDeathTest, BuiltRangesMustNotBeEmpty) {
  // Start 5 and end 5 cover nothing, and the constructor aborts on that, so a caller must test its
  // range first. Decoding has no such check, as ListsKeepRangesAsReceived shows.
  EXPECT_DEATH(LockedRange(5, 5, FileLockMode::kShared, LockSemantics::kPosix, MandatoryMode::kAdvisory),
               "assertion failed: start < end");
}

TEST(LockMessagesTest, RequestLayouts) {
  Bytes lockFile;
  // serialize() fills a byte vector where build() returns a packet. 0x11DA is 4570, the length
  // 0x10 covers version, message id, inode and flags, and the last word 3 is kShared |
  // kNonBlocking.
  cltoma::lockFile::serialize(lockFile, kMessageIdPlaceholder, 5,
                              cltoma::lockFile::flags::kShared | cltoma::lockFile::flags::kNonBlocking);
  EXPECT_EQ(lockFile, (Bytes{0x00, 0x00, 0x11, 0xDA, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                             0xDE, 0xAD, 0x70, 0xAD, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03}));

  const LockedRange shared(100, 200, FileLockMode::kShared, LockSemantics::kPosix, MandatoryMode::kAdvisory);
  struct Case {
    const char* message;
    NetworkPacket built;
    Bytes expected;
  };
  // An empty list is sent as a count of 0. Each range adds 20 bytes, so updateRangeLocks grows
  // from 20 to 40, and each held file lock adds 5, giving 4 + 4 + 2 * 5 = 18. The check after the
  // loop takes its expected bytes from cases[9], so a row inserted above that one must move the
  // index.
  const Case cases[] = {
      {"unlockFile", cltoma::unlockFile::build(kMessageIdPlaceholder, 5),
       cat({u32(4572), u32(12), u32(0), placeholder(), u32(5)})},
      {"updateRangeLocks empty", cltoma::updateRangeLocks::build(kMessageIdPlaceholder, 5, 0, {}),
       cat({u32(4590), u32(20), u32(0), placeholder(), u32(5), u32(0), u32(0)})},
      {"updateRangeLocks", cltoma::updateRangeLocks::build(kMessageIdPlaceholder, 5, 1, {shared}),
       cat({u32(4590), u32(40), u32(0), placeholder(), u32(5), u32(1), u32(1), range(1, 100, 200)})},
      {"canLockFileRange", cltoma::canLockFileRange::build(kMessageIdPlaceholder, 5, shared),
       cat({u32(4593), u32(32), u32(0), placeholder(), u32(5), range(1, 100, 200)})},
      {"listLocks", cltoma::listLocks::build(kMessageIdPlaceholder, 5),
       cat({u32(4576), u32(12), u32(0), placeholder(), u32(5)})},
      {"listOpenFiles", cltoma::listOpenFiles::build(kMessageIdPlaceholder, 5),
       cat({u32(4578), u32(12), u32(0), placeholder(), u32(5)})},
      {"acknowledgeRemoteMandatoryLocks", cltoma::acknowledgeRemoteMandatoryLocks::build(5, 0x0102030405060708),
       cat({u32(4606), u32(16), u32(0), u32(5), u64(0x0102030405060708)})},
      {"fileLocksHeld",
       cltoma::fileLocksHeld::build({{3, FileLockMode::kExclusive}, {4, FileLockMode::kShared}}),
       cat({u32(4575), u32(18), u32(0), u32(2), Bytes{0, 0, 0, 3, 0, 0, 0, 0, 4, 1}})},
      {"rangeLocksHeld empty", cltoma::rangeLocksHeld::build({}), cat({u32(4595), u32(8), u32(0), u32(0)})},
      {"rangeLocksHeld", cltoma::rangeLocksHeld::build({{9, {shared}}}),
       cat({u32(4595), u32(36), u32(0), u32(1), u32(9), u32(1), range(1, 100, 200)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built.bytes(), c.expected) << c.message;
  }
  // The periodic report built with NetworkPacket::make is the same packet.
  EXPECT_EQ(NetworkPacket::make(4595, 0, LockMap{{9, {shared}}}).bytes(), cases[9].expected);
}

TEST(LockMessagesTest, CanLockFileRangeReplies) {
  uint32_t id = 0;
  // Starts as an error so that the kOk below must have come from the packet.
  QarStatus status = QarStatus::kIoError;
  matocl::canLockFileRange::deserialize(packet(4594, 0, cat({u32(7), u8(0)})), id, status);
  EXPECT_EQ(status, QarStatus::kOk);
  LockedRange conflicting;
  const NetworkPacket withRange = packet(4594, 1, cat({u32(7), range(1, 0, 50)}));
  EXPECT_EQ(withRange.size(), 8u + 28);
  matocl::canLockFileRange::deserialize(withRange, id, conflicting);
  EXPECT_EQ(conflicting.mode(), FileLockMode::kShared);
  EXPECT_EQ(conflicting.end, 50u);
  EXPECT_EQ(failureOf([&] {
              LockedRange r;
              matocl::canLockFileRange::deserialize(packet(4594, 2, cat({u32(7), range(1, 0, 50)})), id, r);
            }),
            "expected packet version 1, got 2");
}

TEST(LockMessagesTest, ListsKeepRangesAsReceived) {
  uint32_t id = 0;
  std::vector<SessionFileLockInfo> locks;
  // A whole-file entry (start and end 0), and an inverted range with high flag bits.
  matocl::listLocks::deserialize(packet(4577, 1, cat({u32(7), u32(2), u32(3), str("flock"), u32(11), range(1, 0, 0), u32(3), str(""), u32(12), range(0x80000004, 90, 10)})),
                                 id, locks);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0].text, "flock");
  EXPECT_EQ(locks[0].range.start, 0u);
  EXPECT_EQ(locks[0].range.end, 0u);
  EXPECT_EQ(locks[1].sessionId, 12u);
  EXPECT_EQ(locks[1].range.start, 90u);
  EXPECT_EQ(locks[1].range.end, 10u);
  // Bit 31 survives along with the mandatory bit 2: decoding does not mask the flags.
  EXPECT_EQ(locks[1].range.flags, 0x80000004u);

  std::vector<SessionOpenFileInfo> open;
  // After message id 7, the first 1 is the entry count and the second is number1.
  matocl::listOpenFiles::deserialize(
      packet(4579, 1, cat({u32(7), u32(1), u32(1), str("host"), u32(2), u32(3), u32(4)})), id, open);
  EXPECT_EQ(open, (std::vector<SessionOpenFileInfo>{{1, "host", 2, 3, 4}}));
}

TEST(LockMessagesTest, Pushes) {
  uint32_t inode = 0;
  matocl::fileUnlocked::deserialize(packet(4574, 0, u32(3)), inode);
  EXPECT_EQ(inode, 3u);
  EXPECT_EQ(failureOf([&] { matocl::fileUnlocked::deserialize(packet(4574, 0, cat({u32(3), u32(0)})), inode); }),
            "buffer longer than expected");
  matocl::rangeLocksChanged::deserialize(packet(4592, 0, u32(4)), inode);
  EXPECT_EQ(inode, 4u);

  uint64_t changeId = 0;
  // Zero-initialised, which differs from kAcknowledge, so the later check proves that the byte was
  // read.
  ConfirmationMode confirmation{};
  LockMap locks;
  // Session 8 appears twice: its first ranges stay.
  const Bytes map = cat({u32(3), u32(8), u32(1), range(4, 0, 10), u32(8), u32(0), u32(9), u32(2), range(4, 0, 1),
                         range(5, 2, 3)});
  const NetworkPacket changed = packet(4605, 0, cat({u32(5), u64(77), u8(1), map}));
  // 8 bytes of type and length, 4 of version, 4 of inode and 8 of change id precede it.
  EXPECT_EQ(changed.bytes()[24], 1);  // the confirmation byte
  matocl::mandatoryLocksChanged::deserialize(changed, inode, changeId, confirmation, locks);
  EXPECT_EQ(changeId, 77u);
  EXPECT_EQ(confirmation, ConfirmationMode::kAcknowledge);
  // Three entries on the wire leave two keys. The size is asserted before the lookups because
  // operator[] would insert a missing key.
  ASSERT_EQ(locks.size(), 2u);
  // The repeated entry for 8 is empty, so a size of 1 shows that it did not replace the first.
  EXPECT_EQ(locks[8].size(), 1u);
  EXPECT_EQ(locks[9].size(), 2u);

  // Caught by type here, since comparing the text alone would not show which exception class was
  // thrown.
  try {
    LockMap l;
    matocl::mandatoryLocksChanged::deserialize(packet(4605, 0, cat({u32(5), u64(77), u8(3), u32(0)})), inode,
                                               changeId, confirmation, l);
    FAIL();
  } catch (const ConfirmationModeOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Bad ConfirmationMode value = 3");
  }
  // One above the limit is refused for the count itself; exactly at the limit the count passes and
  // decoding fails for lack of entries.
  for (const auto& [count, failure] : {std::pair<uint32_t, const char*>{1000001, "untrustworthy map size"},
                                       std::pair<uint32_t, const char*>{1000000, "can't deserialize, unexpected end of buffer"}}) {
    LockMap l;
    EXPECT_EQ(failureOf([&] {
                matocl::mandatoryLocksChanged::deserialize(packet(4605, 0, cat({u32(5), u64(77), u8(0), u32(count)})),
                                                           inode, changeId, confirmation, l);
              }),
              failure);
  }
  // The body has the right layout, but a type one below the expected one is refused.
  EXPECT_EQ(failureOf([&] {
              LockMap l;
              matocl::mandatoryLocksChanged::deserialize(packet(4604, 0, cat({u32(5), u64(77), u8(0), u32(0)})), inode,
                                                         changeId, confirmation, l);
            }),
            "unexpected packet type #4604 while trying to deserialize matocl::mandatoryLocksChanged (#4605)");
}

}  // namespace qar
