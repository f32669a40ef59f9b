// A small, fast S3 server for benchmarks and signature tests: objects in memory, keep-alive HTTP/1.1.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_FAST_S3_SERVER_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_FAST_S3_SERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "testbed/objectstore/loopback_listener.h"

namespace qar::testbed {

struct FastS3ServerOptions {
  uint16_t port = 0;  // 0: any free loopback port
  // Access key id -> secret.
  std::map<std::string, std::string> credentials;
  // A key "<derivedKeyPrefix>X" has the secret "<derivedSecretPrefix>X" (the test master hands out
  // "key-<link>" and "secret-<link>"); an empty key prefix derives nothing.
  std::string derivedKeyPrefix;
  std::string derivedSecretPrefix;
};

// Listens on 127.0.0.1 and serves path-style S3 requests, many per connection: PUT of a bucket
// ("/<bucket>") or an object ("/<bucket>/<key>", the key percent-decoded), GET and HEAD of an object
// with or without a Range ("bytes=<first>-[<last>]": 206 with Content-Range, 416 InvalidRange when
// the first byte lies at or past the end) and with the object's ETag, DELETE of an object. Every request must carry a valid
// AWS Signature V4 (403 SignatureDoesNotMatch, InvalidAccessKeyId or AccessDenied otherwise); only
// "GET /-/stats" is answered unsigned, with the GET count and body bytes sent
// ("get-requests <n>\nget-bytes <n>\n"). Errors carry an S3 XML body with Code, Message and
// RequestId. An object is kept whole in memory and a range is sent straight from it, so a ranged
// GET costs the same whatever the object's size.
//
// Owns its listening socket, one thread accepting and one per connection. Any thread may put
// objects and read the counts. The destructor (or stop) closes everything and joins the threads.
// The constructor throws HttpExchangeError when it cannot listen.
class FastS3Server {
 public:
  explicit FastS3Server(FastS3ServerOptions options);
  ~FastS3Server();

  FastS3Server(const FastS3Server&) = delete;
  FastS3Server& operator=(const FastS3Server&) = delete;

  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stores an object without a request (the bucket is made when missing).
  void putObject(const std::string& bucket, const std::string& key, std::string data);
  uint64_t getRequests() const { return getRequests_.load(); }
  uint64_t getBytes() const { return getBytes_.load(); }
  // Connections accepted so far.
  uint64_t connections() const { return connections_.load(); }

  void stop();

 private:
  struct Response;
  // An object's bytes and its ETag, new for every object stored under a key, as a store's is for
  // other content.
  struct Stored {
    std::string data;
    std::string etag;
  };
  using Object = std::shared_ptr<const Stored>;

  void serve(int fd);
  // Receives more bytes into `buffer`; false when the peer closed or the server stops.
  bool receive(int fd, std::string& buffer);
  std::optional<std::string> secretOf(const std::string& accessKey) const;
  void answer(int fd, const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& headers, std::string body);

  const FastS3ServerOptions options_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> getRequests_{0};
  std::atomic<uint64_t> getBytes_{0};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> requestIds_{0};
  mutable std::mutex mutex_;
  std::set<std::string> buckets_;
  std::map<std::string, Object> objects_;  // "<bucket>/<key>"
  uint64_t versions_ = 0;                  // with mutex_: objects stored so far
  // Made last and stopped first: its threads use everything above.
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_FAST_S3_SERVER_H_
