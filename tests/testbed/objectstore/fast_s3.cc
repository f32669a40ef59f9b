/*
 * Gives tests a client for an S3 server that already runs on loopback. The environment supplies
 * the port and the credentials; bucket and object uploads share one signed PUT, and both counters
 * are read from one unsigned, plain-text page. Each request opens its own connection through
 * httpRequest, so no connection state lasts between calls.
 */
#include "testbed/objectstore/fast_s3.h"

#include <stdlib.h>

#include <map>
#include <stdexcept>

#include "testbed/objectstore/http_exchange.h"
#include "testbed/objectstore/sigv4.h"

namespace qar::testbed {

std::optional<FastS3> FastS3::fromEnvironment() {
  const char* endpoint = ::getenv("QAR_TEST_FAST_S3_ENDPOINT");
  const char* key = ::getenv("QAR_TEST_FAST_S3_KEY");
  const char* secret = ::getenv("QAR_TEST_FAST_S3_SECRET");
  if (endpoint == nullptr || key == nullptr || secret == nullptr) return std::nullopt;
  const std::string text = endpoint;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return FastS3(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))), key, secret);
}

std::string FastS3::missingText() {
  return "no fast test S3 server: run scripts/test-servers/start-fast-s3.sh <dir> and source "
         "<dir>/fast-s3.env (QAR_TEST_FAST_S3_ENDPOINT, _KEY, _SECRET), as scripts/run-tests.sh does";
}

void FastS3::put(const std::string& target, const std::string& data) const {
  // The host goes into the signature and is then sent as given, since httpRequest adds its own
  // Host only when none is present.
  const std::map<std::string, std::string> headers =
      sigv4Sign("PUT", target, {{"host", endpoint()}}, accessKey_, secretKey_, "us-east-1");
  const HttpResponse response = httpRequest(port_, "PUT", target, headers, data);
  if (response.status != 200) {
    throw std::runtime_error("the fast S3 server refused PUT " + target + ": HTTP " +
                             std::to_string(response.status) + " " + response.body);
  }
}

void FastS3::createBucket(const std::string& bucket) const {
  put("/" + bucket, "");
}

void FastS3::putObject(const std::string& bucket, const std::string& key, const std::string& data) const {
  put("/" + bucket + "/" + s3PercentEncode(key), data);
}

uint64_t FastS3::stat(const std::string& name) const {
  const HttpResponse response = httpRequest(port_, "GET", "/-/stats", {}, "");
  // In "get-requests 5\nget-bytes 19\n", "get-bytes " is found with its space, so parsing starts
  // at 19 and stops at the newline.
  const size_t at = response.body.find(name + " ");
  if (response.status != 200 || at == std::string::npos) {
    throw std::runtime_error("the fast S3 server has no statistic " + name);
  }
  return std::stoull(response.body.substr(at + name.size() + 1));
}

uint64_t FastS3::getRequests() const {
  return stat("get-requests");
}

uint64_t FastS3::getBytes() const {
  return stat("get-bytes");
}

}  // namespace qar::testbed
