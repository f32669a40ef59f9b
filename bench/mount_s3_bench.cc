// Object-store files through a real mount: a sequential cold read of /s3/big.bin (256 MiB) by
// qar-client (and the baseline builds of QAR_BASELINE_CLIENT) against a raw stream of ranged GETs of
// the same object from the same fast S3 server (libcurl, as many connections as the client keeps
// requests in flight, ranges of the client's largest request size), which is the reference; a null
// FUSE file system of the bench's own process read the same way shows the ceiling of any FUSE file
// system on the machine. Then 4 KiB random direct reads of the file for a few seconds a turn. Every
// read of a client is checked byte for byte. The subjects run in alternating turns
// (harness/turns.h): min / median / max of each, the client's and the server's CPU per GiB, and the
// ratio to the raw stream turn by turn; then each subject's ratio to the null file system, the GETs
// the server counted per MiB and per random read, and the client's CPU per GET and per 128 KiB FUSE
// read. The cluster (and the fast S3 server it starts) run in processes of their own.
//
// Two more references and a third scenario show what a fresh mount costs: a null FUSE file system in
// a process of its own whose reads copy from a small hot buffer (the least a FUSE read can cost), and
// each client mounted afresh before every turn of the third scenario, so that its read is the first
// of a new process (no buffer pooled, no page of one touched yet); its CPU per GiB is set against
// the same client's warm mount of the same turn.
//
// One command: build/bench/mount_s3_bench; `--help` lists the knobs. QAR_BENCH_READ_AHEAD_KB=N
// gives every mount a kernel read-ahead of N KiB (their bdi's read_ahead_kb, 128 KiB for a FUSE
// mount unless set) before the turns, so that the clients and the null file system are measured with
// the same read-ahead: a client through its FUSE option max_readahead, the null file system by
// writing the setting.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/figures.h"
#include "harness/knobs.h"
#include "harness/mount_io.h"
#include "harness/process_figures.h"
#include "harness/subjects.h"
#include "harness/turns.h"
#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"
#include "testbed/chunkserver/chunk_store.h"
#include "testbed/objectstore/fast_s3.h"

using namespace qar;
using namespace qar::bench;

namespace {

// What the client's reader keeps in flight and its largest request (its defaults).
constexpr int kConnections = 3;
constexpr size_t kRawRange = 32 * kMiB;
constexpr size_t kRandomRead = 4096;
constexpr const char* kRawName = "raw ranged-GET stream";
constexpr const char* kNullName = "null FUSE (ceiling)";
constexpr const char* kHotNullName = "null FUSE hot";
constexpr const char* kFreshKind = "fresh mount";

struct S3Knobs : TurnKnobs {
  size_t fileSize = 0, readAheadKb = 0, randomSeconds = 0;
};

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

// Sets the read-ahead of the mount to `kb`; false when it cannot be set.
bool applyReadAhead(const std::string& mountPoint, size_t kb) {
  std::ofstream out(readAheadPath(mountPoint));
  out << kb << "\n";
  out.close();
  return out.good() && readAheadKb(mountPoint) == static_cast<long>(kb);
}

// The cluster (qar-testbed --cluster --processes) with /s3/big.bin, its fast S3 server's port and
// process, and every client build's mount.
struct S3Rig {
  std::optional<bench_mount::BenchCluster> cluster;
  uint16_t port = 0;
  pid_t serverPid = -1;
  std::vector<std::unique_ptr<bench_mount::DaemonMount>> mounts;
  // Each client's mount made afresh before every turn of the fresh-mount scenario.
  std::vector<std::unique_ptr<bench_mount::DaemonMount>> freshMounts;
  std::string mountOptions;
  std::optional<bench_mount::NullMount> null;
  std::optional<bench_mount::HotNullProcess> hotNull;
  std::string url, link;  // the object of the file's inode (use_ino), and its credentials' link
  std::vector<uint8_t> expected;
  // The GETs the server answered during each run of a subject and what the run did, turn by turn.
  struct Run {
    double gets = 0, done = 0;
  };
  std::map<std::string, std::vector<Run>> runs;
  size_t turn = 0;  // the turn running: every client's random reads of a turn read the same offsets

