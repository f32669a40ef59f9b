// How the front end writes flag words into its operation-log lines.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "qar_common/core/string_utils.h"

namespace qar {

// The tables, in the order their names are written. Values are this platform's constants; O_SYNC
// holds O_DSYNC's bit here, so a synchronous open is written "SYNC" alone. flagsToString
// (qar_common/core/string_utils.h) renders a set of these bits.
inline constexpr std::initializer_list<StringifiedFlag<int>> kOpenStringifiedFlags = {
    {O_RDWR, "RDWR"},
    {O_WRONLY, "WRONLY"},
    {O_TRUNC, "TRUNC"},
    {O_APPEND, "APPEND"},
    {O_SYNC, "SYNC"},
    {O_DSYNC, "DSYNC"},
    {O_NONBLOCK, "NONBLOCK"},
};
inline constexpr std::initializer_list<StringifiedFlag<int>> kXattrStringifiedFlags = {{XATTR_CREATE, "CREATE"},
                                                                                       {XATTR_REPLACE, "REPLACE"}};
inline constexpr std::initializer_list<StringifiedFlag<int>> kFlockStringifiedFlags = {
    {LOCK_SH, "LOCK_SH"}, {LOCK_EX, "LOCK_EX"}, {LOCK_NB, "LOCK_NB"}, {LOCK_UN, "LOCK_UN"}};
inline constexpr std::initializer_list<StringifiedFlag<int>> kLockCommandStringifiedFlags = {
    {F_GETLK, "F_GETLK"}, {F_SETLK, "F_SETLK"}, {F_SETLKW, "F_SETLKW"}};
inline constexpr std::initializer_list<StringifiedFlag<short>> kLockTypeStringifiedFlags = {
    {F_RDLCK, "F_RDLCK"}, {F_WRLCK, "F_WRLCK"}, {F_UNLCK, "F_UNLCK"}};

// A single value: the name of the first entry equal to it, else its hexadecimal ("0" for 0; a
// negative value as its two's complement of the type's width, "0xffff" for a short -1).
template <typename T>
std::string flagToString(T value, std::initializer_list<StringifiedFlag<T>> table) {
  for (const auto& entry : table) {
    if (entry.flag == value) return entry.name;
  }
  return flagsToString<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(value), {});
}

// Open flags without O_CREAT: "RDONLY" when the access mode is read-only, then the named bits of
// the rest ("WRONLY|TRUNC", "RDONLY|NONBLOCK"); bits without a name follow in hexadecimal.
std::string openFlagsToString(int flags);

// A setxattr value for the log: its first 32 bytes followed by "..." when it is longer, or
// "(binary)" when any byte of that text is not printable in the process's locale.
std::string xattrValueToString(const char* value, size_t size);

// Every function is pure; any thread; throws only std::bad_alloc.

}  // namespace qar
