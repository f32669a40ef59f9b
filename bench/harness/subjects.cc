/*
 * Builds the subjects that turns time, by choosing which readers each gets, and turns a path list
 * into the client builds to mount. The readers are closures that look up their processes when
 * called, so building a subject measures nothing. A reading that does not apply becomes
 * Subject::none, which yields 0.
 */
#include "harness/subjects.h"

#include <cstdio>
#include <sstream>

#include "harness/figures.h"
#include "harness/process_figures.h"

namespace qar::bench {

Servers serversOf(const bench_mount::BenchCluster& cluster) {
  // Holds a pointer into the cluster, not a copy of its process list, so each call sees the
  // servers as they are then.
  return [process = &cluster.process] { return process->serverPids(); };
}

namespace {

Subject::Measure serverCpu(const Servers& servers) {
  // An empty std::function throws when called, so a subject without servers gets a reader of 0
  // instead.
  if (!servers) return Subject::none;
  return [servers] { return bench_mount::cpuSeconds(servers()); };
}
Subject::Measure serverSwitches(const Servers& servers) {
  if (!servers) return Subject::none;
  // The counter carries a running count, so each subject is given its own here.
  return contextSwitchCounter(servers);
}

}  // namespace

Subject clientSubject(std::string name, std::function<size_t()> run, const bench_mount::DaemonMount& mount,
                      Servers servers, Subject::Counters counters) {
  // The pid is copied out, so the readers do not refer to `mount` later.
  const pid_t pid = mount.pid();
  return Subject(
      std::move(name), std::move(run), [pid] { return bench_mount::cpuSeconds(pid); }, serverCpu(servers),
      [pid] { return minorFaults(pid); }, contextSwitchCounter([pid] { return std::vector<pid_t>{pid}; }), serverSwitches(servers),
      std::move(counters));
}

Subject inProcessSubject(std::string name, std::function<size_t()> run, Servers servers) {
  return Subject(std::move(name), std::move(run), selfCpuSeconds, serverCpu(servers), Subject::none,
                 selfContextSwitches, serverSwitches(servers));
}

Subject plainSubject(std::string name, std::function<size_t()> run, Servers servers) {
  return Subject(std::move(name), std::move(run), Subject::none, serverCpu(servers), Subject::none, Subject::none,
                 serverSwitches(servers));
}

Knobs& declareClientBuilds(Knobs& table, std::vector<ClientBuild>& into) {
  std::string paths;
  table.text(paths, "QAR_BASELINE_CLIENT", "",
             "paths of other qar-client builds, separated by ':', measured in the same turns (\"baseline\", "
             "\"baseline 2\", ...)");
  into = {{"qar-client", ""}};
  std::stringstream list(paths);
  for (std::string path; std::getline(list, path, ':');) {
    if (path.empty()) continue;
    // The size before the push supplies the number: "/a::/b" gives "baseline" for /a and "baseline
    // 2" for /b, as the empty entry is skipped without using up a number.
    into.push_back({into.size() == 1 ? "baseline" : "baseline " + std::to_string(into.size()), path});
  }
  return table;
}

Knobs& declareTurnKnobs(Knobs& table, TurnKnobs& into, size_t turns, const char* turnsHelp) {
  table.positive(into.turns, "QAR_BENCH_TURNS", turns, turnsHelp);
  return declareClientBuilds(table, into.clients);
}

bool benchStarts(const Knobs& table, int argc, char** argv, const std::string& headline) {
  if (table.helpAnswered(argc, argv)) return false;
  std::printf("%s; load average %s\n", headline.c_str(), loadAverage().c_str());
  return true;
}

std::vector<std::string> namesOf(const std::vector<ClientBuild>& builds) {
  std::vector<std::string> names;
  for (const ClientBuild& build : builds) names.push_back(build.name);
  return names;
}

}  // namespace qar::bench
