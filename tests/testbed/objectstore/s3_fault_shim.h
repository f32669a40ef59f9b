// An HTTP proxy in front of the test S3 server that records every request and injects faults.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_S3_FAULT_SHIM_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_S3_FAULT_SHIM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/objectstore/loopback_listener.h"

namespace qar::testbed {

// One request as it reached the shim: the method, the target as sent (path and query, still
// percent-encoded) and the headers (names in lower case).
struct RecordedS3Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  Clock::TimePoint at;  // when it arrived, on the shim's clock
};

// Listens on a loopback port and handles one request per connection: records it, then either
// forwards it unchanged to the upstream server (moto) and relays the whole answer, or applies the
// next queued fault:
// - answer with an HTTP status (default 503) and an S3 XML error body, without asking upstream;
// - relay upstream's answer with its headers intact but the body cut after k bytes, then close;
// - answer nothing, keeping the connection open until the client gives up (past its time-out);
// - close the connection without answering;
// - relay upstream's answer with the body in `pieces` pieces, the first at once and each further
//   one `pause` later (a transfer that keeps moving for longer than a client's no-progress limit);
// - forward the request with its Range header replaced by another (or dropped), so that the answer
//   covers other bytes than the client asked for;
// - relay upstream's answer as a 200 without Content-Range, as a server that ignores the Range
//   header sends it (the request reaches upstream unchanged, so its signature still holds);
// - relay upstream's answer with a Content-Length `extra` bytes longer than the body, then keep the
//   connection open, silent, until the client gives up;
// - relay upstream's status and headers without Content-Length, then send a chunked body that goes on
//   (upstream's body over and over) until the client gives up;
// - pass the request unchanged (a placeholder, so that a fault can aim at a later request).
// Every answer closes its connection.
//
// Owns its listening socket and one thread per connection (and one accepting). Any thread may queue
// faults and read the records while requests flow. The destructor (or stop) closes everything and
// joins the threads, also those holding stalled connections. The constructor throws
// HttpExchangeError when it cannot listen. The pauses of a slow body are measured on `clock`
// (libcurl's own limits run in real time, so tests keep the real clock) and end early on stop.
class S3FaultShim {
 public:
  explicit S3FaultShim(uint16_t upstreamPort, Clock& clock = realClock());
  ~S3FaultShim();

  S3FaultShim(const S3FaultShim&) = delete;
  S3FaultShim& operator=(const S3FaultShim&) = delete;

  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Each queues a fault for the next `count` requests (after those queued before).
  void answerStatusNext(uint32_t count, int status = 503);
  void cutBodyNext(uint32_t count, uint64_t bytes);
  void stallNext(uint32_t count);
  void closeNext(uint32_t count);
  void slowBodyNext(uint32_t count, uint32_t pieces, std::chrono::milliseconds pause);
  // `range` is the new header's value ("bytes=<first>-<last>"); empty drops the header.
  void replaceRangeNext(uint32_t count, const std::string& range);
  void answerAsWholeNext(uint32_t count);
  void longContentLengthNext(uint32_t count, uint64_t extra);
  void endlessBodyNext(uint32_t count);
  void passNext(uint32_t count);
  // Drops the faults not yet applied: the requests from now on pass unchanged.
  void clearFaults();

  std::vector<RecordedS3Request> requests() const;
  size_t requestCount() const;
  // Waits (in real time, at most `limit`) until `count` requests were recorded; false if they were not.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void clearRecords();
  // What the shim did since it was made (clearRecords leaves these counts alone): the answers that
  // ended (sent in full, cut, or their client gone) and the pieces of slow bodies sent.
  struct Progress {
    size_t answered = 0;
    size_t pieces = 0;
  };
  Progress progress() const;
  size_t answeredCount() const { return progress().answered; }
  // Waits (in real time, at most `limit`) until `holds` is true of the progress; false if it is not.
  bool waitForProgress(const std::function<bool(const Progress&)>& holds,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits (in real time, at most `limit`) until `count` answers have ended; false if they have not.
  bool waitForAnswers(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  void stop();

 private:
  enum class FaultKind { kStatus,
                         kCutBody,
                         kStall,
                         kClose,
                         kSlowBody,
                         kReplaceRange,
                         kAsWhole,
                         kLongLength,
                         kEndlessBody,
                         kPass };
  struct Fault {
    FaultKind kind;
    uint64_t value;
    std::string range{};
    uint32_t pieces = 0;
  };

  void queue(uint32_t count, const Fault& fault);
  void serve(int fd);
  void answer(int fd);
  // Relays `answer`'s head without Content-Length and its body as chunks, over and over, until the
  // client hangs up or the shim stops.
  void sendEndlessly(int fd, const std::string& answer, size_t headEnd);
  // Waits for the client to hang up or for stop.
  void waitForHangUp(int fd);

  const uint16_t upstreamPort_;
  Clock& clock_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::condition_variable stopped_;
  std::deque<Fault> faults_;
  std::vector<RecordedS3Request> records_;
  Progress progress_;
  // Made last and stopped first: its threads use everything above.
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_S3_FAULT_SHIM_H_
