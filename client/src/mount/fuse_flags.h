// How the front end writes flag words into its operation-log lines.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace qar {

// One named value of a flag table.
struct BasicStringifiedFlag {
  int64_t value;
  const char* name;
};
using StringifiedFlags = std::vector<BasicStringifiedFlag>;

// The tables, in the order their names are written. Values are this platform's constants.
const StringifiedFlags& openStringifiedFlags();
const StringifiedFlags& xattrStringifiedFlags();
const StringifiedFlags& flockStringifiedFlags();
const StringifiedFlags& lockCommandStringifiedFlags();
const StringifiedFlags& lockTypeStringifiedFlags();

// A set of bits: the names of the table's entries whose bits are all set, in table order, joined
// with "|", then whatever bits are left in hexadecimal ("0x10"). A value with no named bit is only
// its hexadecimal; 0 is "0". LOCK_SH with the bit 0x10 gives "LOCK_SH|0x10".
std::string flagsToString(int64_t value, const StringifiedFlags& flags);

// A single value: the name of the first entry equal to it, else its hexadecimal ("0" for 0; a
// negative value as its two's complement of the type's width).
template <typename Int>
  requires std::is_integral_v<Int>
std::string flagToString(Int value, const StringifiedFlags& flags);

// Open flags without O_CREAT: "RDONLY" when the access mode is read-only, then the named bits of
// the rest ("WRONLY|TRUNC", "RDONLY|NONBLOCK"); bits without a name follow in hexadecimal.
std::string openFlagsToString(int flags);

// A setxattr value for the log: its first 32 bytes followed by "..." when it is longer, or
// "(binary)" when any byte of that text is not printable in the process's locale.
std::string xattrValueToString(const char* value, size_t size);

// Every call is pure; any thread; throws only std::bad_alloc.

}  // namespace qar
