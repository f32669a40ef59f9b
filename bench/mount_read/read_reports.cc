#include "mount_read/read_reports.h"

#include <cstdio>

#include "harness/figures.h"
#include "mount_read/block_round_trips.h"

namespace qar::bench::mount_read {

void reportReaderCounters(const Scenario& scenario) {
  // Medians over the turns of the client counters, per 128 KiB read.
  for (const Subject& subject : scenario.subjects) {
    if (!subject.counters || subject.samples.empty() || subject.samples.front().countersPer128KiB.empty()) continue;
    auto median = [&subject](const std::string& name) {
      std::vector<double> values;
      for (const Sample& sample : subject.samples) {
        auto found = sample.countersPer128KiB.find(name);
        values.push_back(found == sample.countersPer128KiB.end() ? 0.0 : found->second);
      }
      return figuresOf(values).median;
    };
    // The client counts every stripe its read thread read itself, not the reads that waited: one read
    // may count more than one, so "waits for data" is an upper bound.
    std::printf(
        "  %-28s per 128 KiB read: waits for data, at most (stripes read by the read thread) %.3f (cold %.3f, warm %.3f), blocks missed %.3f, "
        "pipeline starts %.4f, continuations %.3f, prefetch hand-overs %.3f, streams made %.4f\n",
        subject.name.c_str(), median("FileReaderQar.stripes.read-sync.total"),
        median("FileReaderQar.stripes.read-sync.cold"), median("FileReaderQar.stripes.read-sync.warm"),
        median("FileReaderQar.blocks.prefetch-miss"), median("FileReaderQar.enqueued-requests.initial"),
        median("FileReaderQar.enqueued-requests.continuation"), median("FileReaderQar.stripes.prefetched.total"),
        median("FileReaderQar.streams.created"));
  }
}

// Per turn, the rate of a null FUSE read followed by a chunkserver block round trip (their times
// added, each at the scenario's number of jobs); empty when the scenario has no such subjects.
std::vector<double> floorsOf(const Scenario& scenario) {
  const Subject* null = subjectNamed(scenario, "null FUSE");
  const Subject* block = subjectNamed(scenario, kBlockRoundTrip);
  std::vector<double> floors;
  if (null == nullptr || block == nullptr) return floors;
  for (size_t i = 0; i < null->samples.size(); ++i) {
    const double a = null->samples[i].rate, b = block->samples[i].rate;
    floors.push_back(a > 0 && b > 0 ? 1.0 / (1.0 / a + 1.0 / b) : 0.0);
  }
  return floors;
}

// Turn t of `a` against turn t of `b`; a turn whose `b` failed (0) gives no ratio, one whose `a`

// The floor of a miss per turn (see floorsOf), and each client's rate against it: the part of what
// this cluster allows that a client gets.
void reportFloor(const Scenario& scenario) {
  const Subject* null = subjectNamed(scenario, "null FUSE");
  const Subject* block = subjectNamed(scenario, kBlockRoundTrip);
  const std::vector<double> floors = floorsOf(scenario);
  if (floors.empty()) return;
  const Figures f = figuresOf(floors);
  std::printf("  %-28s %10.1f %10.1f %10.1f   (a null FUSE read, then a block round trip)\n", "floor of a miss", f.min, f.median,
              f.max);
  for (const Subject& subject : scenario.subjects) {
    if (&subject == null || &subject == block) continue;
    const Figures q = figuresOf(perTurnRatios(ratesOf(subject), floors));
    std::printf("  %-28s ratio to the floor %.3f / %.3f / %.3f\n", subject.name.c_str(), q.min, q.median, q.max);
  }
  // The clients against the FUSE threads' own round trips, turn by turn.
  const Subject* fuseBlocks = subjectNamed(scenario, kFuseBlockRoundTrip);
  if (fuseBlocks == nullptr) return;
  for (const Subject& subject : scenario.subjects) {
    if (subject.client == Subject::kNoClient) continue;
    const Figures q = figuresOf(perTurnRatios(ratesOf(subject), ratesOf(*fuseBlocks)));
    std::printf("  %-28s ratio to %s %.3f / %.3f / %.3f\n", subject.name.c_str(), kFuseBlockRoundTrip, q.min, q.median, q.max);
  }
}

// Four random jobs against one, turn by turn (turn i of the one against turn i of the other, which
// ran in the same round of turns): each subject's rate and the floor of a miss.
void reportScaling(const Scenario& one, const Scenario& four) {
  std::printf("\n4 KiB random direct reads, four jobs against one, per turn (%zu turns)\n", one.subjects.front().samples.size());
  auto row = [](const std::string& name, const std::vector<double>& oneJob, const std::vector<double>& fourJobs) {
    const Figures q = figuresOf(perTurnRatios(fourJobs, oneJob));
    std::printf("  %-28s four jobs / one job %.3f / %.3f / %.3f\n", name.c_str(), q.min, q.median, q.max);
  };
  for (const Subject& subject : four.subjects) {
    if (const Subject* other = subjectNamed(one, subject.name)) row(subject.name, ratesOf(*other), ratesOf(subject));
  }
  const std::vector<double> oneFloors = floorsOf(one), fourFloors = floorsOf(four);
  if (!oneFloors.empty() && !fourFloors.empty()) row("floor of a miss", oneFloors, fourFloors);
}

}  // namespace qar::bench::mount_read
