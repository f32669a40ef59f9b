// Reads of a file right after a read of it ran out of time, on test chunkservers and the service's
// manual clock: each tries the servers itself and fails, if it does, after a wait of its own, named
// in its message.
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "testbed/engine/fault_script.h"
#include "testbed/master/operation_table.h"

namespace qar {
namespace data_service_test {
namespace {

constexpr std::chrono::seconds kTimeout{7};
// What the service allows a read that comes right after one ran out of time.
constexpr std::chrono::milliseconds kProbe{200};
// The master session's request time-out in the tests whose session runs on the manual clock: longer
// than a read's whole time.
constexpr std::chrono::seconds kMasterTimeout{30};
// A stretch of the tests' one-chunk file far from its first bytes.
constexpr uint64_t kFar = kChunkSize / 2;

class DataServiceReadAfterFailureTest : public DataServiceFixture {
 protected:
  DataService& makeClockedService() { return makeService(clockedOptions(clock_, kTimeout)); }
  // A one-chunk file that server 0 serves from its store; its bytes in contents_.
  uint32_t createStoredFile() {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, "f", 'f', 0644, 0, 0, inode), testbed::ns_status::kOk);
    const NodeChunk chunk{nextChunkId_++, 1, 0};
    const auto stored = server(0).store().putGenerated(chunk.chunkId, chunk.version, kChunkSize, 59, {ChunkPart()});
    contents_.assign(stored->bytes(), stored->bytes() + kChunkSize);
    EXPECT_EQ(ns().placeChunk(inode, 0, chunk, layout(Geometry{})), testbed::ns_status::kOk);
    EXPECT_EQ(ns().setLength(inode, kChunkSize), testbed::ns_status::kOk);
    return inode;
  }
  // A one-chunk file whose chunk the master places on no server: every read attempt fails at once.
  uint32_t createFileWithoutCopies() {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, "f", 'f', 0644, 0, 0, inode), testbed::ns_status::kOk);
    EXPECT_EQ(ns().placeChunk(inode, 0, NodeChunk{nextChunkId_++, 1, 0}, {}), testbed::ns_status::kOk);
    EXPECT_EQ(ns().setLength(inode, kChunkSize), testbed::ns_status::kOk);
    return inode;
  }
  // A read of the file's 4 KiB at `offset` (its first by default) through `d` on a thread of its own:
  // its bytes, or its error.
  std::future<std::string> startRead(DataService& service, uint64_t d, uint64_t offset = 0) {
    return std::async(std::launch::async, [&service, d, offset, this] {
      std::vector<uint8_t> buffer(4096);
      std::string error = "";
      try {
        service.pread(kCaller, d, offset, buffer.size(), buffer.data());
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) return error;
      const auto first = contents_.begin() + static_cast<std::ptrdiff_t>(offset);
      return buffer == std::vector<uint8_t>(first, first + 4096) ? std::string("bytes") : std::string("wrong bytes");
    });
  }
  // Silences the chunkserver and lets a read of `d`, its first, run out of its whole time.
  void timeOutARead(DataService& service, uint64_t d) {
    server(0).setSilent(true);
    std::future<std::string> failed = startRead(service, d);
    ASSERT_TRUE(server(0).waitForReads(1, std::chrono::milliseconds(test_deadline::kPatience)));
    clock_.advance(kTimeout);
    ASSERT_TRUE(ready(failed));
    EXPECT_EQ(failed.get(), timedOut(d, "7 s"));
  }
  static std::string timedOut(uint64_t d, const std::string& within, uint64_t offset = 0) {
    return "DataService::pread(" + std::to_string(d) + ", " + std::to_string(offset) +
           ", 4096) failed\n  caused by: /f couldn't be read within " + within;
  }
  // Whether server 0 gets a request that starts at `offset` of the chunk, within the tests'
  // patience: the request of the one read of that offset. A count of requests would also count those
  // an earlier read of other bytes sent again when the clock moved it past its standby time.
  bool waitForRequestAt(uint64_t offset) {
    for (size_t looked = 0;; ++looked) {
      if (!server(0).waitForReads(looked + 1, std::chrono::milliseconds(test_deadline::kPatience))) return false;
      if (server(0).reads()[looked].request.offset == offset) return true;
    }
  }
  static bool ready(std::future<std::string>& read) {
    return read.wait_for(test_deadline::kPatience) == std::future_status::ready;
  }
  static bool stillWaiting(std::future<std::string>& read) {
    return read.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  }

  // Ends every read a failed assertion leaves waiting before the service and the clock go.
  struct EndEveryRead {
    DataServiceReadAfterFailureTest& test;
    ~EndEveryRead() {
      test.server(0).setSilent(false);
      test.clock_.advance(std::chrono::hours(24));
    }
  };

  ManualClock clock_;  // outlives the service, which TearDown destroys
  std::vector<uint8_t> contents_;
};

