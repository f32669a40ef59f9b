// One log line at the start and one at the end of every object-store request.
#pragma once

#include <string>

#include "objectstore/s3_error.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/timer.h"
#include "qar_common/log_rate_limiter.h"

namespace qar {

// Logs "AWS API call begins:  <description>" when made, then either
// "AWS API call success: <description> -> <result> <<µs> us>" at the same severity or
// "AWS API call failure: <description> -> HTTP <code>, <exception name> <<µs> us>" at WARNING; the
// microseconds are the time since construction on the clock, truncated. Given a limiter, a failure
// line is written once per its interval for each `failureKey` (the request without what changes from
// one to the next, such as its range), code and exception name. One per request, used by one thread;
// the clock and the limiter must outlive it. Never throws except std::bad_alloc.
class AwsApiRequestLogger {
 public:
  AwsApiRequestLogger(std::string description, int severity, const Clock& clock = realClock(),
                      LogRateLimiter* failureWarnings = nullptr, std::string failureKey = {});

  void success(const std::string& result);
  void failure(const S3Error& error);

 private:
  const int severity_;
  const std::string description_;
  LogRateLimiter* const failureWarnings_;
  const std::string failureKey_;
  Timer timer_;
};

}  // namespace qar
