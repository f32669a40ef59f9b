// Plain HTTP/1.1 over loopback sockets for the test object store's tools: one request, one
// response, then the connection closes.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_HTTP_EXCHANGE_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_HTTP_EXCHANGE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qar::testbed {

// An HTTP failure of the test tools (refused connection, malformed or cut message, time-out).
class HttpExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start line and the headers of a message (names in lower case), and what followed them.
struct HttpHead {
  std::string startLine;
  std::map<std::string, std::string> headers;
  std::string rest;

  // The request's method and target, or the response's status code.
  std::string method() const;
  std::string target() const;
  int status() const;
  // The Content-Length header's value, or -1 without one.
  int64_t contentLength() const;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Each call owns the sockets it opens and closes them before returning. Any thread. Every read waits
// at most `timeout` for the next bytes. Throw HttpExchangeError.
int connectLoopback(uint16_t port);
uint16_t boundPort(int listeningFd);
void sendAll(int fd, const std::string& bytes);
void sendAll(int fd, const char* bytes, size_t size);
// The head in `text`: the start line and the header lines, without the blank line that ends them.
HttpHead parseHead(const std::string& text);
// Reads up to and including the blank line after the headers; the bytes read beyond it go to rest.
HttpHead readHead(int fd, std::chrono::milliseconds timeout);
// Reads until the peer closes, appending to `bytes`.
void readToEnd(int fd, std::string& bytes, std::chrono::milliseconds timeout);

// An S3 key as a path: every byte but letters, digits, "-._~" and "/" percent-encoded.
std::string s3PercentEncode(const std::string& key);

// Sends one request ("Connection: close" added) to 127.0.0.1:port and reads the whole response.
HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers, const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_HTTP_EXCHANGE_H_
