#include "qar_common/core/tool_messages.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

namespace {

const OperationContext kContext{0x01020304, 0x05060708, 0x090A0B0C};
Bytes contextBytes() { return cat({u32(0x01020304), u32(0x05060708), u32(0x090A0B0C)}); }

}  // namespace

TEST(ToolMessagesTest, ListLocksRequestForAIsThirtyOneBytes) {
  const NetworkPacket built = tltocl::listLocks::build(kContext, /*path=*/std::string("/a"));
  EXPECT_EQ(built.bytes(), cat({u32(14570), u32(23), u32(0), contextBytes(), u32(3), Bytes{'/', 'a', 0}}));
  EXPECT_EQ(built.size(), 31u);

  OperationContext context;
  std::string path;
  tltocl::listLocks::deserialize(built, context, path);
  EXPECT_EQ(context, kContext);
  EXPECT_EQ(path, "/a");
}

// Each request read from bytes laid out by hand, in the field order tools use.
TEST(ToolMessagesTest, RequestsReadTheirFieldsInWireOrder) {
  {
    std::string destination, source;
    OperationContext context;
    bool overwrite = false;
    tltocl::snapshot::deserialize(packet(10468, 0, cat({str("/d"), str("/s"), contextBytes(), u8(1)})),
                                  destination, source, context, overwrite);
    EXPECT_EQ(destination, "/d");
    EXPECT_EQ(source, "/s");
    EXPECT_EQ(context, kContext);
    EXPECT_TRUE(overwrite);
  }
  {
    OperationContext context;
    std::string path;
    uint8_t flags = 0;
    SharingInfo sharing;
    tltocl::openFile::deserialize(packet(14574, 0, cat({contextBytes(), str("/f"), u8(3), u32(1), u32(6)})),
                                  context, path, flags, sharing);
    EXPECT_EQ(context, kContext);
    EXPECT_EQ(path, "/f");
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(sharing, (SharingInfo{1, 6}));
  }
  {
    std::string path;
    OperationContext context;
    std::vector<uint32_t> groups;
    SetPermissionsRequest request;
    const Bytes body = cat({str("/p"), contextBytes(), u32(2), u32(20), u32(21),
                            // flags word, sugid mode, three u32, one changed entry, one removed entry
                            u64(0x1112131415161718), u8(6), u32(31), u32(32), u32(33),
                            u32(1), u64(41), u8(8), u32(42), u32(43),
                            u32(1), u64(51), u8(2), u32(52)});
    tltocl::setPermissions::deserialize(packet(14580, 0, body), path, context, groups, request);
    EXPECT_EQ(path, "/p");
    EXPECT_EQ(context, kContext);
    EXPECT_EQ(groups, (std::vector<uint32_t>{20, 21}));
    EXPECT_EQ(request.first, 0x1112131415161718u);
    EXPECT_EQ(request.sugidClearMode, static_cast<SugidClearMode>(6));
    EXPECT_EQ(request.fourth, 33u);
    ASSERT_EQ(request.changed.size(), 1u);
    EXPECT_EQ(request.changed[0].third, 43u);
    ASSERT_EQ(request.removed.size(), 1u);
    EXPECT_EQ(request.removed[0].second, 52u);
  }
  {
    OperationContext context;
    std::string path;
    uint64_t value = 0;
    std::map<std::string, std::string> filter;
    tltocl::findObjectStorageLinks::deserialize(
        packet(14588, 0, cat({contextBytes(), str("/o"), u64(0xA1A2A3A4A5A6A7A8), u32(1), str("k"), str("v")})),
        context, path, value, filter);
    EXPECT_EQ(value, 0xA1A2A3A4A5A6A7A8u);
    EXPECT_EQ(filter, (std::map<std::string, std::string>{{"k", "v"}}));
  }
}

