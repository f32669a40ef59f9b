/*
 * Prints, for each client, the bench's figures beside the goals set for them; a missed goal
 * changes nothing but the numbers shown, as no verdict is returned. The rate and cost goals look
 * up per-turn figures by scenario and subject name, pair them turn by turn and print the spread of
 * the ratios. The names are rebuilt here from the same helpers, constants and chunk-size texts, so
 * a subject renamed elsewhere must be renamed here too. Futex counts come ready made from a
 * separate structure and are printed as they are, not as ratios.
 */
#include "mount_read/read_goals.h"

#include <cstdio>

#include "harness/figures.h"
#include "mount_read/read_scenarios.h"

namespace qar::bench::mount_read {

namespace {

// One goal's line: min / median / max of per-turn `values` (ratios, or a figure with a goal of its
// own) and the goal.
void printGoal(const std::string& what, const std::vector<double>& values, const char* relation, double goal,
               const char* turns = "turns") {
  // The dash stays when there are no values, so an empty futex entry still prints its goal with a
  // count of 0.
  char figures[64] = "-";
  if (!values.empty()) {
    const Figures q = figuresOf(values);
    std::snprintf(figures, sizeof(figures), "%.2f / %.2f / %.2f", q.min, q.median, q.max);
  }
  std::printf("    %-58s %-22s goal %s %g   (%zu %s)\n", what.c_str(), figures, relation, goal, values.size(), turns);
}

// Turn t of `a` against turn t of `b`, when both ran.
void goal(const std::string& what, const std::vector<double>& a, const std::vector<double>& b, const char* relation,
          double threshold) {
  // An empty side means there is nothing to pair, for instance because the scenario was filtered
  // out, and then the line is left out altogether.
  if (!a.empty() && !b.empty()) printGoal(what, perTurnRatios(a, b), relation, threshold);
}

// Rates of the mount reads against the references'.
void rateGoals(const std::vector<Scenario>& s, const ReadClient& c) {
  const std::string one = ReadRig::sequentialName(1), four = ReadRig::sequentialName(4);
  for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
    const std::string subject = c.name + " " + chunks;
    // Compared as a std::string, since == on two const char* would compare addresses. The larger
    // chunks have the stricter goal.
    const double oneReaderGoal = std::string(chunks) == "64 MiB chunks" ? 0.8 : 0.7;
    // The reference is the slower of the two in that same turn: with null FUSE at 2000 and
    // loopback TCP at 1500 it is 1500, so 64 MiB chunks need 1200 and 1 MiB chunks 1050.
    goal(std::string("1 reader / min(null FUSE, loopback TCP) (") + chunks + ")", figuresOf(s, one, subject),
         perTurnMin(figuresOf(s, one, "null FUSE"), figuresOf(s, one, "loopback TCP x1")), ">=",
         oneReaderGoal);
  }
  for (const std::string& scenario : {one, four}) {
    const std::string readers = scenario == one ? "1 reader" : "4 readers";
    for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
      goal(readers + " / " + kHotNull + " (" + chunks + ")", figuresOf(s, scenario, c.name + " " + chunks),
           figuresOf(s, scenario, kHotNull), ">=", std::string(chunks) == "64 MiB chunks" ? 0.8 : 0.7);
    }
  }
  goal("random 4 KiB, 1 job / " + std::string(kHotNull) + "'s IOPS", figuresOf(s, ReadRig::randomName(1), c.name),
       figuresOf(s, ReadRig::randomName(1), kHotNull), ">=", 0.3);
  for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
    const std::string subject = c.name + " " + chunks;
    goal(std::string("4 readers / null FUSE's four (") + chunks + ")", figuresOf(s, four, subject),
         figuresOf(s, four, "null FUSE"), ">=", 0.8);
    // The client is measured against itself here: if one reader gets 1000, four together must
    // reach 2000.
    goal(std::string("4 readers / 1 reader (") + chunks + ")", figuresOf(s, four, subject),
         figuresOf(s, one, subject), ">=", 2);
  }
  goal("EC healthy / plain", figuresOf(s, std::string(kEcPlainName), c.name + " EC healthy"),
       figuresOf(s, std::string(kEcPlainName), c.name + " plain"), ">=", 0.8);
  // The two sides come from different scenarios, so running only those whose name contains
  // "stopped" drops this line. Meeting this goal and the one above exactly means 0.6 of 0.8, or
  // 0.48 of the plain rate.
  goal("EC one stopped / EC healthy", figuresOf(s, std::string(kEcStoppedName), c.name + " EC one stopped"),
       figuresOf(s, std::string(kEcPlainName), c.name + " EC healthy"), ">=", 0.6);
  goal("random 4 KiB, 1 job / null FUSE's IOPS", figuresOf(s, ReadRig::randomName(1), c.name),
       figuresOf(s, ReadRig::randomName(1), "null FUSE"), ">=", 0.3);
  goal("random 4 KiB, 4 jobs / 1 job", figuresOf(s, ReadRig::randomName(4), c.name),
       figuresOf(s, ReadRig::randomName(1), c.name), ">=", 2.5);
}

// What the client costs: CPU against the null file system's, futex calls per MiB.
void costGoals(const std::vector<Scenario>& s, const ReadClient& c, const FutexCounts& futex) {
  const std::string one = ReadRig::sequentialName(1), four = ReadRig::sequentialName(4);
  for (const std::string& scenario : {one, four}) {
    const std::string readers = scenario == one ? "1 reader" : "4 readers";
    for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
      // The member pointer selects CPU per GiB in place of the default figure. Lower is better
      // here, hence "<=": 0.5 against 0.3 gives 1.67 and meets the goal.
      goal("client CPU-s/GiB / null FUSE's, " + readers + " (" + chunks + ")",
           figuresOf(s, scenario, c.name + " " + chunks, &Sample::cpuPerGiB),
           figuresOf(s, scenario, "null FUSE", &Sample::cpuPerGiB), "<=", 2);
    }
  }
  for (const char* chunks : {"64 MiB chunks", "1 MiB chunks"}) {
    // Looked up by the same client and chunk-size name as the rates; a client without an entry
    // gets no line.
    auto straced = futex.straced.find(c.name + " " + chunks);
    if (straced != futex.straced.end()) {
      printGoal(std::string("futex calls per MiB, 1 reader (") + chunks + ")", straced->second, "<=", 10, "strace turns");
    }
    // Counted without strace, which slows the read, so the two lines may differ though they share
    // one limit.
    auto counted = futex.counted.find(c.name + " " + chunks);
    if (counted != futex.counted.end()) {
      printGoal(std::string("futex calls per MiB, 1 reader, no tracer (") + chunks + ")", counted->second, "<=", 10,
                "perf stat turns");
    }
  }
}

}  // namespace

void printGoals(const ReadRig& rig, const std::vector<Scenario>& scenarios, const FutexCounts& futex,
                const std::string& loadAtStart) {
  std::printf("\ngoals, turn by turn (turn t of one figure against turn t of the other, same client): min / median / max\n");
  std::printf("  load average at the start %s (one, five, fifteen minutes)\n", loadAtStart.c_str());
  for (const ReadClient& c : rig.clients) {
    std::printf("  %s\n", c.name.c_str());
    rateGoals(scenarios, c);
    costGoals(scenarios, c, futex);
  }
  // Sampled only now, whereas the starting load has to be handed in by the caller, because it
  // can't be read once the turns have run.
  std::printf("  load average at the end %s (one, five, fifteen minutes)\n", loadAverage().c_str());
}

}  // namespace qar::bench::mount_read
