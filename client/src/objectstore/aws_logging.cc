#include "objectstore/aws_logging.h"

#include <curl/curl.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>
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

void logObjectStoreStatement(const char* level, const char* tag, const std::string& text) {
  AwsLogger* logger = objectStoreLogSystem();
  if (logger == nullptr) {
    return;
  }
  try {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof(fraction), ".%03d", static_cast<int>(milliseconds));
    std::ostringstream statement;
    statement << "[" << level << "] " << stamp << fraction << " " << tag << " [" << std::this_thread::get_id()
              << "] " << text;
    logger->ProcessFormattedStatement(statement.str());
  } catch (...) {
    // A log line is never worth failing a request for.
  }
}

}  // namespace qar
