/*
 * Checks the text and errno of chosen status codes from a table, then walks the known codes for
 * usable texts, and last pins numeric values and the one-byte size. The table holds plain
 * integers, so numbers without an enumerator, such as 76 and 255, can be tried as well.
 */
#include "qar_common/core/qar_status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qar {

TEST(QarStatusTest, TextsAndErrnosOfTheBoundaries) {
  struct Case {
    int code;
    const char* text;
    int unixError;
  };
  const Case cases[] = {
      {0, "OK", 0},
      {1, "Operation not permitted", EPERM},
      {6, "Invalid argument", EINVAL},
      {8, "Chunk lost", -1},
      {22, "IO error", -1},
      {31, "Can't create path", EFAULT},
      {38, "Attribute not found", ENODATA},  // Linux has no ENOATTR
      {50, "external authentication error", -1},
      {61, "Operation would block", EAGAIN},
      {63, "File sharing violation", EAGAIN},
      {66, "Mandatory lock violation", EACCES},
      {71, "Stale file handle", ESTALE},
      {72, "No disks are available for the chunk", -1},
      {73, "Unknown QAR Status", -1},
      {74, "Interrupted", EINTR},
      {75, "Too many waiting lock calls", ENOLCK},
      {76, "Unknown QAR Status", -1},
      {255, "Unknown QAR Status", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The fixed one-byte underlying type makes this cast well defined for every value from 0 to
    // 255, named or not.
    QarStatus status = static_cast<QarStatus>(c.code);
    EXPECT_EQ(errorString(status), c.text);
    EXPECT_EQ(qarStatusToUnixError(status), c.unixError);
  }
}

TEST(QarStatusTest, EveryKnownCodeHasItsOwnText) {
  const std::string& unknown = errorString(kStatusCount);
  for (int code = 0; code < kStatusCount; ++code) {
    SCOPED_TRACE(code);
    const std::string& text = errorString(static_cast<QarStatus>(code));
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, unknown);
    if (code > 0) {
      // Comparing with the previous code's text catches an entry repeated in a row; code 0 has no
      // predecessor.
      EXPECT_NE(text, errorString(static_cast<QarStatus>(code - 1)));
    }
  }
}

TEST(QarStatusTest, ConstantsHaveTheirCodes) {
  EXPECT_EQ(static_cast<int>(kIoError), 22);
  EXPECT_EQ(static_cast<int>(QarStatus::kNameTooLong), 53);
  EXPECT_EQ(static_cast<int>(kNoDisksAvailable), 72);
  EXPECT_EQ(static_cast<int>(kStatusCount), 73);
  EXPECT_EQ(static_cast<int>(kInterrupted), 74);
  // A wider type would no longer match the single byte that a status takes in a reply.
  EXPECT_EQ(sizeof(QarStatus), 1u);
}

}  // namespace qar
