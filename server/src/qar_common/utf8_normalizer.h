#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "qar_common/platform/utf8_mac_converter.h"

namespace qar {

enum class Utf8NormalForm { kNfd = 0,
                            kNfc = 1 };

// A read-only view of a UTF-8 text to be brought into composed (NFC) or decomposed (NFD) form.
// It does not own the bytes, which must outlive it. The two process-wide converters and the one
// mutex that serialises every conversion live from first use to process exit. Any thread may
// normalise; nothing throws except std::bad_alloc.
class Utf8NormalizerBackendIconv {
 public:
  // A null pointer or a zero length stands for a text that needs no conversion.
  Utf8NormalizerBackendIconv(const char* data, std::size_t length) : data_(data), length_(length) {}

  // The converter for the form (composing for kNfc, decomposing for kNfd), opened on first use
  // together with the other; null if it cannot be opened. Call under acquireLock().
  static Utf8MacConverter* getInstance(Utf8NormalForm form);

  // The mutex held around every conversion.
  static std::unique_lock<std::mutex> acquireLock();

  // Result codes: 0 the normalised text differs from the input and is in out; 1 nothing to do
  // (empty view, or the text is already in that form); 2 the input is not valid UTF-8; 3 any other
  // failure. With 1 to 3 the content of out has no meaning.
  int normalizeTo(Utf8NormalForm form, std::string& out) const;

 private:
  const char* data_;
  std::size_t length_;
};

// Replaces the text by its normalised form (kNfd, or kNfc for any other form); a text that is
// pure ASCII (taking no lock), already normal or not valid UTF-8 stays as it is.
void normalizeInPlace(std::string& text, Utf8NormalForm form);

// The text with "A".."Z" lowered, when it is pure ASCII; any other text unchanged.
std::string foldCase(const std::string& text);

// The same text (paths are already narrow strings here).
std::string toNarrowString(const std::string& text);

}  // namespace qar
