#include "qar_common/utf8_normalizer.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/deadline_test_util.h"

namespace qar {

namespace {

const std::string kComposedE = "\xC3\xA9";     // é
const std::string kDecomposedE = "e\xCC\x81";  // e + combining acute accent

int normalize(const std::string& text, Utf8NormalForm form, std::string& out) {
  return Utf8NormalizerBackendIconv(text.data(), text.size()).normalizeTo(form, out);
}

TEST(Utf8NormalizerTest, ComposesAndDecomposes) {
  std::string out;
  EXPECT_EQ(normalize(kDecomposedE, Utf8NormalForm::kNfc, out), 0);
  EXPECT_EQ(out, kComposedE);
  EXPECT_EQ(normalize(kComposedE, Utf8NormalForm::kNfd, out), 0);
  EXPECT_EQ(out, kDecomposedE);
  // Mixed with ASCII and longer text: round trip.
  const std::string composed = "Caf" + kComposedE + " na\xC3\xAFve \xEA\xB0\x80";  // Café naïve 가
  ASSERT_EQ(normalize(composed, Utf8NormalForm::kNfd, out), 0);
  const std::string decomposed = out;
  EXPECT_GT(decomposed.size(), composed.size());
  ASSERT_EQ(normalize(decomposed, Utf8NormalForm::kNfc, out), 0);
  EXPECT_EQ(out, composed);
}

TEST(Utf8NormalizerTest, AlreadyNormalOrEmptyGivesOne) {
  std::string out;
  EXPECT_EQ(normalize(kComposedE, Utf8NormalForm::kNfc, out), 1);
  EXPECT_EQ(normalize(kDecomposedE, Utf8NormalForm::kNfd, out), 1);
  EXPECT_EQ(normalize("plain ascii", Utf8NormalForm::kNfd, out), 1);
  EXPECT_EQ(normalize("", Utf8NormalForm::kNfc, out), 1);
  EXPECT_EQ(Utf8NormalizerBackendIconv(nullptr, 5).normalizeTo(Utf8NormalForm::kNfd, out), 1);
  // An embedded NUL is a character like any other.
  EXPECT_EQ(normalize(std::string("a\0"
                                  "\xC3\xA9",
                                  4),
                      Utf8NormalForm::kNfd, out),
            0);
  EXPECT_EQ(out, std::string("a\0"
                             "e\xCC\x81",
                             5));
}

TEST(Utf8NormalizerTest, InvalidUtf8GivesTwo) {
  const std::string invalid[] = {
      "\xC3",              // cut short
      "ab\xE2\x82",        // cut short after ASCII
      "\x80",              // lone continuation byte
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",              // never valid
      "e\xCC\x81\xC3",     // valid text followed by a cut sequence
  };
  for (const auto& text : invalid) {
    for (auto form : {Utf8NormalForm::kNfc, Utf8NormalForm::kNfd}) {
      std::string out;
      SCOPED_TRACE(testing::PrintToString(text));
      EXPECT_EQ(normalize(text, form, out), 2);
      std::string inPlace = text;
      normalizeInPlace(inPlace, form);
      EXPECT_EQ(inPlace, text);
    }
  }
}

TEST(Utf8NormalizerTest, LargeExpansionGrowsTheBuffer) {
  // U+0958 has no composed form: composing its decomposition doubles the length, beyond the
  // first buffer's room.
  const std::string qa = "\xE0\xA5\x98";
  std::string text;
  for (int i = 0; i < 200; ++i) text += qa;
  std::string out;
  ASSERT_EQ(normalize(text, Utf8NormalForm::kNfc, out), 0);
  EXPECT_EQ(out.size(), 2 * text.size());
  std::string back;
  EXPECT_EQ(normalize(out, Utf8NormalForm::kNfc, back), 1);
}

TEST(NormalizeInPlaceTest, FormsAndAsciiFastPath) {
  struct Case {
    std::string input;
    Utf8NormalForm form;
    std::string expected;
  };
  const Case cases[] = {
      {"", Utf8NormalForm::kNfd, ""},
      {"", Utf8NormalForm::kNfc, ""},
      {"Plain/ASCII name.txt", Utf8NormalForm::kNfd, "Plain/ASCII name.txt"},
      {"Plain/ASCII name.txt", Utf8NormalForm::kNfc, "Plain/ASCII name.txt"},
      {"/dir/" + kComposedE, Utf8NormalForm::kNfd, "/dir/" + kDecomposedE},
      {"/dir/" + kDecomposedE, Utf8NormalForm::kNfc, "/dir/" + kComposedE},
      {kComposedE, Utf8NormalForm::kNfc, kComposedE},
      {kDecomposedE, static_cast<Utf8NormalForm>(7), kComposedE},  // any non-zero form composes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string text = c.input;
    normalizeInPlace(text, c.form);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(NormalizeInPlaceTest, AsciiTakesNoLock) {
  auto lock = Utf8NormalizerBackendIconv::acquireLock();
  std::string text = "ascii only";
  auto other = std::async(std::launch::async, [&] { normalizeInPlace(text, Utf8NormalForm::kNfd); });
  // Would wait for ever if the ASCII path took the lock; released either way, so the thread ends.
  const bool finished = other.wait_for(test_deadline::kPatience) == std::future_status::ready;
  lock.unlock();
  other.wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(text, "ascii only");
}

TEST(NormalizeInPlaceTest, ConcurrentConversions) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string text = "x" + kComposedE + std::to_string(i);
        normalizeInPlace(text, Utf8NormalForm::kNfd);
        normalizeInPlace(text, Utf8NormalForm::kNfc);
        failures[t] += text != "x" + kComposedE + std::to_string(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(FoldCaseTest, Table) {
  EXPECT_EQ(foldCase("MixedCase.TXT"), "mixedcase.txt");
  EXPECT_EQ(foldCase(""), "");
  EXPECT_EQ(foldCase("09_@[`{~"), "09_@[`{~");
  EXPECT_EQ(foldCase("ABC" + kComposedE + "D"), "ABC" + kComposedE + "D");
  EXPECT_EQ(foldCase("\xC3\x89T\xC3\x89"), "\xC3\x89T\xC3\x89");
}

// The loggers hand paths through unchanged: every case is one that a normalising, case-folding or
// C-string based conversion would alter.
TEST(ToNarrowStringTest, EveryByteSequenceComesBackUnchanged) {
  std::string everyByte;
  for (int byte = 255; byte >= 0; --byte) {
    everyByte.push_back(static_cast<char>(byte));
  }
  const std::string cases[] = {
      "",
      "/Dir/UPPER",                     // foldCase would lower it
      "/a/" + kComposedE,               // NFD would decompose it
      "/a/" + kDecomposedE,             // NFC would compose it
      "/bad/\xFF\xC3",                  // not UTF-8
      std::string("/nul\0inside", 12),  // a C string would end at the NUL
      everyByte,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string narrow = toNarrowString(text);
    EXPECT_EQ(narrow.size(), text.size());
    EXPECT_EQ(narrow, text);
  }
}

}  // namespace

}  // namespace qar