TEST(ToolMessagesTest, DecodingFailures) {
  auto openFile = [](const NetworkPacket& p) {
    return failureOf([&] {
      OperationContext context;
      std::string path;
      uint8_t flags = 0;
      SharingInfo sharing;
      tltocl::openFile::deserialize(p, context, path, flags, sharing);
    });
  };
  OperationContext context;
  std::string path;
  const Bytes openBody = cat({contextBytes(), str("/f"), u8(1), u32(1), u32(7)});
  Bytes shorter(openBody.begin(), openBody.end() - 1);
  Bytes longer = openBody;
  longer.push_back(0);

  std::string destination, source;
  bool overwrite = false;
  uint32_t value = 0;
  SpecialIdRole role{};

  struct Case {
    std::string got;
    std::string expected;
  };
  for (const Case& c : {
           Case{openFile(packet(14484, 0, openBody)),
                "unexpected packet type #14484 while trying to deserialize tltocl::openFile (#14574)"},
           Case{openFile(packet(14574, 1, openBody)), "expected packet version 0, got 1"},
           Case{openFile(packet(14574, 0, longer)), "buffer longer than expected"},
           Case{openFile(packet(14574, 0, shorter)), "can't deserialize, unexpected end of buffer"},
           Case{failureOf([&] {
                  tltocl::snapshot::deserialize(packet(10468, 0, cat({str("/d"), str("/s"), contextBytes(), u8(2)})),
                                                destination, source, context, overwrite);
                }),
                "can't deserialize, corrupted boolean value"},
           Case{failureOf([&] {
                  tltocl::subtreeGetSpecialIds::deserialize(
                      packet(14578, 0, cat({contextBytes(), str("/x"), u32(9), u8(1)})), context, path, value, role);
                }),
                "Bad SpecialIdRole value = 1"},
       }) {
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(ToolMessagesTest, ReplyForms) {
  EXPECT_EQ(cltotl::exchangeData::build(QarStatus::kNoSuchFileOrDirectory).bytes(),
            cat({u32(14485), u32(5), u32(0), u8(3)}));
  EXPECT_EQ(cltotl::deleteObjectStorageLink::build(QarDetailedStatus{}).bytes(),
            cat({u32(14587), u32(15), u32(0), u8(0), str(""), str("")}));
  EXPECT_EQ(cltotl::listLocks::build(std::vector<SessionFileLockInfoWithPid>{}).bytes(),
            cat({u32(14571), u32(8), u32(1), u32(0)}));
  EXPECT_EQ(cltotl::subtreeGetSpecialIds::build(std::vector<uint32_t>{}).bytes(),
            cat({u32(14579), u32(8), u32(1), u32(0)}));
  EXPECT_EQ(cltotl::subtreeGetFlags::build(/*flags=*/uint64_t{0x0102030405060708}).bytes(),
            cat({u32(14593), u32(12), u32(1), u64(0x0102030405060708)}));
  EXPECT_EQ(cltotl::setPermissions::build(RecursiveOperationResult{7, 8, 9}).bytes(),
            cat({u32(14581), u32(16), u32(1), u32(7), u32(8), u32(9)}));
  EXPECT_EQ(toolKeepAlive::build().bytes(), cat({u32(0), u32(0)}));
}

TEST(ToolMessagesTest, LockEntryPutsFlagsBeforeTheRange) {
  const SessionFileLockInfoWithPid lock{0x11, "t", 0x22, 0x3333, 0x44, 0x55, 0x66};
  const NetworkPacket built = cltotl::listLocks::build(std::vector<SessionFileLockInfoWithPid>{lock});
  EXPECT_EQ(built.bytes(), cat({u32(14571), u32(8 + 41 + 1), u32(1), u32(1), u32(0x11), str("t"), u32(0x22),
                                u64(0x3333), u32(0x66), u64(0x44), u64(0x55)}));
  const NetworkPacket files =
      cltotl::listOpenFiles::build(/*sessionId=*/uint32_t{9}, std::vector<SessionOpenFileInfo>{{1, "x", 2, 3, 4}});
  EXPECT_EQ(files.bytes(), cat({u32(14573), u32(12 + 21 + 1), u32(1), u32(9), u32(1), u32(1), str("x"), u32(2),
                                u32(3), u32(4)}));
}

}  // namespace qar
