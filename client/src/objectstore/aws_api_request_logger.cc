/*
 * Brackets one object-store request in the program log: the constructor writes the opening line,
 * and success() or failure() writes the closing one with the time the timer has measured since.
 */
#include "objectstore/aws_api_request_logger.h"

#include <utility>

#include "qar_common/core/logging.h"

namespace qar {

AwsApiRequestLogger::AwsApiRequestLogger(std::string description, int severity, const Clock& clock,
                                         LogRateLimiter* failureWarnings, std::string failureKey)
    : severity_(severity),
      description_(std::move(description)),
      failureWarnings_(failureWarnings),
      failureKey_(std::move(failureKey)),
      timer_(clock) {
  qar_log(severity_, "AWS API call begins:  " + description_);
}

void AwsApiRequestLogger::success(const std::string& result) {
  qar_log(severity_, "AWS API call success: " + description_ + " -> " + result + " <" +
                         std::to_string(timer_.elapsed_us()) + " us>");
}

void AwsApiRequestLogger::failure(const S3Error& error) {
  // Goes into both the full line and the limiter's key, so a 503 and a 500 for the same request
  // are limited apart.
  const std::string answer = " -> HTTP " + std::to_string(error.responseCode) + ", " + error.exceptionName;
  const std::string line =
      "AWS API call failure: " + description_ + answer + " <" + std::to_string(timer_.elapsed_us()) + " us>";
  if (failureWarnings_ == nullptr) {
    qar_log(LogSeverity::kWarning, line);
    return;
  }
  // The first argument leaves out the elapsed time, which would otherwise make nearly every
  // failure count as a new message.
  failureWarnings_->warn("AWS API call failure: " + failureKey_ + answer, line);
}

}  // namespace qar
