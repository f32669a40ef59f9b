// How many stripe requests a read stream keeps in flight, from the measured read bandwidth.
#pragma once

#include <cstdint>

namespace qar {

// The read-window options: window = coefficient * (bandwidth in MiB/s)^exponent, clamped to
// [minimum, maximum]. The defaults are those of the options.
struct ReadWindowOptions {
  double coefficient = 0.631;
  double exponent = 0.75;
  uint32_t minimum = 4;
  uint32_t maximum = 16;
};

// coefficient * (bandwidth / 1 MiB)^exponent in double precision: the minimum when that is not above
// it, the maximum when it is not below it, else truncated towards zero. `bandwidth` is in bytes per
// second. Pure; any thread.
uint32_t calculateReadWindow(uint64_t bandwidth, double coefficient, double exponent, uint32_t minimum,
                             uint32_t maximum);

inline uint32_t calculateReadWindow(uint64_t bandwidth, const ReadWindowOptions& options) {
  return calculateReadWindow(bandwidth, options.coefficient, options.exponent, options.minimum, options.maximum);
}

}  // namespace qar
