#define FUSE_USE_VERSION 26
#include "mount/fuse_request.h"

#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <ios>

#include "master/master_request_count.h"
#include "mount/fuse_request_loop.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

namespace {

// libfuse marks a request once the kernel sends an INTERRUPT for it, whether or not the mount has
// the "intr" option (which only adds a signal to the serving thread); a wait sees it by asking. A
// loop that ends waits for its requests, and no INTERRUPT comes once the mount is going.
bool fuseRequestInterrupted() { return fuse_interrupted() != 0 || FuseRequestLoop::servingLoopEnding(); }

// A call that the loop's end interrupted and no signal of the caller did: the kernel takes EINTR of
// a lock call for a restart that only a signal's delivery makes, so the caller would see its
// internal 512; the mount is going anyway, as each of the caller's later calls finds.
int errnoForCaller(int error) {
  return error == -EINTR && fuse_interrupted() == 0 && FuseRequestLoop::servingLoopEnding() ? -ENOTCONN : error;
}

}  // namespace

FuseCaller fuseContextCaller() {
  const fuse_context* context = fuse_get_context();
  if (context == nullptr) return FuseCaller{0, 0, 0, 0};
  return FuseCaller{static_cast<uint32_t>(context->uid), static_cast<uint32_t>(context->gid),
                    static_cast<int64_t>(context->pid), static_cast<uint32_t>(context->umask),
                    &fuseRequestInterrupted};
}

FuseRequestEnvironment gFuseRequestEnvironment;

RequestStats::RequestTypeEntry::RequestTypeEntry(const std::string& name)
    : name_(name),
      total_(UsageStats::getInstance().registerCounter("requests.total." + name)),
      pending_(WatchStats::getInstance().registerWatch("requests.pending." + name)) {}

RequestStats::RequestStats()
    : total_(UsageStats::getInstance().registerCounter("requests.total")),
      pending_(WatchStats::getInstance().registerWatch("requests.pending")) {}

RequestStats::RequestTypeEntry& RequestStats::getRequestTypeEntry(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.try_emplace(name, name).first->second;
}

RequestStats gRequestStats;

namespace {

// -EIO where the status has no errno, or one of 0 (a failure must not read as success).
int negativeErrno(QarStatus status) {
  const int err = qarStatusToUnixError(status);
  return err > 0 ? -err : -EIO;
}

const char* textOf(const char* what) { return what != nullptr ? what : "(null)"; }

void logFailure(const std::string& line) {
  LogRateLimiter* const limiter = gFuseRequestEnvironment.failureLines;
  if (limiter == nullptr) {
    QAR_LOG_ERROR << line;
    return;
  }
  // Failures of one cause differ in the descriptor, the offset, the size and the time waited.
  const std::string key = LogRateLimiter::similarKey(line);
  limiter->write(LogSeverity::kError, key, line);
}

}  // namespace

int callbackStatusError(const std::string& requestName, QarStatus status) {
  QAR_LOG_DEBUG << "Error in callback FUSE." << requestName << ": " << errorString(status);
  return errnoForCaller(negativeErrno(status));
}

int handleCallbackException(const std::string& callbackName) {
  try {
    throw;
  } catch (const QarError& e) {
    QAR_LOG_DEBUG << "Error in callback " << callbackName << ": " << errorString(e.status());
    return errnoForCaller(negativeErrno(e.status()));
  } catch (const QarDetailedError& e) {
    QAR_LOG_DEBUG << "Error in callback " << callbackName << ": " << errorString(e.status());
    return errnoForCaller(negativeErrno(e.status()));
  } catch (const Exception& e) {
    logFailure("Exception in callback " + callbackName + ": " + textOf(e.what()));
    return negativeErrno(e.status());
  } catch (const std::exception& e) {
    logFailure("Exception in callback " + callbackName + ": " + textOf(e.what()));
    return -EIO;
  } catch (...) {
    logFailure("Unknown exception in callback " + callbackName);
    return -EIO;
  }
}

