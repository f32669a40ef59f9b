/*
 * Checks the texts and statuses that exceptions carry when built directly, chained, caught through
 * a base class or wrapped from a captured pointer. A small helper turns a value of a chosen type
 * into an exception_ptr, which lets one table cover family members, foreign exceptions and null.
 * The expected strings are exact, so a change to a separator or a status text shows up here.
 */
#include "qar_common/core/exceptions.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace qar {

namespace {

// Throws a copy of the value under its static type T, so a TimeoutException stays one inside the
// pointer. The returned pointer keeps the exception object alive after the handler ends.
template <typename T>
std::exception_ptr captured(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

// Has the three fields that DetailedStatusReply asks for, which is all the converting constructor
// of QarDetailedError needs.
struct FakeDetailedStatus {
  QarStatus status;
  std::string first;
  std::string second;
};

}  // namespace

TEST(ExceptionTest, Constructors) {
  Exception plain("plain");
  EXPECT_STREQ(plain.what(), "plain");
  EXPECT_EQ(plain.status(), kIoError);

  Exception withStatus("name", kNameTooLong);
  EXPECT_STREQ(withStatus.what(), "name (Name too long)");
  EXPECT_EQ(withStatus.status(), kNameTooLong);
}

TEST(ExceptionTest, ChainingTwiceKeepsTheInnermostStatus) {
  Exception inner("inner", kInvalidArgument);
  Exception outer("outer", inner);
  EXPECT_EQ(outer.status(), kInvalidArgument);
  // The status text appears once, after "inner": the chaining constructors add no parentheses of
  // their own but copy the cause's finished message.
  EXPECT_STREQ(outer.what(), "outer\n  caused by: inner (Invalid argument)");

  Exception outermost("outermost", outer);
  EXPECT_EQ(outermost.status(), kInvalidArgument);
  EXPECT_STREQ(outermost.what(),
               "outermost\n  caused by: outer\n  caused by: inner (Invalid argument)");
}

TEST(ExceptionTest, SubclassesAreCaughtAsTheirBases) {
  try {
    // The thrown type lies three levels below Exception and is caught one level below it; the
    // inherited constructors and virtual what() must keep text and status intact through the base
    // reference.
    throw SugidClearModeOutOfRangeException("bad value", kOperationNotPermitted);
  } catch (const IncorrectDeserializationException& e) {
    EXPECT_STREQ(e.what(), "bad value (Operation not permitted)");
    EXPECT_EQ(e.status(), kOperationNotPermitted);
  }
}

TEST(ExceptionTest, WrappingCapturedExceptions) {
  struct Case {
    const char* name;
    std::exception_ptr cause;
    const char* causeText;
    QarStatus status;
  };
  // The QarError row expects its own message "ignored" to be left out in favour of the status
  // text, and the empty-first row likewise loses "x". An int and a null pointer share the same
  // fallback text and kIoError.
  const Case cases[] = {
      {"Exception", captured(TimeoutException("timed out", kTimeout)), "timed out (Timeout)",
       kTimeout},
      {"QarError with message", captured(QarError(kAttributeNotFound, "ignored")),
       "Attribute not found", kAttributeNotFound},
      {"QarDetailedError, empty first", captured(QarDetailedError(kResourceAlreadyLocked, "", "x")),
       "The resource is already locked", kResourceAlreadyLocked},
      {"QarDetailedError with first", captured(QarDetailedError(kPermissionDenied, "no", "")),
       "no ()", kPermissionDenied},
      {"std::exception", captured(std::runtime_error("std")), "std", kIoError},
      {"int", captured(7), "Unknown exception", kIoError},
      {"null", std::exception_ptr(), "Unknown exception", kIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exceptionMessage(c.cause), c.causeText);
    EXPECT_EQ(exceptionStatus(c.cause), c.status);
    Exception wrapped("wrapped", c.cause);
    // Making one side a std::string compares characters; two const char* operands would compare
    // addresses.
    EXPECT_EQ(wrapped.what(), std::string("wrapped\n  caused by: ") + c.causeText);
    EXPECT_EQ(wrapped.status(), c.status);
    // Inspection must not consume the captured exception.
    EXPECT_EQ(exceptionMessage(c.cause), c.causeText);
  }
}

TEST(QarErrorTest, Description) {
  EXPECT_EQ(QarError(kPermissionDenied).description(), "Permission denied");
  EXPECT_EQ(QarError(kPermissionDenied, "no entry").description(),
            "no entry (Permission denied)");
  // message() stays the raw text; only description() appends the status.
  EXPECT_EQ(QarError(kPermissionDenied, "no entry").message(), "no entry");
}

TEST(QarDetailedErrorTest, TakesOverAReplyRecord) {
  FakeDetailedStatus reply{kResourceAlreadyLocked, "busy", "held by 7"};
  // The move makes the argument an rvalue, so the record's strings are moved into the error and
  // reply should not be read afterwards.
  QarDetailedError error(std::move(reply));
  EXPECT_EQ(error.status(), kResourceAlreadyLocked);
  EXPECT_EQ(error.first(), "busy");
  EXPECT_EQ(error.second(), "held by 7");
  QarDetailedError copy = error;  // copying must not pick the record constructor
  EXPECT_EQ(copy.first(), "busy");
}

}  // namespace qar
