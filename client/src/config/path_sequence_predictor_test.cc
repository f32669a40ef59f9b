/*
 * Checks which pattern lists the predictor accepts, how it splits paths in the three number modes,
 * and which file name follows. The table cases go through analysis, next file and identifier
 * together, so that a wrong split shows up in the rebuilt path too. Separate tests cover paths
 * that yield no sequence, embedded NUL bytes, misuse of a failed analysis, and the wrap at the
 * largest 64-bit number.
 */
#include "config/path_sequence_predictor.h"

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

using Mode = PathSequencePredictor::NumberMode;

// Gives the message of the refusal, checking its status on the way, or "<accepted>", which equals
// none of the expected messages and so fails the comparison.
std::string constructionError(const std::string& text) {
  try {
    PathSequencePredictor predictor(text);
  } catch (const Exception& e) {
    EXPECT_EQ(e.status(), kIoError);
    return e.what();
  }
  return "<accepted>";
}

TEST(PathSequencePredictorTest, PatternTexts) {
  const std::string prefix = "invalid pattern definition for sequence prediction: '";
  // A missing outer slash is reported with the whole text, a bad asterisk count with the offending
  // piece alone. The last entry shows that a valid first pattern does not save a list with a bad
  // second one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", prefix + "' (must start and end with a slash)"},
      {"/", prefix + "/' (must start and end with a slash)"},
      {"abc", prefix + "abc' (must start and end with a slash)"},
      {"/a*b", prefix + "/a*b' (must start and end with a slash)"},
      {"/ab/", prefix + "ab' (must contain an asterisk)"},
      {"/a*b*c/", prefix + "a*b*c' (must contain only one asterisk)"},
      {"/x*/ab/", prefix + "ab' (must contain an asterisk)"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(constructionError(text), message) << text;
  }

  EXPECT_TRUE(PathSequencePredictor("//").empty());
  EXPECT_TRUE(PathSequencePredictor("///").empty());
  // The doubled slash makes an empty piece, which is skipped and leaves no entry between the two.
  const PathSequencePredictor two("/a*b//c*d/");
  ASSERT_EQ(two.specifications().size(), 2u);
  EXPECT_EQ(two.specifications()[0].prefix, "a");
  EXPECT_EQ(two.specifications()[0].suffix, "b");
  EXPECT_EQ(two.specifications()[1].prefix, "c");
  EXPECT_EQ(two.specifications()[1].suffix, "d");
  // A lone asterisk has an empty prefix and suffix, yet it is a specification and matches by
  // number alone.
  EXPECT_FALSE(PathSequencePredictor("/*/").empty());
}

