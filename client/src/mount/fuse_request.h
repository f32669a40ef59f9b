// What every FUSE request of the mount goes through around its own work: the caller's identity for
// the layers below, the request statistics, the operation-log line and the conversion of any
// exception into a negative errno.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "diagnostics/oplog.h"
#include "master/master_request_count.h"
#include "qar_common/caller.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/timer.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/log_rate_limiter.h"
#include "transport/time_histogram.h"

namespace qar {

struct FuseMountContext;

// The process that made a request, as the kernel reported it.
struct FuseCaller {
  uint32_t uid;
  uint32_t gid;
  int64_t pid;
  uint32_t umask;
  // Whether the kernel has interrupted the request (Caller::interrupted); null: never.
  bool (*interrupted)() = nullptr;
};

// Where requests learn their caller. The default asks the FUSE library (fuse_get_context), which
// is only valid on a thread of a FUSE loop; callbacks called directly, as in tests, need another.
using FuseCallerSource = FuseCaller (*)();
FuseCaller fuseContextCaller();

// The seams of every request: who calls, what time it is, where request times go and how paths
// arrive. Set before the first request (the FUSE loop or a test's first direct call) and only read
// afterwards, without locks.
struct FuseRequestEnvironment {
  FuseCallerSource caller = &fuseContextCaller;
  const Clock* clock = &realClock();
  // Takes every request's time; null: kept nowhere. Must outlive the requests.
  TimeHistogram* requestHistogram = nullptr;
  // Paths are converted to decomposed UTF-8 (the `decompose-paths` option).
  bool decomposePaths = true;
  // The mount callbacks called directly serve; null on a FUSE loop, where each request finds its
  // mount in the FUSE instance's private data. Must outlive the requests.
  FuseMountContext* mount = nullptr;
  // Holds back ERROR lines of failed requests that repeat one another (a file on a stopped server
  // fails every read alike); null: every line is written. Must outlive the requests.
  LogRateLimiter* failureLines = nullptr;
};
extern FuseRequestEnvironment gFuseRequestEnvironment;

// The request counters and pending-request watches, per request name and in total. Entries are
// made on first use and never removed, so references to them stay valid until exit.
// getRequestTypeEntry may be called by any thread (it takes the mutex); the counters and watches
// are updated without it. Throws only std::bad_alloc.
class RequestStats {
 public:
  // "requests.total.<name>" and "requests.pending.<name>".
  class RequestTypeEntry {
   public:
    explicit RequestTypeEntry(const std::string& name);
    RequestTypeEntry(const RequestTypeEntry&) = delete;
    RequestTypeEntry& operator=(const RequestTypeEntry&) = delete;

    const std::string& name() const { return name_; }
    UsageStats::Counter& total() const { return total_; }
    WatchStats::Watch& pending() const { return pending_; }

   private:
    std::string name_;
    UsageStats::Counter& total_;
    WatchStats::Watch& pending_;
  };

  // Registers "requests.total" and "requests.pending".
  RequestStats();
  RequestStats(const RequestStats&) = delete;
  RequestStats& operator=(const RequestStats&) = delete;

  RequestTypeEntry& getRequestTypeEntry(const std::string& name);

  UsageStats::Counter& total() const { return total_; }
  WatchStats::Watch& pending() const { return pending_; }

