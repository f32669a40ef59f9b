// The fast S3 server that scripts/test-servers/start-fast-s3.sh started, as tests and the cluster
// reach it.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_FAST_S3_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_FAST_S3_H_

#include <cstdint>
#include <optional>
#include <string>

namespace qar::testbed {

// Found through QAR_TEST_FAST_S3_ENDPOINT ("127.0.0.1:<port>"), QAR_TEST_FAST_S3_KEY and
// QAR_TEST_FAST_S3_SECRET (credentials the server knows). The helpers sign their requests with
// those credentials, since the server checks every signature. A plain value; any thread; the
// helpers throw HttpExchangeError, and std::runtime_error when the server refuses.
class FastS3 {
 public:
  // Nothing when the variables are unset.
  static std::optional<FastS3> fromEnvironment();
  static std::string missingText();

  FastS3(uint16_t port, std::string accessKey, std::string secretKey)
      : port_(port), accessKey_(std::move(accessKey)), secretKey_(std::move(secretKey)) {}

  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }

  void createBucket(const std::string& bucket) const;
  // Stores `data` under `key`, which is sent percent-encoded.
  void putObject(const std::string& bucket, const std::string& key, const std::string& data) const;
  // GET requests answered so far, and their body bytes.
  uint64_t getRequests() const;
  uint64_t getBytes() const;

 private:
  void put(const std::string& target, const std::string& data) const;
  uint64_t stat(const std::string& name) const;

  uint16_t port_;
  std::string accessKey_;
  std::string secretKey_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_FAST_S3_H_
