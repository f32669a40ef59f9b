/*
 * Answers S3 requests from objects held in memory. The listener runs serve on a thread for each
 * connection; serve cuts the byte stream into requests and hands them one by one to answer, which
 * checks the signature, looks up or changes the maps under the mutex, and sends the reply after
 * releasing it. Stored objects are immutable and shared, so a reply can go on while another thread
 * replaces or deletes the same key. The counters are atomics and need no lock.
 */
#include "testbed/objectstore/fast_s3_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "testbed/objectstore/http_exchange.h"
#include "testbed/objectstore/sigv4.h"

namespace qar::testbed {

namespace {

// Quoted and 32 hex digits long, as a store's MD5 ETag is; distinct for every object stored.
std::string etagOf(uint64_t version) {
  // Two quotes, 32 digits and the terminating null take 35 bytes, so 40 are enough. Version 1
  // gives 31 zeros and a 1.
  char text[40];
  std::snprintf(text, sizeof(text), "\"%032llx\"", static_cast<unsigned long long>(version));
  return text;
}

// A request head larger than this is not S3's: the connection closes.
constexpr size_t kMaxHead = 64 * 1024;

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when both hex digits are present; a lone or broken '%' stays as it
    // is, and '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

// Parses "bytes=<first>-[<last>]"; false for any other form.
bool parseRange(const std::string& range, uint64_t& first, std::optional<uint64_t>& last) {
  unsigned long long a = 0;
  unsigned long long b = 0;
  char tail = 0;
  // The trailing %c detects leftovers: "bytes=2-5" converts two values and matches, while
  // "bytes=2-5,7-8" converts three and is refused. A last byte before the first, as in
  // "bytes=5-2", fails here and in the open form below.
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &a, &b, &tail) == 2 && b >= a) {
    first = a;
    last = b;
    return true;
  }
  // "bytes=7-" converts just the 7. So does "bytes=7", because sscanf does not report a missing
  // literal after the last conversion; the check of the final character tells them apart.
  if (std::sscanf(range.c_str(), "bytes=%llu-%c", &a, &tail) == 1 && range.back() == '-') {
    first = a;
    last.reset();
    return true;
  }
  return false;
}

}  // namespace

FastS3Server::FastS3Server(FastS3ServerOptions options) : options_(std::move(options)) {
  listener_ = std::make_unique<LoopbackListener>(options_.port, "fast S3 server", [this](int fd) { serve(fd); });
  port_ = listener_->port();
}

FastS3Server::~FastS3Server() {
  stop();
}

void FastS3Server::stop() {
  listener_->stop();
}

void FastS3Server::putObject(const std::string& bucket, const std::string& key, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  buckets_.insert(bucket);
  // Storing makes a new Stored instead of changing the old one, so a GET that already holds the
  // old pointer finishes with the old bytes and ETag.
  objects_[bucket + "/" + key] = std::make_shared<const Stored>(Stored{std::move(data), etagOf(++versions_)});
}

std::optional<std::string> FastS3Server::secretOf(const std::string& accessKey) const {
  // A listed credential wins over a derived one with the same key.
  auto it = options_.credentials.find(accessKey);
  if (it != options_.credentials.end()) return it->second;
  // The empty prefix must be ruled out first, since it would match every key. With "key-" and
  // "secret-", the key "key-link7" leaves "link7" and yields "secret-link7".
  if (!options_.derivedKeyPrefix.empty() && accessKey.rfind(options_.derivedKeyPrefix, 0) == 0) {
    return options_.derivedSecretPrefix + accessKey.substr(options_.derivedKeyPrefix.size());
  }
  return std::nullopt;
}

bool FastS3Server::receive(int fd, std::string& buffer) {
  for (;;) {
    // Waiting through the listener, not in recv, lets stop end a connection that sits idle between
    // requests.
    if (!listener_->waitReadable(fd)) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

void FastS3Server::serve(int fd) {
  connections_.fetch_add(1);
  std::string buffer;
  try {
    for (;;) {
      size_t end;
      // The buffer outlives each request: bytes that arrive beyond one request are the start of
      // the next. The size is checked before receiving more, so only a head still without its
      // blank line can exceed the limit; a large body does not count.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !receive(fd, buffer)) {
          ::close(fd);
          return;
        }
      }
      HttpHead head = parseHead(buffer.substr(0, end));
      buffer.erase(0, end + 4);
      const int64_t length = head.contentLength();
      while (length > 0 && static_cast<int64_t>(buffer.size()) < length) {
        if (!receive(fd, buffer)) {
          ::close(fd);
          return;
        }
      }
      // Without a Content-Length the length is -1, which means an empty body here, not one that
      // runs until the peer closes.
      const size_t bodySize = length > 0 ? static_cast<size_t>(length) : 0;
      std::string body = buffer.substr(0, bodySize);
      buffer.erase(0, bodySize);
      answer(fd, head.method(), head.target(), head.headers, std::move(body));
      auto connection = head.headers.find("connection");
      if (connection != head.headers.end() && connection->second == "close") break;
    }
  } catch (const std::exception&) {
    // The client went away: the connection just closes.
  }
  ::close(fd);
}

