// The fault soak: random writes, overwrites, truncates, reads and mappings through a mount of
// qar-client, each checked against a model of the file's bytes, against a cluster in processes of
// its own (three masters, six chunkservers) whose chunkservers are killed, stopped, paused and
// started again and whose active master is stopped and started again meanwhile (soak_worker.h,
// soak_fault_driver.h). No call may fail: at most one chunkserver is down at a time, so every
// chunk of /plain (two copies) and /ec (4+2) keeps enough of itself. Afterwards every file is read
// whole again, through the same mount and through a fresh one.
//
// It runs only when QAR_FAULT_SOAK is set: the short form through its ctest entry (label
// "fault-soak"), the long form through scripts/fault-soak.sh. Knobs, all optional:
//   QAR_FAULT_SOAK_SEED           the seed of the calls and the faults (logged, for a replay)
//   QAR_FAULT_SOAK_SECONDS        how long the workers call (default 75)
//   QAR_FAULT_SOAK_CALLS          at most this many calls (default: no limit)
//   QAR_FAULT_SOAK_FAULT_CALLS    "MIN-MAX": a fault step after this many calls (default 40-80)...
//   QAR_FAULT_SOAK_FAULT_SECONDS  "MIN-MAX": ...or this long, whichever comes first (default 3-6)
//   QAR_FAULT_SOAK_MASTER_FAULTS  0: the masters are left alone (default 1)
//   QAR_FAULT_SOAK_PAUSES         0: chunkservers are killed or stopped, never paused (default 1)
#include <iostream>
#include <random>
#include <thread>

#include "integration/mount_harness.h"
#include "integration/soak_fault_driver.h"
#include "integration/soak_worker.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

uint64_t numberFromEnvironment(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : fallback;
}

std::pair<uint64_t, uint64_t> rangeFromEnvironment(const char* name, std::pair<uint64_t, uint64_t> fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const std::string text = value;
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return {std::stoull(text), std::stoull(text)};
  return {std::stoull(text.substr(0, dash)), std::stoull(text.substr(dash + 1))};
}

// The files' bytes as a fresh reader finds them, against their models; "" when all agree.
std::string verifyFiles(const std::vector<SoakFileModel>& models, const std::string& mountPoint,
                        const std::string& prefix) {
  std::string problems;
  for (const SoakFileModel& model : models) {
    const std::string path = mountPoint + model.path().substr(prefix.size());
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      problems += path + ": open: " + std::strerror(errno) + "\n";
      continue;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<uint8_t> got(model.length() + 1);
    size_t total = 0;
    int error = 0;
    for (ssize_t n; total < got.size(); total += static_cast<size_t>(n)) {
      n = ::read(fd, got.data() + total, got.size() - total);
      if (n < 0) error = errno;
      if (n <= 0) break;
    }
    ::close(fd);
    got.resize(total);
    if (error != 0) {
      problems += path + ": read: " + std::strerror(error) + "\n";
    } else if (const std::string mismatch = model.mismatch(0, model.length() + 1, got); !mismatch.empty()) {
      problems += path + ": " + mismatch + "\n";
    }
  }
  return problems;
}

// On a failure: the client's log and the cluster's directory (the servers' logs, the chunkservers'
// parts, the masters' dumps), copied where they outlive the test; where they are.
std::string keepEvidence(const ClusterProcess& cluster, const ClientMount& client, uint64_t seed) {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path kept =
      std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / ("qar-fault-soak-" + std::to_string(seed));
  std::error_code error;
  std::filesystem::remove_all(kept, error);
  std::filesystem::create_directories(kept, error);
  std::filesystem::copy_file(client.logPath(), kept / "client.log", error);
  runCommand({"cp", "-r", "--sparse=always", cluster.dir(), (kept / "cluster").string()});
  return kept.string();
}