  // GETs the server answered so far, asked without a signature.
  uint64_t serverGets() const { return testbed::FastS3(port, "", "").getRequests(); }
  Servers server() const {
    return [pid = serverPid] { return std::vector<pid_t>{pid}; };
  }
};

bool startCluster(const S3Knobs& knobs, S3Rig& rig) {
  // The cluster starts a server of its own (whose CPU time the bench reads), not one the environment
  // names.
  ::unsetenv("QAR_TEST_FAST_S3_ENDPOINT");
  rig.cluster.emplace(QAR_TESTBED_BINARY, std::vector<std::string>{"--s3-big-file-length", std::to_string(knobs.fileSize)});
  if (!rig.cluster->process.ok()) return false;
  const auto env = rig.cluster->process.environment();
  const auto endpoint = env.find("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE");
  if (endpoint == env.end()) return false;
  rig.port = static_cast<uint16_t>(std::stoi(endpoint->second.substr(endpoint->second.rfind(':') + 1)));
  std::ifstream stop(rig.cluster->process.dir() + "/object-store/fast-s3.stop");
  std::string kill;
  stop >> kill >> rig.serverPid;
  return rig.port != 0;
}

// A mount of `build` that shows /s3/big.bin at its size with the read-ahead asked for, or null.
std::unique_ptr<bench_mount::DaemonMount> mountClient(const S3Knobs& knobs, const S3Rig& rig, const ClientBuild& build) {
  auto mount = std::make_unique<bench_mount::DaemonMount>(
      rig.cluster->endpoint(), QAR_TESTBED_BINARY, std::vector<std::string>{"-o", rig.mountOptions}, build.binary);
  struct stat attributes {};
  if (!mount->ok() || ::stat(mount->path("/s3/big.bin").c_str(), &attributes) != 0 ||
      static_cast<size_t>(attributes.st_size) != knobs.fileSize) {
    std::fprintf(stderr, "bench: %s has no /s3/big.bin of %zu bytes\n", build.name.c_str(), knobs.fileSize);
    return nullptr;
  }
  if (knobs.readAheadKb != 0 && readAheadKb(mount->path("")) != static_cast<long>(knobs.readAheadKb)) {
    std::fprintf(stderr, "bench: %s did not take max_readahead as its read-ahead\n", build.name.c_str());
    return nullptr;
  }
  return mount;
}

// Every client build's mount, the file's object, and the null file systems with the same read-ahead.
bool mountAll(const S3Knobs& knobs, S3Rig& rig) {
  rig.mountOptions = "use_ino,big_writes";
  if (knobs.readAheadKb != 0) rig.mountOptions += ",max_readahead=" + std::to_string(knobs.readAheadKb * 1024);
  for (const ClientBuild& build : knobs.clients) {
    rig.mounts.push_back(mountClient(knobs, rig, build));
    if (rig.mounts.back() == nullptr) return false;
    const bench_mount::DaemonMount& mount = *rig.mounts.back();
    struct stat attributes {};
    if (::stat(mount.path("/s3/big.bin").c_str(), &attributes) != 0) return false;
    rig.link = "link-" + std::to_string(attributes.st_ino);
    rig.url = "http://127.0.0.1:" + std::to_string(rig.port) + "/qar-cluster/objects/" + std::to_string(attributes.st_ino);
  }
  rig.freshMounts.resize(knobs.clients.size());
  rig.null.emplace("use_ino,big_writes", knobs.fileSize);
  rig.hotNull.emplace("use_ino,big_writes", knobs.fileSize);
  // The kernel lowers the read-ahead to what the file system accepts when its INIT is answered; a
  // stat waits for that.
  struct stat attributes {};
  if (!rig.null->ok() || ::stat(rig.null->path("/file").c_str(), &attributes) != 0) return false;
  if (!rig.hotNull->ok() || ::stat(rig.hotNull->path("/file").c_str(), &attributes) != 0) return false;
  return knobs.readAheadKb == 0 ||
         (applyReadAhead(rig.null->path(""), knobs.readAheadKb) && applyReadAhead(rig.hotNull->path(""), knobs.readAheadKb));
}

// The hot null file system's reads: its own process serves them.
Subject hotNullSubject(const S3Rig& rig, size_t size) {
  const pid_t pid = rig.hotNull->pid();
  return Subject(
      kHotNullName, [path = rig.hotNull->path("/file"), size] { return readRange(path, 0, size, false); },
      [pid] { return bench_mount::cpuSeconds(pid); }, Subject::none, Subject::none,
      contextSwitchCounter([pid] { return std::vector<pid_t>{pid}; }));
}

// Client `i`'s fresh mount: the process is asked at each measure, since every turn makes a new one;
// a turn whose mount failed reads nothing and counts as failed.
Subject freshClientSubject(S3Rig& rig, size_t i, const std::string& name, size_t size) {
  const auto pidOf = [&rig, i] { return rig.freshMounts[i] != nullptr ? rig.freshMounts[i]->pid() : pid_t{-1}; };
  const pid_t server = rig.serverPid;
  return Subject(
      name + " " + kFreshKind,
      [&rig, i, size] {
        if (rig.freshMounts[i] == nullptr) return size_t{0};
        return readRange(rig.freshMounts[i]->path("/s3/big.bin"), 0, size, false, &rig.expected);
      },
      [pidOf] { return pidOf() > 0 ? bench_mount::cpuSeconds(pidOf()) : 0.0; },
      [server] { return bench_mount::cpuSeconds(std::vector<pid_t>{server}); },
      [pidOf] { return pidOf() > 0 ? static_cast<double>(minorFaults(pidOf())) : 0.0; },
      contextSwitchCounter([pidOf] { return pidOf() > 0 ? std::vector<pid_t>{pidOf()} : std::vector<pid_t>{}; }),
      contextSwitchCounter([server] { return std::vector<pid_t>{server}; }));
}

size_t discard(char*, size_t size, size_t count, void* received) {
  *static_cast<uint64_t*>(received) += size * count;
  return size * count;
}

// One connection's share of the raw stream: the next kRawRange of the object in turn; false when
// a GET fails.
bool rawConnection(const S3Rig& rig, size_t fileSize, std::atomic<size_t>& next) {
  const std::string key = "key-" + rig.link, secret = "secret-" + rig.link;
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(handle, CURLOPT_URL, rig.url.c_str());
  curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(handle, CURLOPT_USERNAME, key.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, secret.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
  bool ok = true;
  for (size_t first; (first = next.fetch_add(kRawRange)) < fileSize;) {
    const size_t size = std::min(kRawRange, fileSize - first);
    const std::string range = std::to_string(first) + "-" + std::to_string(first + size - 1);
    uint64_t received = 0;
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    if (curl_easy_perform(handle) != CURLE_OK || received != size) ok = false;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return ok;
}

// The object in kConnections keep-alive connections: its size, or 0 when a GET failed.
size_t rawStream(const S3Rig& rig, size_t fileSize) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&] { ok = rawConnection(rig, fileSize, next) && ok; });
  }
  for (std::thread& t : threads) t.join();
  return ok ? fileSize : 0;
}

