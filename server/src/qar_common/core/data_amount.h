#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace qar {

// A count of bytes, for every size and bandwidth. The base unit is one bit, so a byte is a period of
// 8; count() is the byte count.
using DataAmount = std::chrono::duration<std::uint64_t, std::ratio<8>>;

// "<integer>[ ]<unit>" with the units B, KiB, MiB and GiB, case-sensitive, at most one blank
// between. Throws Exception (kIoError) for anything else. No state; any thread.
DataAmount stringToDataAmount(const std::string& text);

// The amount in its largest exact unit up to GiB ("1 KiB", "10239 B", "10 MiB"); from 10 KiB on,
// amounts are truncated to whole KiB, from 10 MiB to whole MiB, from 10 GiB to whole GiB. 0 prints
// as "0 KiB". Never throws; any thread.
std::string dataAmountToString(DataAmount amount);

}  // namespace qar