 private:
  UsageStats::Counter& total_;
  WatchStats::Watch& pending_;
  std::mutex mutex_;
  std::unordered_map<std::string, RequestTypeEntry> entries_;
};
extern RequestStats gRequestStats;

// Called only inside a handler: logs the exception in flight and returns the negative errno for
// FUSE. A server status (QarError, QarDetailedError) is logged at DEBUG, anything else at ERROR,
// through the environment's `failureLines`: lines that differ only in their numbers (a descriptor,
// an offset, a time, and so also digits in a file's name) count as similar. A status without an
// errno, and one whose errno would be 0, gives -EIO: a failure never reaches the kernel as success.
// Never throws.
int handleCallbackException(const std::string& callbackName);

// The same for a server status that ends a callback without being thrown, or caught by the caller:
// what handleCallbackException does with a QarError, without throwing it once more. A failed lookup
// (a name that is not there) answers most of a creation's and a build's requests, and every throw
// walks the unwinder again. Never throws.
int callbackStatusError(const std::string& requestName, QarStatus status);

// The path as every layer below the callbacks sees it: decomposed (NFD) when `decompose-paths` is
// on and the path holds non-ASCII bytes; unchanged otherwise, and when the conversion fails.
std::string getNormalizedPath(const char* path);

// The text of an errno value, at most 99 characters.
std::string strerrno(int err);

// One request in flight: counted, timed and, when the operation log was active when it started,
// written as one line "uid gid pid count text  <N us>" when it ends. Made on the request's thread
// and used by it only. Throws only std::bad_alloc, from its constructor.
class FuseRequest {
 public:
  // Takes the caller from the request environment, counts the request, raises the pending watches, starts
  // the timer and makes the line builder if `oplog` is active. A null oplog writes nothing.
  FuseRequest(RequestStats::RequestTypeEntry& entry, Oplog<char>* oplog);
  // Adds the elapsed time to "histograms.requests", hands the line to the operation log and lowers
  // the pending watches.
  ~FuseRequest();
  FuseRequest(const FuseRequest&) = delete;
  FuseRequest& operator=(const FuseRequest&) = delete;

  // Whether this request writes a line; text steps are skipped otherwise.
  bool logging() const { return line_.has_value(); }
  // The line's text; a builder without a stream when the request does not log.
  BasicMessageBuilder<char>& line() { return logging() ? *line_ : inactiveLine(); }
  // Who made the request, for every layer below that acts or checks on someone's behalf.
  const Caller& caller() const { return caller_; }
  // The caller's file-creation mask.
  uint32_t umask() const { return umask_; }
  // The master requests this thread has made since the request began.
  uint64_t masterRequests() const { return masterRequestsOfThisThread() - masterRequestsBefore_; }
  const RequestStats::RequestTypeEntry& entry() const { return entry_; }

  // Appends `result` (if any) and the elapsed-time suffix, when the line already holds text; once:
  // later calls append nothing.
  void finishLine(const char* result = nullptr);

  // Ends the request with a server status, as a QarError thrown out of its work would end it: the
  // line ends " -> ERROR: <status text>", and the negative errno of callbackStatusError is returned,
  // for the work to return in turn.
  int failWithStatus(QarStatus status);

 private:
  RequestStats::RequestTypeEntry& entry_;
  Caller caller_;
  uint32_t umask_;
  const uint64_t masterRequestsBefore_;
  WatchStats::Watch::ScopedIncrement pendingTotal_;
  WatchStats::Watch::ScopedIncrement pendingName_;
  Timer timer_;
  static BasicMessageBuilder<char>& inactiveLine();
  // Asks the request environment for the caller once, before anything else is made.
  FuseRequest(RequestStats::RequestTypeEntry& entry, Oplog<char>* oplog, const FuseCaller& caller);

  std::optional<BasicMessageBuilder<char>> line_;
  bool lineFinished_ = false;
};

// Runs `work(request)` as one request of `entry`'s kind and returns its result, or the negative
// errno of whatever it throws (its line then ends " -> ERROR: <status text>", " -> EXCEPTION:
// <what>" or " -> UNKNOWN EXCEPTION"). Work returns an int: 0 or a count on success, or what
// request.failWithStatus returned.
template <typename Work>
int runFuseRequest(RequestStats::RequestTypeEntry& entry, Oplog<char>* oplog, Work&& work) {
  FuseRequest request(entry, oplog);
  try {
    try {
      const int result = work(request);
      request.finishLine();
      return result;
    } catch (const QarError& e) {
      return request.failWithStatus(e.status());
    } catch (const std::exception& e) {
      if (request.logging()) {
        const char* what = e.what();
        request.finishLine((std::string(" -> EXCEPTION: ") + (what ? what : "(null)")).c_str());
      }
      throw;
    } catch (...) {
      request.finishLine(" -> UNKNOWN EXCEPTION");
      throw;
    }
  } catch (...) {
    return handleCallbackException("FUSE." + entry.name());
  }
}

}  // namespace qar
