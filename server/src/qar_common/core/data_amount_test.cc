/*
 * Pins the accepted syntax, the exact error messages and the printed form of byte amounts, mostly
 * through tables of input and expected result. Each row is traced, so a failure names its input.
 */
#include "qar_common/core/data_amount.h"

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"

namespace qar {

TEST(StringToDataAmountTest, AcceptedTexts) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  // The last row shows that leading white space and a plus sign are accepted before the digits.
  // The 2147483647GiB row would go wrong if the shift were done in 32 bits.
  const Case cases[] = {
      {"64KiB", 65'536},
      {"64 KiB", 65'536},
      {"0B", 0},
      {"7B", 7},
      {"3MiB", 3 << 20},
      {"2147483647GiB", 2147483647ULL << 30},
      {" +1 GiB", 1 << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stringToDataAmount(c.text).count(), c.bytes);
  }
}

TEST(StringToDataAmountTest, RefusedTextsAndTheirMessages) {
  const std::string notInteger =
      "data amount should be a non-negative integer followed by one of {B/KiB/MiB/GiB})";
  struct Case {
    std::string text;
    std::string message;
  };
  // The blank rows separate an invalid unit from a missing one. 4294967296 is refused by the
  // integer reader, so it gets the same message as a text without digits.
  const Case cases[] = {
      {"64  KiB", "invalid unit ' KiB' provided for data amount expression"},
      {"64 ", "invalid unit ' ' provided for data amount expression"},
      {"0", "no unit provided for data amount expression"},
      {"12", "no unit provided for data amount expression"},
      {"1kib", "invalid unit 'kib' provided for data amount expression"},
      {"-1B", "data amount should be non-negative"},
      {"KiB", notInteger},
      {"", notInteger},
      {"4294967296B", notInteger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    try {
      stringToDataAmount(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), kIoError);
    }
  }
}

TEST(DataAmountToStringTest, LargestExactUnit) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The rows sit on and next to the switches at 10 KiB, 10 MiB and 10 GiB. UINT64_MAX gives 2^34 -
  // 1 whole GiB, the largest value that can be printed.
  const Case cases[] = {
      {0, "0 KiB"},
      {1, "1 B"},
      {1'024, "1 KiB"},
      {10'239, "10239 B"},
      {10'240, "10 KiB"},
      {10'241, "10 KiB"},
      {1'048'576, "1 MiB"},
      {1'048'577, "1 MiB"},
      {1'049'600, "1025 KiB"},
      {10'485'759, "10239 KiB"},
      {10'485'760, "10 MiB"},
      {1'073'741'824, "1 GiB"},
      {10'737'418'239, "10239 MiB"},
      {10'737'418'240, "10 GiB"},
      {UINT64_MAX, "17179869183 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(dataAmountToString(DataAmount(c.bytes)), c.text);
  }
}

TEST(DataAmountTest, CountIsBytes) {
  // The plain 1 adds one byte, not one bit, although the ratio is counted in bits.
  DataAmount amount = stringToDataAmount("1KiB") + DataAmount(1);
  EXPECT_EQ(amount.count(), 1'025u);
}

}  // namespace qar
