/*
 * Checks the text helpers mostly through tables of input and expected output, one table per
 * function. Each table loop sets a SCOPED_TRACE, so a failure names the row it came from. The rows
 * concentrate on the edges: empty text, leading and trailing delimiters, limits, embedded NUL
 * bytes, bytes above 0x7F and flag bits without a name.
 */
#include "qar_common/core/string_utils.h"

#include <climits>
#include <list>

#include <gtest/gtest.h>

namespace qar {

namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizeTest, Table) {
  constexpr unsigned long kNoLimit = ULONG_MAX;
  // A limit of N can give N + 1 tokens, because the rest of the text follows the N cut ones:
  // "a.b.c" gives "a" and "b.c" at limit 1, and all three parts at limit 2.
  struct Case {
    const char* text;
    const char* delimiter;
    OmitEmptyTokens omit;
    unsigned long maxTokens;
    Tokens expected;
  };
  const Case cases[] = {
      {"a::b", ":", OmitEmptyTokens::kYes, kNoLimit, {"a", "b"}},
      {"a::b", ":", OmitEmptyTokens::kNo, kNoLimit, {"a", "", "b"}},
      {":a:", ":", OmitEmptyTokens::kNo, kNoLimit, {"", "a", ""}},
      {":a:", ":", OmitEmptyTokens::kYes, kNoLimit, {"a"}},
      {"a.b.c", ".", OmitEmptyTokens::kYes, 1, {"a", "b.c"}},
      {"a.b.c", ".", OmitEmptyTokens::kYes, 0, {"a.b.c"}},
      {"a.b.c", ".", OmitEmptyTokens::kYes, 2, {"a", "b", "c"}},
      {"a.b.c", ".", OmitEmptyTokens::kYes, kNoLimit, {"a", "b", "c"}},
      {"", ":", OmitEmptyTokens::kYes, kNoLimit, {}},
      {"", ":", OmitEmptyTokens::kNo, kNoLimit, {}},
      {"", ":", OmitEmptyTokens::kYes, 0, {""}},
      {"xabyab", "ab", OmitEmptyTokens::kYes, kNoLimit, {"x", "y"}},
      {"xabyab", "ab", OmitEmptyTokens::kNo, kNoLimit, {"x", "y", ""}},
      // The delimiter is a sequence, not a set of characters.
      {"a-b_c-_d", "-_", OmitEmptyTokens::kYes, kNoLimit, {"a-b_c", "d"}},
      // Dropped empty tokens do not count towards the limit.
      {"::a::b::c", "::", OmitEmptyTokens::kYes, 1, {"a", "b::c"}},
      {"::a::b::c", "::", OmitEmptyTokens::kNo, 1, {"", "a::b::c"}},
      {"a:", ":", OmitEmptyTokens::kYes, 1, {"a"}},
      {"a:", ":", OmitEmptyTokens::kNo, 1, {"a", ""}},
      {"abc", ":", OmitEmptyTokens::kYes, kNoLimit, {"abc"}},
      {":", ":", OmitEmptyTokens::kYes, kNoLimit, {}},
      {":", ":", OmitEmptyTokens::kNo, kNoLimit, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' delimiter '" + c.delimiter + "' max " +
                 std::to_string(c.maxTokens));
    EXPECT_EQ(tokenize(c.text, c.delimiter, c.omit, c.maxTokens), c.expected);
  }
}

TEST(TokenizeDeathTest, EmptyDelimiterIsAProgrammingError) {
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The
  // message is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(tokenize("abc", "", OmitEmptyTokens::kYes, 5), "assertion failed: !delimiter.empty\\(\\)");
}

