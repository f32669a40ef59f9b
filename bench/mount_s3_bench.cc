// Object-store files through a real mount: a sequential cold read of /s3/big.bin (256 MiB) by
// qar-client against a raw stream of ranged GETs of the same object from the same fast S3 server
// (libcurl, as many connections as the client keeps requests in flight, ranges of the client's
// largest request size), in alternating turns; then 4 KiB random reads of the file. GETs are
// counted at the server; CPU time is read from /proc for the client and the server. The cluster
// (and the fast S3 server it starts) run in processes of their own. A null FUSE file system read the
// same way in each turn shows the ceiling of any FUSE file system on the machine.
//
// One command: build/bench/mount_s3_bench (turns: QAR_BENCH_TURNS, default 5). It prints a table
// (min/median/max of each figure, the load average after each turn) and reports the medians as
// counters. QAR_BENCH_READ_AHEAD_KB=N gives both mounts a kernel read-ahead of N KiB (their bdi's
// read_ahead_kb, 128 KiB for a FUSE mount unless set) before the turns, so that the client and the
// null file system are measured with the same read-ahead: the client through its FUSE option
// max_readahead, the null file system by writing the setting.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"
#include "testbed/chunkserver/chunk_store.h"
#include "testbed/objectstore/fast_s3.h"

using namespace qar;

namespace {

using Steady = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileSize = 256 * kMiB;
constexpr uint64_t kReadSize = kMiB;
// What the client's reader keeps in flight and its largest request (its defaults).
constexpr int kConnections = 3;
constexpr uint64_t kRawRange = 32 * kMiB;
constexpr uint64_t kRandomRead = 4096;
constexpr auto kRandomTime = std::chrono::seconds(5);

int turns() {
  const char* value = std::getenv("QAR_BENCH_TURNS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 5;
}

// The kernel's read-ahead setting of the file system mounted at `mountPoint`: its bdi's, named by
// the device number that /proc/self/mountinfo gives the mount ("major:minor", its third field).
std::string readAheadPath(const std::string& mountPoint) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == mountPoint) {
      return "/sys/class/bdi/" + device + "/read_ahead_kb";
    }
  }
  return {};
}

// The read-ahead of the mount in KiB, -1 when unknown.
long readAheadKb(const std::string& mountPoint) {
  std::ifstream in(readAheadPath(mountPoint));
  long kb = -1;
  in >> kb;
  return kb;
}

// Sets the read-ahead of the mount to QAR_BENCH_READ_AHEAD_KB when that is given; false when it
// cannot be set.
bool applyReadAhead(const std::string& mountPoint) {
  const char* value = std::getenv("QAR_BENCH_READ_AHEAD_KB");
  if (value == nullptr || *value == '\0') return true;
  std::ofstream out(readAheadPath(mountPoint));
  out << std::atol(value) << "\n";
  out.close();
  return out.good() && readAheadKb(mountPoint) == std::atol(value);
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The 1-minute load average, the machine's business during the run.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  void print(const char* name, const char* unit) const {
    std::printf("%-34s min %9.3f  median %9.3f  max %9.3f %s\n", name, min(), median(), max(), unit);
  }
};

// The cluster (qar-testbed --cluster --processes) with /s3/big.bin, its fast S3 server's port and
// process, and the object's key as the cluster stores it.
struct S3Cluster {
  S3Cluster() {
    // The cluster starts a server of its own (whose CPU time the bench reads), not one the
    // environment names.
    ::unsetenv("QAR_TEST_FAST_S3_ENDPOINT");
    cluster.emplace(QAR_TESTBED_BINARY,
                    std::vector<std::string>{"--s3-big-file-length", std::to_string(kFileSize)});
    if (!cluster->process.ok()) return;
    const auto env = cluster->process.environment();
    const auto endpoint = env.find("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE");
    if (endpoint == env.end()) return;
    port = static_cast<uint16_t>(std::stoi(endpoint->second.substr(endpoint->second.rfind(':') + 1)));
    std::ifstream stop(cluster->process.dir() + "/object-store/fast-s3.stop");
    std::string kill;
    stop >> kill >> serverPid;
  }
  std::optional<bench_mount::BenchCluster> cluster;
  uint16_t port = 0;
  pid_t serverPid = -1;
};

