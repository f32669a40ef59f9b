// The data service's frame and its open, close, release, read and write paths against the test
// master and test chunkservers.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "integration/data_service_test_peer.h"

namespace qar {
namespace data_service_test {
namespace {

class DataServiceTest : public DataServiceFixture {};

TEST(DataServiceSharingFold, FoldsDescriptorsInOrder) {
  struct Case {
    std::vector<SharingInfo> descriptors;
    SharingInfo expected;
  };
  const std::vector<Case> cases = {
      {{{0, 7}, {3, 1}, {1, 3}}, {3, 1}},
      {{{0, 5}, {2, 6}}, {2, 6}},
      {{}, {0, 7}},
      {{{1, 1}, {2, 3}}, {3, 1}},
  };
  for (const Case& c : cases) {
    SharingInfo folded;
    for (const SharingInfo& s : c.descriptors) folded = foldSharing(folded, s);
    EXPECT_EQ(folded, c.expected) << c.descriptors.size() << " descriptors";
  }
}

TEST_F(DataServiceTest, DescriptorsStartAtOneAndAreNeverReused) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const DataService::OpenResult first = service.open(kCaller, inode, "/f", 3, SharingInfo());
  EXPECT_EQ(first.descriptor, 1u);
  EXPECT_EQ(first.inode, inode);
  service.close(kCaller, first.descriptor);
  service.release(kCaller, first.descriptor);
  const DataService::OpenResult second = service.open(kCaller, inode, "/f", 3, SharingInfo());
  EXPECT_EQ(second.descriptor, 2u);
  uint8_t byte = 0;
  EXPECT_EQ(errorOf([&] { service.pread(kCaller, 1, 0, 1, &byte); }),
            "DataService::pread(1, 0, 1) failed\n  caused by: Bad file descriptor");
  service.release(kCaller, second.descriptor);
}

TEST_F(DataServiceTest, OffsetsFromTwoToTheSixtyAreRefusedUnwrapped) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  uint8_t byte = 0;
  EXPECT_EQ(statusThrownBy([&] { service.pread(kCaller, d, uint64_t{1} << 60, 1, &byte); }), QarStatus::kFileTooLarge);
  EXPECT_EQ(statusThrownBy([&] { service.pwrite(kCaller, d, uint64_t{1} << 60, 1, &byte); }), QarStatus::kFileTooLarge);
  EXPECT_EQ(service.pread(kCaller, d, (uint64_t{1} << 60) - 1, 0, &byte), 0u);
  service.release(kCaller, d);
}

// A chunk's index is 32 bits: bytes past the last chunk it names (at chunk size x 2^32) are neither
// read, nor written, nor made part of a file by a truncation; an index there would wrap to one of
// the file's first chunks. Nothing reaches the master.
TEST_F(DataServiceTest, OffsetsPastTheLastChunkIndexAreRefused) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const uint64_t end = client_->chunkSize() << 32;
  ASSERT_LT(end, uint64_t{1} << 60);
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const size_t truncations = master_->log().ofType(testbed::op::kTruncate).size();
  EXPECT_EQ(service.pread(kCaller, d, end, 1, bytes), 0u) << "no file reaches past it";
  EXPECT_EQ(statusThrownBy([&] { service.pwrite(kCaller, d, end, 8, bytes); }), QarStatus::kFileTooLarge);
  EXPECT_EQ(statusThrownBy([&] { service.ftruncate(kCaller, d, end + 1); }), QarStatus::kFileTooLarge);
  EXPECT_EQ(master_->log().ofType(testbed::op::kTruncate).size(), truncations);
  EXPECT_EQ(service.pread(kCaller, d, end - 1, 8, bytes), 0u) << "the file is empty";
  EXPECT_EQ(service.pread(kCaller, d, end, 0, bytes), 0u);
  service.release(kCaller, d);
  EXPECT_EQ(lengthAtMaster(inode), 0u);
}

