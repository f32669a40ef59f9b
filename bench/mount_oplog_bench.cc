// What the operation-log tail costs a request through a real mount: stats of a path the client
// answers from its attribute cache (kernel time-outs 0, so every call reaches the daemon), on a
// mount whose "/.-oplog" was never opened and on one whose tail is kept open and read (a reader
// watching it drains it every 1,000 stats, inside the timed run). The figure to watch is the active
// rate over the inactive one, turn by turn. Each client build (this build's and the baselines of
// QAR_BASELINE_CLIENT) has both mounts on the same cluster of test servers in processes of their
// own; the subjects run in alternating turns (harness/turns.h) and each prints min / median / max
// stats per second, the client's and the servers' CPU per stat, and the ratio to this build's
// inactive mount.
//
// One command: build/bench/mount_oplog_bench; `--help` lists the knobs (turns, stats per turn,
// baselines).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness/figures.h"
#include "harness/knobs.h"
#include "harness/mount_io.h"
#include "harness/subjects.h"
#include "harness/turns.h"
#include "integration/bench_mount_support.h"

using namespace qar;
using namespace qar::bench;

namespace {

constexpr size_t kStatsPerDrain = 1000;
const std::vector<std::string> kOptions = {"-o", "use_ino,entry_timeout=0,attr_timeout=0,negative_timeout=0"};

struct OplogKnobs : TurnKnobs {
  size_t stats = 0;
};

// A daemon with kernel time-outs 0, and its operation-log tail once opened.
class OplogMount : public bench_mount::DaemonMount {
 public:
  OplogMount(const bench_mount::BenchCluster& cluster, const std::string& client)
      : DaemonMount(cluster.endpoint(), QAR_TESTBED_BINARY, kOptions, client) {}
  ~OplogMount() {
    if (tail_ >= 0) ::close(tail_);
  }

  // Opens the tail (which starts it) and keeps it open; false when it cannot be opened.
  bool openTail() {
    if (tail_ < 0) tail_ = ::open(path("/.-oplog").c_str(), O_RDONLY);
    return tail_ >= 0;
  }
  // `count` stats of "/plain", the tail drained every kStatsPerDrain when it is open; 0 on failure.
  size_t stats(size_t count) {
    size_t done = 0;
    while (done < count) {
      const size_t step = std::min(kStatsPerDrain, count - done);
      if (statRepeatedly(path("/plain"), step, 1) == 0) return 0;
      done += step;
      if (tail_ >= 0) drainTail();
    }
    return done;
  }

 private:
  // Reads what the tail gained since the last call, as a reader watching it would.
  void drainTail() {
    char buffer[1 << 16];
    for (ssize_t n; (n = ::pread(tail_, buffer, sizeof(buffer), tailOffset_)) > 0;) tailOffset_ += n;
  }

  int tail_ = -1;
  off_t tailOffset_ = 0;
};

// Per client build: the inactive mount, then the active one.
std::vector<std::unique_ptr<OplogMount>> mountAll(const OplogKnobs& knobs, const bench_mount::BenchCluster& cluster) {
  std::vector<std::unique_ptr<OplogMount>> mounts;
  for (const ClientBuild& build : knobs.clients) {
    for (bool active : {false, true}) {
      mounts.push_back(std::make_unique<OplogMount>(cluster, build.binary));
      if (!mounts.back()->ok() || (active && !mounts.back()->openTail())) {
        std::fprintf(stderr, "bench: %s did not mount with%s an operation-log tail\n", build.name.c_str(),
                     active ? "" : "out");
        return {};
      }
    }
  }
  return mounts;
}

Scenario statScenario(const OplogKnobs& knobs, const bench_mount::BenchCluster& cluster,
                      std::vector<std::unique_ptr<OplogMount>>& mounts) {
  Scenario s{"stat of a cached path, kernel time-outs 0", "IOPS"};
  s.bytesPerOp = 0;
  for (size_t i = 0; i < mounts.size(); ++i) {
    OplogMount* mount = mounts[i].get();
    const std::string name = knobs.clients[i / 2].name + (i % 2 == 0 ? " oplog inactive" : " oplog active");
    s.subjects.push_back(clientSubject(
        name, [mount, &knobs] { return mount->stats(knobs.stats); }, *mount,
        serversOf(cluster)));
  }
  return s;
}

// Each build's active rate over its own inactive one, turn by turn.
void reportActivation(const Scenario& s) {
  std::printf("\n  active / inactive of the same build, per turn:\n");
  for (size_t i = 0; i + 1 < s.subjects.size(); i += 2) {
    const Figures r = figuresOf(perTurnRatios(ratesOf(s.subjects[i + 1]), ratesOf(s.subjects[i])));
    std::printf("  %-28s min %.3f median %.3f max %.3f\n", s.subjects[i + 1].name.c_str(), r.min, r.median, r.max);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Knobs table("mount_oplog_bench: cached stats through real mounts with the operation-log tail closed and open");
  OplogKnobs knobs;
  declareTurnKnobs(table, knobs, 5, "alternating turns")
      .positive(knobs.stats, "QAR_BENCH_STATS", 20000, "stats per subject and turn");
  const std::string headline = "mount_oplog_bench: " + std::to_string(knobs.stats) + " stats, " +
                               std::to_string(knobs.turns) + " turns";
  if (!benchStarts(table, argc, argv, headline)) return 0;
  bench_mount::BenchCluster cluster(QAR_TESTBED_BINARY);
  if (!cluster.process.ok()) return 1;
  std::vector<std::unique_ptr<OplogMount>> mounts = mountAll(knobs, cluster);
  if (mounts.empty()) return 1;
  std::vector<Scenario> scenarios = {statScenario(knobs, cluster, mounts)};
  assignClients(scenarios, namesOf(knobs.clients));
  runTurns(scenarios, knobs.turns, knobs.clients.size(), true);
  reportScenario(scenarios.front());
  reportActivation(scenarios.front());
  std::printf("\nload average at the end %s\n", loadAverage().c_str());
  return 0;
}