// `run`, with the GETs the server answered meanwhile kept under `name`.
std::function<size_t()> countingGets(S3Rig& rig, const std::string& name, std::function<size_t()> run) {
  return [&rig, name, run = std::move(run)] {
    const uint64_t before = rig.serverGets();
    const size_t done = run();
    rig.runs[name].push_back({static_cast<double>(rig.serverGets() - before), static_cast<double>(done)});
    return done;
  };
}

// 4 KiB direct reads at random aligned offsets for `seconds`, each checked: the reads done, or 0.
size_t randomReads(const std::string& path, const std::vector<uint8_t>& expected, size_t seconds, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) return 0;
  std::mt19937_64 random(seed);
  std::vector<uint8_t> buffer(kRandomRead);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t reads = 0;
  while (std::chrono::steady_clock::now() < end) {
    const size_t offset = (random() % (expected.size() / kRandomRead)) * kRandomRead;
    if (::pread(fd, buffer.data(), kRandomRead, static_cast<off_t>(offset)) != static_cast<ssize_t>(kRandomRead) ||
        std::memcmp(buffer.data(), expected.data() + offset, kRandomRead) != 0) {
      reads = 0;
      break;
    }
    ++reads;
  }
  ::close(fd);
  return reads;
}

std::vector<Scenario> scenarios(const S3Knobs& knobs, S3Rig& rig) {
  Scenario sequential{"sequential cold read of /s3/big.bin", "MiB/s"};
  const size_t size = knobs.fileSize;
  sequential.subjects.push_back(
      inProcessSubject(kRawName, countingGets(rig, kRawName, [&rig, size] { return rawStream(rig, size); }), rig.server()));
  sequential.subjects.push_back(inProcessSubject(
      kNullName, [path = rig.null->path("/file"), size] { return readRange(path, 0, size, false); }));
  sequential.subjects.push_back(hotNullSubject(rig, size));
  Scenario fresh{"sequential read of /s3/big.bin by a fresh mount", "MiB/s"};
  fresh.subjects.push_back(hotNullSubject(rig, size));
  // Every turn: the old fresh mounts go (unmounted, their processes ended) and new ones start.
  fresh.before = [&rig, &knobs] {
    for (size_t i = 0; i < knobs.clients.size(); ++i) {
      rig.freshMounts[i].reset();
      rig.freshMounts[i] = mountClient(knobs, rig, knobs.clients[i]);
    }
  };
  fresh.after = [&rig] {
    for (auto& mount : rig.freshMounts) mount.reset();
  };
  Scenario random{"4 KiB random direct reads of /s3/big.bin", "IOPS"};
  for (size_t i = 0; i < knobs.clients.size(); ++i) {
    const std::string& name = knobs.clients[i].name;
    const bench_mount::DaemonMount& mount = *rig.mounts[i];
    const std::string path = mount.path("/s3/big.bin");
    const auto read = [path, size, &rig] { return readRange(path, 0, size, false, &rig.expected); };
    sequential.subjects.push_back(clientSubject(name, countingGets(rig, name, read), mount, rig.server()));
    const auto reads = [path, &rig, seconds = knobs.randomSeconds] {
      return randomReads(path, rig.expected, seconds, 7 + rig.turn);
    };
    random.subjects.push_back(clientSubject(name, countingGets(rig, name + " random", reads), mount, rig.server()));
    fresh.subjects.push_back(freshClientSubject(rig, i, name, size));
  }
  return {std::move(sequential), std::move(random), std::move(fresh)};
}

