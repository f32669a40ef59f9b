/*
 * Computes the window in floating point and applies both bounds before narrowing it to uint32_t,
 * because converting a double beyond that type's range is undefined.
 */
#include "read/read_window.h"

#include <cmath>

namespace qar {

uint32_t calculateReadWindow(uint64_t bandwidth, double coefficient, double exponent, uint32_t minimum,
                             uint32_t maximum) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const double window = coefficient * std::pow(static_cast<double>(bandwidth) / kMiB, exponent);
  if (window <= minimum) {
    return minimum;
  }
  if (window >= maximum) {
    return maximum;
  }
  return static_cast<uint32_t>(window);
}

}  // namespace qar
