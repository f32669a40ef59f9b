#pragma once

#include <cstddef>

namespace qar {

// Linux's iconv has no "utf-8-mac" encoding (decomposed UTF-8), so this layer provides the two
// conversions between it and plain UTF-8 with iconv's calling convention, on utf8proc:
// ("utf-8-mac" from "utf-8") decomposes to NFD, ("utf-8" from "utf-8-mac") composes to NFC.
// A converter owns no conversion state; one thread at a time may use a converter (callers share
// them under their own mutex). Nothing throws.
class Utf8MacConverter {
 public:
  // Like iconv_open: a converter for the pair, or null (errno EINVAL) for any other pair.
  // Encoding names compare case-insensitively. The caller owns the converter.
  static Utf8MacConverter* open(const char* toCode, const char* fromCode);

  // Like iconv: converts all of the input or none of it. On success returns 0 and advances the
  // input and output cursors. On failure returns (std::size_t)-1 and leaves everything as it was,
  // with errno EILSEQ (an invalid sequence), EINVAL (a sequence cut short by the end of the input)
  // or E2BIG (the result does not fit into the output). A null input (or input cursor) is the
  // reset-and-flush call; there is no state, so it writes nothing and returns 0.
  std::size_t convert(char** input, std::size_t* inputLeft, char** output, std::size_t* outputLeft) const;

 private:
  explicit Utf8MacConverter(bool compose) : compose_(compose) {}

  bool compose_;
};

}  // namespace qar
