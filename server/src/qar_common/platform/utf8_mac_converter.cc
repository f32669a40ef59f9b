/*
 * Converts between composed and decomposed UTF-8 behind an iconv-like interface. open() picks the
 * direction from the two encoding names and fixes it in the converter. convert() then validates
 * the whole input, lets utf8proc build the result in a temporary buffer, and copies it out only if
 * it fits. The caller's cursors move after the last check, which is what makes a call all or
 * nothing.
 */
#include "qar_common/platform/utf8_mac_converter.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <utf8proc.h>

namespace qar {

namespace {

constexpr std::size_t kFailure = static_cast<std::size_t>(-1);

bool isUtf8(const char* name) { return strcasecmp(name, "utf-8") == 0 || strcasecmp(name, "utf8") == 0; }
bool isUtf8Mac(const char* name) { return strcasecmp(name, "utf-8-mac") == 0; }

// Checks strict UTF-8 (shortest forms only, no surrogates, nothing above U+10FFFF). Returns 0 when
// valid, EILSEQ for an invalid sequence, EINVAL for a valid beginning cut short by the end.
int validateUtf8(const unsigned char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes the sequence length and may narrow the second byte's range. For example,
    // E0 80 80 is rejected because E0 needs at least A0 next.
    std::size_t size;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      size = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      size = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start
      // overlong forms, and by F5 to FF.
      return EILSEQ;
    }
    for (std::size_t k = 1; k < size; ++k) {
      // Bytes are judged in order, so a bad byte before the end wins over the cut: E2 82 at the
      // end gives EINVAL, but E2 28 gives EILSEQ.
      if (i + k >= length) {
        return EINVAL;
      }
      const unsigned char byte = text[i + k];
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (byte < min || byte > max) {
        return EILSEQ;
      }
    }
    i += size;
  }
  return 0;
}

}  // namespace

Utf8MacConverter* Utf8MacConverter::open(const char* toCode, const char* fromCode) {
  if (isUtf8(toCode) && isUtf8Mac(fromCode)) {
    return new Utf8MacConverter(true);
  }
  if (isUtf8Mac(toCode) && isUtf8(fromCode)) {
    return new Utf8MacConverter(false);
  }
  errno = EINVAL;
  return nullptr;
}

std::size_t Utf8MacConverter::convert(char** input, std::size_t* inputLeft, char** output,
                                      std::size_t* outputLeft) const {
  if (input == nullptr || *input == nullptr) {
    return 0;
  }
  const auto* text = reinterpret_cast<const unsigned char*>(*input);
  const std::size_t length = *inputLeft;
  if (const int error = validateUtf8(text, length); error != 0) {
    errno = error;
    return kFailure;
  }
  if (length == 0) {
    return 0;
  }
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE |
                                                      (compose_ ? UTF8PROC_COMPOSE : UTF8PROC_DECOMPOSE));
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed explicitly and UTF8PROC_NULLTERM is not set, so zero bytes inside the
  // text are converted like others.
  const utf8proc_ssize_t mappedLength = utf8proc_map(text, static_cast<utf8proc_ssize_t>(length), &mapped, options);
  // utf8proc allocates the result with malloc; owning it before the checks frees it on every
  // return below.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (mappedLength < 0) {
    errno = mappedLength == UTF8PROC_ERROR_NOMEM ? ENOMEM : EILSEQ;
    return kFailure;
  }
  const auto size = static_cast<std::size_t>(mappedLength);
  // The result can be longer than the input: C3 A9 (2 bytes) decomposes to 65 CC 81 (3 bytes).
  if (size > *outputLeft) {
    errno = E2BIG;
    return kFailure;
  }
  std::memcpy(*output, mapped, size);
  *output += size;
  *outputLeft -= size;
  *input += length;
  *inputLeft = 0;
  return 0;
}

}  // namespace qar
