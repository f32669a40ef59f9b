/*
 * Builds exception messages once, at construction, so what() only hands out a stored string.
 * Chaining copies the cause's text and status into the new exception, while captured exceptions
 * are rethrown locally by two helpers that sort them by type. Both helpers must recognise the same
 * family, or a wrapped message and its status would disagree.
 */
#include "qar_common/core/exceptions.h"

namespace qar {

Exception::Exception(std::string message) : message_(std::move(message)), status_(kIoError) {}

Exception::Exception(const std::string& message, QarStatus status)
    : message_(message + " (" + errorString(status) + ")"), status_(status) {}

Exception::Exception(const std::string& message, const Exception& cause)
    : message_(message + kExceptionCausedBy + cause.message_), status_(cause.status_) {}

Exception::Exception(const std::string& message, const std::exception_ptr& cause)
    : message_(message + kExceptionCausedBy + exceptionMessage(cause)), status_(exceptionStatus(cause)) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message_.c_str(); }

std::string QarError::description() const {
  if (message_.empty()) {
    return errorString(status_);
  }
  return message_ + " (" + errorString(status_) + ")";
}

std::string exceptionMessage(const std::exception_ptr& exception) {
  // std::rethrow_exception needs a non-null pointer, so null is answered before the try.
  if (!exception) {
    return "Unknown exception";
  }
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return e.message();
  } catch (const QarError& e) {
    return errorString(e.status());
  } catch (const QarDetailedError& e) {
    // An empty first drops second as well; an empty second still leaves its parentheses, as in "no
    // ()".
    if (!e.first().empty()) {
      return e.first() + " (" + e.second() + ")";
    }
    return errorString(e.status());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

QarStatus exceptionStatus(const std::exception_ptr& exception) {
  if (!exception) {
    return kIoError;
  }
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return e.status();
  } catch (const QarError& e) {
    return e.status();
  } catch (const QarDetailedError& e) {
    return e.status();
  } catch (...) {
    return kIoError;
  }
}

}  // namespace qar
