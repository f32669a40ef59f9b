// What the object-store tests share: the moto requirement, factories aimed at moto or the fault
// shim, a test master with object-storage records, and the signature check script.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "integration/kerberos_test_util.h"
#include "integration/master_client_fixture.h"
#include "objectstore/aws_sdk_client_factory.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/logging.h"
#include "testbed/master/object_storage_handlers.h"
#include "testbed/objectstore/moto_s3.h"
#include "testbed/objectstore/s3_fault_shim.h"

namespace qar {

using namespace testbed;

// Declares `moto` (a MotoS3) or ends the test: a failure under CI, a skip naming the starter
// elsewhere.
#define QAR_REQUIRE_MOTO(moto)                                   \
  std::optional<MotoS3> moto##Found = MotoS3::fromEnvironment(); \
  if (!moto##Found) {                                            \
    if (runningUnderCi()) {                                      \
      FAIL() << MotoS3::missingText();                           \
    }                                                            \
    GTEST_SKIP() << MotoS3::missingText();                       \
  }                                                              \
  const MotoS3& moto = *moto##Found

namespace object_store_test {

// A process logger that keeps its lines ("[<SEVERITY>] <text>\n") under a mutex, so that a test may
// read them while other threads log.
class CapturingLogger : public AbstractLevelAwareLogger {
 public:
  explicit CapturingLogger(int minSeverity) : AbstractLevelAwareLogger(minSeverity) {}

  BasicMessageBuilder<char> getEntryBuilder(int severity) override {
    if (severity < minSeverity()) {
      return BasicMessageBuilder<char>(nullptr);
    }
    return BasicMessageBuilder<char>([this, severity](std::string text) {
      static const char* const kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
      const char* name = severity >= 0 && severity <= 4 ? kNames[severity] : "?";
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += std::string("[") + name + "] " + text + "\n";
    });
  }
  std::string status() override { return "capturing"; }

  // The lines so far; take() also forgets them.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(text_, std::string());
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The options of a factory whose clients go to `endpoint` ("localhost:<port>", so that
// virtual-hosted names "<bucket>.localhost" resolve to loopback) over HTTP, with a no-progress limit
// of `noProgress`.
inline AwsSdkClientFactory::Options factoryOptionsFor(uint16_t port, bool pathStyle, Clock& clock,
                                                      std::chrono::milliseconds noProgress = std::chrono::seconds(1)) {
  AwsSdkClientFactory::Options options;
  const std::map<std::string, std::string> variables = {
      {"QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", "localhost:" + std::to_string(port)},
      {"QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "http"},
      {"QAR_AWS_USE_PATH_STYLE_S3", pathStyle ? "true" : "false"}};
  options.environment = [variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  options.clock = &clock;
  options.requestTimeout = noProgress;
  return options;
}

// Such a factory, made now.
inline std::unique_ptr<AwsSdkClientFactory> factoryFor(uint16_t port, bool pathStyle, Clock& clock,
                                                       std::chrono::milliseconds noProgress = std::chrono::seconds(1)) {
  return std::make_unique<AwsSdkClientFactory>(factoryOptionsFor(port, pathStyle, clock, noProgress));
}

// Such a factory, made at the first fetch, as a client's readers use it.
inline std::unique_ptr<LazyAwsSdkClientFactory> lazyFactoryFor(
    uint16_t port, bool pathStyle, Clock& clock, std::chrono::milliseconds noProgress = std::chrono::seconds(1)) {
  return std::make_unique<LazyAwsSdkClientFactory>(factoryOptionsFor(port, pathStyle, clock, noProgress));
}

// The bytes of a test object: every position holds a different value within 251 bytes, so a
// shifted range never matches.
inline std::string patternBytes(size_t size, unsigned seed = 0) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i + seed) % 251);
  return data;
}

// The Range headers of recorded requests, as [first, last] pairs by first byte. A request without
// one throws std::out_of_range, which fails the test; one whose range is not "bytes=<first>-<last>"
// is left out.
inline std::vector<std::pair<uint64_t, uint64_t>> rangesByStart(const std::vector<RecordedS3Request>& requests) {
  std::vector<std::pair<uint64_t, uint64_t>> result;
  for (const RecordedS3Request& request : requests) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (std::sscanf(request.headers.at("range").c_str(), "bytes=%llu-%llu", &first, &last) == 2) {
      result.emplace_back(first, last);
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Runs the botocore signature script on one recorded request and returns the Authorization header it
// computes, or the script's failure text.
inline std::string botocoreAuthorization(const std::string& python, const RecordedS3Request& request,
                                         const AwsTemporaryCredentials& credentials, const std::string& region) {
  std::string json = "{\"method\":" + jsonString(request.method) + ",\"url\":" +
                     jsonString("http://" + request.headers.at("host") + request.target) + ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : request.headers) {
    // What libcurl adds without signing it, and the signature itself.
    if (name == "authorization" || name == "accept" || name == "user-agent") continue;
    json += (first ? "" : ",") + jsonString(name) + ":" + jsonString(value);
    first = false;
  }
  json += "},\"access_key\":" + jsonString(credentials.accessKeyId) + ",\"secret_key\":" +
          jsonString(credentials.secretAccessKey) + ",\"token\":" + jsonString(credentials.sessionToken) +
          ",\"region\":" + jsonString(region) + "}";
  char path[] = "/tmp/qar-sigv4-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const bool written = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  ::close(fd);
  std::string output;
  if (written) {
    const std::string command =
        python + " " QAR_SOURCE_DIR "/tests/testbed/objectstore/sigv4_check.py < " + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
      char chunk[512];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
      ::pclose(pipe);
    }
  }
  ::unlink(path);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace object_store_test

}  // namespace qar
