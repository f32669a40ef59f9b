#include "mount/fuse_request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ios>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/configuration.h"
#include "mount/fuse_request_test_util.h"
#include "mount/unix_configuration.h"
#include "qar_common/core/manual_clock.h"
#include "master/master_request_count.h"
#include "transport/histogram_stats.h"

namespace qar {
namespace {

using namespace std::chrono_literals;

// The first three numbers are what request.caller() is compared with and what opens each
// operation-log line, "1001 1002 1003 ...". The fourth, an octal literal, does not appear in that
// line.
FuseCaller testCaller() { return FuseCaller{1001, 1002, 1003, 022}; }

// Puts the request seams on a manual clock, a fixed caller and histograms of 10 buckets of 100 ms,
// with paths decomposed, and captures the process log at DEBUG.
class FuseRequestTest : public ::testing::Test {
 protected:
  // The current environment and logger are saved before they are replaced, since TearDown has
  // nothing else to restore them from. The logger is owned by a unique_ptr and so has to be moved
  // out, not copied.
  void SetUp() override {
    savedEnvironment_ = gFuseRequestEnvironment;
    gFuseRequestEnvironment = FuseRequestEnvironment{&testCaller, &clock_, &histograms_.requests, true};
    savedLogger_ = std::move(LoggerProvider::internalInstance());
    LoggerProvider::internalInstance() =
        std::make_unique<LevelAwareLogger>(&log_, LogSeverity::kDebug, TimePrecision::kSeconds);
  }
  // The globals refer to clock_, histograms_ and log_, which are members of the fixture. They must
  // be restored here, before the members are destroyed, or later code would reach dead objects.
  void TearDown() override {
    LoggerProvider::internalInstance() = std::move(savedLogger_);
    gFuseRequestEnvironment = savedEnvironment_;
  }

  // Gives 0 for a name that is not in the map, so it cannot tell a missing counter from one at
  // zero.
  static unsigned long long counter(const std::string& name) { return UsageStats::getInstance().getMap()[name]; }
  uint64_t requestBucket(size_t index) const { return histograms_.requests.histogram().getBucket(index).count; }

  // Static, so that it keeps counting across fixture objects: a test repeated in the same process
  // still gets a kind that was never registered.
  static inline int kinds_ = 0;
  ManualClock clock_;
  std::stringstream log_;
  HistogramStats histograms_{100ms, 10, UsageStats::getInstance()};

