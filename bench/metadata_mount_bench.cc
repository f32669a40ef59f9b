// Metadata calls through real mounts: qar-client (its default options) over a cluster of test
// servers in processes of their own, against libfuse's passthrough example (fusexmp, built from the
// libfuse-dev examples at set-up) over a tmpfs directory, in turns that alternate between the two
// (at least 5). Each turn creates 2,000 empty files in a fresh directory (open O_CREAT + close), stats
// them, deletes them; and lists a directory of 10,000 files with `ls -l` twice, the first right
// after the kernel dropped its dentries and inodes (echo 2 > /proc/sys/vm/drop_caches, when allowed;
// the client's own caches stay as they are), the second at once. Prints per operation the
// passthrough's and the client's operations per second (min/median/max), the ratio of the medians,
// the master requests per operation (the client's "MasterConn.requests.total"), the client's and the
// servers' CPU-seconds, and the load average.
// QAR_BENCH_TURNS, QAR_BENCH_FILES and QAR_BENCH_LISTED change the turns and the counts.
// QAR_BASELINE_CLIENT names another build's qar-client: it is mounted on a cluster of its own (on the
// same one with QAR_BENCH_SHARED_CLUSTER=1) and timed in every turn as well, before this build's in
// odd turns and after it in even ones, and printed beside it.
// Every turn also times a raw blocking round trip to the master (a lookup ping-pong); the floor printed
// for create and delete is the passthrough's time per entry plus one such round trip for each master
// request the calling program waits for (create: the node's creation and its open; the close goes
// out after the program's close has returned; delete: the removal). Raw round trips of a creation
// and of a removal are timed as well, and a second floor printed with them, so that what the test
// master takes for a mutation beyond a lookup is not counted against the client; with them, what the
// servers' threads ran and how long they waited runnable for a CPU, per round trip, tell the
// master's work from the machine's scheduling. For each operation
// the client's and the servers' CPU time per entry is printed too (on a shared cluster the servers'
// include what the master spends on notices to the other build).
// The raw creations and removals are another session's changes, notified to every mount on their
// cluster: the baseline's own cluster takes the same ones, and each client's CPU per notice (until it
// settles after the last) and context switches per notice are printed for both builds.
// The example is built as libfuse ships it, without extended attributes: FUSE then learns at the first
// getxattr that the file system has none and asks no more, while `ls -l` asks the client for every
// entry's "system.posix_acl_access" at each listing (the kernel keeps no ACL of a FUSE file system
// that does not enforce them). QAR_BENCH_PASSTHROUGH_XATTRS=1 makes the reference the build with them
// (HAVE_SETXATTR), so that both answer the same requests. The listings are timed against both builds
// in every turn and both ratios printed; the one with extended attributes is marked like for like.
//
// BM_StatThroughMounts compares stats of one file: uncached (kernel time-outs 0 and
// "--file-attributes-cache-timeout=0s", so that every stat reaches the master) against the null FUSE
// file system with the same kernel time-outs plus one raw master round trip (a blocking ping-pong of
// a lookup to the same master) per master request the stat made; and cached (default options) in one
// and in four threads against the null FUSE file system with its default options. QAR_BENCH_STATS sets
// the stats per turn (default 5,000). QAR_BASELINE_CLIENT names another build's qar-client, whose
// uncached stats are timed in the same turns, right after this build's, with both clients' CPU time.
// It also prints how many kernel requests reach qar-client per stat, uncached (a lookup and a getattr)
// and cached (next to none: the kernel answers from its own caches within libfuse's default
// time-outs, so the cached figures compare the kernel's paths of the two mounts), and each build's
// context switches per uncached stat, summed over its threads, voluntary or not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_setup.h"
#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/operation_table.h"

using namespace qar;