// Per turn of `subject`: GETs per unit done (`unit` bytes or reads), and the CPU-milliseconds of
// `cpuPerDone` (the CPU per thing done) per GET; runs without a GET give none.
struct GetFigures {
  std::vector<double> getsPerUnit, cpuMsPerGet;
};
GetFigures getFigures(const Subject& subject, const std::vector<S3Rig::Run>& runs, double unit,
                      const std::function<double(const Sample&)>& cpuPerDone) {
  GetFigures f;
  for (size_t t = 0; t < std::min(subject.samples.size(), runs.size()); ++t) {
    if (runs[t].gets <= 0 || runs[t].done <= 0) continue;
    f.getsPerUnit.push_back(runs[t].gets / (runs[t].done / unit));
    f.cpuMsPerGet.push_back(cpuPerDone(subject.samples[t]) * runs[t].done / runs[t].gets * 1e3);
  }
  return f;
}

std::vector<double> divided(std::vector<double> values, double by) {
  for (double& v : values) v /= by;
  return values;
}

void printFigures(const std::string& name, const std::vector<double>& values, const char* unit) {
  const Figures f = figuresOf(values);
  std::printf("  %-44s min %9.3f  median %9.3f  max %9.3f %s\n", name.c_str(), f.min, f.median, f.max, unit);
}

void reportSequential(const S3Knobs& knobs, const S3Rig& rig, const Scenario& s) {
  reportScenario(s);
  std::printf("  kernel read-ahead: %s %ld KiB, null FUSE %ld KiB, null FUSE hot %ld KiB\n",
              knobs.clients.front().name.c_str(), readAheadKb(rig.mounts.front()->path("")),
              readAheadKb(rig.null->path("")), readAheadKb(rig.hotNull->path("")));
  const std::vector<double> null = ratesOf(*subjectNamed(s, kNullName));
  const std::vector<double> hot = ratesOf(*subjectNamed(s, kHotNullName));
  for (const Subject& subject : s.subjects) {
    if (subject.name == kNullName || subject.name == kHotNullName) continue;
    printFigures(subject.name + " / null FUSE", perTurnRatios(ratesOf(subject), null), "");
    printFigures(subject.name + " / null FUSE hot", perTurnRatios(ratesOf(subject), hot), "");
  }
  for (const Subject& subject : s.subjects) {
    if (subject.name == kNullName || subject.name == kHotNullName) continue;
    const GetFigures f = getFigures(subject, rig.runs.at(subject.name), kMiB,
                                    [](const Sample& sample) { return sample.cpuPerGiB / (1024.0 * kMiB); });
    printFigures(subject.name + " GETs per MiB", f.getsPerUnit, "");
    if (subject.name == kRawName) continue;
    printFigures(subject.name + " CPU per GET (sequential)", f.cpuMsPerGet, "ms");
    // The kernel hands a FUSE file system at most 128 KiB a read (libfuse 2.9).
    printFigures(subject.name + " CPU per 128 KiB FUSE read", divided(samplesOf(subject, &Sample::cpuPerGiB), 8192e-6),
                 "us");
  }
}