TEST(EscapeTest, Table) {
  // The NUL row is built with a count, because a string made from the literal "\0" would be empty.
  // The row of bytes from 0x80 up fails if they are ever compared as signed char.
  const std::pair<std::string, std::string> cases[] = {
      {" ", "%20"},
      {"%", "%25"},
      {"=", "%3D"},
      {",", "%2C"},
      {"(", "%28"},
      {")", "%29"},
      {"\n", "%0A"},
      {"\x7f", "%7F"},
      {"\x1f", "%1F"},
      {std::string(1, '\0'), "%00"},
      {"azAZ09/._-~!", "azAZ09/._-~!"},
      {"\x80\xc3\xa9\xff", "\x80\xc3\xa9\xff"},
      {"key=a value,(x)", "key%3Da%20value%2C%28x%29"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(escape(input), expected);
  }
}

TEST(EscapeForLogLineTest, Table) {
  // The NUL row passes its length, or the string would end after "a". The 0x7F row is joined from
  // two pieces because a hexadecimal escape takes in every hex digit that follows, and "b" is one.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"a\tb", "a\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {std::string("a\x7f") + "b", "a\\x7Fb"},
      {"\x1b[31m", "\\x1B[31m"},
      {"a\\nb", "a\\\\nb"},  // a written backslash cannot pass for an escape
      {"/h/caf\xc3\xa9 \xe2\x82\xac", "/h/caf\xc3\xa9 \xe2\x82\xac"},
      {"/one/h/plain name (1)=%20,x", "/one/h/plain name (1)=%20,x"},
      {"evil\r\n2026-12-17 02:47:00 [CRITICAL] x", "evil\\r\\n2026-12-17 02:47:00 [CRITICAL] x"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(escapeForLogLine(input), expected);
    // Holds the quick scan to the real result: it must be true exactly when escaping changes the
    // text, or a caller relying on it would write a raw control byte or do needless work.
    EXPECT_EQ(needsLogLineEscape(input), expected != input);
  }
}

// Has toString() but no stream insertion, so join accepts it only with ToStringMethodStringifier.
struct Named {
  std::string toString() const { return "<" + name + ">"; }
  std::string name;
};

TEST(JoinTest, ContainersAndStringifiers) {
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(std::list<std::string>{"only"}, ","), "only");
  EXPECT_EQ(join(std::vector<std::string>{}, ","), "");
  // The separator depends on an element having come before, not on its text, so two empty elements
  // still give one separator.
  EXPECT_EQ(join(std::vector<std::string>{"", ""}, "|"), "|");
  EXPECT_EQ(join(std::vector<Named>{{"x"}, {"y"}}, " ", ToStringMethodStringifier()), "<x> <y>");
  EXPECT_EQ(join(std::vector<int>{1, 2, 3}, "+", OperatorLeftShiftStringifier()), "1+2+3");
}

TEST(ToStringTest, ValuesAndStrings) {
  EXPECT_EQ(toString(42), "42");
  EXPECT_EQ(toString(-7L), "-7");
  EXPECT_EQ(toString(std::string("text with blanks")), "text with blanks");
  EXPECT_EQ(toString("c string"), "c string");
  const char* withNul = "ab\0cd";
  // A C string carries no length, so the text ends at the first NUL and "cd" is lost.
  EXPECT_EQ(toString(withNul), "ab");
}

TEST(FlagsToStringTest, Table) {
  const auto A = StringifiedFlag<uint32_t>{1, "A"};
  const auto B = StringifiedFlag<uint32_t>{2, "B"};
  struct Case {
    uint32_t value;
    const char* expected;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "A"},
      {2, "B"},
      {3, "A|B"},
      {5, "A|0x4"},
      {7, "A|B|0x4"},
      {8, "0x8"},
      {0xff00, "0xff00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each matched entry clears its bits before the next is tried. For 5, A clears bit 1, B does
    // not match, and the remaining 4 is appended as "0x4".
    EXPECT_EQ(flagsToString<uint32_t>(c.value, {A, B}), c.expected);
  }
  // With no entry written there is no trailing '|' to remove, so zero has to go through the
  // numeric path.
  EXPECT_EQ(flagsToString<uint32_t>(0, {}), "0");
  EXPECT_EQ(flagsToString<uint32_t>(6, {}), "0x6");
  // Multi-bit entries need all their bits; table order decides.
  EXPECT_EQ(flagsToString<uint32_t>(3, {{3, "AB"}, {1, "A"}}), "AB");
  // 1 & 3 is 1, not 3, so "AB" is passed over and "A" matches.
  EXPECT_EQ(flagsToString<uint32_t>(1, {{3, "AB"}, {1, "A"}}), "A");
  EXPECT_EQ(flagsToString<uint16_t>(0x8001, {{0x8000, "HIGH"}}), "HIGH|0x1");
  // The lowest int32_t is written as a subtraction because 2147483648 does not fit an int.
  // Hexadecimal output shows the bit pattern, so no minus sign appears.
  EXPECT_EQ(flagsToString<int32_t>(-2147483647 - 1, {{1, "A"}}), "0x80000000");
  EXPECT_EQ(flagsToString<int32_t>(5, {{4, "C"}}), "C|0x1");
}

}  // namespace

}  // namespace qar