std::string getNormalizedPath(const char* path) {
  if (path == nullptr) return std::string();
  // Every request passes here: an ASCII path (nearly all) is copied once and never converted.
  if (!gFuseRequestEnvironment.decomposePaths) return std::string(path);
  const char* end = path;
  bool ascii = true;
  for (; *end != '\0'; ++end) ascii = ascii && static_cast<unsigned char>(*end) < 0x80;
  if (ascii) return std::string(path, end);
  std::string normalized;
  if (Utf8NormalizerBackendIconv(path, static_cast<size_t>(end - path)).normalizeTo(Utf8NormalForm::kNfd, normalized) !=
      0) {
    return std::string(path, end);
  }
  return normalized;
}

std::string strerrno(int err) {
  char buffer[100] = {};
  // The GNU form may return a static text instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof(buffer));
  return std::string(text != nullptr ? text : buffer).substr(0, sizeof(buffer) - 1);
}

namespace {

// Hands a finished line to the operation log with the request's caller and the master requests the
// thread made since `masterRequestsBefore`, counted when the request ends (on its thread). Lines are
// dropped rather than thrown: this runs in a destructor.
BasicMessageBuilder<char>::Sink lineSink(Oplog<char>& oplog, const Caller& caller, uint64_t masterRequestsBefore) {
  return [&oplog, caller, masterRequestsBefore](std::string text) {
    if (text.empty()) return;
    try {
      const uint64_t masterRequests = masterRequestsOfThisThread() - masterRequestsBefore;
      oplog.addEntry(std::to_string(caller.uid) + " " + std::to_string(caller.gid) + " " + std::to_string(caller.pid) +
                     " " + std::to_string(masterRequests) + " " + text);
    } catch (...) {
    }
  };
}

// What precedes the pending watches: the counters.
WatchStats::Watch& countRequest(RequestStats::RequestTypeEntry& entry) {
  entry.total().fetch_add(1, std::memory_order_relaxed);
  gRequestStats.total().fetch_add(1, std::memory_order_relaxed);
  return gRequestStats.pending();
}

}  // namespace

FuseRequest::FuseRequest(RequestStats::RequestTypeEntry& entry, Oplog<char>* oplog)
    : FuseRequest(entry, oplog, gFuseRequestEnvironment.caller()) {}

FuseRequest::FuseRequest(RequestStats::RequestTypeEntry& entry, Oplog<char>* oplog, const FuseCaller& caller)
    : entry_(entry),
      caller_{caller.uid, caller.gid, caller.pid, {}, caller.interrupted},
      umask_(caller.umask),
      masterRequestsBefore_(masterRequestsOfThisThread()),
      pendingTotal_(countRequest(entry)),
      pendingName_(entry.pending()),
      timer_(*gFuseRequestEnvironment.clock) {
  if (oplog != nullptr && oplog->isActive()) line_.emplace(lineSink(*oplog, caller_, masterRequestsBefore_));
}

FuseRequest::~FuseRequest() {
  if (gFuseRequestEnvironment.requestHistogram != nullptr) {
    gFuseRequestEnvironment.requestHistogram->addMeasurement(timer_.elapsed_us());
  }
}

BasicMessageBuilder<char>& FuseRequest::inactiveLine() {
  // Without a stream a builder keeps no state, so one shared by every thread is never written.
  static BasicMessageBuilder<char> inactive{nullptr};
  return inactive;
}

void FuseRequest::finishLine(const char* result) {
  if (!line_ || lineFinished_ || line_->str().empty()) return;
  lineFinished_ = true;
  if (result != nullptr) *line_ << result;
  *line_ << std::dec << "  <" << timer_.elapsed_us() << " us>";
}

int FuseRequest::failWithStatus(QarStatus status) {
  if (logging()) finishLine((" -> ERROR: " + errorString(status)).c_str());
  return callbackStatusError(entry_.name(), status);
}

}  // namespace qar
