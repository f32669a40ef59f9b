// The fault shim on its own: against a stand-in upstream that answers every request the same way.
#include "testbed/objectstore/s3_fault_shim.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "qar_common/core/manual_clock.h"
#include "testbed/objectstore/http_exchange.h"

namespace qar::testbed {

namespace {

using namespace std::chrono_literals;

// Twenty different bytes, so that a cut or shifted body shows. The Content-Length and
// Content-Range in the answer below are written for this length.
constexpr char kBody[] = "0123456789abcdefghij";

// Answers every connection with 206 and kBody, then closes it.
class FixedUpstream {
 public:
  FixedUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Listening starts before the thread does, so a connection made right after construction waits
    // in the backlog instead of being refused.
    EXPECT_EQ(::listen(fd_, 16), 0);
    port_ = boundPort(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // The destructor's own connection ends up here: it is accepted only to be closed, and the
        // thread ends.
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        try {
          const HttpHead head = readHead(client, 10s);
          std::lock_guard<std::mutex> lock(mutex_);
          const auto range = head.headers.find("range");
          // Written before the answer is sent, so a test holding its response reads its own
          // request here. A request without X-Probe makes at() throw, and its connection closes
          // unanswered.
          seen_ = head.method() + " " + head.target() + " " + head.headers.at("x-probe") + " " +
                  (range == head.headers.end() ? "no-range" : range->second);
          sendAll(client,
                  "HTTP/1.1 206 Partial Content\r\nContent-Length: 20\r\nContent-Range: bytes 0-19/50\r\n"
                  "Connection: close\r\n\r\n" +
                      std::string(kBody));
        } catch (const std::exception&) {
        }
        ::close(client);
      }
    });
  }
  ~FixedUpstream() {
    // The flag must be set before the connection is made. The connection only wakes the blocked
    // accept, and with the flag still false the thread would treat it as a request and go on
    // accepting.
    stopping_ = true;
    ::close(connectLoopback(port_));
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string seen_;
  std::thread thread_;
};

HttpResponse get(const S3FaultShim& shim, const std::string& target) {
  // The probe header shows that headers pass through, and the range is what the range faults
  // change.
  return httpRequest(shim.port(), "GET", target, {{"X-Probe", "p1"}, {"Range", "bytes=0-19"}}, "", 10s);
}

TEST(S3FaultShimTest, ForwardsAndRecordsEveryRequest) {
  FixedUpstream upstream;
  S3FaultShim shim(upstream.port());
  const HttpResponse response = get(shim, "/bucket/some%20key");
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.body, kBody);
  // The escaped space must arrive still escaped, since the shim forwards the start line untouched.
  EXPECT_EQ(upstream.seen(), "GET /bucket/some%20key p1 bytes=0-19");
  const auto requests = shim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/bucket/some%20key");
  EXPECT_EQ(requests[0].headers.at("range"), "bytes=0-19");
  EXPECT_EQ(requests[0].headers.at("x-probe"), "p1");
}

TEST(S3FaultShimTest, QueuedFaultsApplyInOrderOncePerRequest) {
  FixedUpstream upstream;
  S3FaultShim shim(upstream.port());
  shim.answerStatusNext(2, 503);
  shim.cutBodyNext(1, 7);
  shim.closeNext(1);

  HttpResponse first = get(shim, "/b/k");
  EXPECT_EQ(first.status, 503);
  EXPECT_NE(first.body.find("<Code>SlowDown</Code>"), std::string::npos);
  EXPECT_EQ(get(shim, "/b/k").status, 503);
  // The cut answer keeps its Content-Length of 20 but brings 7 bytes.
  const HttpResponse cut = get(shim, "/b/k");
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.headers.at("content-length"), "20");
  EXPECT_EQ(cut.body, std::string(kBody).substr(0, 7));
  // The close fault brings no status line at all, so the client fails instead of returning a
  // response.
  EXPECT_THROW(get(shim, "/b/k"), HttpExchangeError);
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
  // Every request is recorded, whether faulted or not: two statuses, one cut, one close and one
  // plain.
  EXPECT_EQ(shim.requestCount(), 5u);
  // Faults not yet applied go at once.
  shim.answerStatusNext(3, 416);
  EXPECT_EQ(get(shim, "/b/k").status, 416);
  shim.clearFaults();
  // Two of the three queued 416 answers are left when the queue is cleared, so this request
  // passes.
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
  EXPECT_EQ(shim.requestCount(), 7u);
}

TEST(S3FaultShimTest, ReplacedRangeReachesUpstreamWhileTheRecordKeepsTheClientsOwn) {
  FixedUpstream upstream;
  S3FaultShim shim(upstream.port());
  shim.replaceRangeNext(1, "bytes=5-9");
  shim.replaceRangeNext(1, "");
  // The upstream ignores ranges and sends the same body each time, so only what it saw can prove
  // the replacement.
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
  EXPECT_EQ(upstream.seen(), "GET /b/k p1 bytes=5-9");
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
  EXPECT_EQ(upstream.seen(), "GET /b/k p1 no-range");
  get(shim, "/b/k");
  EXPECT_EQ(upstream.seen(), "GET /b/k p1 bytes=0-19");
  for (const RecordedS3Request& request : shim.requests()) EXPECT_EQ(request.headers.at("range"), "bytes=0-19");
}

TEST(S3FaultShimTest, AnAnswerAsWholeIsA200WithoutContentRangeForTheUnchangedRequest) {
  FixedUpstream upstream;
  S3FaultShim shim(upstream.port());
  shim.answerAsWholeNext(1);
  const HttpResponse whole = get(shim, "/b/k");
  EXPECT_EQ(upstream.seen(), "GET /b/k p1 bytes=0-19");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.count("content-range"), 0u);
  EXPECT_EQ(whole.headers.at("content-length"), "20");
  EXPECT_EQ(whole.body, kBody);
  const HttpResponse next = get(shim, "/b/k");
  EXPECT_EQ(next.status, 206);
  EXPECT_EQ(next.headers.at("content-range"), "bytes 0-19/50");
}

