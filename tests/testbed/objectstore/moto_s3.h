// The moto S3 server that scripts/test-servers/start-moto.sh started, as the tests reach it.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_MOTO_S3_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_MOTO_S3_H_

#include <cstdint>
#include <optional>
#include <string>

namespace qar::testbed {

// Found through QAR_TEST_S3_ENDPOINT ("127.0.0.1:<port>") and QAR_TEST_S3_PYTHON (an interpreter
// that imports moto and botocore). moto accepts any credentials without checking signatures but
// refuses unsigned requests, so the helpers send a well-formed Authorization header with a dummy
// signature. A plain value; any thread; the helpers throw HttpExchangeError, and std::runtime_error
// when moto refuses.
class MotoS3 {
 public:
  // Nothing when the variables are unset.
  static std::optional<MotoS3> fromEnvironment();
  // What a test that needs moto says when it is missing.
  static std::string missingText();

  MotoS3(uint16_t port, std::string python) : port_(port), python_(std::move(python)) {}

  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& python() const { return python_; }

  // Creates the bucket unless it exists.
  void createBucket(const std::string& bucket) const;
  // Stores `data` under `key`, which is sent percent-encoded.
  void putObject(const std::string& bucket, const std::string& key, const std::string& data) const;

 private:
  uint16_t port_;
  std::string python_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_MOTO_S3_H_
