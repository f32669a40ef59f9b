#pragma once

#include <concepts>
#include <type_traits>
#include <exception>
#include <string>
#include <utility>

#include "qar_common/core/qar_status.h"

namespace qar {

// What joins a message to its cause's in the chaining constructors.
inline constexpr char kExceptionCausedBy[] = "\n  caused by: ";

// Base of the system's exception family: a complete message (returned by what()) and a QarStatus,
// kIoError ("IO error") unless the raising code says otherwise.
//
// The constructors build the whole message at once:
//   (message)                      the message unchanged, status kIoError;
//   (message, status)              message + " (" + errorString(status) + ")", that status;
//   (message, cause Exception)     message + "\n  caused by: " + the cause's message, its status;
//   (message, captured exception)  message + "\n  caused by: " + exceptionMessage(cause),
//                                  exceptionStatus(cause).
// Subclasses add no fields and no virtual operations, so any of them may be caught as Exception
// without losing anything. Exceptions are values of one thread; share them only through
// std::exception_ptr. Constructors throw only std::bad_alloc.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  Exception(const std::string& message, QarStatus status);
  Exception(const std::string& message, const Exception& cause);
  Exception(const std::string& message, const std::exception_ptr& cause);
  ~Exception() override;

  const char* what() const noexcept override;
  QarStatus status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
  QarStatus status_;
};

// The part of the family that code of every layer raises. Each is raised by the subsystem named
// beside it. A layer above this one declares the members only it raises in a header of its own
// (transport/transport_exceptions.h, master/master_exceptions.h, read/read_exceptions.h,
// write/write_exceptions.h, data/data_exceptions.h; TransientMapException beside the transient
// map), so this file names no class of an upper layer. Members whose constructors need the
// transport's or the ACL record's types live beside those types: SocketException
// (transport/apr_socket.h), MultiplexerException and MultiplexableException (the transport's
// multiplexer), QarAcl::IncorrectEntryList and QarAcl::IncorrectStringRepresentationException (the
// ACL record).
class NotImplementedException : public Exception {  // CRC engines
 public:
  using Exception::Exception;
};
class ConfigurationException : public Exception {  // configuration, control files
 public:
  using Exception::Exception;
};
class OptionsHandlerException : public Exception {  // option parser
 public:
  using Exception::Exception;
};
class ParseException : public Exception {  // number, address and link texts
 public:
  using Exception::Exception;
};
class InvalidArgumentException : public Exception {  // network addresses
 public:
  using Exception::Exception;
};
class IncorrectDeserializationException : public Exception {  // every wire reader
 public:
  using Exception::Exception;
};
class EnumClassOutOfRangeException : public IncorrectDeserializationException {
 public:
  using IncorrectDeserializationException::IncorrectDeserializationException;
};
class AclEntryTypeOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class ConfirmationModeOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class HaNodeRoleOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class ObjectStorageProviderOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class PermissionTypeOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class QuotaOwnerTypeOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class SpecialIdRoleOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class SugidClearModeOutOfRangeException : public EnumClassOutOfRangeException {
 public:
  using EnumClassOutOfRangeException::EnumClassOutOfRangeException;
};
class OsException : public Exception {  // base of the socket exception
 public:
  using Exception::Exception;
};
class TimeoutException : public Exception {  // every bounded wait
 public:
  using Exception::Exception;
};

// A status returned by a server, thrown and caught by value (not a std::exception). The message may
// be empty. Copyable value; no locking.
class QarError {
 public:
  explicit QarError(QarStatus status) : status_(status) {}
  QarError(QarStatus status, std::string message) : status_(status), message_(std::move(message)) {}

  QarStatus status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }

  // message + " (" + errorString(status) + ")", or the status text alone when there is no message.
  std::string description() const;

 private:
  QarStatus status_;
  std::string message_;
};

class QarDetailedError;

// A reply record with a detailed status (the fields status, first and second), other than the error
// itself.
template <typename Reply>
concept DetailedStatusReply = !std::same_as<std::remove_cvref_t<Reply>, QarDetailedError> && requires(Reply s) {
  { s.status } -> std::convertible_to<QarStatus>;
  { s.first } -> std::convertible_to<std::string>;
  { s.second } -> std::convertible_to<std::string>;
};

// A status with the server's message (first) and detail (second), thrown by value. Built from the
// parts or by moving any reply record that has the fields status, first and second (the detailed
// status of the object-storage link replies). Copyable value; no locking.
class QarDetailedError {
 public:
  QarDetailedError(QarStatus status, std::string first, std::string second)
      : status_(status), first_(std::move(first)), second_(std::move(second)) {}

  template <DetailedStatusReply DetailedStatus>
  explicit QarDetailedError(DetailedStatus&& reply)
      : status_(reply.status), first_(std::move(reply.first)), second_(std::move(reply.second)) {
  }

  QarStatus status() const noexcept { return status_; }
  const std::string& first() const noexcept { return first_; }
  const std::string& second() const noexcept { return second_; }

 private:
  QarStatus status_;
  std::string first_;
  std::string second_;
};

// The text of any captured exception: an Exception's message; a QarError's status text; a
// QarDetailedError's "first (second)", or its status text when first is empty; what() of any other
// std::exception; otherwise "Unknown exception". Does not consume the pointer; a null pointer gives
// "Unknown exception". Any thread.
std::string exceptionMessage(const std::exception_ptr& exception);

// The status of any captured exception: that of an Exception, QarError or QarDetailedError,
// kIoError for anything else. Any thread.
QarStatus exceptionStatus(const std::exception_ptr& exception);

}  // namespace qar
