/*
 * Reaches the S3 test server described by two environment variables and puts fixtures into it.
 * fromEnvironment yields a MotoS3 holding only a port and an interpreter path. createBucket and
 * putObject then each send one PUT over loopback with the same fixed headers, and turn an
 * unwelcome status into an exception. A bucket has to exist before objects go into it.
 */
#include "testbed/objectstore/moto_s3.h"

#include <stdlib.h>

#include <map>
#include <stdexcept>

#include "testbed/objectstore/http_exchange.h"

namespace qar::testbed {

namespace {

const std::map<std::string, std::string> kSignedLooking = {
    {"Authorization",
     "AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=00"},
    {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
    {"Content-Type", "application/octet-stream"},
};

}  // namespace

std::optional<MotoS3> MotoS3::fromEnvironment() {
  const char* endpoint = ::getenv("QAR_TEST_S3_ENDPOINT");
  const char* python = ::getenv("QAR_TEST_S3_PYTHON");
  if (endpoint == nullptr || python == nullptr) {
    return std::nullopt;
  }
  const std::string text = endpoint;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return MotoS3(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))), python);
}

std::string MotoS3::missingText() {
  return "no test S3 server: run scripts/test-servers/start-moto.sh <dir> and source <dir>/moto.env "
         "(QAR_TEST_S3_ENDPOINT, QAR_TEST_S3_PYTHON), as scripts/run-tests.sh does";
}

void MotoS3::createBucket(const std::string& bucket) const {
  const HttpResponse response = httpRequest(port_, "PUT", "/" + bucket, kSignedLooking, "");
  // A repeated creation passes whatever its status, as long as the body names this error code.
  if (response.status != 200 && response.body.find("BucketAlreadyOwnedByYou") == std::string::npos) {
    throw std::runtime_error("moto refused bucket " + bucket + ": HTTP " + std::to_string(response.status) + " " +
                             response.body);
  }
}

void MotoS3::putObject(const std::string& bucket, const std::string& key, const std::string& data) const {
  const HttpResponse response =
      httpRequest(port_, "PUT", "/" + bucket + "/" + s3PercentEncode(key), kSignedLooking, data);
  if (response.status != 200) {
    throw std::runtime_error("moto refused object " + key + ": HTTP " + std::to_string(response.status) + " " +
                             response.body);
  }
}

}  // namespace qar::testbed