void FastS3Server::answer(int fd, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers, std::string body) {
  const std::string requestId = "fast-" + std::to_string(++requestIds_);
  // Content-Length gives the full size even when the body is held back, so a HEAD reply describes
  // what the GET would send.
  const auto send = [&](int status, const std::string& extraHeaders, const char* data, size_t size,
                        bool withBody = true) {
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                    "\r\nx-amz-request-id: " + requestId + "\r\nContent-Length: " + std::to_string(size) + "\r\n" +
                    extraHeaders + "\r\n");
    if (withBody && size > 0) sendAll(fd, data, size);
  };
  const auto fail = [&](int status, const std::string& code, const std::string& message) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                            message + "</Message><RequestId>" + requestId + "</RequestId></Error>";
    send(status, "Content-Type: application/xml\r\n", xml.data(), xml.size(), method != "HEAD");
  };

  if (method == "GET" && target == "/-/stats") {
    const std::string text = "get-requests " + std::to_string(getRequests_.load()) + "\nget-bytes " +
                             std::to_string(getBytes_.load()) + "\n";
    send(200, "Content-Type: text/plain\r\n", text.data(), text.size());
    return;
  }
  // The check gets the target as it came, still percent-encoded, because that is the form the
  // client signed. It also comes before any lookup, so an unsigned request does not learn whether
  // a bucket or key exists.
  if (const std::optional<SigV4Refusal> refusal =
          sigv4Check(method, target, headers, [this](const std::string& key) { return secretOf(key); })) {
    fail(403, refusal->code, refusal->message);
    return;
  }
  // The query is cut off before decoding, so an encoded "?" stays part of the key.
  // "/b/dir/an%20object%2B1" becomes bucket "b" and key "dir/an object+1": only the first slash
  // after the bucket separates, later ones belong to the key.
  const std::string path = percentDecoded(target.substr(0, target.find('?')));
  const size_t slash = path.find('/', 1);
  const std::string bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (bucket.empty()) {
    fail(400, "InvalidRequest", "Only path-style requests to a bucket are served");
    return;
  }
  Object object;
  bool bucketExists = false;
  {
    // The lock covers the maps and the version counter, not the sending, so a slow client does not
    // hold up others. A bucket PUT inserts before the existence check and so passes it; an object
    // PUT into a missing bucket stores nothing and gets the 404 below.
    std::lock_guard<std::mutex> lock(mutex_);
    if (method == "PUT" && key.empty()) buckets_.insert(bucket);
    bucketExists = buckets_.count(bucket) != 0;
    if (bucketExists && !key.empty()) {
      const std::string name = bucket + "/" + key;
      if (method == "PUT") {
        objects_[name] = std::make_shared<const Stored>(Stored{std::move(body), etagOf(++versions_)});
      } else if (auto it = objects_.find(name); it != objects_.end()) {
        object = it->second;
        if (method == "DELETE") objects_.erase(it);
      }
    }
  }
  if (!bucketExists) {
    fail(404, "NoSuchBucket", "The specified bucket does not exist");
    return;
  }
  if (method == "PUT") {
    send(200, key.empty() ? "" : "ETag: \"fast\"\r\n", nullptr, 0);
    return;
  }
  if (method == "DELETE") {
    send(204, "", nullptr, 0);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    fail(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    return;
  }
  if (!object) {
    fail(404, "NoSuchKey", "The specified key does not exist.");
    return;
  }
  const bool get = method == "GET";
  const uint64_t size = object->data.size();
  const std::string etag = "ETag: " + object->etag + "\r\n";
  auto range = headers.find("range");
  uint64_t first = 0;
  std::optional<uint64_t> last;
  if (range == headers.end() || !parseRange(range->second, first, last)) {
    if (get) {
      // Counted before sending, so a client that has its reply finds it in the next statistics.
      // HEAD leaves both counters alone. A range that cannot be parsed is ignored and the whole
      // object goes out.
      ++getRequests_;
      getBytes_ += size;
    }
    send(200, "Accept-Ranges: bytes\r\n" + etag, object->data.data(), size, get);
    return;
  }
  // This also catches every range of an empty object, so size - 1 below cannot wrap around.
  if (first >= size) {
    if (get) ++getRequests_;
    fail(416, "InvalidRange", "The requested range is not satisfiable");
    return;
  }
  // The end is exclusive and clamped to the object. Of 10 bytes, "bytes=8-30" gives min(30, 9) + 1
  // = 10, hence 2 bytes and "bytes 8-9/10"; "bytes=7-" takes 9 as its last byte and sends 3.
  const uint64_t end = std::min<uint64_t>(last.value_or(size - 1), size - 1) + 1;
  if (get) {
    ++getRequests_;
    getBytes_ += end - first;
  }
  send(206,
       "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
           std::to_string(size) + "\r\n" + etag,
       object->data.data() + first, end - first, get);
}

}  // namespace qar::testbed