// As at the largest offset a file may have: a read ends at the last byte a chunk index names, and
// one that starts there reads nothing; a write stores the bytes before it and returns their count,
// and one that starts there fails. What the last chunk holds is read back from there, and the
// file's first bytes, which a wrapped index would have overwritten, stay a hole.
TEST_F(DataServiceTest, ReadsEndAndWritesStopAtTheLastByteAChunkIndexNames) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  ns().setChunkLocations({at(0, ChunkPart())});  // where the last chunk goes
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const uint64_t end = client_->chunkSize() << 32;
  ASSERT_LT(end, uint64_t{1} << 60);
  constexpr int64_t kTooLarge = -1;
  struct Case {
    const char* name;
    uint64_t offset, size;
    int64_t result;  // bytes, or kTooLarge
  };
  const Case writes[] = {
      {"below", end - 64, 16, 16},
      {"across", end - 8, 32, 8},
      {"at", end, 8, kTooLarge},
      {"past", end + (uint64_t{5} << 20), 24, kTooLarge},
      {"nothing at", end, 0, 0},
  };
  const std::vector<uint8_t> data = pattern(inode, 0, 64);
  for (const Case& c : writes) {
    SCOPED_TRACE(std::string("write ") + c.name);
    if (c.result == kTooLarge) {
      EXPECT_EQ(statusThrownBy([&] { service.pwrite(kCaller, d, c.offset, c.size, data.data()); }),
                QarStatus::kFileTooLarge);
    } else {
      EXPECT_EQ(service.pwrite(kCaller, d, c.offset, c.size, data.data()), static_cast<uint64_t>(c.result));
    }
  }
  service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync);
  EXPECT_EQ(lengthAtMaster(inode), end);
  // What the file holds from end - 64 on: the first write's 16 bytes, a hole, the crossing write's 8.
  std::vector<uint8_t> tail(64, 0);
  std::copy_n(data.begin(), 16, tail.begin());
  std::copy_n(data.begin(), 8, tail.end() - 8);
  const Case reads[] = {
      {"below", end - 64, 16, 16},
      {"up to it", end - 64, 64, 64},
      {"across", end - 40, 100, 40},
      {"at", end, 8, 0},
      {"past", end + (uint64_t{5} << 20), 24, 0},
      {"nothing at", end, 0, 0},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(std::string("read ") + c.name);
    std::vector<uint8_t> back(c.size + 1, kPoison);
    ASSERT_EQ(service.pread(kCaller, d, c.offset, c.size, back.data()), static_cast<uint64_t>(c.result));
    back.resize(static_cast<size_t>(c.result));
    if (c.result > 0) {
      const auto from = tail.begin() + static_cast<std::ptrdiff_t>(c.offset - (end - 64));
      EXPECT_TRUE(std::equal(back.begin(), back.end(), from));
    }
  }
  std::vector<uint8_t> head(64, kPoison);
  EXPECT_EQ(service.pread(kCaller, d, 0, head.size(), head.data()), head.size());
  EXPECT_EQ(head, std::vector<uint8_t>(64, 0));
  service.release(kCaller, d);
}

TEST_F(DataServiceTest, WrittenDataIsReadBackAndTheInodeIsClosedOnceStored) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 1000, 300'000);
  service.pwrite(kCaller, d, 1000, data.size(), data.data());
  std::vector<uint8_t> back(data.size() + 5000, kPoison);
  EXPECT_EQ(service.pread(kCaller, d, 1000, back.size(), back.data()), data.size());
  back.resize(data.size());
  EXPECT_EQ(back, data);
  EXPECT_TRUE(DataServiceImplementationTestPeer(service).isInodeOpen(inode));
  service.release(kCaller, d);
  // Released with its data stored by the read's flush: the master hears the close at once.
  EXPECT_TRUE(master_->log().waitForCount(4600, 1, 10s));
  EXPECT_FALSE(DataServiceImplementationTestPeer(service).isInodeOpen(inode));
  EXPECT_EQ(stored(inode, 1000 + data.size()), [&] {
    // Written in place rather than appended: GCC 12 warns wrongly (-Warray-bounds) about the growth
    // an insert would cause.
    std::vector<uint8_t> expected(1000 + data.size(), 0);
    std::copy(data.begin(), data.end(), expected.begin() + 1000);
    return expected;
  }());
}

