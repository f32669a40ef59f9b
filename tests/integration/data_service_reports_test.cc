// The data service's open-inodes report, the master's notices about open files, the replay-log
// start callback and the release of metadata files.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "integration/data_service_test_peer.h"
#include "qar_common/core/usage_stats.h"

namespace qar {
namespace data_service_test {
namespace {

// Checks what the data service tells the master and its logs about open files, and how it reacts
// to packets the master sends unasked. Reports are taken straight from the implementation and
// compared byte for byte, while sent packets are looked up in the test master's log by type
// number. Notices travel the other way, from the test master to the client's session, and show up
// as callbacks, warnings or changed sharing state. Replay tests write a log to a temporary file
// and compare its lines. Because packets and callbacks arrive asynchronously, a test waits for a
// count before it looks at contents.
class DataServiceReportsTest : public DataServiceFixture {
 protected:
  // Unsolicited, on the session's one link, so the client sees it once.
  void push(const TestbedPacket& packet) {
    // A failed ASSERT returns from this helper only, so the calling test carries on and fails at
    // its next wait instead.
    ASSERT_EQ(master_->sendToSession(client_->currentSessionId(), packet), 1u);
  }

  // Builds the expected payload from 4 bytes per value, so two inodes give the 8 that the
  // hand-written legacy header below carries as its length.
  static std::vector<uint8_t> u32s(const std::vector<uint32_t>& values) {
    WireWriter w;
    for (uint32_t v : values) w.u32(v);
    return w.bytes();
  }
};

// The format depends on two things together: the master's version and whether an open has carried
// sharing so far. The same implementation is asked with both versions after each change, which
// shows that neither condition is enough alone.
TEST_F(DataServiceReportsTest, ReportIsLegacyUntilAnOpenCarriesSharing) {
  DataService& service = makeService();
  DataService::Implementation& impl = DataServiceImplementationTestPeer::implementation(service);
  const QarVersion sharingMaster = kFirstVersionWithWindowsSharing;
  const QarVersion olderMaster(2, 12, 0);

  NetworkPacket empty = impl.generateReservedInodesPacket(sharingMaster);
  EXPECT_EQ(empty.bytes(), (std::vector<uint8_t>{0, 0, 0x01, 0xF3, 0, 0, 0, 0}));  // 499, length 0

  // Nothing here relies on which file gets the lower inode number; the min and max below put the
  // pair in the ascending order that the report has to keep.
  const uint32_t b = createFile("b");
  const uint32_t a = createFile("a");
  const uint64_t db = service.open(kCaller, b, "/b", 1, SharingInfo()).descriptor;
  const uint64_t da = service.open(kCaller, a, "/a", 1, SharingInfo()).descriptor;
  std::vector<uint8_t> legacy = {0, 0, 0x01, 0xF3, 0, 0, 0, 8};
  for (uint8_t byte : u32s({std::min(a, b), std::max(a, b)})) legacy.push_back(byte);
  EXPECT_EQ(impl.generateReservedInodesPacket(sharingMaster).bytes(), legacy);

  // This is a second descriptor of a, yet a must still appear once in the list. The older master
  // keeps getting the same bytes as before, since the sharing format is not meant for its version.
  const uint64_t dShared = service.open(kCaller, a, "/a", 1, SharingInfo{5, 6}).descriptor;
  EXPECT_EQ(impl.generateReservedInodesPacket(olderMaster).bytes(), legacy);
  WireWriter withSharing;
  // The payload is 32 bytes: 4 for the version, 4 for the count, and two entries of three 4-byte
  // fields (inode, access mask, share mode).
  withSharing.u32(0x1193).u32(4 + 4 + 24).u32(0).u32(2);  // type 4499, length, version 0, count
  for (uint32_t inode : {std::min(a, b), std::max(a, b)}) {
    // For a, the plain open and the open with {5, 6} are merged into one entry of 5 and 6. For b,
    // opened without sharing, the entry holds the defaults 0 and 7.
    withSharing.u32(inode).u32(inode == a ? 5 : 0).u32(inode == a ? 6 : 7);
  }
  EXPECT_EQ(impl.generateReservedInodesPacket(sharingMaster).bytes(), withSharing.bytes());

  for (uint64_t d : {db, da, dShared}) service.release(kCaller, d);
  // With every descriptor released, the report still uses type 4499 and a count of 0; it does not
  // fall back to the empty 499 packet seen at the start.
  WireWriter none;
  none.u32(0x1193).u32(8).u32(0).u32(0);
  EXPECT_EQ(impl.generateReservedInodesPacket(sharingMaster).bytes(), none.bytes());
}

// A packet without bytes means the period was skipped. One locked inode is enough for that, even
// one that no descriptor has open, but after three skips in a row the report is made regardless.
TEST_F(DataServiceReportsTest, PeriodicReportWaitsForNoInodeButSkipsAtMostThreeTimes) {
  DataService& service = makeService();
  DataService::Implementation& impl = DataServiceImplementationTestPeer::implementation(service);
  const QarVersion version = kFirstVersionWithWindowsSharing;
  auto& skips = UsageStats::getInstance().registerCounter(DataService::Implementation::kReportSkipsCounter);
  // The counter belongs to the whole process, so earlier tests may have raised it; only the
  // difference counts.
  const auto skipsBefore = skips.load();
  MutexPool& inodes = DataServiceImplementationTestPeer(impl).inodeMutexes();
  inodes.lock(12345);  // as a read in progress holds its inode
  for (int period = 1; period <= 3; ++period) {
    EXPECT_TRUE(impl.periodicReservedInodesPacket(version).bytes().empty()) << "period " << period;
  }
  // The 8 bytes are type and length with no inodes. This call runs on the thread that holds the
  // lock, so a report that waited for inode 12345 would hang the test.
  EXPECT_EQ(impl.periodicReservedInodesPacket(version).bytes().size(), 8u) << "the fourth period reports";
  EXPECT_TRUE(impl.periodicReservedInodesPacket(version).bytes().empty()) << "skipping starts again";
  inodes.unlock(12345);
  EXPECT_EQ(impl.periodicReservedInodesPacket(version).bytes().size(), 8u);
  // Three skips before the forced report and one after it make 4; the two periods that did report
  // add nothing.
  EXPECT_EQ(skips.load() - skipsBefore, 4u);
}

TEST_F(DataServiceReportsTest, NewSessionGetsTheReportAtOnce) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  // Cleared before the restart, so that a 499 from the old session cannot satisfy the wait below.
  master_->log().clear();
  master_->stop();
  master_->start();
  ASSERT_TRUE(master_->log().waitForCount(499, 1, 10s));
  // The first report of the new session has to name the inode already; a later, corrected one
  // would not do. It has type 499 because no open here carried sharing.
  EXPECT_EQ(master_->log().ofType(499).front().packet.data, u32s({inode}));
  service.release(kCaller, d);
}

// Three descriptors share one inode, each opened under its own path. A notice must lead to a
// single callback, with the path of the first of them.
TEST_F(DataServiceReportsTest, FileLengthNoticesCallBackOncePerInodeWithTheLowestDescriptorsPath) {
  DataService& service = makeService();
  Notified notified;
  service.registerFileChangeNotifier([&](const std::string& path) { notified.add(path); });
  const uint32_t inode = createFile("f");
  const uint32_t closed = createFile("g");
  std::vector<uint64_t> descriptors;
  for (const char* path : {"/f1", "/f2", "/f3"})
    descriptors.push_back(service.open(kCaller, inode, path, 1, SharingInfo()).descriptor);
  // The body is an inode and a length. The callback receives just a path, so 777 is never
  // compared.
  auto notice = [](uint32_t i) { return TestbedPacket::make(4551, 0, WireWriter().u32(i).u64(777)); };
  // Handled in order on one link: the notice of the inode that is not open is in the set (and
  // dropped) by the time the pass that reports "/f1" ends.
  push(notice(closed));
  push(notice(inode));
  ASSERT_TRUE(notified.waitFor(1));
  // Opened only after its notice was dropped. Had that notice been kept, a later pass could now
  // find the inode open and report "/g", which the exact list below would reveal.
  const uint64_t dg = service.open(kCaller, closed, "/g", 1, SharingInfo()).descriptor;
  push(notice(inode));
  ASSERT_TRUE(notified.waitFor(2));
  {
    // Guards the list against a callback that adds to it during the comparison.
    std::lock_guard<std::mutex> lock(notified.mutex);
    EXPECT_EQ(notified.paths, (std::vector<std::string>{"/f1", "/f1"}));
  }
  for (uint64_t d : descriptors) service.release(kCaller, d);
  service.release(kCaller, dg);
}

// Two files get an error notice each, but with different statuses: 63 drops the restrictions of
// both descriptors of its inode, while 60 leaves those of the other file alone.
TEST_F(DataServiceReportsTest, SharingViolationsDropTheRestrictionsOfEveryDescriptor) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint32_t other = createFile("g");
  const uint64_t a = service.open(kCaller, inode, "/f", 1, SharingInfo{1, 1}).descriptor;
  const uint64_t b = service.open(kCaller, inode, "/f again", 1, SharingInfo{2, 3}).descriptor;
  const uint64_t c = service.open(kCaller, other, "/g", 1, SharingInfo{4, 4}).descriptor;
  // The body is a count of 1 followed by one entry, the inode and its status byte.
  auto errors = [](uint32_t i, uint8_t status) {
    return TestbedPacket::make(4496, 0, WireWriter().u32(1).u32(i).u8(status));
  };
  // Sent first on the same link, so a warning wrongly caused by it would come ahead of the two
  // that the test waits for.
  push(errors(other, 60));
  push(errors(inode, 63));
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Sharing restrictions for file", 2));
  EXPECT_EQ(log_->count("[WARNING] Sharing restrictions for file /f were forcibly dropped"), 1u);
  EXPECT_EQ(log_->count("[WARNING] Sharing restrictions for file /f again were forcibly dropped"), 1u);
  EXPECT_EQ(DataServiceImplementationTestPeer(service).sharing(inode), SharingInfo());
  EXPECT_EQ(DataServiceImplementationTestPeer(service).sharing(other), (SharingInfo{4, 4}));
  // Exactly two in total, both accounted for above, so none was written for /g.
  EXPECT_EQ(log_->countStartingWith("[WARNING] Sharing restrictions for file"), 2u);
  for (uint64_t d : {a, b, c}) service.release(kCaller, d);
}

// Descriptors are numbered from 1. Of seven, only 3 and 7 are still open when logging starts, and
// the log must open with a line for each, in ascending order, so that later lines refer to known
// descriptors.
TEST_F(DataServiceReportsTest, ReplayLogStartNamesTheOpenDescriptorsFirst) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  std::vector<uint64_t> open;
  for (int i = 1; i <= 7; ++i)
    open.push_back(service.open(kCaller, inode, "/f " + std::to_string(i), 1, SharingInfo()).descriptor);
  for (uint64_t d : {1, 2, 4, 5, 6}) service.release(kCaller, d);
  // The process id keeps test processes that run at the same time from writing to one file.
  const std::string file = ::testing::TempDir() + "/data_service_replay_" + std::to_string(::getpid()) + ".log";
  replayLog_.startLoggingToFile(file);
  uint8_t byte = 0;
  // The offset is 2^60, written out in the log as 1152921504606846976. The failed read still gets
  // a line, ending in its status.
  EXPECT_EQ(statusThrownBy([&] { service.pread(kCaller, 3, uint64_t{1} << 60, 1, &byte); }), QarStatus::kFileTooLarge);
  service.release(kCaller, 3);
  replayLog_.stopLoggingToFile();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(file);
  // Cuts off everything up to the first ": ", leaving the operation itself to compare.
  auto tail = [](const std::string& line) { return line.substr(line.find(": ") + 2); };
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(tail(lines[0]), "open(path=/f%203, mode=1) -> descriptor=3");
  EXPECT_EQ(tail(lines[1]), "open(path=/f%207, mode=1) -> descriptor=7");
  EXPECT_EQ(tail(lines[2]), "pread(descriptor=3, offset=1152921504606846976, size=1) -> ERROR status=67");
  EXPECT_EQ(tail(lines[3]), "release(descriptor=3) -> OK");
  service.release(kCaller, 7);
  // A log started after the service is gone writes nothing for it and reaches nothing of it.
  service.shutdown();
  replayLog_.startLoggingToFile(file);
  replayLog_.stopLoggingToFile();
  std::ifstream again(file);
  std::string line;
  EXPECT_FALSE(std::getline(again, line)) << line;
  std::filesystem::remove(file);
}