 private:
  FuseRequestEnvironment savedEnvironment_;
  std::unique_ptr<AbstractLevelAwareLogger> savedLogger_;
};

// One exception and the traces expected of it. The errno and the line's ending are separate
// expectations because one does not determine the other: the detailed status gives -EACCES while
// its line ends in UNKNOWN EXCEPTION.
struct ErrnoCase {
  const char* kind;
  std::function<void()> raise;
  int result;
  const char* lineEnd;
  // The severity at its start also matters: a text beginning with [DEBUG] makes the test require
  // that no [ERROR] was logged at all.
  const char* logged;
};

TEST_F(FuseRequestTest, EveryExceptionBecomesANegativeErrnoAndALineEnding) {
  const ErrnoCase cases[] = {
      {"server status", [] { throw QarError(kNoSuchFileOrDirectory); }, -ENOENT, " -> ERROR: No such file or directory",
       "[DEBUG] Error in callback FUSE.errno: No such file or directory"},
      {"missing attribute", [] { throw QarError(kAttributeNotFound); }, -ENODATA, " -> ERROR: Attribute not found",
       "[DEBUG] Error in callback FUSE.errno: Attribute not found"},
      {"status whose errno is 0", [] { throw QarError(kOk); }, -EIO, " -> ERROR: OK",
       "[DEBUG] Error in callback FUSE.errno: OK"},
      {"status without errno", [] { throw QarError(kIoError); }, -EIO, " -> ERROR: IO error",
       "[DEBUG] Error in callback FUSE.errno: IO error"},
      {"detailed status", [] { throw QarDetailedError(kPermissionDenied, "denied", "by policy"); }, -EACCES,
       " -> UNKNOWN EXCEPTION", "[DEBUG] Error in callback FUSE.errno: Permission denied"},
      {"local failure", [] { throw Exception("broken"); }, -EIO, " -> EXCEPTION: broken",
       "[ERROR] Exception in callback FUSE.errno: broken"},
      {"local failure with errno", [] { throw Exception("refused", kPermissionDenied); }, -EACCES,
       " -> EXCEPTION: refused (Permission denied)",
       "[ERROR] Exception in callback FUSE.errno: refused (Permission denied)"},
      {"standard exception", [] { throw std::runtime_error("bad map"); }, -EIO, " -> EXCEPTION: bad map",
       "[ERROR] Exception in callback FUSE.errno: bad map"},
      {"anything else", [] { throw 7; }, -EIO, " -> UNKNOWN EXCEPTION",
       "[ERROR] Unknown exception in callback FUSE.errno"},
  };
  auto& entry = gRequestStats.getRequestTypeEntry("errno");
  for (const ErrnoCase& c : cases) {
    SCOPED_TRACE(c.kind);
    // A fresh log for each case, so that the entries read back are this case's alone and can be
    // compared as a whole.
    Oplog<char> oplog(4096);
    oplog.enableInMemoryOplog();
    log_.str("");
    const int result = runFuseRequest(entry, &oplog, [&](FuseRequest& request) {
      request.line() << "errno(path=/x)";
      // Time passes before the throw, so the "<5 us>" expected below shows that a failed request
      // is timed as well.
      clock_.advance(5us);
      c.raise();
      return 0;
    });
    EXPECT_EQ(result, c.result);
    // The entry is the caller, the count of master requests (0 here), the body's text, the ending
    // and the time. The "local failure" case gives "1001 1002 1003 0 errno(path=/x) -> EXCEPTION:
    // broken  <5 us>".
    EXPECT_EQ(fuse_request_test::oplogEntries(oplog),
              std::vector<std::string>{std::string("1001 1002 1003 0 errno(path=/x)") + c.lineEnd + "  <5 us>"});
    EXPECT_NE(log_.str().find(c.logged), std::string::npos) << log_.str();
    if (std::string(c.logged).starts_with("[DEBUG]")) {
      EXPECT_EQ(log_.str().find("[ERROR]"), std::string::npos) << log_.str();
    }
  }
}

// A failure repeated with other numbers (a descriptor, an offset, the time waited) writes one ERROR
// line per interval, and the first after it carries the count held back; another file's goes through.
TEST_F(FuseRequestTest, FailureLinesAlikeButForTheirNumbersAreHeldBackForAnInterval) {
  // Runs on the fixture's clock, so the interval passes only through the steps' advances. The
  // environment points to this local until TearDown, so no request may run once the test body has
  // ended.
  LogRateLimiter limiter(10s, clock_);
  gFuseRequestEnvironment.failureLines = &limiter;
  auto& entry = gRequestStats.getRequestTypeEntry("read");
  Oplog<char> oplog(4096);
  struct Step {
    std::chrono::seconds after;  // since the step before
    const char* what;
    const char* logged;  // "" when held back
  };
  // The steps fall at 0, 1, 2, 9 and 10 s. The /f failure is logged at 0 s and held back at 1 s
  // and 9 s; at 10 s the interval since its first line is over, so it is logged with a count of 2.
  // The /g line at 2 s has a different text apart from numbers, so it is neither held back nor
  // counted.
  const Step steps[] = {
      {0s, "pread(7, 65536, 4096) failed: /f within 5 s",
       "[ERROR] Exception in callback FUSE.read: pread(7, 65536, 4096) failed: /f within 5 s\n"},
      {1s, "pread(8, 131072, 65536) failed: /f within 20 s", ""},
      {1s, "pread(9, 0, 4096) failed: /g within 5 s",
       "[ERROR] Exception in callback FUSE.read: pread(9, 0, 4096) failed: /g within 5 s\n"},
      {7s, "pread(7, 0, 1) failed: /f within 5 s", ""},
      {1s, "pread(31, 2, 3) failed: /f within 5 s",
       "[ERROR] Exception in callback FUSE.read: pread(31, 2, 3) failed: /f within 5 s"
       " (2 similar messages suppressed)\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.advance(step.after);
    // Emptied before each step, so that a held-back failure must leave the log completely empty.
    log_.str("");
    EXPECT_EQ(runFuseRequest(entry, &oplog, [&](FuseRequest&) -> int { throw Exception(step.what); }), -EIO);
    const std::string logged = log_.str();
    if (*step.logged == '\0') {
      EXPECT_EQ(logged, "");
    } else {
      // Only the end is compared, as the logger puts its own prefix first. The expected text
      // includes the newline, so an unexpected suppression count would fail the match.
      EXPECT_TRUE(logged.ends_with(step.logged)) << logged;
    }
  }
}

// A status the work ends with through failWithStatus, without throwing it, leaves what the same
// status thrown leaves: the errno, the line with its ending and one elapsed time, the DEBUG text.
TEST_F(FuseRequestTest, AStatusReturnedEndsTheRequestAsTheSameStatusThrown) {
  auto& entry = gRequestStats.getRequestTypeEntry("errno");
  struct Ending {
    int result;
    std::vector<std::string> lines;
    std::string logged;
  };
  // Runs the same body both ways, with the same text and the same 5 us, so that any difference
  // between the two endings comes from how the status left the body.
  auto end = [&](bool thrown, QarStatus status) {
    Oplog<char> oplog(4096);
    oplog.enableInMemoryOplog();
    log_.str("");
    const int result = runFuseRequest(entry, &oplog, [&](FuseRequest& request) {
      request.line() << "errno(path=/x)";
      clock_.advance(5us);
      if (thrown) throw QarError(status);
      return request.failWithStatus(status);
    });
    return Ending{result, fuse_request_test::oplogEntries(oplog), log_.str()};
  };
  for (const QarStatus status : {kNoSuchFileOrDirectory, kAttributeNotFound, kOk, kIoError}) {
    SCOPED_TRACE(errorString(status));
    const Ending thrown = end(true, status);
    const Ending returned = end(false, status);
    // Equality alone would also hold if both ways returned 0; this requires an error even for kOk,
    // which has no errno of its own.
    EXPECT_LT(returned.result, 0);
    EXPECT_EQ(returned.result, thrown.result);
    // Compared with the literal text too, so that two equally wrong lines do not pass, nor one
    // with the elapsed time written twice.
    EXPECT_EQ(returned.lines, (std::vector<std::string>{"1001 1002 1003 0 errno(path=/x) -> ERROR: " +
                                                        errorString(status) + "  <5 us>"}));
    EXPECT_EQ(returned.lines, thrown.lines);
    EXPECT_NE(returned.logged.find("[DEBUG] Error in callback FUSE.errno: " + errorString(status)), std::string::npos)
        << returned.logged;
  }
}

TEST_F(FuseRequestTest, InactiveLogWritesNoLineButCountsAndTimes) {
  auto& entry = gRequestStats.getRequestTypeEntry("quiet");
  Oplog<char> oplog(4096);
  const auto total = counter("requests.total");
  const auto quiet = counter("requests.total.quiet");
  // Buckets are 100 ms wide, so the 250 ms spent in the body belong to index 2, which covers 200
  // to 300 ms.
  const auto bucket = requestBucket(2);
  const int result = runFuseRequest(entry, &oplog, [&](FuseRequest& request) {
    EXPECT_FALSE(request.logging());
    request.line() << "quiet(path=/x)";
    EXPECT_EQ(request.line().str(), "");
    clock_.advance(250ms);
    return 42;
  });
  EXPECT_EQ(result, 42);
  // Switched on only after the request has ended: an empty tail then shows that the line was not
  // kept and written later.
  oplog.enableInMemoryOplog();
  EXPECT_EQ(oplog.inMemoryTail(), "");
  EXPECT_EQ(counter("requests.total.quiet"), quiet + 1);
  EXPECT_EQ(counter("requests.total"), total + 1);
  EXPECT_EQ(requestBucket(2), bucket + 1);
}

TEST_F(FuseRequestTest, ActiveLogWritesCallerCountTextAndElapsedTimeInDecimal) {
  auto& entry = gRequestStats.getRequestTypeEntry("active");
  Oplog<char> oplog(4096);
  oplog.enableInMemoryOplog();
  // The count is kept per thread and goes on across requests, so a request has to report only what
  // was added since it began: 0 at first, then 2, not 11.
  for (int i = 0; i < 9; ++i) countMasterRequestOfThisThread();  // made before: not the request's
  runFuseRequest(entry, &oplog, [&](FuseRequest& request) {
    EXPECT_EQ(request.caller(), (Caller{1001, 1002, 1003}));
    EXPECT_EQ(request.masterRequests(), 0u);
    // std::oct stays set on the stream after the mode is written. The elapsed time must still come
    // out as 1234, where an octal stream would print 2322.
    request.line() << "active(path=/d, mode=" << std::oct << 0755 << ") -> OK";
    countMasterRequestOfThisThread();  // as the master connection counts its requests
    countMasterRequestOfThisThread();
    EXPECT_EQ(request.masterRequests(), 2u);
    clock_.advance(1234us);
    return 0;
  });
  // A request that ends before writing anything leaves no line.
  runFuseRequest(entry, &oplog, [&](FuseRequest&) -> int { throw std::out_of_range("no handle"); });
  EXPECT_EQ(fuse_request_test::oplogEntries(oplog),
            std::vector<std::string>{"1001 1002 1003 2 active(path=/d, mode=755) -> OK  <1234 us>"});
  EXPECT_NE(log_.str().find("[ERROR] Exception in callback FUSE.active: no handle"), std::string::npos);
}

// Any user picks the paths a request names: one holding a line break and a made-up entry of uid 0
// yields one operation-log line (and one process-log line when the request fails on it).
TEST_F(FuseRequestTest, ALineBreakInAPathDoesNotStartALineOfItsOwn) {
  auto& entry = gRequestStats.getRequestTypeEntry("forged");
  Oplog<char> oplog(4096);
  oplog.enableInMemoryOplog();
  // The text after the line break has the form of a whole entry, timestamp included, so
  // oplogEntries would accept it as a line; the check that there is exactly one entry is what
  // catches a split.
  const std::string path = "/nothere\n2026-12-17 02:50:01.000000 0 0 1 1 unlink(path=secret) -> OK  <1 us>";
  const int result = runFuseRequest(entry, &oplog, [&](FuseRequest& request) -> int {
    request.line() << "forged(path=" << path << ")";
    throw Exception("no such file " + path);
  });
  EXPECT_EQ(result, -EIO);
  const std::vector<std::string> lines = fuse_request_test::oplogEntries(oplog);
  ASSERT_EQ(lines.size(), 1u) << oplog.inMemoryTail();
  // rfind with position 0 tests for a prefix. The break has to appear as a backslash and an n,
  // with the rest of the path following on the same line.
  EXPECT_EQ(lines[0].rfind("1001 1002 1003 0 forged(path=/nothere\\n2026-12-17 02:50:01.000000 0 0 1 1 unlink(", 0),
            0u)
      << lines[0];
  std::vector<std::string> logLines;
  std::istringstream logText(log_.str());
  for (std::string line; std::getline(logText, line);) logLines.push_back(line);
  ASSERT_EQ(logLines.size(), 1u) << log_.str();
  EXPECT_NE(logLines[0].find("no such file /nothere\\n2026-12-17 02:50:01.000000 0 0 1 1 unlink"), std::string::npos)
      << logLines[0];
}

TEST_F(FuseRequestTest, PendingWatchesRiseOnlyWhileWatchingIsOn) {
  auto& entry = gRequestStats.getRequestTypeEntry("pending");
  for (bool watching : {false, true}) {
    WatchStats::getInstance().setEnabled(watching);
    // Passing no operation log is allowed; the pending watches do not depend on one.
    runFuseRequest(entry, nullptr, [&](FuseRequest&) {
      EXPECT_EQ(entry.pending().getValue(), watching ? 1u : 0u);
      EXPECT_EQ(gRequestStats.pending().getValue(), watching ? 1u : 0u);
      return 0;
    });
    EXPECT_EQ(entry.pending().getValue(), 0u);
    EXPECT_EQ(gRequestStats.pending().getValue(), 0u);
  }
  // The switch belongs to a process-wide object that the fixture does not restore, so the test
  // turns it off itself for those that follow.
  WatchStats::getInstance().setEnabled(false);
}

TEST_F(FuseRequestTest, AKindHasStatisticsFromItsFirstRequestOn) {
  const std::string kind = "firstkind" + std::to_string(++kinds_);
  // Looked up with count() because counter() would give 0 for an absent name as well.
  EXPECT_EQ(UsageStats::getInstance().getMap().count("requests.total." + kind), 0u);
  auto& entry = gRequestStats.getRequestTypeEntry(kind);
  // Asking again for a kind must return the same object, so that its statistics are not split
  // between two entries.
  EXPECT_EQ(&entry, &gRequestStats.getRequestTypeEntry(kind));
  EXPECT_EQ(counter("requests.total." + kind), 0u);
  EXPECT_EQ(WatchStats::getInstance().getMap().count("requests.pending." + kind), 1u);
}

TEST_F(FuseRequestTest, PathsAreDecomposedOnlyWhenNeededAndAllowed) {
  struct Case {
    const char* path;
    bool decompose;
    const char* expected;
  };
  // With decomposition allowed, the bytes c3 a9 become a plain e followed by cc 81. ASCII, already
  // decomposed and invalid UTF-8 paths come back byte for byte, as does every path when it is
  // switched off.
  const Case cases[] = {
      {"/dir/plain.txt", true, "/dir/plain.txt"},
      {"/caf\xc3\xa9", true, "/cafe\xcc\x81"},
      {"/caf\xc3\xa9", false, "/caf\xc3\xa9"},
      {"/bad\xff\xfe", true, "/bad\xff\xfe"},
      {"/cafe\xcc\x81", true, "/cafe\xcc\x81"},
  };
  for (const Case& c : cases) {
    gFuseRequestEnvironment.decomposePaths = c.decompose;
    EXPECT_EQ(getNormalizedPath(c.path), c.expected) << c.path;
  }
}

// A number the library does not know must still give a text with that number in it, not an empty
// string.
TEST(StrerrnoTest, GivesTheLibraryTextWithinNinetyNineCharacters) {
  EXPECT_EQ(strerrno(ENOENT), "No such file or directory");
  EXPECT_EQ(strerrno(EACCES), "Permission denied");
  EXPECT_EQ(strerrno(100000), "Unknown error 100000");
  for (int err = 0; err < 200; ++err) EXPECT_LE(strerrno(err).size(), 99u);
}

}  // namespace
}  // namespace qar
