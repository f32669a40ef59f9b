/*
 * Runs the subjects of each scenario in turns and reports what they measured. assignClients ties
 * subjects to clients first, since turnOrder uses those marks to swap them. runTurn then takes
 * readings around each run and appends one Sample to the subject, so the position in `samples` is
 * the turn. The reports only read these samples, picking a figure by member pointer.
 */
#include "harness/turns.h"

#include <algorithm>
#include <cstdio>

#include "harness/figures.h"
#include "harness/process_figures.h"

namespace qar::bench {

void assignClients(std::vector<Scenario>& scenarios, const std::vector<std::string>& clients) {
  for (Scenario& s : scenarios) {
    for (Subject& subject : s.subjects) {
      for (size_t c = 0; c < clients.size(); ++c) {
        const std::string& name = clients[c];
        // The space keeps a name from matching inside a longer word: "baseline" fits "baseline 2"
        // but not "baseline2".
        const bool fits = subject.name == name || subject.name.rfind(name + " ", 0) == 0;
        // The longest fit wins whatever the order of `clients`: "baseline 2 64 MiB chunks" fits
        // both "baseline" and "baseline 2", and ends up with the latter and the kind "64 MiB
        // chunks".
        if (fits && (subject.client == Subject::kNoClient || name.size() > clients[subject.client].size())) {
          subject.client = c;
          // For an exact match the position past the space would lie beyond the end, where substr
          // throws; the min makes the kind empty instead.
          subject.kind = subject.name.substr(std::min(name.size() + 1, subject.name.size()));
        }
      }
    }
  }
}

// Two movements combine: clients trade places every turn, and the starting place moves on once
// they have been through all their trades. With subjects A (client 0), B (client 1) and a
// reference R, turns 0 to 3 run A B R, B A R, B R A and A R B. For each subject to run once per
// turn, every client needs exactly one subject of each kind.
std::vector<size_t> turnOrder(const Scenario& scenario, size_t turn, size_t clients, bool rotate) {
  const size_t count = scenario.subjects.size();
  std::vector<size_t> order;
  for (size_t k = 0; k < count; ++k) {
    // The max keeps the division defined when there are no clients.
    const size_t place = rotate ? (turn / std::max<size_t>(clients, 1) + k) % count : k;
    const Subject& held = scenario.subjects[place];
    size_t chosen = place;
    if (rotate && held.client != Subject::kNoClient) {
      const size_t client = (held.client + turn) % clients;
      // Only a subject of the same kind may take the place; if the client has none, the place
      // keeps its own subject.
      for (size_t i = 0; i < count; ++i) {
        if (scenario.subjects[i].client == client && scenario.subjects[i].kind == held.kind) chosen = i;
      }
    }
    order.push_back(chosen);
  }
  return order;
}

namespace {

// What `subject` measures, read once before and once after its run.
struct Readings {
  // These are totals so far, so only the difference between two readings means anything.
  std::map<std::string, double> counters;
  double cpu = 0, serverCpu = 0, faults = 0, switches = 0, serverSwitches = 0;
};
// Before a run the counters come first, after it last: reading the client's statistics costs it
// CPU, which is then in neither reading's difference.
Readings readingsOf(const Subject& subject, bool countersFirst) {
  Readings readings;
  if (countersFirst && subject.counters) readings.counters = subject.counters();
  readings.cpu = subject.cpu();
  readings.serverCpu = subject.serverCpu();
  readings.faults = subject.faults();
  readings.switches = subject.switches();
  readings.serverSwitches = subject.serverSwitches();
  if (!countersFirst && subject.counters) readings.counters = subject.counters();
  return readings;
}

Sample sampleOf(const Scenario& scenario, const Subject& subject, const Readings& before, size_t done,
                double seconds) {
  Sample sample;
  // A failed run still yields a sample, all zeros, so that sample positions keep matching the
  // turns.
  if (done == 0 || seconds <= 0) return sample;
  // The clock has already stopped, so the cost of these readings is not in `seconds`.
  const Readings after = readingsOf(subject, false);
  const bool bytes = scenario.bytes();
  const double amount = static_cast<double>(done);
  sample.rate = bytes ? amount / kMiB / seconds : amount / seconds;
  // Operations are converted by their size: 262144 reads of 4096 bytes make 1 GiB. With bytesPerOp
  // 0 this is 0, and the per-GiB figures below stay 0 rather than divide by it.
  const double gib = (bytes ? amount : amount * scenario.bytesPerOp) / (1024.0 * kMiB);
  sample.cpuPerGiB = gib > 0 ? (after.cpu - before.cpu) / gib : 0;
  sample.serverCpuPerGiB = gib > 0 ? (after.serverCpu - before.serverCpu) / gib : 0;
  sample.cpuPerOp = bytes ? 0 : (after.cpu - before.cpu) / amount;
  sample.serverCpuPerOp = bytes ? 0 : (after.serverCpu - before.serverCpu) / amount;
  const double units = bytes ? amount / kMiB : amount;
  sample.faultsPerUnit = (after.faults - before.faults) / units;
  sample.switchesPerUnit = (after.switches - before.switches) / units;
  sample.serverSwitchesPerUnit = (after.serverSwitches - before.serverSwitches) / units;
  if (subject.counters && bytes) {
    // A run of 64 MiB counts as 512 reads, so a counter that rose by 1024 gives 2. A counter
    // missing from the first reading starts from 0.
    const double reads = amount / (128.0 * 1024);
    for (const auto& [name, value] : after.counters) {
      auto earlier = before.counters.find(name);
      sample.countersPer128KiB[name] = (value - (earlier == before.counters.end() ? 0.0 : earlier->second)) / reads;
    }
  }
  return sample;
}

}  // namespace

void runTurn(Scenario& scenario, size_t turn, size_t clients, bool rotate) {
  scenario.before();
  // Taken after the scenario's `before` hook, so what that hook does to memory is already in the
  // starting figures.
  const MemoryState memory = memoryState();
  std::string ran;
  const std::vector<size_t> order = turnOrder(scenario, turn, clients, rotate);
  for (size_t k = 0; k < order.size(); ++k) {
    Subject& subject = scenario.subjects[order[k]];
    const Readings before = readingsOf(subject, true);
    // Only run() lies between the two clock readings; the first readings are complete before the
    // clock starts.
    const double t0 = now();
    const size_t done = subject.run();
    const double seconds = now() - t0;
    subject.samples.push_back(sampleOf(scenario, subject, before, done, seconds));
    // A longer text is cut off by snprintf, which shortens the progress line but not the stored
    // sample.
    char figure[160];
    std::snprintf(figure, sizeof(figure), "%s%s %.1f", k == 0 ? "" : ", ", subject.name.c_str(),
                  subject.samples.back().rate);
    ran += figure;
  }
  scenario.after();
  std::fprintf(stderr,
               "  turn %zu of %s, in order: %s; free memory %.0f MiB before, %.0f pages reclaimed directly, load %s\n",
               turn + 1, scenario.name.c_str(), ran.c_str(), memory.freeMiB,
               memoryState().directlyReclaimed - memory.directlyReclaimed, loadAverage().c_str());
}

void runTurns(std::vector<Scenario>& scenarios, size_t turns, size_t clients, bool rotate,
              const std::function<void(size_t)>& beforeTurn) {
  // Turns are the outer loop, so each scenario's samples are spread over the whole bench and a
  // slow change of load does not fall on one scenario alone.
  for (size_t turn = 0; turn < turns; ++turn) {
    if (beforeTurn) beforeTurn(turn);
    for (Scenario& s : scenarios) runTurn(s, turn, clients, rotate);
    std::fprintf(stderr, "turn %zu done, load average %s\n", turn + 1, loadAverage().c_str());
  }
}

void reportScenario(const Scenario& scenario) {
  // Needs at least one subject, and takes the first one's sample count as the number of turns.
  std::printf("\n%s (%zu turns)\n", scenario.name.c_str(), scenario.subjects.front().samples.size());
  const bool bytes = scenario.bytes(), perOp = !bytes && scenario.bytesPerOp <= 0;
  std::printf("  %-28s %10s %10s %10s %12s %12s %10s %10s %10s   %s\n", "subject", "min", "median", "max",
              perOp ? "CPU-us/op" : "CPU-s/GiB", "server CPU", bytes ? "faults/MiB" : "faults/op",
              bytes ? "cs/MiB" : "cs/op", "server cs", "ratio to reference min/median/max");
  const Subject& reference = scenario.subjects[scenario.reference];
  const auto median = [](const Subject& subject, double Sample::*figure) {
    return figuresOf(samplesOf(subject, figure)).median;
  };
  // Per operation the CPU-seconds are tiny, so they are shown in microseconds: 0.000012 prints as
  // 12.000.
  const double cpuScale = perOp ? 1e6 : 1;
  double Sample::*cpu = perOp ? &Sample::cpuPerOp : &Sample::cpuPerGiB;
  double Sample::*serverCpu = perOp ? &Sample::serverCpuPerOp : &Sample::serverCpuPerGiB;
  for (const Subject& subject : scenario.subjects) {
    // Ratios are formed within each turn before the median is taken, so it may differ from the
    // ratio of the medians: rates 100, 200, 300 against 100, 100, 300 give ratios 1, 2, 1 with
    // median 1, while the medians 200 and 100 would give 2.
    const Figures r = figuresOf(ratesOf(subject)), q = figuresOf(perTurnRatios(ratesOf(subject), ratesOf(reference)));
    std::printf("  %-28s %10.1f %10.1f %10.1f %12.3f %12.3f %10.2f %10.2f %10.2f   %.3f / %.3f / %.3f %s\n",
                subject.name.c_str(), r.min, r.median, r.max, median(subject, cpu) * cpuScale,
                median(subject, serverCpu) * cpuScale, median(subject, &Sample::faultsPerUnit),
                median(subject, &Sample::switchesPerUnit), median(subject, &Sample::serverSwitchesPerUnit), q.min,
                q.median, q.max, scenario.unit.c_str());
  }
}

// Returns the first match or null. The pointer refers into `scenario.subjects`, so adding subjects
// may invalidate it.
const Subject* subjectNamed(const Scenario& scenario, const std::string& name) {
  for (const Subject& subject : scenario.subjects) {
    if (subject.name == name) return &subject;
  }
  return nullptr;
}

std::vector<double> samplesOf(const Subject& subject, double Sample::*figure) {
  std::vector<double> values;
  for (const Sample& sample : subject.samples) values.push_back(sample.*figure);
  return values;
}

std::vector<double> ratesOf(const Subject& subject) { return samplesOf(subject, &Sample::rate); }

std::vector<double> figuresOf(const std::vector<Scenario>& scenarios, const std::string& scenario,
                              const std::string& subject, double Sample::*figure) {
  for (const Scenario& s : scenarios) {
    // The search goes on past a scenario of this name that lacks the subject, so a later one with
    // the same name can still supply it.
    if (s.name != scenario) continue;
    for (const Subject& candidate : s.subjects) {
      if (candidate.name == subject) return samplesOf(candidate, figure);
    }
  }
  return {};
}

}  // namespace qar::bench