S3Cluster& s3Cluster() {
  static S3Cluster holder;
  return holder;
}

// GETs the server answered so far, asked without a signature.
uint64_t serverGets() { return testbed::FastS3(s3Cluster().port, "", "").getRequests(); }

size_t discard(char*, size_t size, size_t count, void* received) {
  *static_cast<uint64_t*>(received) += size * count;
  return size * count;
}

// The object in kConnections keep-alive connections, each taking the next kRawRange of it in turn.
// False when a GET fails.
bool rawStream(const std::string& url, const std::string& link) {
  std::atomic<uint64_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const std::string key = "key-" + link;
  const std::string secret = "secret-" + link;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&] {
      CURL* handle = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
      curl_easy_setopt(handle, CURLOPT_USERNAME, key.c_str());
      curl_easy_setopt(handle, CURLOPT_PASSWORD, secret.c_str());
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
      for (uint64_t first; (first = next.fetch_add(kRawRange)) < kFileSize;) {
        const uint64_t size = std::min(kRawRange, kFileSize - first);
        const std::string range = std::to_string(first) + "-" + std::to_string(first + size - 1);
        uint64_t received = 0;
        curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
        if (curl_easy_perform(handle) != CURLE_OK || received != size) ok = false;
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(handle);
    });
  }
  for (std::thread& t : threads) t.join();
  return ok;
}

// The whole file in 1 MiB reads, its pages dropped first; false when a byte differs from `expected`
// (when not null).
bool mountRead(const std::string& path, const std::vector<uint8_t>* expected) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<uint8_t> buffer(kReadSize);
  uint64_t total = 0;
  bool same = true;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    same = same && (expected == nullptr ||
                    std::memcmp(buffer.data(), expected->data() + total, static_cast<size_t>(n)) == 0);
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return same && total == kFileSize;
}

