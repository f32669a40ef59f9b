// Byte ranges of a file, half-open: [begin, end).
#pragma once

#include <cstdint>

namespace qar {

// Whether [begin1, end1) and [begin2, end2) share a byte; an empty range shares none.
inline bool rangesOverlap(uint64_t begin1, uint64_t end1, uint64_t begin2, uint64_t end2) {
  return begin1 < end2 && begin2 < end1;
}

// How many units of `divisor` bytes cover `value` bytes: the blocks or chunks a range end reaches.
inline uint64_t divideRoundingUp(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace qar
