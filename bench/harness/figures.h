// The figures the mount benches report: min / median / max over turns, per-turn ratios of two
// subjects (turn t of one against turn t of the other) and the load average that frames a run.
// Any thread may call these; nothing here throws.
#ifndef QAR_BENCH_HARNESS_FIGURES_H_
#define QAR_BENCH_HARNESS_FIGURES_H_

#include <string>
#include <vector>

namespace qar::bench {

// The smallest, middle and largest of the figures of several turns (all 0 for none).
struct Figures {
  double min = 0, median = 0, max = 0;
};
Figures figuresOf(std::vector<double> values);

// The three load averages of /proc/loadavg, as they read.
std::string loadAverage();

// Turn t of `a` against turn t of `b`; a turn whose `b` failed (0) gives no ratio, one whose `a`
// failed gives 0.
std::vector<double> perTurnRatios(const std::vector<double>& a, const std::vector<double>& b);
// Per turn, the lesser of two figures; a turn where either failed (0) counts as failed.
std::vector<double> perTurnMin(const std::vector<double>& a, const std::vector<double>& b);
// The pairing above on made-up figures: a turn lost on either side must not shift the turns after
// it. A bench checks it before it runs.
bool perTurnArithmeticHolds();

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_FIGURES_H_
