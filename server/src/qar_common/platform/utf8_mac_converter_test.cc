/*
 * Tests which encoding pairs open a converter, and how convert() reports results through its
 * return value, errno and the four cursor arguments. One decomposing converter serves all the
 * conversion cases in turn, including calls made after a failure.
 */
#include "qar_common/platform/utf8_mac_converter.h"

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qar {

namespace {

TEST(Utf8MacConverterTest, OpensOnlyTheTwoPairs) {
  std::unique_ptr<Utf8MacConverter> compose(Utf8MacConverter::open("utf-8", "utf-8-mac"));
  std::unique_ptr<Utf8MacConverter> decompose(Utf8MacConverter::open("UTF-8-MAC", "UTF-8"));
  EXPECT_NE(compose, nullptr);
  EXPECT_NE(decompose, nullptr);
  errno = 0;
  EXPECT_EQ(Utf8MacConverter::open("utf-8", "latin1"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Utf8MacConverter::open("utf-8-mac", "utf-8-mac"), nullptr);
}

TEST(Utf8MacConverterTest, IconvConventions) {
  std::unique_ptr<Utf8MacConverter> decompose(Utf8MacConverter::open("utf-8-mac", "utf-8"));
  // Three bytes, C3 A9 7A, which decompose to four: 65 CC 81 7A.
  std::string input = "\xC3\xA9z";
  char output[8] = {};

  // Too small an output: E2BIG, nothing consumed or written.
  char* in = input.data();
  std::size_t inLeft = input.size();
  char* out = output;
  // One byte short of the four needed, although the input itself would fit.
  std::size_t outLeft = 3;
  EXPECT_EQ(decompose->convert(&in, &inLeft, &out, &outLeft), static_cast<std::size_t>(-1));
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(in, input.data());
  EXPECT_EQ(inLeft, input.size());
  EXPECT_EQ(out, output);
  EXPECT_EQ(outLeft, 3u);

  // The failed call left the cursors in place, so a retry needs only the larger output size.
  outLeft = sizeof(output);
  EXPECT_EQ(decompose->convert(&in, &inLeft, &out, &outLeft), 0u);
  EXPECT_EQ(inLeft, 0u);
  EXPECT_EQ(std::string(output, out), "e\xCC\x81z");
  EXPECT_EQ(outLeft, sizeof(output) - 4);

  // The flush call writes nothing.
  EXPECT_EQ(decompose->convert(nullptr, nullptr, &out, &outLeft), 0u);
  EXPECT_EQ(outLeft, sizeof(output) - 4);

  // EINVAL for a cut sequence, EILSEQ for an invalid one.
  for (const auto& [text, error] : {std::pair<std::string, int>{"a\xE2\x82", EINVAL}, {"a\xE2(b", EILSEQ}}) {
    // convert() takes a non-const cursor, so it needs a modifiable copy of the table's text.
    std::string bad = text;
    in = bad.data();
    inLeft = bad.size();
    out = output;
    outLeft = sizeof(output);
    EXPECT_EQ(decompose->convert(&in, &inLeft, &out, &outLeft), static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, error);
    EXPECT_EQ(inLeft, bad.size());
  }
}

}  // namespace

}  // namespace qar