void BM_S3MountSequentialAgainstRawStream(benchmark::State& state) {
  S3Cluster& s = s3Cluster();
  if (!s.cluster || !s.cluster->process.ok() || s.port == 0) {
    return state.SkipWithError("no cluster with a fast S3 server (is qar-s3-server built?)");
  }
  const char* readAhead = std::getenv("QAR_BENCH_READ_AHEAD_KB");
  std::string fuseOptions = "use_ino,big_writes";
  if (readAhead != nullptr && *readAhead != '\0') {
    fuseOptions += ",max_readahead=" + std::to_string(std::atol(readAhead) * 1024);
  }
  bench_mount::DaemonMount mount(s.cluster->endpoint(), QAR_TESTBED_BINARY, {"-o", fuseOptions});
  if (!mount.ok()) return state.SkipWithError("no qar mount");
  const std::string path = mount.path("/s3/big.bin");
  struct stat attributes {};
  if (::stat(path.c_str(), &attributes) != 0 || static_cast<uint64_t>(attributes.st_size) != kFileSize) {
    return state.SkipWithError("no /s3/big.bin of 256 MiB");
  }
  // The cluster's object key and link for the file's inode (use_ino).
  const std::string link = "link-" + std::to_string(attributes.st_ino);
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/qar-cluster/objects/" +
                          std::to_string(attributes.st_ino);
  const std::vector<uint8_t> expected = testbed::ChunkContents::generateBytes(static_cast<uint32_t>(kFileSize), 3);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  bench_mount::NullMount null("use_ino,big_writes", kFileSize);
  if (!null.ok()) return state.SkipWithError("no null mount");
  // The kernel lowers the read-ahead to what the file system accepts when its INIT is answered; a
  // stat waits for that.
  struct stat nullAttributes {};
  if (::stat(null.path("/file").c_str(), &nullAttributes) != 0) return state.SkipWithError("no null mount");
  if (readAhead != nullptr && *readAhead != '\0' && readAheadKb(mount.path("")) != std::atol(readAhead)) {
    return state.SkipWithError("the client did not take max_readahead as its read-ahead (QAR_BENCH_READ_AHEAD_KB)");
  }
  if (!applyReadAhead(null.path(""))) {
    return state.SkipWithError("the read-ahead of the null mount could not be set (QAR_BENCH_READ_AHEAD_KB)");
  }
  Figures nullMBs, mountMBs, rawMBs, ratio, nullRatio, rawNullRatio, load, fuseReadCpuUs, getsPerMiB, rawGetsPerMiB, clientCpuPerGiB, serverCpuPerGiB, rawServerCpuPerGiB,
      clientCpuPerGetMs;
  // The server's first pass over the object costs it far more than the later ones (its memory is
  // touched for the first time); no turn should pay for that.
  if (!rawStream(url, link)) return state.SkipWithError("a raw GET failed");
  for (auto _ : state) {
    for (int turn = 0; turn < turns(); ++turn) {
      uint64_t gets = serverGets();
      double clientCpu = bench_mount::cpuSeconds(mount.pid());
      double serverCpu = bench_mount::cpuSeconds(s.serverPid);
      Steady::time_point start = Steady::now();
      if (!mountRead(path, &expected)) return state.SkipWithError("the mount's bytes differ");
      const double mountTime = seconds(Steady::now() - start);
      const uint64_t mountGets = serverGets() - gets;
      const double mountClientCpu = bench_mount::cpuSeconds(mount.pid()) - clientCpu;
      serverCpuPerGiB.add((bench_mount::cpuSeconds(s.serverPid) - serverCpu) * 4);

      gets = serverGets();
      serverCpu = bench_mount::cpuSeconds(s.serverPid);
      start = Steady::now();
      if (!rawStream(url, link)) return state.SkipWithError("a raw GET failed");
      const double rawTime = seconds(Steady::now() - start);
      rawServerCpuPerGiB.add((bench_mount::cpuSeconds(s.serverPid) - serverCpu) * 4);
      rawGetsPerMiB.add(static_cast<double>(serverGets() - gets) / 256);

      // The ceiling of any FUSE file system here: the same reads from a null one's memory.
      start = Steady::now();
      if (!mountRead(null.path("/file"), nullptr)) return state.SkipWithError("the null mount's read failed");
      const double nullTime = seconds(Steady::now() - start);
      nullMBs.add(256 / nullTime);
      nullRatio.add(nullTime / mountTime);
      rawNullRatio.add(nullTime / rawTime);
      load.add(loadAverage());
      // The kernel hands a FUSE file system at most 128 KiB a read (libfuse 2.9).
      fuseReadCpuUs.add(mountClientCpu * 1e6 / static_cast<double>(kFileSize / (128 << 10)));

      mountMBs.add(256 / mountTime);
      rawMBs.add(256 / rawTime);
      ratio.add(rawTime / mountTime);
      getsPerMiB.add(static_cast<double>(mountGets) / 256);
      clientCpuPerGiB.add(mountClientCpu * 4);
      clientCpuPerGetMs.add(mountGets == 0 ? 0 : mountClientCpu * 1000 / static_cast<double>(mountGets));
      std::printf("turn %d: mount %.1f MiB/s (%lu GETs), raw %.1f MiB/s, ratio %.2f\n", turn + 1, 256 / mountTime,
                  static_cast<unsigned long>(mountGets), 256 / rawTime, rawTime / mountTime);
    }
  }

  // 4 KiB random reads, no page cache in the way.
  Figures iops, getsPerRead, randomCpuPerGetMs;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) return state.SkipWithError("O_DIRECT open failed");
  std::mt19937_64 random(7);
  std::vector<uint8_t> buffer(kRandomRead);
  for (int turn = 0; turn < turns(); ++turn) {
    const uint64_t gets = serverGets();
    const double clientCpu = bench_mount::cpuSeconds(mount.pid());
    const Steady::time_point start = Steady::now();
    uint64_t reads = 0;
    while (Steady::now() - start < kRandomTime) {
      const uint64_t offset = (random() % (kFileSize / kRandomRead)) * kRandomRead;
      if (::pread(fd, buffer.data(), kRandomRead, static_cast<off_t>(offset)) != static_cast<ssize_t>(kRandomRead) ||
          std::memcmp(buffer.data(), expected.data() + offset, kRandomRead) != 0) {
        ::close(fd);
        return state.SkipWithError("a random read failed");
      }
      ++reads;
    }
    const uint64_t randomGets = serverGets() - gets;
    iops.add(static_cast<double>(reads) / seconds(Steady::now() - start));
    getsPerRead.add(static_cast<double>(randomGets) / static_cast<double>(reads));
    randomCpuPerGetMs.add(randomGets == 0 ? 0
                                          : (bench_mount::cpuSeconds(mount.pid()) - clientCpu) * 1000 /
                                                static_cast<double>(randomGets));
  }
  ::close(fd);

  std::printf("\n%d turns, sequential cold read of 256 MiB (%d connections for the raw stream, %lu MiB ranges)\n",
              turns(), kConnections, static_cast<unsigned long>(kRawRange / kMiB));
  std::printf("kernel read-ahead: mount %ld KiB, null FUSE %ld KiB\n", readAheadKb(mount.path("")),
              readAheadKb(null.path("")));
  mountMBs.print("mount", "MiB/s");
  rawMBs.print("raw ranged-GET stream", "MiB/s");
  nullMBs.print("null FUSE file system (ceiling)", "MiB/s");
  ratio.print("mount / raw", "");
  nullRatio.print("mount / null FUSE", "");
  rawNullRatio.print("raw / null FUSE", "");
  getsPerMiB.print("mount GETs per MiB", "");
  rawGetsPerMiB.print("raw GETs per MiB", "");
  clientCpuPerGiB.print("client CPU (mount)", "CPU-s/GiB");
  serverCpuPerGiB.print("server CPU (mount turns)", "CPU-s/GiB");
  rawServerCpuPerGiB.print("server CPU (raw turns)", "CPU-s/GiB");
  clientCpuPerGetMs.print("client CPU per GET (sequential)", "ms");
  fuseReadCpuUs.print("client CPU per 128 KiB FUSE read", "us");
  load.print("load average (1 min) after each turn", "");
  std::printf("4 KiB random reads (O_DIRECT, %lld s per turn)\n", static_cast<long long>(kRandomTime.count()));
  iops.print("random reads", "IOPS");
  getsPerRead.print("GETs per random read", "");
  randomCpuPerGetMs.print("client CPU per GET (random)", "ms");

  state.counters["mount_MiB_s"] = mountMBs.median();
  state.counters["raw_MiB_s"] = rawMBs.median();
  state.counters["null_fuse_MiB_s"] = nullMBs.median();
  state.counters["ratio"] = ratio.median();
  state.counters["ratio_to_null_fuse"] = nullRatio.median();
  state.counters["load_average"] = load.median();
  state.counters["read_ahead_KiB"] = static_cast<double>(readAheadKb(mount.path("")));
  state.counters["GETs_per_MiB"] = getsPerMiB.median();
  state.counters["random_IOPS"] = iops.median();
  state.counters["GETs_per_random_read"] = getsPerRead.median();
  state.counters["client_CPU_ms_per_GET"] = clientCpuPerGetMs.median();
}
BENCHMARK(BM_S3MountSequentialAgainstRawStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
