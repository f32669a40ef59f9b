#include "mount/fuse_flags.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>

#include <cctype>
#include <cstdio>

namespace qar {

namespace {

std::string hex(uint64_t value) {
  if (value == 0) return "0";
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

const StringifiedFlags& openStringifiedFlags() {
  // O_SYNC holds O_DSYNC's bit here, so a synchronous open is written "SYNC" alone.
  static const StringifiedFlags flags{{O_RDWR, "RDWR"},     {O_WRONLY, "WRONLY"}, {O_TRUNC, "TRUNC"},
                                      {O_APPEND, "APPEND"}, {O_SYNC, "SYNC"},     {O_DSYNC, "DSYNC"},
                                      {O_NONBLOCK, "NONBLOCK"}};
  return flags;
}

const StringifiedFlags& xattrStringifiedFlags() {
  static const StringifiedFlags flags{{XATTR_CREATE, "CREATE"}, {XATTR_REPLACE, "REPLACE"}};
  return flags;
}

const StringifiedFlags& flockStringifiedFlags() {
  static const StringifiedFlags flags{
      {LOCK_SH, "LOCK_SH"}, {LOCK_EX, "LOCK_EX"}, {LOCK_NB, "LOCK_NB"}, {LOCK_UN, "LOCK_UN"}};
  return flags;
}

const StringifiedFlags& lockCommandStringifiedFlags() {
  static const StringifiedFlags flags{{F_GETLK, "F_GETLK"}, {F_SETLK, "F_SETLK"}, {F_SETLKW, "F_SETLKW"}};
  return flags;
}

const StringifiedFlags& lockTypeStringifiedFlags() {
  static const StringifiedFlags flags{{F_RDLCK, "F_RDLCK"}, {F_WRLCK, "F_WRLCK"}, {F_UNLCK, "F_UNLCK"}};
  return flags;
}

std::string flagsToString(int64_t value, const StringifiedFlags& flags) {
  std::string text;
  for (const BasicStringifiedFlag& flag : flags) {
    if (value == 0) break;
    if (flag.value != 0 && (value & flag.value) == flag.value) {
      text += flag.name;
      text += '|';
      value &= ~flag.value;
    }
  }
  if (value <= 0 && !text.empty()) {
    text.pop_back();
    return text;
  }
  return text + hex(static_cast<uint64_t>(value));
}

template <typename Int>
  requires std::is_integral_v<Int>
std::string flagToString(Int value, const StringifiedFlags& flags) {
  for (const BasicStringifiedFlag& flag : flags) {
    if (flag.value == static_cast<int64_t>(value)) return flag.name;
  }
  return hex(static_cast<std::make_unsigned_t<Int>>(value));
}

template std::string flagToString<int>(int, const StringifiedFlags&);
template std::string flagToString<short>(short, const StringifiedFlags&);
template std::string flagToString<uint16_t>(uint16_t, const StringifiedFlags&);

std::string openFlagsToString(int flags) {
  const std::string prefix = (flags & O_ACCMODE) == 0 ? "RDONLY" : "";
  const int rest = flags & ~O_CREAT;
  const std::string restText = rest != 0 ? flagsToString(rest, openStringifiedFlags()) : "";
  if (!prefix.empty() && !restText.empty()) return prefix + "|" + restText;
  return prefix + restText;
}

std::string xattrValueToString(const char* value, size_t size) {
  constexpr size_t kShown = 32;
  std::string text(value, size > kShown ? kShown : size);
  for (unsigned char c : text) {
    if (!std::isprint(c)) return "(binary)";
  }
  if (size > kShown) text += "...";
  return text;
}

}  // namespace qar
