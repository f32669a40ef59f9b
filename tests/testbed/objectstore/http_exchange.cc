/*
 * Implements the small HTTP client and the parsing and sending helpers that the server side uses
 * too. httpRequest connects, sends head and body, reads up to the blank line with readHead and
 * then collects the body, starting with the bytes that arrived along with the head. Blocking reads
 * are preceded by a poll with the time-out, and interrupted system calls are retried.
 */
#include "testbed/objectstore/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace qar::testbed {

namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  // Text of nothing but blanks has no first character to keep and gives an empty string.
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// Waits for bytes; false on time-out.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int result;
  do {
    // An interrupted wait starts again with the full time-out. A closed or failed connection also
    // counts as readable, and the recv that follows then reports it.
    result = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

// Closes the descriptor on every way out of httpRequest, exceptions included. Copying is barred
// because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string HttpHead::method() const {
  return startLine.substr(0, startLine.find(' '));
}

std::string HttpHead::target() const {
  const size_t first = startLine.find(' ');
  const size_t second = startLine.find(' ', first + 1);
  // For "GET /b/k HTTP/1.1" the spaces are at 3 and 8, so 4 characters from position 4 give
  // "/b/k". Without a second space the rest of the line is the target.
  return first == std::string::npos ? std::string() : startLine.substr(first + 1, second - first - 1);
}

int HttpHead::status() const {
  const size_t first = startLine.find(' ');
  // In "HTTP/1.1 206 Partial Content" the number starts at position 9, and atoi stops at the next
  // space. A line without a space gives 0.
  return first == std::string::npos ? 0 : std::atoi(startLine.c_str() + first + 1);
}

int64_t HttpHead::contentLength() const {
  auto it = headers.find("content-length");
  return it == headers.end() ? -1 : std::stoll(it->second);
}

// The caller owns the returned descriptor and must close it; on failure nothing stays open.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw HttpExchangeError(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    throw HttpExchangeError("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
  }
  return fd;
}

// Tells which port the kernel picked when the socket was bound to port 0.
uint16_t boundPort(int listeningFd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(listeningFd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void sendAll(int fd, const std::string& bytes) {
  sendAll(fd, bytes.data(), bytes.size());
}

void sendAll(int fd, const char* bytes, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole process.
    const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw HttpExchangeError(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }
}

HttpHead parseHead(const std::string& text) {
  HttpHead head;
  size_t lineStart = 0;
  bool first = true;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find("\r\n", lineStart);
    // The last line has no line break of its own and ends with the text; the step of 2 below then
    // moves past the end and finishes the loop.
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    if (first) {
      head.startLine = line;
      first = false;
    } else {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        head.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
      }
    }
    lineStart = lineEnd + 2;
  }
  return head;
}

HttpHead readHead(int fd, std::chrono::milliseconds timeout) {
  std::string bytes;
  size_t end;
  // The search covers all bytes so far, so a blank line split between two reads is still found.
  while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
    if (!readable(fd, timeout)) {
      throw HttpExchangeError("no HTTP head within the time-out");
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw HttpExchangeError("connection closed before the end of the HTTP head");
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  HttpHead head = parseHead(bytes.substr(0, end));
  // One read can bring in part of the body, which would be lost if it were not handed on here.
  head.rest = bytes.substr(end + 4);
  return head;
}

void readToEnd(int fd, std::string& bytes, std::chrono::milliseconds timeout) {
  for (;;) {
    if (!readable(fd, timeout)) {
      throw HttpExchangeError("the peer did not close within the time-out");
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

std::string s3PercentEncode(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Going through unsigned char keeps the shift below non-negative for bytes above 127, so it
  // stays a valid index. '+' is 0x2B and becomes "%2B"; '/' is kept, so the key's path structure
  // survives.
  for (unsigned char c : key) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers, const std::string& body,
                         std::chrono::milliseconds timeout) {
  Socket socket(connectLoopback(port));
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
    // Names are compared in lower case, so a caller's "host" or "Host" both prevent a second one.
    hasHost = hasHost || lower(name) == "host";
  }
  if (!hasHost) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  sendAll(socket.fd(), request);
  sendAll(socket.fd(), body);
  HttpHead head = readHead(socket.fd(), timeout);
  HttpResponse response;
  response.status = head.status();
  response.headers = head.headers;
  response.body = std::move(head.rest);
  const int64_t length = head.contentLength();
  // Without a Content-Length the body runs until the peer closes, which the "Connection: close"
  // above asks for.
  while (length < 0 || static_cast<int64_t>(response.body.size()) < length) {
    if (!readable(socket.fd(), timeout)) {
      throw HttpExchangeError("response body incomplete within the time-out");
    }
    char chunk[65536];
    const ssize_t n = ::recv(socket.fd(), chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.body.append(chunk, static_cast<size_t>(n));
  }
  return response;
}

}  // namespace qar::testbed