TEST(FaultSoakTest, EveryCallSucceedsAndEveryReadMatchesWhileServersFail) {
  if (std::getenv("QAR_FAULT_SOAK") == nullptr) {
    GTEST_SKIP() << "the fault soak runs under its ctest label (fault-soak) or scripts/fault-soak.sh";
  }
  QAR_REQUIRE_FUSE();
  const uint64_t seed = numberFromEnvironment("QAR_FAULT_SOAK_SEED", std::random_device{}());
  const std::chrono::seconds runTime(numberFromEnvironment("QAR_FAULT_SOAK_SECONDS", 75));
  const uint64_t callLimit = numberFromEnvironment("QAR_FAULT_SOAK_CALLS", UINT64_MAX);
  const auto faultCalls = rangeFromEnvironment("QAR_FAULT_SOAK_FAULT_CALLS", {40, 80});
  const auto faultSeconds = rangeFromEnvironment("QAR_FAULT_SOAK_FAULT_SECONDS", {3, 6});
  std::cerr << "fault soak: seed " << seed << " (replay with QAR_FAULT_SOAK_SEED=" << seed << "), " << runTime.count()
            << " s, a fault step every " << faultCalls.first << "-" << faultCalls.second << " calls or "
            << faultSeconds.first << "-" << faultSeconds.second << " s" << std::endl;
  RecordProperty("seed", std::to_string(seed));

  ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes", "--masters", "3", "--no-packet-log"},
                         std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ClientMount::Options mountOptions;
  mountOptions.watchdog = runTime + 240s;
  ClientMount client(cluster.endpoint(), mountOptions);
  // Whatever fails from here on, the evidence outlives the cluster.
  struct KeepOnFailure {
    const ClusterProcess& cluster;
    const ClientMount& client;
    uint64_t seed;
    ~KeepOnFailure() {
      if (::testing::Test::HasFailure()) {
        std::cerr << "fault soak: the evidence is kept in " << keepEvidence(cluster, client, seed) << std::endl;
      }
    }
  } keep{cluster, client, seed};
  ASSERT_TRUE(client.mount(std::chrono::steady_clock::now() + 60s)) << client.log();

  SoakProgress progress(2);
  std::vector<std::unique_ptr<SoakWorker>> workers;
  const char* const folders[] = {"/plain", "/ec"};
  for (size_t i = 0; i < 2; ++i) {
    SoakWorkerOptions options;
    options.name = folders[i] + 1;
    for (int f = 0; f < 3; ++f) {
      options.paths.push_back(client.path(std::string(folders[i]) + "/soak-" + std::to_string(f)));
    }
    options.seed = seed + i;
    options.patternBase = i << 40;
    workers.push_back(std::make_unique<SoakWorker>(options, progress, i));
  }
  SoakFaultOptions faultOptions;
  faultOptions.seed = seed + 100;
  faultOptions.masterFaults = numberFromEnvironment("QAR_FAULT_SOAK_MASTER_FAULTS", 1) != 0;
  faultOptions.pauses = numberFromEnvironment("QAR_FAULT_SOAK_PAUSES", 1) != 0;
  faultOptions.minCalls = faultCalls.first;
  faultOptions.maxCalls = faultCalls.second;
  faultOptions.minWait = std::chrono::seconds(faultSeconds.first);
  faultOptions.maxWait = std::chrono::seconds(faultSeconds.second);
  SoakFaultDriver faults(
      faultOptions, [&](const std::vector<std::string>& words) { return cluster.control(words); },
      progress);

  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
  std::thread faultThread([&] { faults.run(); });
  progress.waitForOperations(callLimit, std::chrono::steady_clock::now() + runTime);
  progress.stop();
  for (std::thread& thread : threads) thread.join();
  faultThread.join();

  const std::string replay = "seed " + std::to_string(seed) + "; the faults:\n" + faults.describe();
  EXPECT_EQ(faults.failure(), "") << replay;
  std::vector<SoakFileModel> models;
  uint64_t calls = 0;
  for (auto& worker : workers) {
    EXPECT_EQ(worker->failure(), "") << replay;
    const std::vector<SoakFileModel> own = worker->models();
    models.insert(models.end(), own.begin(), own.end());
    calls += worker->calls();
  }
  std::cerr << "fault soak: " << calls << " calls, " << faults.faults().size() << " fault steps" << std::endl;
  if (HasFailure()) return;

  EXPECT_EQ(verifyFiles(models, client.mountPoint(), client.mountPoint()), "") << replay;
  ClientMount fresh(cluster.endpoint(), {});
  ASSERT_TRUE(fresh.mount(std::chrono::steady_clock::now() + 60s)) << fresh.log();
  EXPECT_EQ(verifyFiles(models, fresh.mountPoint(), client.mountPoint()), "") << replay;
}

}  // namespace
}  // namespace qar::mount_test