namespace {

using bench::Figures;
using bench::figuresOf;
using bench::fromEnvironment;
using bench::loadAverage;

// libfuse's passthrough example over a directory of tmpfs, built once per process for each of its
// two builds (with and without extended attributes).
class PassthroughMount {
 public:
  explicit PassthroughMount(bool xattrs) : mountPoint_(bench_mount::makeMountPoint("passthrough")) {
    char backing[] = "/dev/shm/qar-bench-passthrough-XXXXXX";
    if (::mkdtemp(backing) == nullptr) return;
    backing_ = backing;
    const std::string source = "/usr/share/doc/libfuse-dev/examples/fusexmp.c";
    binary_ = mountPoint_ + ".fusexmp";
    const std::string define = xattrs ? " -DHAVE_SETXATTR" : "";
    if (bench_mount::run({"sh", "-c",
                          "cc -O2 -Wall -D_FILE_OFFSET_BITS=64 -DFUSE_USE_VERSION=26" + define + " " + source + " -o " + binary_ +
                              " $(pkg-config fuse --cflags --libs)"}) != 0) {
      std::fprintf(stderr, "bench: cannot build %s\n", source.c_str());
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ok_ = process_.start({binary_, "-f", "-o", "modules=subdir,subdir=" + backing_, mountPoint_},
                         mountPoint_ + ".out", {}) &&
          mount_test::waitForMountOrExit(mountPoint_, process_, deadline);
  }
  PassthroughMount(const PassthroughMount&) = delete;
  PassthroughMount& operator=(const PassthroughMount&) = delete;
  ~PassthroughMount() {
    if (bench_mount::mounted(mountPoint_)) bench_mount::run({"fusermount", "-u", mountPoint_});
    if (process_.running()) process_.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::rmdir(mountPoint_.c_str());
    ::unlink((mountPoint_ + ".out").c_str());
    ::unlink(binary_.c_str());
    if (!backing_.empty()) std::filesystem::remove_all(backing_);
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& inside) const { return mountPoint_ + inside; }

 private:
  std::string mountPoint_;
  std::string backing_;
  std::string binary_;
  mount_test::ChildProcess process_;
  bool ok_ = false;
};

// A counter of the client's "/.-stats"; 0 when it is not there.
uint64_t clientStatistic(const bench_mount::DaemonMount& client, const std::string& wanted) {
  std::ifstream in(client.path("/.-stats"));
  std::string count, name;
  while (in >> count >> name) {
    if (name == wanted) return std::stoull(count);
  }
  return 0;
}

uint64_t masterRequests(const bench_mount::DaemonMount& client) {
  return clientStatistic(client, "MasterConn.requests.total");
}

// The kernel requests that reached `client` while `body` ran, less those of reading the count itself.
uint64_t kernelRequestsDuring(const bench_mount::DaemonMount& client, const std::function<void()>& body) {
  const uint64_t first = clientStatistic(client, "requests.total");
  const uint64_t before = clientStatistic(client, "requests.total");
  body();
  const uint64_t after = clientStatistic(client, "requests.total");
  const uint64_t reading = before - first;
  return after - before >= reading ? after - before - reading : 0;
}

// Seconds `body` took.
double timed(const std::function<bool()>& body, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = body() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool createFiles(const std::string& directory, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::open((directory + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}
bool statFiles(const std::string& directory, size_t count) {
  struct stat status {};
  for (size_t i = 0; i < count; ++i) {
    if (::stat((directory + "/f" + std::to_string(i)).c_str(), &status) != 0) return false;
  }
  return true;
}
bool deleteFiles(const std::string& directory, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (::unlink((directory + "/f" + std::to_string(i)).c_str()) != 0) return false;
  }
  return true;
}
bool listLong(const std::string& directory) {
  return bench_mount::run({"sh", "-c", "ls -l " + directory + " > /dev/null"}) == 0;
}
void dropKernelCaches() {
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "2\n";
}

constexpr const char* kOperations[] = {"create", "stat", "delete", "ls -l cold", "ls -l repeated"};

// Master requests per entry that the calling program waits for, where the client can do no fewer.
const std::map<std::string, double> kRequestsWaitedFor = {{"create", 2}, {"delete", 1}};

// What one rawMutationRoundTrips(port, 2000, ok) makes: its directory, two passes of 2,000 creations
// and 2,000 removals, the directory's removal.
constexpr size_t kRawMutationNotices = 2 + 4 * 2000;

// Context switches of each thread of `pid` so far, voluntary and not, by thread id.
using ThreadSwitches = std::map<std::string, uint64_t>;
ThreadSwitches threadContextSwitches(pid_t pid) {
  ThreadSwitches switches;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    uint64_t total = 0;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
    }
    switches[task.path().filename().string()] = total;
  }
  return switches;
}

// The switches of `pid`'s threads since `before`: a thread that ended meanwhile takes its count
// with it, so only the threads alive now are summed, each from its count in `before` (0 if new).
uint64_t contextSwitchesSince(const ThreadSwitches& before, pid_t pid) {
  uint64_t total = 0;
  for (const auto& [tid, now] : threadContextSwitches(pid)) {
    auto earlier = before.find(tid);
    const uint64_t from = earlier == before.end() ? 0 : earlier->second;
    total += now >= from ? now - from : now;  // a reused thread id starts again from 0
  }
  return total;
}

// The CPU-seconds of `pid` once it stopped using any for a while (its handling of what it was sent
// is done), or after a few seconds at most.
double settledCpuSeconds(pid_t pid) {
  double last = bench_mount::cpuSeconds(pid);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = bench_mount::cpuSeconds(pid);
    if (now - last < 0.005) return now;
    last = now;
  }
  return last;
}
// Nanoseconds the threads of `pids` alive now have run and have waited on a run queue, from the
// scheduler's own accounting (/proc/PID/task/TID/schedstat), per thread id.
struct ThreadSchedule {
  uint64_t ran = 0;
  uint64_t waited = 0;
};
using ProcessSchedule = std::map<std::string, ThreadSchedule>;
ProcessSchedule processSchedule(const std::vector<pid_t>& pids) {
  ProcessSchedule schedule;
  for (pid_t pid : pids) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "schedstat");
      ThreadSchedule thread;
      if (in >> thread.ran >> thread.waited) schedule[task.path().filename().string()] = thread;
    }
  }
  return schedule;
}

// What the threads alive at the second reading ran and waited in between, in seconds (a thread new
// since the first counts from 0).
ThreadSchedule scheduleSince(const ProcessSchedule& before, const ProcessSchedule& after) {
  ThreadSchedule total;
  for (const auto& [tid, now] : after) {
    auto earlier = before.find(tid);
    const ThreadSchedule from = earlier == before.end() ? ThreadSchedule{} : earlier->second;
    total.ran += now.ran >= from.ran ? now.ran - from.ran : now.ran;
    total.waited += now.waited >= from.waited ? now.waited - from.waited : now.waited;
  }
  return total;
}

ThreadSchedule perRoundTrip(ThreadSchedule total, size_t count) {
  return ThreadSchedule{total.ran / count, total.waited / count};
}

struct RawMutations {
  double creation = 0;  // seconds per raw mknod round trip
  double removal = 0;   // seconds per raw unlink round trip
  // The servers' threads, per raw round trip: seconds run, and seconds spent runnable but waiting
  // for a CPU. A round trip far above what they ran, with the wait making up the difference, is the
  // machine's scheduling, not work of the master.
  ThreadSchedule creationServers, removalServers;
};
RawMutations rawMutationRoundTrips(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers);
double rawRoundTrip(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers = {},
                    ThreadSchedule* schedule = nullptr);

std::string baselineClient() {
  const char* path = std::getenv("QAR_BASELINE_CLIENT");
  return path == nullptr ? std::string() : std::string(path);
}