// The whole list is compared, so an extra line from work done inside an operation, such as a flush
// during release, would fail the test as surely as a lost one.
TEST_F(DataServiceReportsTest, EveryOperationWritesOneReplayLine) {
  DataService& service = makeService();
  const uint32_t inode = createFile("a b");
  createFile("c");
  const std::string file = ::testing::TempDir() + "/data_service_ops_" + std::to_string(::getpid()) + ".log";
  replayLog_.startLoggingToFile(file);
  const uint64_t d = service.open(kCaller, inode, "/a b", 3, SharingInfo{1, 2}).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  service.pwrite(kCaller, d, 10, data.size(), data.data());
  std::vector<uint8_t> buffer(100);
  service.pread(kCaller, d, 20, buffer.size(), buffer.data());
  service.fdatasync(kCaller, d, WriteCache::SyncMode::kAsync);
  service.ftruncate(kCaller, d, 5000);
  service.exchangeData(kCaller, "/a b", "/c");
  service.close(kCaller, d);
  service.release(kCaller, d);
  // The descriptor was released just before, so it is no longer known. The message is wrapped with
  // the operation's name, and the replay line ends in EXCEPTION rather than in a status as the
  // failed read's does.
  EXPECT_EQ(errorOf([&] { service.close(kCaller, d); }),
            "DataService::close(1) failed\n  caused by: Bad file descriptor");
  replayLog_.stopLoggingToFile();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(": ") + 2));
  std::filesystem::remove(file);
  // Spaces in paths are written as %20. The access mask and share mode appear because this open
  // carried sharing; the plain opens in the previous test log only path and mode.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "open(path=/a%20b, mode=3, accessMask=1, shareMode=2) -> descriptor=1",
                       "pwrite(descriptor=1, offset=10, size=1000) -> OK",
                       "pread(descriptor=1, offset=20, size=100) -> OK",
                       "fdatasync(descriptor=1, syncMode=1) -> OK",
                       "ftruncate(descriptor=1, length=5000) -> OK",
                       "exchangeData(lhsPath=/a%20b, rhsPath=/c) -> OK",
                       "close(descriptor=1) -> OK",
                       "release(descriptor=1) -> OK",
                       "close(descriptor=1) -> EXCEPTION",
                   }));
}