TEST_F(DataServiceTest, SyncDescriptorWritesReturnOnceStored) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3 | DataService::kSyncWritesMode, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 70'000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  // Nothing waited for the write-back but the write itself.
  EXPECT_EQ(stored(inode, data.size()), data);
  EXPECT_FALSE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync));
  service.release(kCaller, d);
}

TEST_F(DataServiceTest, RecoverableOpenErrorsAreRetriedUntilTheTimeout) {
  DataService::Options o = serviceOptions();
  o.requestTimeout = 300ms;
  DataService& service = makeService(o);
  const uint32_t inode = createFile("f");
  answerWith(4430, newStyleReply(4431, 0, WireWriter().u8(49)));
  EXPECT_EQ(errorOf([&] { service.open(kCaller, inode, "/f", 1, SharingInfo()); }),
            "DataService::open('/f') failed\n  caused by: timeout while trying to open /f "
            "(Operation temporarily not possible)");
  EXPECT_EQ(log_->count("[WARNING] Failed to open /f, will retry (attempt 1): Operation temporarily not possible"), 1u);
  EXPECT_EQ(log_->count("[WARNING] Failed to open /f, will retry (attempt 2): Operation temporarily not possible"), 1u);
  EXPECT_FALSE(DataServiceImplementationTestPeer(service).isInodeOpen(inode));
}

TEST_F(DataServiceTest, NoRetryModeGivesTheFirstRecoverableErrorUnwrapped) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  answerWith(4430, newStyleReply(4431, 0, WireWriter().u8(49)));
  EXPECT_EQ(
      statusThrownBy([&] { service.open(kCaller, inode, "/f", 1 | DataService::kNoOpenRetryMode, SharingInfo()); }),
      QarStatus::kOperationTemporarilyNotPossible);
  EXPECT_EQ(log_->countStartingWith("[WARNING] Failed to open"), 0u);
  EXPECT_EQ(count(4430), 1u);
}

// A master from 2.12.1 on gets each open's own sharing and hears of every change of the combined
// value at close; an older one gets plain opens, later opens of an inode it opened count as
// unrestricting, and it is never told of a change.
TEST_F(DataServiceTest, SharingTravelsOnlyToMastersThatKnowIt) {
  struct Case {
    testbed::TestbedVersion version;
    uint32_t openType;
    SharingInfo combined;
    SharingInfo afterClose;
    size_t updates;
  };
  const std::vector<Case> cases = {
      {testbed::kTestbedProtocolVersion, 4430, {3, 1}, {2, 3}, 1},
      {testbed::TestbedVersion(2, 12, 0), 430, {1, 1}, {0, 7}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    service_.reset();
    stopAll();
    start(c.version);
    DataService& service = makeService();
    const uint32_t inode = createFile("f");
    const uint64_t a = service.open(kCaller, inode, "/f", 1, SharingInfo{1, 1}).descriptor;
    const uint64_t b = service.open(kCaller, inode, "/f", 1, SharingInfo{2, 3}).descriptor;
    EXPECT_EQ(count(c.openType), 2u);
    EXPECT_EQ(count(430) + count(4430), 2u);
    if (c.openType == 4430) {
      const std::vector<testbed::LoggedPacket> opens = master_->log().ofType(4430);
      const std::vector<std::vector<uint8_t>> sent = {WireWriter().u32(1).u32(1).bytes(),
                                                      WireWriter().u32(2).u32(3).bytes()};
      for (size_t i = 0; i < opens.size(); ++i) {
        const std::vector<uint8_t> fields = fieldsAfterId(opens[i].packet);
        ASSERT_GE(fields.size(), 8u);
        EXPECT_EQ(std::vector<uint8_t>(fields.end() - 8, fields.end()), sent.at(i)) << "open " << i;
      }
    }
    EXPECT_EQ(DataServiceImplementationTestPeer(service).sharing(inode), c.combined);
    service.close(kCaller, a);
    EXPECT_EQ(DataServiceImplementationTestPeer(service).sharing(inode), c.afterClose);
    ASSERT_EQ(count(4602), c.updates);
    if (c.updates != 0) {
      EXPECT_EQ(fieldsAfterId(master_->log().ofType(4602).back().packet),
                WireWriter().u32(inode).u32(2).u32(3).bytes());
    }
    service.release(kCaller, a);
    service.release(kCaller, b);
  }
}

TEST_F(DataServiceTest, DestructionReleasesWriteHandlesWithoutClosingAtTheMaster) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  service.shutdown();
  EXPECT_EQ(count(4600), 0u);
}