TEST(PathSequencePredictorTest, AnalysisAndNextFiles) {
  struct Case {
    std::string patterns;
    std::string path;
    Mode mode;
    std::string head;
    uint64_t number;
    uint64_t width;
    std::string tail;
    std::string next;
  };
  // The mode decides where the run starts. In "frame0099" the "e" is a lower-case hex digit, so
  // that mode reads "e0099" (width 5) and leaves "fram"; upper-case hex stops at "0099". In the
  // last case the first pattern sees 21 ones, too many for 64 bits, while the second takes ten of
  // them as its suffix and leaves eleven.
  const std::vector<Case> cases = {
      {"/*.dpx/", "/shots/a/frame0099.dpx", Mode::kDecimal, "/shots/a/frame", 99, 4, ".dpx",
       "/shots/a/frame0100.dpx"},
      {"/*.dpx/", "/shots/a/frame0099.dpx", Mode::kLowerHex, "/shots/a/fram", 0xe0099, 5, ".dpx",
       "/shots/a/frame009a.dpx"},
      {"/*.dpx/", "/shots/a/frame0099.dpx", Mode::kUpperHex, "/shots/a/frame", 0x99, 4, ".dpx",
       "/shots/a/frame009A.dpx"},
      {"/clip*.mov/", "/clip9.mov", Mode::kDecimal, "/clip", 9, 1, ".mov", "/clip10.mov"},
      {"/clip*.mov/", "/clip9.mov", Mode::kUpperHex, "/clip", 9, 1, ".mov", "/clipA.mov"},
      {"/clip*.mov/", "/clip9.mov", Mode::kLowerHex, "/clip", 9, 1, ".mov", "/clipa.mov"},
      {"/take*.wav/", "/d/take2_v3.wav", Mode::kDecimal, "/d/take2_v", 3, 1, ".wav",
       "/d/take2_v4.wav"},
      {"/f*/", "f001.dpx", Mode::kDecimal, "/f", 1, 3, ".dpx", "/f002.dpx"},
      {"/x*/", "/xffff", Mode::kLowerHex, "/x", 0xffff, 4, "", "/x10000"},
      // The first pattern that finds a number wins; a run too long
      // for 64 bits makes a pattern yield nothing.
      {"/*.raw/*1111111111.raw/", "/" + std::string(21, '1') + ".raw", Mode::kDecimal, "/",
       11111111111ull, 11, "1111111111.raw",
       "/11111111112"
       "1111111111.raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The predictor is a temporary that is gone after this statement; the analysis stays usable
    // because it owns its strings.
    const auto analysis = PathSequencePredictor(c.patterns).analyzePath(c.path, c.mode);
    ASSERT_TRUE(analysis.ok);
    EXPECT_EQ(analysis.mode, c.mode);
    EXPECT_EQ(analysis.head, c.head);
    EXPECT_EQ(analysis.number, c.number);
    EXPECT_EQ(analysis.width, c.width);
    EXPECT_EQ(analysis.tail, c.tail);
    EXPECT_EQ(analysis.getNextFile(), c.next);
    EXPECT_EQ(analysis.getSequenceIdentifier(), c.head + "*" + c.tail);
  }
}

TEST(PathSequencePredictorTest, PathsWithoutASequence) {
  const PathSequencePredictor predictor("/*.dpx/");
  for (const Mode mode : PathSequencePredictor::allNumberModes) {
    // In turn: nothing left for the asterisk, no digit in any mode, a different suffix, and no
    // file name.
    for (const std::string path : {"/d/.dpx", "/d/x.dpx", "/d/frame1.mov", "/"}) {
      const auto analysis = predictor.analyzePath(path, mode);
      EXPECT_FALSE(analysis.ok) << path;
      EXPECT_EQ(analysis.head, "");
    }
  }
  // A NUL byte is no digit of any mode.
  for (const Mode mode : PathSequencePredictor::allNumberModes) {
    // The length is passed because construction from a plain literal would stop at the NUL; the
    // nine bytes include it.
    EXPECT_FALSE(predictor.analyzePath(std::string("/d/x\0.dpx", 9), mode).ok);
    const auto analysis = predictor.analyzePath(std::string("/d/7\0.dpx", 9), mode);
    ASSERT_TRUE(analysis.ok);
    EXPECT_EQ(analysis.number, 7u);
    EXPECT_EQ(analysis.tail, std::string("\0.dpx", 5));
  }
  EXPECT_FALSE(PathSequencePredictor("//").analyzePath("/a1", Mode::kDecimal).ok);
  // The largest 64-bit number has 20 digits, so 21 nines overflow, and there is no further pattern
  // to try.
  EXPECT_FALSE(PathSequencePredictor("/*/").analyzePath("/" + std::string(21, '9'), Mode::kDecimal).ok);

  const auto failed = PathSequencePredictor::Analysis::kNoSequence;
  EXPECT_THROW(failed.getSequenceIdentifier(), Exception);
  EXPECT_THROW(failed.getNextFile(), Exception);
  EXPECT_THROW(predictor.analyzePath("/a1.dpx", static_cast<Mode>(7)), Exception);
}

// Adding 1 to UINT64_MAX gives 0, which is written as "0" and padded to the 16 digits of the
// original name.
TEST(PathSequencePredictorTest, LargestNumberWrapsToZeroAtItsWidth) {
  const auto analysis = PathSequencePredictor("/*/").analyzePath("/ffffffffffffffff", Mode::kLowerHex);
  ASSERT_TRUE(analysis.ok);
  EXPECT_EQ(analysis.number, UINT64_MAX);
  EXPECT_EQ(analysis.getNextFile(), "/0000000000000000");
}

}  // namespace

}  // namespace qar
