/*
 * Brings UTF-8 text into composed or decomposed form and offers small string helpers.
 * normalizeInPlace lets ASCII through untouched and hands other text to normalizeTo, which holds
 * the mutex while it drives a shared converter, enlarging the output until everything fits. The
 * caller's string is replaced only when the result code reports a change.
 */
#include "qar_common/utf8_normalizer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qar {

namespace {

constexpr std::size_t kFailure = static_cast<std::size_t>(-1);

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Utf8MacConverter* Utf8NormalizerBackendIconv::getInstance(Utf8NormalForm form) {
  // Each static is initialised once, so a converter that failed to open stays null for the life of
  // the process.
  static Utf8MacConverter* const composing = Utf8MacConverter::open("utf-8", "utf-8-mac");
  static Utf8MacConverter* const decomposing = Utf8MacConverter::open("utf-8-mac", "utf-8");
  Utf8MacConverter* converter = form == Utf8NormalForm::kNfc ? composing : decomposing;
  if (converter != nullptr) {
    // As with iconv, an all-null call returns the converter to its initial state, so nothing left
    // by an earlier failed conversion reaches the next text.
    converter->convert(nullptr, nullptr, nullptr, nullptr);
  }
  return converter;
}

std::unique_lock<std::mutex> Utf8NormalizerBackendIconv::acquireLock() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

int Utf8NormalizerBackendIconv::normalizeTo(Utf8NormalForm form, std::string& out) const {
  if (data_ == nullptr || length_ == 0) {
    return 1;
  }
  const auto lock = acquireLock();
  Utf8MacConverter* converter = getInstance(form);
  if (converter == nullptr) {
    return 3;
  }
  // Room for the usual growth, so that one call normally suffices.
  out.assign(form == Utf8NormalForm::kNfc ? length_ + 32 : 3 * length_ + 64, '\0');
  char* input = const_cast<char*>(data_);
  std::size_t inputLeft = length_;
  std::size_t produced = 0;
  while (true) {
    char* output = out.data() + produced;
    std::size_t outputLeft = out.size() - produced;
    const std::size_t result = converter->convert(&input, &inputLeft, &output, &outputLeft);
    const int error = errno;
    // Progress is kept as an offset because resizing may move the buffer; the output pointer is
    // rebuilt from it on each pass.
    produced = output - out.data();
    if (result != kFailure) {
      // A call without input flushes characters the converter still holds back, such as a letter
      // that might have combined with a following mark.
      if (converter->convert(nullptr, nullptr, &output, &outputLeft) == kFailure) {
        return 3;
      }
      produced = output - out.data();
      break;
    }
    if (error == EILSEQ || error == EINVAL) {
      return 2;
    }
    // Input already consumed is not converted again. The limit bounds the growth: composing 600
    // bytes starts with 632 bytes of room and stops growing once the buffer reaches 4800.
    if (error == E2BIG && out.size() < 8 * length_) {
      out.resize(out.size() + 3 * inputLeft + 16, '\0');
      continue;
    }
    return 3;
  }
  out.resize(produced);
  if (produced != length_) {
    return 0;
  }
  // Equal length does not prove equal text, so the bytes decide.
  return std::memcmp(out.data(), data_, length_) == 0 ? 1 : 0;
}

void normalizeInPlace(std::string& text, Utf8NormalForm form) {
  if (isAscii(text)) {
    return;
  }
  std::string normalized;
  const auto target = form == Utf8NormalForm::kNfd ? Utf8NormalForm::kNfd : Utf8NormalForm::kNfc;
  if (Utf8NormalizerBackendIconv(text.data(), text.size()).normalizeTo(target, normalized) == 0) {
    text = std::move(normalized);
  }
}

std::string foldCase(const std::string& text) {
  if (!isAscii(text)) {
    return text;
  }
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      // Plain arithmetic keeps the result independent of the locale.
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

std::string toNarrowString(const std::string& text) { return text; }

}  // namespace qar
