/*
 * Accepts one request per connection, records it, takes at most one fault from a queue and answers
 * accordingly. The listener runs serve on a thread per connection; serve calls answer, which
 * closes the descriptor on every path, and then counts the answer as ended. One mutex guards the
 * faults, records and progress that those threads share with the tests, and one condition variable
 * announces every new record and count. Faults that alter the answer edit upstream's complete
 * reply in memory before it is sent, so nothing reaches the client until upstream has finished.
 */
#include "testbed/objectstore/s3_fault_shim.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "testbed/objectstore/http_exchange.h"

namespace qar::testbed {

namespace {

// How long the shim waits for the bytes of a request or of upstream's answer.
constexpr std::chrono::seconds kIoLimit{30};

std::string statusText(int status) {
  switch (status) {
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 429:
      return "Too Many Requests";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

std::string errorCode(int status) {
  switch (status) {
    case 503:
      return "SlowDown";
    case 500:
      return "InternalError";
    case 429:
      return "TooManyRequests";
    case 403:
      return "AccessDenied";
    case 416:
      return "InvalidRange";
    default:
      return "Status" + std::to_string(status);
  }
}

// Removes the header line `name` (lower case) from `head`, an answer's status line and headers.
void eraseHeader(std::string& head, const std::string& name) {
  // Lowering the case keeps every byte in its place, so an offset found in the copy also fits the
  // original. The search includes the line break before the name, so it cannot match inside
  // another header's value.
  std::string lowered = head;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (const size_t at = lowered.find("\r\n" + name + ":"); at != std::string::npos) {
    const size_t end = head.find("\r\n", at + 2);
    // The break before the line goes and the one after it stays. The last header has none after
    // it, as callers cut the head before the blank line, so there the erasure runs to the end.
    head.erase(at, (end == std::string::npos ? head.size() : end) - at);
  }
}

}  // namespace

S3FaultShim::S3FaultShim(uint16_t upstreamPort, Clock& clock) : upstreamPort_(upstreamPort), clock_(clock) {
  // Created in the body, when all other members are ready, because a connection may call serve
  // before the constructor returns.
  listener_ = std::make_unique<LoopbackListener>(0, "S3 fault shim", [this](int fd) { serve(fd); });
  port_ = listener_->port();
}

S3FaultShim::~S3FaultShim() {
  stop();
}

void S3FaultShim::stop() {
  // Makes a second call return at once, as when the destructor follows an explicit stop.
  if (stopping_.exchange(true)) {
    return;
  }
  {
    // Under the mutex, so that a slow body's pause cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.notify_all();
  }
  // Called with the mutex released: this joins the connection threads, and each of them takes the
  // mutex at the end of serve.
  listener_->stop();
}

void S3FaultShim::queue(uint32_t count, const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // All copies go in under one lock, so faults queued by another thread cannot land between them.
  faults_.insert(faults_.end(), count, fault);
}

void S3FaultShim::answerStatusNext(uint32_t count, int status) {
  queue(count, {FaultKind::kStatus, static_cast<uint64_t>(status)});
}

void S3FaultShim::cutBodyNext(uint32_t count, uint64_t bytes) {
  queue(count, {FaultKind::kCutBody, bytes});
}

void S3FaultShim::stallNext(uint32_t count) {
  queue(count, {FaultKind::kStall, 0});
}

void S3FaultShim::closeNext(uint32_t count) {
  queue(count, {FaultKind::kClose, 0});
}

void S3FaultShim::slowBodyNext(uint32_t count, uint32_t pieces, std::chrono::milliseconds pause) {
  // The fault's value carries the pause in milliseconds. At least one piece is kept because answer
  // divides by the number.
  queue(count, {FaultKind::kSlowBody, static_cast<uint64_t>(pause.count()), "", std::max(pieces, 1u)});
}

void S3FaultShim::replaceRangeNext(uint32_t count, const std::string& range) {
  queue(count, {FaultKind::kReplaceRange, 0, range});
}

void S3FaultShim::answerAsWholeNext(uint32_t count) {
  queue(count, {FaultKind::kAsWhole, 0});
}

void S3FaultShim::longContentLengthNext(uint32_t count, uint64_t extra) {
  queue(count, {FaultKind::kLongLength, extra});
}

void S3FaultShim::endlessBodyNext(uint32_t count) {
  queue(count, {FaultKind::kEndlessBody, 0});
}

void S3FaultShim::passNext(uint32_t count) {
  queue(count, {FaultKind::kPass, 0});
}

void S3FaultShim::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<RecordedS3Request> S3FaultShim::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t S3FaultShim::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

bool S3FaultShim::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the records held now, so after clearRecords the count starts again from zero.
  return recorded_.wait_for(lock, limit, [&] { return records_.size() >= count; });
}

void S3FaultShim::clearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

S3FaultShim::Progress S3FaultShim::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

bool S3FaultShim::waitForProgress(const std::function<bool(const Progress&)>& holds,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held. It must use the progress it is given, since calling
  // progress() or another locking method from it would deadlock.
  return recorded_.wait_for(lock, limit, [&] { return holds(progress_); });
}

bool S3FaultShim::waitForAnswers(size_t count, std::chrono::milliseconds limit) const {
  return waitForProgress([count](const Progress& now) { return now.answered >= count; }, limit);
}

void S3FaultShim::waitForHangUp(int fd) {
  while (listener_->waitReadable(fd)) {
    char chunk[4096];
    // Bytes that still arrive are read and dropped, or the descriptor would stay readable and the
    // loop would spin. Zero means the client hung up, a negative result that the connection
    // failed.
    if (::recv(fd, chunk, sizeof(chunk), 0) <= 0) return;
  }
}

void S3FaultShim::sendEndlessly(int fd, const std::string& answer, size_t headEnd) {
  std::string head = answer.substr(0, headEnd);
  // A chunked body states its own length, so upstream's Content-Length must not go out beside it.
  eraseHeader(head, "content-length");
  sendAll(fd, head + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string body = answer.substr(headEnd + 4);
  // Without a byte to repeat, the loop below would never reach its size.
  if (body.empty()) body = "x";
  std::string chunk;
  while (chunk.size() < 65536) chunk += body;
  // Whole copies keep the repetition seamless across chunks: a 20-byte body is repeated 3277
  // times, giving 65540 bytes and the size line "10004" in hexadecimal.
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
  chunk = size + chunk + "\r\n";
  // A client that stops reading without hanging up fails a send within a second, so that it cannot
  // hold stop() for long.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  while (!stopping_) sendAll(fd, chunk);
}

void S3FaultShim::serve(int fd) {
  // Counting after the return covers the early exits and the swallowed exchange errors alike, and
  // the descriptor is already closed when a waiter sees the new count.
  answer(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  ++progress_.answered;
  recorded_.notify_all();
}

void S3FaultShim::answer(int fd) {
  try {
    HttpHead head = readHead(fd, kIoLimit);
    std::string body = head.rest;
    const int64_t length = head.contentLength();
    while (length > 0 && static_cast<int64_t>(body.size()) < length) {
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      // A client that hangs up early does not end the handling: the request is recorded and
      // answered with the part of the body that came.
      if (n <= 0) break;
      body.append(chunk, static_cast<size_t>(n));
    }
    Fault fault{FaultKind::kStatus, 0, ""};
    bool faulty = false;
    {
      // Recording and taking the fault under one lock keeps both in the same order when
      // connections overlap. The record is announced before any answer, so waitForRequests can
      // return while the request is still being handled.
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back({head.method(), head.target(), head.headers, clock_.now()});
      recorded_.notify_all();
      if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
        faulty = true;
      }
    }
    if (faulty && fault.kind == FaultKind::kClose) {
      ::close(fd);
      return;
    }
    if (faulty && fault.kind == FaultKind::kStall) {
      waitForHangUp(fd);
      ::close(fd);
      return;
    }
    if (faulty && fault.kind == FaultKind::kStatus) {
      const int status = static_cast<int>(fault.value);
      const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + errorCode(status) +
                              "</Code><Message>injected by the test shim</Message><RequestId>shim-" +
                              std::to_string(status) + "</RequestId></Error>";
      sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                      "\r\nContent-Type: application/xml\r\nx-amz-request-id: shim-" + std::to_string(status) +
                      "\r\nContent-Length: " + std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml);
      ::close(fd);
      return;
    }

    // Forward the request as it came (or with the range replaced), and relay the whole answer.
    const bool replaceRange = faulty && fault.kind == FaultKind::kReplaceRange;
    std::string request = head.startLine + "\r\n";
    for (const auto& [name, value] : head.headers) {
      // The client's connection header is replaced by "close" below, because readToEnd needs
      // upstream to close before the answer is complete.
      if (name == "connection" || (replaceRange && name == "range")) continue;
      request += name + ": " + value + "\r\n";
    }
    if (replaceRange && !fault.range.empty()) {
      request += "range: " + fault.range + "\r\n";
    }
    request += "connection: close\r\n\r\n" + body;
    const int upstream = connectLoopback(upstreamPort_);
    std::string answer;
    try {
      sendAll(upstream, request);
      readToEnd(upstream, answer, kIoLimit);
    } catch (...) {
      ::close(upstream);
      throw;
    }
    ::close(upstream);
    // Without a blank line there is no body to aim at, so faults that edit the answer are skipped
    // and it is relayed as it came.
    const size_t headEnd = answer.find("\r\n\r\n");
    if (faulty && fault.kind == FaultKind::kCutBody && headEnd != std::string::npos) {
      // With a value of 7, a 20-byte body ends after 7 bytes while its headers still promise 20.
      // The minimum keeps a value beyond the body from padding the answer with zero bytes.
      answer.resize(std::min(answer.size(), headEnd + 4 + static_cast<size_t>(fault.value)));
    }
    if (faulty && fault.kind == FaultKind::kAsWhole && headEnd != std::string::npos) {
      std::string head = answer.substr(0, headEnd);
      eraseHeader(head, "content-range");
      head.replace(0, head.find("\r\n"), "HTTP/1.1 200 OK");
      answer = head + answer.substr(headEnd);
    }
    if (faulty && fault.kind == FaultKind::kLongLength && headEnd != std::string::npos) {
      // Only the head is searched, so a body that contains the same text is left alone.
      std::string lowered = answer.substr(0, headEnd);
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const size_t name = lowered.find("\r\ncontent-length:");
      if (name != std::string::npos) {
        const size_t value = name + std::strlen("\r\ncontent-length:");
        const size_t end = answer.find("\r\n", value);
        // Reading skips the space after the colon: " 20" with 5 extra becomes " 25".
        const uint64_t promised = std::stoull(answer.substr(value, end - value)) + fault.value;
        answer.replace(value, end - value, " " + std::to_string(promised));
      }
      sendAll(fd, answer);
      // The whole body is out by now. Closing here would tell the client that the missing bytes
      // will never come, so the connection stays open.
      waitForHangUp(fd);
      ::close(fd);
      return;
    }
    if (faulty && fault.kind == FaultKind::kEndlessBody && headEnd != std::string::npos) {
      sendEndlessly(fd, answer, headEnd);
    } else if (faulty && fault.kind == FaultKind::kSlowBody && headEnd != std::string::npos) {
      // The pacing is the fault itself: the client sees bytes arrive, just slowly.
      const size_t bodyStart = headEnd + 4;
      // Rounds up, so no more pieces go out than asked for, but sometimes fewer: 20 bytes in 3
      // pieces go as 7, 7 and 6, while 6 pieces give a size of 4 and only 5 sends.
      const size_t piece = std::max<size_t>(1, (answer.size() - bodyStart + fault.pieces - 1) / fault.pieces);
      sendAll(fd, answer.substr(0, bodyStart));
      for (size_t at = bodyStart; at < answer.size(); at += piece) {
        if (at != bodyStart) {
          std::unique_lock<std::mutex> lock(mutex_);
          // True means that stop ended the pause, and the body is left short. This lock ends with
          // the block, so the one taken below does not deadlock.
          if (clock_.waitFor(stopped_, lock, std::chrono::milliseconds(fault.value), [&] { return stopping_.load(); })) {
            break;
          }
        }
        sendAll(fd, answer.substr(at, piece));
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted after the send and outside its lock, so a counted piece has left the shim and a
        // slow client does not block other threads.
        ++progress_.pieces;
        recorded_.notify_all();
      }
    } else {
      // Also sends the answers edited in place above, the cut one and the one turned into a 200,
      // besides requests passed without a fault.
      sendAll(fd, answer);
    }
  } catch (const HttpExchangeError&) {
    // The client went away or upstream failed: the connection just closes.
  }
  ::close(fd);
}

}  // namespace qar::testbed
