#include "objectstore/aws_api_request_logger.h"

#include <utility>

#include "qar_common/core/logging.h"

namespace qar {

AwsApiRequestLogger::AwsApiRequestLogger(std::string description, int severity, const Clock& clock)
    : severity_(severity), description_(std::move(description)), timer_(clock) {
  qar_log(severity_, "AWS API call begins:  " + description_);
}

void AwsApiRequestLogger::success(const std::string& result) {
  qar_log(severity_, "AWS API call success: " + description_ + " -> " + result + " <" +
                         std::to_string(timer_.elapsed_us()) + " us>");
}

void AwsApiRequestLogger::failure(const S3Error& error) {
  qar_log(LogSeverity::kWarning, "AWS API call failure: " + description_ + " -> HTTP " +
                                     std::to_string(error.responseCode) + ", " + error.exceptionName + " <" +
                                     std::to_string(timer_.elapsed_us()) + " us>");
}

}  // namespace qar