TEST(S3FaultShimTest, APassedRequestLetsTheFaultAfterItAimAtTheNextOne) {
  FixedUpstream upstream;
  S3FaultShim shim(upstream.port());
  // The two placeholders use up the first two requests, so the 500 meets the third and the fourth
  // finds an empty queue.
  shim.passNext(2);
  shim.answerStatusNext(1, 500);
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
  EXPECT_EQ(get(shim, "/b/k").status, 500);
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
  // A client can hold its full response before the shim has counted it, so the test waits before
  // comparing the count.
  EXPECT_TRUE(shim.waitForAnswers(4, 10s));
  EXPECT_EQ(shim.answeredCount(), 4u);
}

TEST(S3FaultShimTest, AnEndlessBodyRepeatsUpstreamsBodyInChunksUntilTheClientHangsUp) {
  FixedUpstream upstream;
  S3FaultShim shim(upstream.port());
  shim.endlessBodyNext(1);
  // Read through a plain socket, because a client that waits for the end of the answer would never
  // get one.
  const int fd = connectLoopback(shim.port());
  sendAll(fd, "GET /b/k HTTP/1.1\r\nHost: x\r\nRange: bytes=0-19\r\nX-Probe: p1\r\n\r\n");
  // Far more than upstream's 20 bytes.
  constexpr size_t kEnough = 300000;
  std::string received;
  while (received.size() < kEnough) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    ASSERT_GT(n, 0) << "the body ended after " << received.size() << " bytes";
    received.append(chunk, static_cast<size_t>(n));
  }
  const size_t headEnd = received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const HttpHead head = parseHead(received.substr(0, headEnd + 4));
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.headers.count("content-length"), 0u);
  EXPECT_EQ(head.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(head.headers.at("content-range"), "bytes 0-19/50");
  // The first chunk: its size line, then upstream's body again and again.
  const size_t sizeEnd = received.find("\r\n", headEnd + 4);
  const size_t chunkSize = std::stoul(received.substr(headEnd + 4, sizeEnd - headEnd - 4), nullptr, 16);
  EXPECT_GE(chunkSize, 65536u);
  // These 200 bytes lie well inside the first chunk, so no size line interrupts the ten copies
  // compared below.
  const std::string data = received.substr(sizeEnd + 2, 200);
  for (size_t at = 0; at < data.size(); at += 20) EXPECT_EQ(data.substr(at, 20), kBody) << at;
  // The shim is still sending, so the answer has not ended. It does once the close below makes a
  // send fail.
  EXPECT_EQ(shim.answeredCount(), 0u);
  ::close(fd);
  EXPECT_TRUE(shim.waitForAnswers(1, 10s));
  EXPECT_EQ(get(shim, "/b/k").body, kBody);
}

TEST(S3FaultShimTest, ASlowBodyGoesOutAPieceAPauseOnItsClockAndCountsEachPiece) {
  FixedUpstream upstream;
  ManualClock clock;
  S3FaultShim shim(upstream.port(), clock);
  shim.slowBodyNext(1, 4, 2s);  // 20 bytes: pieces of 5
  // The request blocks until the last piece, so it runs on another thread while this one moves the
  // clock.
  std::future<HttpResponse> response = std::async(std::launch::async, [&] { return get(shim, "/b/k"); });
  for (size_t piece = 1; piece <= 4; ++piece) {
    SCOPED_TRACE(piece);
    ASSERT_TRUE(shim.waitForProgress([&](const S3FaultShim::Progress& now) { return now.pieces >= piece; }, 10s));
    EXPECT_EQ(shim.progress().pieces, piece);
    // No pause follows the last piece, so waiting for one on the clock would find nothing.
    if (piece == 4) break;
    EXPECT_EQ(shim.progress().answered, 0u);
    // The shim counts a piece before it starts the next pause. Advancing earlier would move the
    // clock before the pause began, and the pause would then end later than this test expects.
    ASSERT_TRUE(clock.waitForPending(1));
    // One millisecond short of the two seconds must release nothing; the last one ends the pause.
    clock.advance(1999ms);
    EXPECT_EQ(shim.progress().pieces, piece);  // the pause is not over yet
    clock.advance(1ms);
  }
  ASSERT_EQ(response.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(response.get().body, kBody);
  EXPECT_TRUE(shim.waitForAnswers(1, 10s));
}

TEST(S3FaultShimTest, StalledRequestIsHeldUntilTheClientHangsUpOrTheShimStops) {
  FixedUpstream upstream;
  S3FaultShim shim(upstream.port());
  shim.stallNext(1);
  // The client gives up after 200 ms without an answer.
  EXPECT_THROW(httpRequest(shim.port(), "GET", "/b/k", {}, "", 200ms), HttpExchangeError);
  shim.stallNext(1);
  const int fd = connectLoopback(shim.port());
  sendAll(fd, "GET /b/k HTTP/1.1\r\nHost: x\r\n\r\n");
  // Makes sure the second request has arrived before the stop. The number is two because the
  // request that timed out was recorded as well.
  ASSERT_TRUE(shim.waitForRequests(2));
  shim.stop();  // returns although the second stalled client is still connected
  char byte;
  // Zero is an orderly close with no byte sent before it.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without an answer
  ::close(fd);
  EXPECT_EQ(shim.requestCount(), 2u);
}

}  // namespace

}  // namespace qar::testbed