// The fresh mounts' reads against the hot null file system of the same turn, and their CPU per GiB
// against the same client's warm mount in the sequential scenario of that turn.
void reportFresh(const S3Knobs& knobs, const Scenario& fresh, const Scenario& warm) {
  reportScenario(fresh);
  const std::vector<double> hot = ratesOf(*subjectNamed(fresh, kHotNullName));
  for (const ClientBuild& build : knobs.clients) {
    const Subject& cold = *subjectNamed(fresh, build.name + " " + kFreshKind);
    const Subject& kept = *subjectNamed(warm, build.name);
    printFigures(cold.name + " / null FUSE hot", perTurnRatios(ratesOf(cold), hot), "");
    printFigures(build.name + " CPU per GiB, fresh / warm mount",
                 perTurnRatios(samplesOf(cold, &Sample::cpuPerGiB), samplesOf(kept, &Sample::cpuPerGiB)), "");
  }
}

void reportRandom(const S3Rig& rig, const Scenario& s) {
  reportScenario(s);
  for (const Subject& subject : s.subjects) {
    const GetFigures f = getFigures(subject, rig.runs.at(subject.name + " random"), 1,
                                    [](const Sample& sample) { return sample.cpuPerOp; });
    printFigures(subject.name + " GETs per random read", f.getsPerUnit, "");
    printFigures(subject.name + " CPU per GET (random)", f.cpuMsPerGet, "ms");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == bench_mount::kHotNullArgument) {
    return bench_mount::serveHotNull(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  Knobs table("mount_s3_bench: object-store reads through real mounts against raw ranged GETs and a null FUSE file system");
  S3Knobs knobs;
  declareTurnKnobs(table, knobs, 5, "alternating turns")
      .mebibytes(knobs.fileSize, "QAR_BENCH_MIB", 256, "MiB of the object-store file read")
      .number(knobs.readAheadKb, "QAR_BENCH_READ_AHEAD_KB", 0, "the kernel read-ahead of every mount in KiB (0: as set)")
      .positive(knobs.randomSeconds, "QAR_BENCH_RANDOM_SECONDS", 5, "seconds of random reads per client and turn");
  const std::string headline = "mount_s3_bench: " + std::to_string(knobs.fileSize / kMiB) + " MiB, " + std::to_string(knobs.turns) +
                               " turns, " + std::to_string(kConnections) + " raw connections of " +
                               std::to_string(kRawRange / kMiB) + " MiB ranges";
  if (!benchStarts(table, argc, argv, headline)) return 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  S3Rig rig;
  if (!startCluster(knobs, rig) || !mountAll(knobs, rig)) return 1;
  rig.expected = testbed::ChunkContents::generateBytes(static_cast<uint32_t>(knobs.fileSize), 3);
  // The server's first pass over the object costs it far more than the later ones (its memory is
  // touched for the first time); no turn should pay for that.
  if (rawStream(rig, knobs.fileSize) == 0) return 1;
  std::vector<Scenario> all = scenarios(knobs, rig);
  assignClients(all, namesOf(knobs.clients));
  runTurns(all, knobs.turns, knobs.clients.size(), true, [&rig](size_t turn) { rig.turn = turn; });
  reportSequential(knobs, rig, all[0]);
  reportRandom(rig, all[1]);
  reportFresh(knobs, all[2], all[0]);
  std::printf(
      "\nnull FUSE and raw stream CPU and context switches are the bench process's own; server cs counts the S3\n"
      "server's threads alive when a run ends, so that a connection's thread that ends with the run takes its\n"
      "switches along (a raw stream's figure can be below 0).\n");
  std::printf("\nload average at the end %s\n", loadAverage().c_str());
  return 0;
}