TEST_F(DataServiceReportsTest, OpenFilesAreListedByTheMasterForAPath) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  const uint32_t session = client_->currentSessionId();
  EXPECT_EQ(service.listOpenFiles(kCaller, "/f"),
            (std::vector<SessionOpenFileInfo>{{session, "session " + std::to_string(session), inode, 0, 0}}));
  // Checked before the further listings, as each request adds to the master's log. The path has
  // been resolved by then: the request carries the inode alone.
  ASSERT_EQ(count(4578), 1u);
  EXPECT_EQ(fieldsAfterId(master_->log().ofType(4578).back().packet), WireWriter().u32(inode).bytes());
  service.release(kCaller, d);
  EXPECT_TRUE(service.listOpenFiles(kCaller, "/f").empty());
  EXPECT_EQ(statusThrownBy([&] { service.listOpenFiles(kCaller, "/missing"); }), QarStatus::kNoSuchFileOrDirectory);
  // A status reply passes unwrapped, as every master status does.
  answerWith(4578, newStyleReply(4579, 0, WireWriter().u8(static_cast<uint8_t>(QarStatus::kPermissionDenied))));
  EXPECT_EQ(statusThrownBy([&] { service.listOpenFiles(kCaller, "/f"); }), QarStatus::kPermissionDenied);
}