void BM_MetadataThroughMounts(benchmark::State& state) {
  const size_t turns = std::max<size_t>(5, fromEnvironment("QAR_BENCH_TURNS", 5));
  const size_t files = fromEnvironment("QAR_BENCH_FILES", 2000);
  const size_t listed = fromEnvironment("QAR_BENCH_LISTED", 10000);
  for (auto _ : state) {
    bench_mount::BenchCluster cluster(QAR_TESTBED_BINARY);
    if (!cluster.process.ok()) return state.SkipWithError("no cluster");
    // The master's own cost of each request, while no client is subscribed to its changes: a client
    // is not told of its own creations and removals, but a raw connection's are notified to every
    // mount, from the raw connection's link before the master reads its next request.
    bool unsubscribedOk = true;
    ThreadSchedule unsubscribedLookupServers;
    const double unsubscribedLookup =
        rawRoundTrip(cluster.endpoint().port, 2000, unsubscribedOk, cluster.process.serverPids(), &unsubscribedLookupServers);
    const RawMutations unsubscribed =
        rawMutationRoundTrips(cluster.endpoint().port, 2000, unsubscribedOk, cluster.process.serverPids());
    if (!unsubscribedOk) return state.SkipWithError("raw round trips failed");
    bench_mount::DaemonMount client(cluster.endpoint(), QAR_TESTBED_BINARY, {"-o", "use_ino"});
    if (!client.ok()) return state.SkipWithError("no qar mount");
    const std::string baselinePath = baselineClient();
    // The baseline gets a cluster of its own unless QAR_BENCH_SHARED_CLUSTER=1: on one master each
    // build's creations and removals reach the other build as change notices, which the master sends
    // from the requester's link before it reads that link's next request and which the other client
    // handles on the same machine, so that each build's figures carried the other's presence.
    const bool sharedCluster = fromEnvironment("QAR_BENCH_SHARED_CLUSTER", 0) != 0;
    std::unique_ptr<bench_mount::BenchCluster> baselineCluster;
    if (!baselinePath.empty() && !sharedCluster) {
      baselineCluster = std::make_unique<bench_mount::BenchCluster>(QAR_TESTBED_BINARY);
      if (!baselineCluster->process.ok()) return state.SkipWithError("no cluster for the baseline");
    }
    const bench_mount::BenchCluster& baselineServers = baselineCluster ? *baselineCluster : cluster;
    std::unique_ptr<bench_mount::DaemonMount> baseline;
    if (!baselinePath.empty()) {
      baseline = std::make_unique<bench_mount::DaemonMount>(baselineServers.endpoint(), QAR_TESTBED_BINARY,
                                                            std::vector<std::string>{"-o", "use_ino"}, baselinePath);
      if (!baseline->ok()) return state.SkipWithError("no baseline mount");
    }
    const bool referenceXattrs = fromEnvironment("QAR_BENCH_PASSTHROUGH_XATTRS", 0) != 0;
    PassthroughMount passthrough(referenceXattrs);
    // The other build, for the listings only: both references are printed for them.
    PassthroughMount otherPassthrough(!referenceXattrs);
    if (!passthrough.ok() || !otherPassthrough.ok()) return state.SkipWithError("no passthrough mount");
    const std::vector<pid_t> servers = cluster.process.serverPids();
    const std::vector<pid_t> baselineServerPids = baselineServers.process.serverPids();
    bool ok = true;
    const std::string qarListed = client.path("/plain/listed");
    const std::string passListed = passthrough.path("/listed");
    const std::string otherListed = otherPassthrough.path("/listed");
    ok = ::mkdir(qarListed.c_str(), 0755) == 0 && ::mkdir(passListed.c_str(), 0755) == 0 &&
         ::mkdir(otherListed.c_str(), 0755) == 0 && createFiles(qarListed, listed) && createFiles(passListed, listed) &&
         createFiles(otherListed, listed);
    if (!ok) return state.SkipWithError("cannot make the listed directories");
    // Rates per operation: [operation] -> per turn.
    const std::string baselineListed = baseline ? baseline->path("/plain/listed-baseline") : std::string();
    if (baseline && (::mkdir(baselineListed.c_str(), 0755) != 0 || !createFiles(baselineListed, listed))) {
      return state.SkipWithError("cannot make the baseline's listed directory");
    }
    std::map<std::string, std::vector<double>> passRates, otherRates, qarRates, baselineRates, requestsPerCall,
        baselineRequestsPerCall, kernelRequestsPerCall, baselineKernelRequestsPerCall;
    std::vector<double> clientCpu, serverCpu, baselineCpu, roundTrips, creationTrips, removalTrips;
    // Nanoseconds the servers' threads ran and waited for a CPU per raw creation and removal, per turn.
    std::vector<double> creationServerRun, creationServerWait, removalServerRun, removalServerWait, lookupServerRun,
        lookupServerWait;
    // Client CPU microseconds per change notice of the raw mutations, per turn.
    std::vector<double> noticeCpu, baselineNoticeCpu;
    // The client's context switches (all threads) per notice, per turn.
    std::vector<double> noticeSwitches, baselineNoticeSwitches;
    // CPU microseconds per entry of the client and of the servers: [operation] -> per turn.
    std::map<std::string, std::vector<double>> clientCpuPerCall, serverCpuPerCall, baselineCpuPerCall,
        baselineServerCpuPerCall;
    for (size_t turn = 0; turn < turns && ok; ++turn) {
      ThreadSchedule lookupServers;
      roundTrips.push_back(rawRoundTrip(cluster.endpoint().port, 2000, ok, servers, &lookupServers));
      lookupServerRun.push_back(static_cast<double>(lookupServers.ran));
      lookupServerWait.push_back(static_cast<double>(lookupServers.waited));
      // The raw connection's mutations are another session's changes: each mount on their cluster
      // hears every one of them. The baseline's cluster, when it has one of its own, takes the same
      // mutations, before or after this build's in alternate turns, so that both builds handle as
      // many notices; each client's CPU until it settles, per notice, is printed.
      const bool baselineFirst = baselineCluster && turn % 2 == 1;
      constexpr double kNotices = kRawMutationNotices;
      const auto mutateBaselineCluster = [&] {
        const double before = bench_mount::cpuSeconds(baseline->pid());
        const ThreadSwitches switchesBefore = threadContextSwitches(baseline->pid());
        rawMutationRoundTrips(baselineCluster->endpoint().port, 2000, ok, {});
        baselineNoticeCpu.push_back((settledCpuSeconds(baseline->pid()) - before) * 1e6 / kNotices);
        baselineNoticeSwitches.push_back(static_cast<double>(contextSwitchesSince(switchesBefore, baseline->pid())) /
                                         kNotices);
      };
      if (baselineFirst) mutateBaselineCluster();
      const bool shared = baseline && !baselineCluster;
      const double clientBefore = bench_mount::cpuSeconds(client.pid());
      const ThreadSwitches switchesBefore = threadContextSwitches(client.pid());
      const double sharedBaselineBefore = shared ? bench_mount::cpuSeconds(baseline->pid()) : 0;
      const ThreadSwitches sharedSwitchesBefore = shared ? threadContextSwitches(baseline->pid()) : ThreadSwitches{};
      const RawMutations mutations = rawMutationRoundTrips(cluster.endpoint().port, 2000, ok, servers);
      noticeCpu.push_back((settledCpuSeconds(client.pid()) - clientBefore) * 1e6 / kNotices);
      noticeSwitches.push_back(static_cast<double>(contextSwitchesSince(switchesBefore, client.pid())) / kNotices);
      if (shared) {
        baselineNoticeCpu.push_back((settledCpuSeconds(baseline->pid()) - sharedBaselineBefore) * 1e6 / kNotices);
        baselineNoticeSwitches.push_back(
            static_cast<double>(contextSwitchesSince(sharedSwitchesBefore, baseline->pid())) / kNotices);
      }
      if (baselineCluster && !baselineFirst) mutateBaselineCluster();
      creationTrips.push_back(mutations.creation);
      removalTrips.push_back(mutations.removal);
      creationServerRun.push_back(static_cast<double>(mutations.creationServers.ran));
      creationServerWait.push_back(static_cast<double>(mutations.creationServers.waited));
      removalServerRun.push_back(static_cast<double>(mutations.removalServers.ran));
      removalServerWait.push_back(static_cast<double>(mutations.removalServers.waited));
      // 0: the passthrough, 1: this build, 2: the baseline build. The two builds take turns at going
      // first, so that neither always runs right after the passthrough (whose releases and forgets
      // the kernel may still be handing out) and neither always has the other's fresh files beside it.
      std::vector<int> mounts = {0, 1};
      if (baseline) mounts.insert(turn % 2 == 0 ? mounts.end() : mounts.begin() + 1, 2);
      for (const int mount : mounts) {
        const bool qar = mount != 0;
        bench_mount::DaemonMount* daemon = mount == 1 ? &client : baseline.get();
        const std::string turnName = (mount == 2 ? "/plain/b" : "/plain/t") + std::to_string(turn);
        const std::string directory = qar ? daemon->path(turnName) : passthrough.path("/t" + std::to_string(turn));
        if (::mkdir(directory.c_str(), 0755) != 0) return state.SkipWithError("mkdir failed");
        const std::string listing = mount == 0 ? passListed : mount == 1 ? qarListed : baselineListed;
        auto& rates = mount == 0 ? passRates : mount == 1 ? qarRates : baselineRates;
        auto& requests = mount == 1 ? requestsPerCall : baselineRequestsPerCall;
        const double clientBefore = qar ? bench_mount::cpuSeconds(daemon->pid()) : 0;
        const double serversBefore = bench_mount::cpuSeconds(servers);
        auto& clientPerCall = mount == 1 ? clientCpuPerCall : baselineCpuPerCall;
        auto& serverPerCall = mount == 1 ? serverCpuPerCall : baselineServerCpuPerCall;
        const std::vector<pid_t>& turnServers = mount == 2 ? baselineServerPids : servers;
        auto& kernelRequests = mount == 1 ? kernelRequestsPerCall : baselineKernelRequestsPerCall;
        auto run = [&](const char* name, double calls, const std::function<bool()>& body) {
          const uint64_t before = qar ? masterRequests(*daemon) : 0;
          // Read twice, so that what reading the count costs in kernel requests is known.
          const uint64_t kernelFirst = qar ? clientStatistic(*daemon, "requests.total") : 0;
          const uint64_t kernelBefore = qar ? clientStatistic(*daemon, "requests.total") : 0;
          const double clientStart = qar ? bench_mount::cpuSeconds(daemon->pid()) : 0;
          const double serversStart = bench_mount::cpuSeconds(turnServers);
          const double seconds = timed(body, ok);
          rates[name].push_back(calls / seconds);
          if (qar) {
            requests[name].push_back(static_cast<double>(masterRequests(*daemon) - before) / calls);
            const uint64_t kernelAfter = clientStatistic(*daemon, "requests.total");
            const uint64_t reading = kernelBefore - kernelFirst;
            kernelRequests[name].push_back(
                static_cast<double>(kernelAfter - kernelBefore >= reading ? kernelAfter - kernelBefore - reading : 0) /
                calls);
            clientPerCall[name].push_back((bench_mount::cpuSeconds(daemon->pid()) - clientStart) * 1e6 / calls);
            serverPerCall[name].push_back((bench_mount::cpuSeconds(turnServers) - serversStart) * 1e6 / calls);
          }
        };
        run("create", files, [&] { return createFiles(directory, files); });
        run("stat", files, [&] { return statFiles(directory, files); });
        run("delete", files, [&] { return deleteFiles(directory, files); });
        dropKernelCaches();
        run("ls -l cold", listed, [&] { return listLong(listing); });
        run("ls -l repeated", listed, [&] { return listLong(listing); });
        if (mount == 1) {
          clientCpu.push_back(bench_mount::cpuSeconds(client.pid()) - clientBefore);
          serverCpu.push_back(bench_mount::cpuSeconds(servers) - serversBefore);
        } else if (mount == 2) {
          baselineCpu.push_back(bench_mount::cpuSeconds(baseline->pid()) - clientBefore);
        } else {
          // The other reference's listings, in the passthrough's half of the turn.
          dropKernelCaches();
          otherRates["ls -l cold"].push_back(listed / timed([&] { return listLong(otherListed); }, ok));
          otherRates["ls -l repeated"].push_back(listed / timed([&] { return listLong(otherListed); }, ok));
        }
        ::rmdir(directory.c_str());
      }
    }
    if (!ok) return state.SkipWithError("an operation failed");
    const char* const referenceName = referenceXattrs ? "with extended attributes" : "without extended attributes";
    const char* const otherName = referenceXattrs ? "without extended attributes" : "with extended attributes";
    std::printf("\n%zu turns, alternating; %zu files created, stated, deleted; ls -l of %zu entries; passthrough %s\n",
                turns, files, listed, referenceName);
    for (const char* name : kOperations) {
      const Figures pass = figuresOf(passRates[name]), qar = figuresOf(qarRates[name]);
      const Figures requests = figuresOf(requestsPerCall[name]);
      std::printf(
          "  %-15s entries/s passthrough min %.0f median %.0f max %.0f; qar-client min %.0f median %.0f max %.0f;"
          " ratio %.2f%s; master requests per entry %.3f; kernel requests per entry %.3f\n",
          name, pass.min, pass.median, pass.max, qar.min, qar.median, qar.max, qar.median / pass.median,
          referenceXattrs && otherRates.count(name) != 0 ? " (like for like)" : "", requests.median,
          figuresOf(kernelRequestsPerCall[name]).median);
      state.counters[std::string(name) + " ratio"] = qar.median / pass.median;
      if (baseline) {
        const Figures base = figuresOf(baselineRates[name]);
        std::printf("  %-15s entries/s baseline min %.0f median %.0f max %.0f; ratio %.2f; this build / baseline %.2f;"
                    " master requests per entry %.3f; kernel requests per entry %.3f\n",
                    name, base.min, base.median, base.max, base.median / pass.median, qar.median / base.median,
                    figuresOf(baselineRequestsPerCall[name]).median, figuresOf(baselineKernelRequestsPerCall[name]).median);
        state.counters[std::string(name) + " ratio to baseline"] = qar.median / base.median;
      }
      auto waited = kRequestsWaitedFor.find(name);
      if (waited != kRequestsWaitedFor.end()) {
        const double floorSeconds = 1.0 / pass.median + waited->second * figuresOf(roundTrips).median;
        std::printf("  %-15s floor (passthrough + %.0f raw round trips) %.0f entries/s, ratio %.2f\n", name,
                    waited->second, 1.0 / floorSeconds, (1.0 / floorSeconds) / pass.median);
        // The same floor with raw round trips of the requests themselves: what the test master takes
        // for a creation or a removal beyond a lookup shows here, not in the client's share. The
        // turns' raw mutations are notified to the mounts, which the client's own are not.
        const bool creating = std::string(name) == "create";
        const double mutationTrip = creating ? figuresOf(creationTrips).median : figuresOf(removalTrips).median;
        const double mutationFloor = 1.0 / pass.median + waited->second * mutationTrip;
        std::printf("  %-15s floor (passthrough + %.0f raw round trips of the request itself, notified to the"
                    " mounts) %.0f entries/s, ratio %.2f\n",
                    name, waited->second, 1.0 / mutationFloor, (1.0 / mutationFloor) / pass.median);
        const double ownTrip = creating ? unsubscribed.creation : unsubscribed.removal;
        const double ownFloor = 1.0 / pass.median + waited->second * ownTrip;
        std::printf("  %-15s floor (passthrough + %.0f raw round trips of the request itself, timed before any"
                    " mount) %.0f entries/s, ratio %.2f\n",
                    name, waited->second, 1.0 / ownFloor, (1.0 / ownFloor) / pass.median);
      }
      if (clientCpuPerCall.count(name) != 0) {
        const Figures client = figuresOf(clientCpuPerCall[name]), servers = figuresOf(serverCpuPerCall[name]);
        std::printf("  %-15s CPU us per entry: client min %.0f median %.0f max %.0f; servers min %.0f median %.0f"
                    " max %.0f\n",
                    name, client.min, client.median, client.max, servers.min, servers.median, servers.max);
        if (baseline) {
          const Figures base = figuresOf(baselineCpuPerCall[name]);
          const Figures baseServers = figuresOf(baselineServerCpuPerCall[name]);
          std::printf("  %-15s CPU us per entry: baseline client min %.0f median %.0f max %.0f; servers min %.0f"
                      " median %.0f max %.0f\n",
                      name, base.min, base.median, base.max, baseServers.min, baseServers.median, baseServers.max);
        }
      }
      if (otherRates.count(name) != 0) {
        // Like for like is the reference with extended attributes: the kernel then asks both file
        // systems for every entry's ACL, where the one without answers "not supported" once and is
        // asked no more.
        const Figures other = figuresOf(otherRates[name]);
        std::printf("  %-15s entries/s passthrough %s min %.0f median %.0f max %.0f; ratio %.2f%s\n", name, otherName,
                    other.min, other.median, other.max, qar.median / other.median,
                    referenceXattrs ? "" : " (like for like)");
        state.counters[std::string(name) + " ratio " + (referenceXattrs ? "without xattrs" : "with xattrs")] =
            qar.median / other.median;
      }
    }
    const Figures clientFigures = figuresOf(clientCpu), serverFigures = figuresOf(serverCpu);
    std::printf("  CPU-s per turn client min %.2f median %.2f max %.2f; servers min %.2f median %.2f max %.2f\n",
                clientFigures.min, clientFigures.median, clientFigures.max, serverFigures.min, serverFigures.median,
                serverFigures.max);
    if (baseline) {
      const Figures baselineFigures = figuresOf(baselineCpu);
      std::printf("  CPU-s per turn baseline client min %.2f median %.2f max %.2f\n", baselineFigures.min,
                  baselineFigures.median, baselineFigures.max);
    }
    const Figures trip = figuresOf(roundTrips);
    std::printf("  raw master round trip min %.1f median %.1f max %.1f us\n", trip.min * 1e6, trip.median * 1e6,
                trip.max * 1e6);
    const Figures creation = figuresOf(creationTrips), removal = figuresOf(removalTrips);
    std::printf("  raw master round trip of a creation min %.1f median %.1f max %.1f us; of a removal min %.1f"
                " median %.1f max %.1f us\n",
                creation.min * 1e6, creation.median * 1e6, creation.max * 1e6, removal.min * 1e6,
                removal.median * 1e6, removal.max * 1e6);
    const Figures creationRun = figuresOf(creationServerRun), creationWait = figuresOf(creationServerWait);
    const Figures removalRun = figuresOf(removalServerRun), removalWait = figuresOf(removalServerWait);
    const Figures lookupRun = figuresOf(lookupServerRun), lookupWait = figuresOf(lookupServerWait);
    std::printf("  servers' threads per raw lookup: ran min %.1f median %.1f max %.1f us, waited for a CPU min %.1f"
                " median %.1f max %.1f us\n",
                lookupRun.min / 1e3, lookupRun.median / 1e3, lookupRun.max / 1e3, lookupWait.min / 1e3,
                lookupWait.median / 1e3, lookupWait.max / 1e3);
    std::printf("  servers' threads per raw creation: ran min %.1f median %.1f max %.1f us, waited for a CPU min %.1f"
                " median %.1f max %.1f us; per raw removal: ran min %.1f median %.1f max %.1f us, waited min %.1f"
                " median %.1f max %.1f us\n",
                creationRun.min / 1e3, creationRun.median / 1e3, creationRun.max / 1e3, creationWait.min / 1e3,
                creationWait.median / 1e3, creationWait.max / 1e3, removalRun.min / 1e3, removalRun.median / 1e3,
                removalRun.max / 1e3, removalWait.min / 1e3, removalWait.median / 1e3, removalWait.max / 1e3);
    std::printf("  raw master round trips before any mount (once): lookup %.1f, creation %.1f, removal %.1f us;"
                " servers' threads per lookup ran %.1f, waited for a CPU %.1f us; per creation ran %.1f, waited %.1f us;"
                " per removal ran %.1f, waited %.1f us\n",
                unsubscribedLookup * 1e6, unsubscribed.creation * 1e6, unsubscribed.removal * 1e6,
                unsubscribedLookupServers.ran / 1e3, unsubscribedLookupServers.waited / 1e3,
                unsubscribed.creationServers.ran / 1e3, unsubscribed.creationServers.waited / 1e3,
                unsubscribed.removalServers.ran / 1e3, unsubscribed.removalServers.waited / 1e3);
    const Figures notices = figuresOf(noticeCpu), switches = figuresOf(noticeSwitches);
    std::printf("  change notices of another session (%zu per turn): client CPU us per notice min %.1f median %.1f"
                " max %.1f; context switches per notice min %.2f median %.2f max %.2f\n",
                kRawMutationNotices, notices.min, notices.median, notices.max, switches.min, switches.median,
                switches.max);
    if (baseline) {
      const Figures baseNotices = figuresOf(baselineNoticeCpu), baseSwitches = figuresOf(baselineNoticeSwitches);
      std::printf("  change notices of another session: baseline client CPU us per notice min %.1f median %.1f max"
                  " %.1f; context switches per notice min %.2f median %.2f max %.2f; this build / baseline CPU %.2f,"
                  " switches %.2f\n",
                  baseNotices.min, baseNotices.median, baseNotices.max, baseSwitches.min, baseSwitches.median,
                  baseSwitches.max, notices.median / baseNotices.median, switches.median / baseSwitches.median);
    }
    std::printf("  load average %s\n", loadAverage().c_str());
    std::fflush(stdout);
    deleteFiles(qarListed, listed);
    deleteFiles(passListed, listed);
    deleteFiles(otherListed, listed);
    if (baseline) {
      deleteFiles(baselineListed, listed);
      ::rmdir(baselineListed.c_str());
    }
    ::rmdir(qarListed.c_str());
    ::rmdir(passListed.c_str());
    ::rmdir(otherListed.c_str());
  }
}