// A read that ran out of time while the chunkserver was silent does not make the next read fail: the
// server speaks again, and the next read, at the same moment, gets the bytes.
TEST_F(DataServiceReadAfterFailureTest, AReadRightAfterATimedOutOneGetsTheBytesFromServersBackAgain) {
  DataService& service = makeClockedService();
  const uint32_t inode = createStoredFile();
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  const EndEveryRead cleanUp{*this};
  ASSERT_NO_FATAL_FAILURE(timeOutARead(service, d));

  server(0).setSilent(false);
  std::future<std::string> next = startRead(service, d);
  ASSERT_TRUE(ready(next));
  EXPECT_EQ(next.get(), "bytes");
  service.release(kCaller, d);
}

// Two reads wait on one stripe read of a silent chunkserver, the second from 3 s later: when the first
// runs out of time the second does not take its error, but fails at its own deadline, after its own
// 7 s. A read that comes right after that tries the server for a short while and names that while.
TEST_F(DataServiceReadAfterFailureTest, ReadsWaitingOnOneFailingFetchEachFailAfterTheirOwnWait) {
  DataService& service = makeClockedService();
  const uint32_t inode = createStoredFile();
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  // Declared before the clean-up, so that a failed assertion ends their reads before they go: a
  // future of std::async waits for its read.
  std::future<std::string> first, second, right;
  const EndEveryRead cleanUp{*this};
  server(0).setSilent(true);
  first = startRead(service, d);
  ASSERT_TRUE(server(0).waitForReads(1, std::chrono::milliseconds(test_deadline::kPatience)));
  clock_.advance(std::chrono::seconds(3));
  second = startRead(service, d);
  // The second waits for the stream the first reads, until its own deadline.
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + kTimeout, 1));
  clock_.advance(std::chrono::seconds(4));
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), timedOut(d, "7 s"));
  // It reads the chunkserver again itself, with the 3 s it has left.
  ASSERT_TRUE(server(0).waitForReads(2, std::chrono::milliseconds(test_deadline::kPatience)));
  EXPECT_TRUE(stillWaiting(second));
  clock_.advance(std::chrono::seconds(3));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get(), timedOut(d, "7 s"));

  // Of another stretch of the file, so that its own request tells that it has taken its time.
  right = startRead(service, d, kFar);
  ASSERT_TRUE(waitForRequestAt(kFar));
  EXPECT_TRUE(stillWaiting(right));
  clock_.advance(kProbe);
  ASSERT_TRUE(ready(right));
  EXPECT_EQ(right.get(), timedOut(d, "200 ms", kFar));
  service.release(kCaller, d);
}

// Reads back to back after a timed-out one each try the server briefly, but for one time-out only:
// then a read waits its whole time again, so that a server that came back slower than the short try
// is read once more, rather than every read of a busy file failing for as long as reads keep coming.
TEST_F(DataServiceReadAfterFailureTest, ShortTriesAfterATimedOutReadLastOneTimeOut) {
  DataService& service = makeClockedService();
  const uint32_t inode = createStoredFile();
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  const EndEveryRead cleanUp{*this};
  ASSERT_NO_FATAL_FAILURE(timeOutARead(service, d));

  const Clock::TimePoint runStart = clock_.now();
  size_t serverReads = 1;
  while (clock_.now() - runStart < kTimeout) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - runStart).count());
    std::future<std::string> brief = startRead(service, d);
    ASSERT_TRUE(server(0).waitForReads(++serverReads, std::chrono::milliseconds(test_deadline::kPatience)));
    EXPECT_TRUE(stillWaiting(brief));
    clock_.advance(kProbe);
    ASSERT_TRUE(ready(brief));
    ASSERT_EQ(brief.get(), timedOut(d, "200 ms"));
  }
  std::future<std::string> whole = startRead(service, d);
  ASSERT_TRUE(server(0).waitForReads(++serverReads, std::chrono::milliseconds(test_deadline::kPatience)));
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(stillWaiting(whole));
  clock_.advance(kTimeout - std::chrono::seconds(1));
  ASSERT_TRUE(ready(whole));
  EXPECT_EQ(whole.get(), timedOut(d, "7 s"));
  service.release(kCaller, d);
}

