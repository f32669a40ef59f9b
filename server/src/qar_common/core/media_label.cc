/*
 * Tests a label against explicit ASCII ranges, so the locale plays no part.
 */
#include "qar_common/core/media_label.h"

namespace qar {

const std::string kMediaLabelWildcard = "_";

namespace {

constexpr size_t kMaxMediaLabelLength = 32;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isMediaLabelValid(const std::string& label) {
  // The first character needs its own digit test because the loop accepts digits anywhere: "1a"
  // fails here, "a1" passes.
  if (label.empty() || label.size() > kMaxMediaLabelLength || isAsciiDigit(label[0])) {
    return false;
  }
  for (char c : label) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace qar
