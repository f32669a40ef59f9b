// How many stripe requests a read stream keeps in flight, from the measured read bandwidth.
#pragma once

#include <cstdint>

#include "config/option_defaults.h"

namespace qar {

// The read-window options: window = coefficient * (bandwidth in MiB/s)^exponent, clamped to
// [minimum, maximum]. The defaults are those of the options (read-window-coefficients gives the
// exponent first).
struct ReadWindowOptions {
  double coefficient = option_defaults::kReadWindowCoefficients.fractionItem(1);
  double exponent = option_defaults::kReadWindowCoefficients.fractionItem(0);
  uint32_t minimum = option_defaults::kReadWindow.countItem(0);
  uint32_t maximum = option_defaults::kReadWindow.countItem(1);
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
