// Reads of a file whose writeback keeps failing, on test chunkservers and the service's manual clock:
// bytes the servers already hold are read at once, while data still to be written is waited for and
// never read from under it (neither its old bytes nor a file end short of it).
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "testbed/engine/fault_script.h"

namespace qar {
namespace data_service_test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr std::chrono::seconds kTimeout{5};
constexpr const char* kAttemptFailed = "[WARNING] Attempt to write file /f failed and will be retried: ";

class DataServiceFailingWritebackTest : public DataServiceFixture {
 protected:
  // One worker on clock_ that retries for an hour: the data is never given up in a test.
  DataService::Options writebackOptions() {
    DataService::Options o = clockedOptions(clock_, kTimeout);
    o.writeCache.writebackThreads = 1;
    o.writeCache.writeRetryTimeout = std::chrono::hours(1);
    o.writeCache.writeBuffersInodeSizeSoftLimit = kBlock;  // written back at once
    return o;
  }

  // The bytes of a read on a thread of its own, or its error.
  struct Read {
    std::future<std::string> error;
    std::vector<uint8_t> bytes;
  };
  // Reads live in `reads`, which the test makes before whatever ends the waits on a failure
  // (EndEveryWait): a read's future waits for its thread when it goes.
  using Reads = std::vector<std::unique_ptr<Read>>;
  static Read& startRead(Reads& reads, DataService& service, uint64_t d, uint64_t offset, uint64_t size) {
    Read* r = reads.emplace_back(std::make_unique<Read>()).get();
    r->bytes.resize(size);
    r->error = std::async(std::launch::async, [&service, d, offset, r] {
      try {
        r->bytes.resize(service.pread(kCaller, d, offset, r->bytes.size(), r->bytes.data()));
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    });
    return *r;
  }
  static bool ready(Read& read) { return read.error.wait_for(test_deadline::kPatience) == std::future_status::ready; }
  static std::vector<uint8_t> zeros(uint64_t size) { return std::vector<uint8_t>(size, 0); }
  static std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Ends whatever a failed assertion leaves waiting (retries, reads) before the service goes.
  struct EndEveryWait {
    DataServiceFailingWritebackTest& test;
    ~EndEveryWait() {
      test.server(0).writes().clearFaults();
      test.clock_.advance(std::chrono::hours(24));
    }
  };

  ManualClock clock_;  // outlives the service, which TearDown destroys
};

// An 8 MiB file is stored; then a block in its middle and one beyond its end wait for a chunkserver
// that refuses every write. Reads of the stored bytes before them need neither: they answer at once,
// and read nothing ahead into the waiting block (whose old bytes a later read would otherwise get).
// A read of the waiting block, and one that meets the servers' end of the file while data waits
// beyond it, wait for the writeback, and get the new bytes, and the file's new length, once the
// chunkserver takes them.
TEST_F(DataServiceFailingWritebackTest, StoredBytesAreReadWhileOnlyDataStillToBeWrittenIsWaitedFor) {
  const DataService::Options o = writebackOptions();
  DataService& service = makeService(o);
  const uint32_t inode = createFile("f", {}, 16);  // chunks placed beyond the end, for the block written there
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  Reads reads;
  const EndEveryWait cleanUp{*this};
  const std::vector<uint8_t> old = pattern(inode, 0, 8 * kMiB);
  service.pwrite(kCaller, d, 0, old.size(), old.data());
  ASSERT_FALSE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync));
  ASSERT_EQ(stored(inode, old.size()), old);

  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  constexpr uint64_t kMiddle = 5 * kMiB + kMiB / 2;
  constexpr uint64_t kBeyond = 12 * kMiB;
  const std::vector<uint8_t> middle = pattern(inode + 1, kMiddle, kBlock);
  const std::vector<uint8_t> beyond = pattern(inode + 2, kBeyond, kBlock);
  service.pwrite(kCaller, d, kMiddle, middle.size(), middle.data());
  service.pwrite(kCaller, d, kBeyond, beyond.size(), beyond.data());
  ASSERT_TRUE(log_->waitForLinesStartingWith(kAttemptFailed, 1));

  // Sequential reads of 2 MiB, whose read-ahead would reach the middle block.
  for (uint64_t offset : {uint64_t{0}, 2 * kMiB}) {
    SCOPED_TRACE(offset);
    Read& read = startRead(reads, service, d, offset, 2 * kMiB);
    ASSERT_TRUE(ready(read)) << "a read of stored bytes waits for the failing writeback";
    EXPECT_EQ(read.error.get(), "");
    EXPECT_TRUE(read.bytes == std::vector<uint8_t>(old.begin() + offset, old.begin() + offset + 2 * kMiB));
  }

  Read& ofMiddle = startRead(reads, service, d, kMiddle, kBlock);
  Read& atEnd = startRead(reads, service, d, 8 * kMiB - 4096, kBlock);
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + kTimeout, 2)) << "both reads wait for the writeback";
  server(0).writes().clearFaults();
  ASSERT_TRUE(endRetryPause(clock_, o.writeCache));
  for (Read* read : {&ofMiddle, &atEnd}) {
    ASSERT_TRUE(ready(*read));
    EXPECT_EQ(read->error.get(), "");
  }
  EXPECT_TRUE(ofMiddle.bytes == middle) << "the block's old bytes, not the written ones";
  EXPECT_TRUE(atEnd.bytes == joined(std::vector<uint8_t>(old.end() - 4096, old.end()), zeros(kBlock - 4096)))
      << atEnd.bytes.size() << " bytes: the servers' end of the file, not its own";
  service.release(kCaller, d);
}

// The data of a writer is lost while a reader has the file open too: the reader's sync point (an
// fsync, or a close with flush-on-close) fails, but leaves the loss to the writer's, which fails
// once; only then do both succeed again.
TEST_F(DataServiceFailingWritebackTest, AReadersSyncPointHearsOfALossButLeavesItToTheWriter) {
  DataService::Options o = writebackOptions();
  o.writeCache.writeRetryTimeout = std::chrono::milliseconds(100);
  DataService& service = makeService(o);
  const uint32_t inode = createFile("f");
  const uint64_t writer = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const uint64_t reader = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  const EndEveryWait cleanUp{*this};
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  const std::vector<uint8_t> data = pattern(inode, 0, kBlock);
  service.pwrite(kCaller, writer, 0, data.size(), data.data());
  ASSERT_TRUE(failedPassesLoseTheData(clock_, o.writeCache, kAttemptFailed,
                                      "[ERROR] Data was permanently lost when writing file /f: IO error"));
  server(0).writes().clearFaults();

  const auto failure = [](uint64_t d) {
    return "DataService::fdatasync(" + std::to_string(d) + ") failed\n  caused by: some data was lost for /f (IO error)";
  };
  const auto sync = [&](uint64_t d) { return errorOf([&] { service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync); }); };
  EXPECT_EQ(sync(reader), failure(reader));
  EXPECT_EQ(sync(reader), failure(reader)) << "the reader took the loss";
  EXPECT_EQ(sync(writer), failure(writer)) << "the writer was not told";
  EXPECT_NO_THROW(service.fdatasync(kCaller, writer, WriteCache::SyncMode::kSync)) << "told twice";
  EXPECT_NO_THROW(service.fdatasync(kCaller, reader, WriteCache::SyncMode::kSync));
  service.release(kCaller, reader);
  service.release(kCaller, writer);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