TEST_F(DataServiceReportsTest, MetadataFileReleaseWaitsForItsDataThenBroadcasts) {
  DataService& service = makeService();
  const uint32_t inode = createFile("._x");
  const uint64_t d = service.open(kCaller, inode, "/dir/._x", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 100'000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  service.release(kCaller, d);
  // Read with no wait after release, so the data must have reached the chunkserver before release
  // returned.
  EXPECT_EQ(stored(inode, data.size()), data);
  ASSERT_TRUE(master_->log().waitForCount(4559, 1, 10s));
  EXPECT_EQ(master_->log().ofType(4559).back().packet.data,
            (WireWriter().u32(0).u32(inode).u16(0x40).bytes()));
}

TEST_F(DataServiceReportsTest, MetadataFileReleaseBroadcastsEvenWhenItsDataCannotBeStoredInTime) {
  DataService::Options o = serviceOptions();
  // Half the 600ms delay set below, so the flush made by release gives up while the write is still
  // pending.
  o.writeCache.requestTimeout = 300ms;
  DataService& service = makeService(o);
  const uint32_t inode = createFile("._z");
  const uint64_t d = service.open(kCaller, inode, "/._z", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  // The write-back cannot be stored before twice the flush's time-out has passed.
  server(0).writes().addFault(WriteFault::delayed(600ms));
  service.release(kCaller, d);
  // The timed-out flush leaves one warning and no exception, and the broadcast still goes out.
  EXPECT_EQ(log_->countStartingWith("[WARNING] Failed to flush data for metadata file /._z when releasing its "
                                    "descriptor: "),
            1u);
  ASSERT_TRUE(master_->log().waitForCount(4559, 1, 10s));
  EXPECT_EQ(master_->log().ofType(4559).back().packet.data, (WireWriter().u32(0).u32(inode).u16(0x40).bytes()));
  // The data is stored later all the same, and only then is the inode closed.
  ASSERT_TRUE(master_->log().waitForCount(4600, 1, 10s));
  // By the time the master has logged packet 4600, the delayed write must be complete, so the
  // bytes are compared without another wait.
  EXPECT_EQ(stored(inode, data.size()), data);
}

TEST_F(DataServiceReportsTest, MetadataFileReleaseFailuresAreOnlyWarnings) {
  // A master older than the broadcast refuses it (the client says so once per process).
  stopAll();
  start(testbed::TestbedVersion(2, 14, 3));
  // The refusal is remembered for the whole process. Without a reset here, an earlier test could
  // have used up the one message expected below; the reset at the end does the same for later
  // tests.
  MasterClientTestPeer::resetBroadcastRefusal();
  DataService& service = makeService();
  const uint32_t inode = createFile("._y");
  const uint64_t d = service.open(kCaller, inode, "/._y", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  service.release(kCaller, d);
  // The broadcast never reached the master at all, and release reported this as a warning instead
  // of throwing.
  EXPECT_EQ(count(4559), 0u);
  EXPECT_EQ(log_->countStartingWith("[WARNING] Failed to notify master server about a change to the metadata file /._y: "),
            1u);
  MasterClientTestPeer::resetBroadcastRefusal();
  // Despite the failed broadcast, release must go through to the end and leave the inode without
  // an open descriptor.
  EXPECT_FALSE(DataServiceImplementationTestPeer(service).isInodeOpen(inode));
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