BENCHMARK(BM_MetadataThroughMounts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// `count` stats of `path` in each of `threads` threads; stats per second over all threads.
double statRate(const std::string& path, size_t count, size_t threads, bool& ok) {
  std::atomic<bool> allOk{true};
  const double seconds = timed(
      [&] {
        std::vector<std::thread> workers;
        for (size_t t = 0; t < threads; ++t) {
          workers.emplace_back([&] {
            struct stat status {};
            for (size_t i = 0; i < count; ++i) {
              if (::stat(path.c_str(), &status) != 0) allOk = false;
            }
          });
        }
        for (std::thread& worker : workers) worker.join();
        return allOk.load();
      },
      ok);
  return static_cast<double>(count * threads) / seconds;
}

// Seconds of one raw blocking lookup round trip to the master at `port`, over `count` exchanges.
// `servers`' threads, per round trip, go to `schedule` when it is given.
double rawRoundTrip(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers,
                    ThreadSchedule* schedule) {
  testbed::RawClient raw(port);
  testbed::WireWriter body;
  body.u32(1).u32(1).string("plain").u8(0).u32(0).u32(0);
  const testbed::TestbedPacket request = testbed::TestbedPacket::make(testbed::op::kLookupPath, 0, body);
  const ProcessSchedule before = processSchedule(servers);
  const double seconds = timed(
      [&] {
        for (size_t i = 0; i < count; ++i) {
          if (!raw.exchange(request, std::chrono::milliseconds(5000))) return false;
        }
        return true;
      },
      ok);
  if (schedule != nullptr) {
    *schedule = perRoundTrip(scheduleSince(before, processSchedule(servers)), count);
  }
  return seconds / static_cast<double>(count);
}

// Seconds of one raw blocking creation (mknod) and of one removal (unlink) round trip to the master
// at `port`, each over `count` exchanges on names of a fresh directory under "/plain" (after an
// untimed pass of the same), which goes again afterwards. The connection is the bench's own, with no
// change subscription, so that what the master spends on a mutation beyond a lookup shows; the
// mounts' subscriptions still get notices. The threads of `servers` (none: not read) are read from
// the scheduler's accounting around each timed pass.
RawMutations rawMutationRoundTrips(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers) {
  testbed::RawClient raw(port);
  uint32_t messageId = 0;
  const auto exchange = [&](uint32_t type, const testbed::WireWriter& fields) -> std::optional<testbed::TestbedPacket> {
    testbed::WireWriter body;
    body.u32(++messageId).raw(fields.bytes());
    return raw.exchange(testbed::TestbedPacket::make(type, 0, body), std::chrono::milliseconds(5000));
  };
  // The inode in a reply that carries one after the message id; 0 for a status reply or none.
  const auto inodeOf = [](const std::optional<testbed::TestbedPacket>& reply) -> uint32_t {
    if (!reply) return 0;
    testbed::WireReader in = reply->fields();
    if (in.remaining() < 8) return 0;
    in.u32();
    return in.u32();
  };
  namespace op = testbed::op;
  testbed::WireWriter lookup;
  lookup.u32(/*parent=*/1).string("plain").u8(/*followSymlinks=*/0).u32(/*uid=*/0).u32(/*gid=*/0);
  const uint32_t plain = inodeOf(exchange(op::kLookupPath, lookup));
  const std::string directoryName = "raw-mutations-" + std::to_string(::getpid());
  testbed::WireWriter mkdir;
  mkdir.u32(/*parent=*/plain).shortString(directoryName).u16(/*mode=*/0755).u16(/*umask=*/0);
  mkdir.u32(/*uid=*/0).u32(/*gid=*/0).u8(/*copySetGid=*/0);
  const uint32_t directory = plain == 0 ? 0 : inodeOf(exchange(op::kMkdir, mkdir));
  if (directory == 0) {
    ok = false;
    return {};
  }
  const auto create = [&] {
    for (size_t i = 0; i < count; ++i) {
      testbed::WireWriter fields;
      fields.u32(/*parent=*/directory).shortString("f" + std::to_string(i));
      fields.u8(/*type=*/'f').u16(/*mode=*/0644).u16(/*umask=*/0);
      fields.u32(/*uid=*/0).u32(/*gid=*/0).u32(/*rdev=*/0);
      if (inodeOf(exchange(op::kMknod, fields)) == 0) return false;
    }
    return true;
  };
  const auto remove = [&] {
    for (size_t i = 0; i < count; ++i) {
      testbed::WireWriter fields;
      fields.u32(/*parent=*/directory).string("f" + std::to_string(i));
      fields.u32(/*uid=*/0).u32(/*gid=*/0);
      if (!exchange(op::kUnlink, fields)) return false;
    }
    return true;
  };
  // A first pass untimed: the master's thread for this connection is new, and its first creations
  // fault in the memory their nodes take (a fresh master: 383 page faults in 2,000 creates through a
  // mount, and 1.3 to 1.8 times the master CPU of later turns, which fault none), which a client's
  // long-lived connection pays once, in its first turn.
  ok = create() && remove() && ok;
  RawMutations result;
  const ProcessSchedule beforeCreation = processSchedule(servers);
  result.creation = timed(create, ok) / static_cast<double>(count);
  const ProcessSchedule afterCreation = processSchedule(servers);
  result.removal = timed(remove, ok) / static_cast<double>(count);
  result.creationServers = perRoundTrip(scheduleSince(beforeCreation, afterCreation), count);
  result.removalServers = perRoundTrip(scheduleSince(afterCreation, processSchedule(servers)), count);
  testbed::WireWriter rmdir;
  rmdir.u32(/*parent=*/plain).string(directoryName).u32(/*uid=*/0).u32(/*gid=*/0);
  if (!exchange(op::kRmdir, rmdir)) ok = false;
  return result;
}

void BM_StatThroughMounts(benchmark::State& state) {
  const size_t turns = std::max<size_t>(5, fromEnvironment("QAR_BENCH_TURNS", 5));
  const size_t stats = fromEnvironment("QAR_BENCH_STATS", 5000);
  for (auto _ : state) {
    bench_mount::BenchCluster cluster(QAR_TESTBED_BINARY);
    if (!cluster.process.ok()) return state.SkipWithError("no cluster");
    bench_mount::DaemonMount uncached(cluster.endpoint(), QAR_TESTBED_BINARY,
                                      {"-o", "use_ino,attr_timeout=0,entry_timeout=0,negative_timeout=0",
                                       "--file-attributes-cache-timeout=0s"});
    bench_mount::DaemonMount cached(cluster.endpoint(), QAR_TESTBED_BINARY, {"-o", "use_ino"});
    if (!uncached.ok() || !cached.ok()) return state.SkipWithError("no qar mount");
    const std::string baselinePath = baselineClient();
    std::optional<bench_mount::DaemonMount> baseline;
    if (!baselinePath.empty()) {
      baseline.emplace(cluster.endpoint(), QAR_TESTBED_BINARY,
                       std::vector<std::string>{"-o", "use_ino,attr_timeout=0,entry_timeout=0,negative_timeout=0",
                                                "--file-attributes-cache-timeout=0s"},
                       baselinePath);
      if (!baseline->ok()) return state.SkipWithError("no baseline mount");
    }
    std::vector<double> baselineUncached, qarCpu, baselineCpu, qarSwitches, baselineSwitches;
    bool ok = true;
    // In the root, like the null file system's file: with kernel time-outs 0 the kernel looks up
    // every component of the path on each stat, so a deeper path would cost a request more.
    const std::string file = "/stat-target";
    const int fd = ::open(cached.path(file).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return state.SkipWithError("cannot create the file");
    ::close(fd);
    // The null file systems come one after the other: libfuse keeps one set of operations per
    // process, and both mounts serve the same.
    std::vector<double> qarUncached, nullUncached, roundTrips, requestsPerStat, qarCached1, qarCached4, nullCached1,
        nullCached4, kernelRequestsPerStat, cachedRequestsPerStat;
    for (size_t turn = 0; turn < turns && ok; ++turn) {
      {
        bench_mount::NullMount null("attr_timeout=0,entry_timeout=0,negative_timeout=0", 0);
        if (!null.ok()) return state.SkipWithError("no null mount");
        nullUncached.push_back(statRate(null.path("/file"), stats, 1, ok));
      }
      const uint64_t before = masterRequests(uncached);
      const double qarCpuBefore = bench_mount::cpuSeconds(uncached.pid());
      const ThreadSwitches qarSwitchesBefore = threadContextSwitches(uncached.pid());
      qarUncached.push_back(statRate(uncached.path(file), stats, 1, ok));
      qarCpu.push_back((bench_mount::cpuSeconds(uncached.pid()) - qarCpuBefore) * 1e6 / static_cast<double>(stats));
      qarSwitches.push_back(static_cast<double>(contextSwitchesSince(qarSwitchesBefore, uncached.pid())) /
                            static_cast<double>(stats));
      requestsPerStat.push_back(static_cast<double>(masterRequests(uncached) - before) / static_cast<double>(stats));
      // A short run of its own: the timed one above stays free of the counter's reads.
      kernelRequestsPerStat.push_back(
          static_cast<double>(kernelRequestsDuring(uncached, [&] { statRate(uncached.path(file), 100, 1, ok); })) / 100.0);
      if (baseline) {
        const double baselineCpuBefore = bench_mount::cpuSeconds(baseline->pid());
        const ThreadSwitches baselineSwitchesBefore = threadContextSwitches(baseline->pid());
        baselineUncached.push_back(statRate(baseline->path(file), stats, 1, ok));
        baselineCpu.push_back((bench_mount::cpuSeconds(baseline->pid()) - baselineCpuBefore) * 1e6 /
                              static_cast<double>(stats));
        baselineSwitches.push_back(static_cast<double>(contextSwitchesSince(baselineSwitchesBefore, baseline->pid())) /
                                   static_cast<double>(stats));
      }
      roundTrips.push_back(rawRoundTrip(cluster.endpoint().port, stats, ok));
      {
        bench_mount::NullMount null("use_ino", 0);
        if (!null.ok()) return state.SkipWithError("no null mount");
        nullCached1.push_back(statRate(null.path("/file"), stats * 10, 1, ok));
        nullCached4.push_back(statRate(null.path("/file"), stats * 10, 4, ok));
      }
      // How many of the cached stats reached the client at all: the kernel keeps attributes and
      // entries for libfuse's default time-outs and answers the rest itself.
      const uint64_t cachedRequests = kernelRequestsDuring(cached, [&] {
        qarCached1.push_back(statRate(cached.path(file), stats * 10, 1, ok));
        qarCached4.push_back(statRate(cached.path(file), stats * 10, 4, ok));
      });
      cachedRequestsPerStat.push_back(static_cast<double>(cachedRequests) / static_cast<double>(stats * 10 * 5));
    }
    if (!ok) return state.SkipWithError("a stat failed");
    const Figures requests = figuresOf(requestsPerStat), trip = figuresOf(roundTrips);
    const Figures nullFigures = figuresOf(nullUncached), qarFigures = figuresOf(qarUncached);
    // What the machine needs for one uncached stat: the null file system's stat plus the master's
    // round trips.
    const double floorSeconds = 1.0 / nullFigures.median + requests.median * trip.median;
    std::printf("\n%zu turns, alternating; %zu uncached stats, %zu cached per thread\n", turns, stats, stats * 10);
    std::printf(
        "  uncached stat/s null min %.0f median %.0f max %.0f; qar-client min %.0f median %.0f max %.0f;"
        " master requests per stat %.2f; raw round trip min %.1f median %.1f max %.1f us;"
        " qar-client / (null + round trips) %.2fx\n",
        nullFigures.min, nullFigures.median, nullFigures.max, qarFigures.min, qarFigures.median, qarFigures.max,
        requests.median, trip.min * 1e6, trip.median * 1e6, trip.max * 1e6, (1.0 / qarFigures.median) / floorSeconds);
    state.counters["uncached stat x floor"] = (1.0 / qarFigures.median) / floorSeconds;
    // The null file system serves from threads of this process, so its stats switch between threads
    // of one address space; qar-client's switch between processes, which costs more on some machines.
    const Figures switches = figuresOf(qarSwitches);
    std::printf("  qar-client context switches per uncached stat min %.2f median %.2f max %.2f", switches.min,
                switches.median, switches.max);
    if (baseline) std::printf("; baseline median %.2f", figuresOf(baselineSwitches).median);
    std::printf("\n");
    if (baseline) {
      const Figures b = figuresOf(baselineUncached), qc = figuresOf(qarCpu), bc = figuresOf(baselineCpu);
      std::printf(
          "  uncached stat/s baseline min %.0f median %.0f max %.0f; this build / baseline %.2f;"
          " client CPU us per stat this build %.1f, baseline %.1f (medians); baseline / (null + round trips) %.2fx\n",
          b.min, b.median, b.max, qarFigures.median / b.median, qc.median, bc.median,
          (1.0 / b.median) / floorSeconds);
      state.counters["uncached stat vs baseline"] = qarFigures.median / b.median;
    }
    for (const auto& [name, qar, null] :
         {std::tuple<const char*, std::vector<double>*, std::vector<double>*>{"cached stat 1 thread", &qarCached1,
                                                                             &nullCached1},
          {"cached stat 4 threads", &qarCached4, &nullCached4}}) {
      const Figures q = figuresOf(*qar), n = figuresOf(*null);
      std::printf("  %-21s stat/s null min %.0f median %.0f max %.0f; qar-client min %.0f median %.0f max %.0f; ratio %.2f\n",
                  name, n.min, n.median, n.max, q.min, q.median, q.max, q.median / n.median);
      state.counters[std::string(name) + " ratio"] = q.median / n.median;
    }
    std::printf("  requests reaching qar-client per stat (median): uncached %.2f, cached %.6f\n",
                figuresOf(kernelRequestsPerStat).median, figuresOf(cachedRequestsPerStat).median);
    std::printf("  load average %s\n", loadAverage().c_str());
    std::fflush(stdout);
    ::unlink(cached.path(file).c_str());
  }
}

BENCHMARK(BM_StatThroughMounts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
