// Subjects measured in alternating turns: a scenario holds the subjects that do the same work (a
// client's read and the references' reads of the same file size), each turn runs every subject once
// in an order that moves turn by turn, and the samples of each turn are reported as min / median /
// max beside the ratio to the scenario's reference, turn by turn. Made and run on the bench's main
// thread; nothing here throws.
#ifndef QAR_BENCH_HARNESS_TURNS_H_
#define QAR_BENCH_HARNESS_TURNS_H_

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qar::bench {

constexpr size_t kMiB = size_t{1} << 20;

// One subject's figures of one turn.
struct Sample {
  double rate = 0;                   // MiB/s or reads/s
  double cpuPerGiB = 0;              // CPU-seconds of the serving process per GiB (reads: per GiB read)
  double serverCpuPerGiB = 0;        // the same of the cluster's servers
  double cpuPerOp = 0;               // CPU-seconds of the serving process per op ("IOPS" only)
  double serverCpuPerOp = 0;         // the same of the cluster's servers
  double faultsPerUnit = 0;          // minor page faults of the serving process per MiB or per read
  double switchesPerUnit = 0;        // context switches of the serving process per MiB or per read
  double serverSwitchesPerUnit = 0;  // the same of the cluster's servers
  // Counters of the client's statistics that moved during the turn, per 128 KiB read (sequential
  // reads of a client only).
  std::map<std::string, double> countersPer128KiB;
};

struct Subject {
  using Measure = std::function<double()>;
  static double none() { return 0.0; }
  using Counters = std::function<std::map<std::string, double>()>;
  Subject(std::string name, std::function<size_t()> run, Measure cpu, Measure serverCpu = none, Measure faults = none,
          Measure switches = none, Measure serverSwitches = none, Counters counters = nullptr)
      : name(std::move(name)), run(std::move(run)), cpu(std::move(cpu)), serverCpu(std::move(serverCpu)), faults(std::move(faults)), switches(std::move(switches)), serverSwitches(std::move(serverSwitches)), counters(std::move(counters)) {}
  std::string name;
  std::function<size_t()> run;  // bytes or reads done, 0 on failure
  Measure cpu;                  // CPU-seconds of whoever serves the reads so far
  Measure serverCpu;            // CPU-seconds of the servers behind it so far
  Measure faults;               // minor page faults of whoever serves the reads so far
  Measure switches;             // context switches of whoever serves the reads so far
  Measure serverSwitches;       // context switches of the servers behind it so far
  Counters counters;            // the client's statistics counters so far (none: not read)
  static constexpr size_t kNoClient = static_cast<size_t>(-1);
  size_t client = kNoClient;  // index of the client it reads through (none: a reference)
  std::string kind;           // what of the client it reads ("" or e.g. "64 MiB chunks")
  std::vector<Sample> samples;
};

struct Scenario {
  Scenario(std::string name, std::string unit) : name(std::move(name)), unit(std::move(unit)) {}
  bool bytes() const { return unit == "MiB/s"; }
  std::string name;
  std::string unit;          // "MiB/s" or "IOPS"
  double bytesPerOp = 4096;  // what one op of an "IOPS" scenario reads (0: none, CPU is per op)
  std::vector<Subject> subjects;
  size_t reference = 0;  // index of the subject ratios are taken to
  std::function<void()> before = [] {};
  std::function<void()> after = [] {};
};

// Marks each subject named after a client ("<client>" or "<client> <kind>", the longest client name
// that fits) as that client's, so that the clients can trade places turn by turn.
void assignClients(std::vector<Scenario>& scenarios, const std::vector<std::string>& clients);

// The order of turn `turn` among `clients` clients: the subjects as declared, started
// turn / clients places later, with each client's subjects in the places of client
// (its index - turn) mod clients. Without rotation: the declared order.
std::vector<size_t> turnOrder(const Scenario& scenario, size_t turn, size_t clients, bool rotate);

// Runs every subject of `scenario` once in the turn's order and keeps a sample of each; says on
// stderr what ran in which order, the free memory, direct reclaim and the load average.
void runTurn(Scenario& scenario, size_t turn, size_t clients, bool rotate);

// Every turn of every scenario, turn by turn: `beforeTurn` gets the turn's index first; the load
// average is said on stderr after each turn.
void runTurns(std::vector<Scenario>& scenarios, size_t turns, size_t clients, bool rotate,
              const std::function<void(size_t)>& beforeTurn = nullptr);

// The scenario's table: per subject min / median / max of its rate, the medians of its CPU, faults
// and context switches, and min / median / max of its rate over the reference's, turn by turn.
// Without bytes (bytesPerOp 0) the CPU is in microseconds per op.
void reportScenario(const Scenario& scenario);
// One figure of a subject's samples, turn by turn.
std::vector<double> samplesOf(const Subject& subject, double Sample::*figure);

const Subject* subjectNamed(const Scenario& scenario, const std::string& name);
// A subject's rate in every turn.
std::vector<double> ratesOf(const Subject& subject);
// One figure of a subject per turn; empty when the scenario or the subject is not there.
std::vector<double> figuresOf(const std::vector<Scenario>& scenarios, const std::string& scenario,
                              const std::string& subject, double Sample::*figure = &Sample::rate);

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_TURNS_H_
