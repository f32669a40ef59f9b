#include "objectstore/aws_logging.h"

#include <curl/curl.h>

#include <atomic>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

namespace {

std::atomic<AwsLogger*> gObjectStoreLogSystem{nullptr};

// Holds libcurl's global state from its creation to process exit.
class AwsSdkInitializeGuard {
 public:
  AwsSdkInitializeGuard() {
    const CURLcode code = ::curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw Exception(std::string("could not initialise libcurl: ") + ::curl_easy_strerror(code));
    }
  }
  ~AwsSdkInitializeGuard() { ::curl_global_cleanup(); }

  AwsSdkInitializeGuard(const AwsSdkInitializeGuard&) = delete;
  AwsSdkInitializeGuard& operator=(const AwsSdkInitializeGuard&) = delete;
};

// Made before the HTTP library's guard, so it is destroyed after it: requests still running while
// the library shuts down may still log.
AwsLogger& processAwsLogger() {
  static AwsLogger gLogger;
  return gLogger;
}

}  // namespace

void AwsLogger::ProcessFormattedStatement(std::string statement) {
  qar_log(LogSeverity::kInfo, "[AWS] " + statement);
}

void ensureAwsSdkInitialized() {
  static AwsSdkInitializeGuard gGuard;
}

void AwsLogging::setAwsDebugLogging(bool enable) {
  AwsLogger& logger = processAwsLogger();
  ensureAwsSdkInitialized();
  // The installed hook is the forwarding state itself: one exchange both switches and installs, so
  // concurrent callers can never leave the state and the hook disagreeing.
  gObjectStoreLogSystem.exchange(enable ? &logger : nullptr);
}

AwsLogger* objectStoreLogSystem() {
  return gObjectStoreLogSystem.load();
}

}  // namespace qar