// A read that blocks the reader already held served, right after a read the silent chunkserver did
// not answer in time, heard nothing from the servers: the next read that needs the chunkserver still
// tries it for the short while only, as the readers the kernel lets in behind a failed one do.
TEST_F(DataServiceReadAfterFailureTest, AReadOfHeldBytesDoesNotEndTheShortTriesAfterATimedOutRead) {
  // Read-only, without read-ahead: every request the chunkserver gets is one read's own.
  constexpr uint8_t kReadOnlyNoReadAhead = 0x1 | 0x08;
  DataService& service = makeClockedService();
  const uint32_t inode = createStoredFile();
  const uint64_t d = service.open(kCaller, inode, "/f", kReadOnlyNoReadAhead, SharingInfo()).descriptor;
  std::future<std::string> first;
  std::future<std::string> failed;
  std::future<std::string> held;
  std::future<std::string> right;
  const EndEveryRead cleanUp{*this};
  first = startRead(service, d);
  ASSERT_TRUE(ready(first));
  ASSERT_EQ(first.get(), "bytes");

  server(0).setSilent(true);
  failed = startRead(service, d, kFar);
  ASSERT_TRUE(waitForRequestAt(kFar));
  clock_.advance(kTimeout);
  ASSERT_TRUE(ready(failed));
  EXPECT_EQ(failed.get(), timedOut(d, "7 s", kFar));

  const size_t readsBefore = server(0).reads().size();
  held = startRead(service, d);
  ASSERT_TRUE(ready(held));
  EXPECT_EQ(held.get(), "bytes");
  EXPECT_EQ(server(0).reads().size(), readsBefore) << "held bytes served it";

  right = startRead(service, d, kFar);
  ASSERT_TRUE(server(0).waitForReads(readsBefore + 1, std::chrono::milliseconds(test_deadline::kPatience)));
  EXPECT_TRUE(stillWaiting(right));
  clock_.advance(kProbe);
  ASSERT_TRUE(ready(right));
  EXPECT_EQ(right.get(), timedOut(d, "200 ms", kFar));
  service.release(kCaller, d);
}

// The pause between attempts of a read that keeps failing at once (no copy of the chunk anywhere)
// ends at the read's deadline: a read right after a timed-out one, allowed 200 ms, fails after them
// as its message says, not after a whole pause of 3 s.
TEST_F(DataServiceReadAfterFailureTest, PausesBetweenAttemptsEndAtTheReadsDeadline) {
  constexpr std::chrono::seconds kPause{3};
  DataService::Options o = serviceOptions();
  o.clock = &clock_;
  o.requestTimeout = kTimeout;
  o.readRetryPause = kPause;
  DataService& service = makeService(o);
  const uint32_t inode = createFileWithoutCopies();
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  std::future<std::string> failed;
  std::future<std::string> right;
  const EndEveryRead cleanUp{*this};
  const Clock::TimePoint start = clock_.now();
  failed = startRead(service, d);
  for (const std::chrono::seconds end : {kPause, 2 * kPause, std::chrono::seconds(kTimeout)}) {
    SCOPED_TRACE(end.count());
    ASSERT_TRUE(clock_.waitForBlockedUntil(start + end, 1));
    EXPECT_TRUE(stillWaiting(failed));
    clock_.advance(start + end - clock_.now());
  }
  ASSERT_TRUE(ready(failed));
  EXPECT_EQ(failed.get(), timedOut(d, "7 s"));

  const Clock::TimePoint next = clock_.now();
  right = startRead(service, d);
  ASSERT_TRUE(clock_.waitForBlockedUntil(next + kProbe, 1));
  clock_.advance(kProbe);
  ASSERT_TRUE(ready(right));
  EXPECT_EQ(right.get(), timedOut(d, "200 ms"));
  service.release(kCaller, d);
}

// A read asks the master where the chunk lies within its own time: with the master silent, a read
// fails at its deadline, not at the session's longer request time-out, and a read right after it
// fails after the short while it is allowed, as its message says.
TEST_F(DataServiceReadAfterFailureTest, AMasterQueryOfAReadEndsAtTheReadsDeadline) {
  connectOnClock(clock_, kMasterTimeout);
  DataService& service = makeClockedService();
  const uint32_t inode = createStoredFile();
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  const EndEveryRead cleanUp{*this};
  master_->script().add(testbed::op::kReadChunk, testbed::ScriptAction::drop(), testbed::FaultScript::kForever);
  const struct {
    std::chrono::nanoseconds allowed;
    std::string within;
  } reads[] = {{kTimeout, "7 s"}, {kProbe, "200 ms"}};
  size_t queries = 0;
  for (const auto& read : reads) {
    SCOPED_TRACE(read.within);
    const Clock::TimePoint start = clock_.now();
    std::future<std::string> failed = startRead(service, d);
    ASSERT_TRUE(master_->log().waitForCount(testbed::op::kReadChunk, ++queries, test_deadline::kPatience));
    ASSERT_TRUE(clock_.waitForBlockedUntil(start + read.allowed, 1));
    EXPECT_TRUE(stillWaiting(failed));
    clock_.advance(read.allowed);
    ASSERT_TRUE(ready(failed));
    EXPECT_EQ(failed.get(), timedOut(d, read.within));
  }
  master_->script().clear(testbed::op::kReadChunk);
  service.release(kCaller, d);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