TEST_F(DataServiceTest, TheOpenInodeLimitCountsInodesNotDescriptors) {
  DataService::Options o = serviceOptions();
  o.maxOpenInodes = 2;
  DataService& service = makeService(o);
  const OpenedFile a = openNewFile(service, "a");
  const OpenedFile b = openNewFile(service, "b");
  const uint32_t c = createFile("c");
  EXPECT_EQ(statusThrownBy([&] { service.open(kCaller, c, "/c", 1, SharingInfo()); }), QarStatus::kTooManyOpenFiles);
  EXPECT_EQ(count(4430), 2u) << "refused before the master is asked";
  const uint64_t again = service.open(kCaller, a.inode, "/a", 1, SharingInfo()).descriptor;
  EXPECT_EQ(again, 3u);
  for (uint64_t d : {a.descriptor, b.descriptor, again}) service.release(kCaller, d);
  EXPECT_EQ(DataService::kMaxOpenInodes, DataService::Options().maxOpenInodes);
}

TEST_F(DataServiceTest, AnInodeReleasedWithBufferedDataStaysOpenUntilItIsStored) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 5000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  service.release(kCaller, d);
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING]", 1));  // a write-back attempt failed
  EXPECT_EQ(count(4600), 0u);
  EXPECT_TRUE(DataServiceImplementationTestPeer(service).isInodeOpen(inode));
  const NetworkPacket report = DataServiceImplementationTestPeer::implementation(service).generateReservedInodesPacket(QarVersion(2, 0, 0));
  EXPECT_EQ(report.bytes(), (WireWriter().u32(499).u32(4).u32(inode).bytes()));
  server(0).writes().clearFaults();
  ASSERT_TRUE(master_->log().waitForCount(4600, 1, 10s));
  EXPECT_EQ(stored(inode, data.size()), data);
  EXPECT_FALSE(DataServiceImplementationTestPeer(service).isInodeOpen(inode));
}

// Idle inodes are closed at the master by maintenance; a master that refuses one costs a WARNING
// and the pass goes on with the next inode.
TEST_F(DataServiceTest, MaintenanceLogsARefusedCloseAndClosesTheNextInode) {
  DataService& service = makeService();
  const uint32_t a = createFile("a");
  const uint32_t b = createFile("b");
  // Written data that cannot be stored yet keeps both inodes open after their release.
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  for (const auto& [inode, path] : {std::pair{a, "/a"}, std::pair{b, "/b"}}) {
    const uint64_t d = service.open(kCaller, inode, path, 3, SharingInfo()).descriptor;
    const std::vector<uint8_t> data = pattern(inode, 0, 5000);
    service.pwrite(kCaller, d, 0, data.size(), data.data());
    service.release(kCaller, d);
  }
  answerWith(4600, newStyleReply(4601, 0, WireWriter().u8(static_cast<uint8_t>(QarStatus::kPermissionDenied))));
  server(0).writes().clearFaults();
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Error closing inode #", 2));
  for (uint32_t inode : {a, b}) {
    EXPECT_EQ(log_->count("[WARNING] Error closing inode #" + std::to_string(inode) + ": " +
                          errorString(QarStatus::kPermissionDenied)),
              1u);
    EXPECT_FALSE(DataServiceImplementationTestPeer(service).isInodeOpen(inode));
  }
  EXPECT_EQ(count(4600), 2u);
  EXPECT_EQ(log_->countStartingWith("[ERROR]"), 0u);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
