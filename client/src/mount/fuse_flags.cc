/*
 * Turns open flags and extended-attribute values into short text for log lines.
 */
#include "mount/fuse_flags.h"

#include <cctype>

namespace qar {

std::string openFlagsToString(int flags) {
  const std::string prefix = (flags & O_ACCMODE) == 0 ? "RDONLY" : "";
  const int rest = flags & ~O_CREAT;
  // An empty set is skipped because flagsToString writes "0" for it, which would make a plain
  // O_RDONLY read "RDONLY|0".
  const std::string restText = rest != 0 ? flagsToString(rest, kOpenStringifiedFlags) : "";
  if (!prefix.empty() && !restText.empty()) return prefix + "|" + restText;
  return prefix + restText;
}

std::string xattrValueToString(const char* value, size_t size) {
  constexpr size_t kShown = 32;
  std::string text(value, size > kShown ? kShown : size);
  // Unsigned, since std::isprint is undefined for a negative char.
  for (unsigned char c : text) {
    if (!std::isprint(c)) return "(binary)";
  }
  if (size > kShown) text += "...";
  return text;
}

}  // namespace qar
