/*
 * Reduces the per-turn figures of a bench to a spread, ratios or lesser values, and reads the load
 * average as text. Vectors are paired by index up to the shorter one.
 */
#include "harness/figures.h"

#include <algorithm>
#include <fstream>

namespace qar::bench {

Figures figuresOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  // An even count gives the upper middle value: for {1, 2, 3, 4} the median is values[2], 3.
  return {values.front(), values[values.size() / 2], values.back()};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::vector<double> perTurnRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    if (b[t] > 0) ratios.push_back(a[t] / b[t]);
  }
  return ratios;
}

std::vector<double> perTurnMin(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> least;
  for (size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    least.push_back(a[t] > 0 && b[t] > 0 ? std::min(a[t], b[t]) : 0.0);
  }
  return least;
}

bool perTurnArithmeticHolds() {
  // Turn 2 has b = 0 and is left out; 2/1, 0/4 and 8/2 remain as {2, 0, 4}.
  const std::vector<double> ratios = perTurnRatios({2, 0, 9, 8}, {1, 4, 0, 2});
  const std::vector<double> least = perTurnMin({1, 5, 0}, {3, 2, 7});
  return ratios == std::vector<double>{2, 0, 4} && least == std::vector<double>{1, 2, 0};
}

}  // namespace qar::bench
