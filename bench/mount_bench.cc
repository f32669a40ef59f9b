// Through real mounts: qar-client over a local cluster of test servers (in processes of their
// own) against a null FUSE file system written for this bench (the same libfuse, options and multithreaded loop; reads come from
// memory, writes are accepted and dropped), which is the reference. Sequential reads, sequential
// writes and stat of a path; for stat both mounts use kernel time-outs 0 so that every call reaches
// the daemon. Each mount is made once per process and unmounted at exit.
#define FUSE_USE_VERSION 26
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench_setup.h"
#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"
#include "testbed/engine/raw_client.h"

using namespace qar;

namespace {

constexpr size_t kFileSize = 64u << 20;
constexpr size_t kIoSize = 1u << 20;

using bench_mount::makeMountPoint;
using bench_mount::run;

// ---- qar-client over a local cluster. ----

bench_mount::BenchCluster& cluster() {
  static bench_mount::BenchCluster holder(QAR_TESTBED_BINARY, {"--big-file-length", std::to_string(kFileSize)});
  return holder;
}

// One qar-client daemon on a mount point of its own.
class ClientMount : public bench_mount::DaemonMount {
 public:
  explicit ClientMount(const std::vector<std::string>& options)
      : DaemonMount(cluster().endpoint(), QAR_TESTBED_BINARY, options) {}
};

using bench_mount::NullMount;

const std::string kDataOptions = "use_ino,big_writes";
const std::string kNoCacheOptions = "use_ino,big_writes,entry_timeout=0,attr_timeout=0,negative_timeout=0";

NullMount& nullMount() {
  static NullMount mount(kDataOptions, kFileSize);
  return mount;
}
NullMount& nullMountNoCache() {
  static NullMount mount(kNoCacheOptions, kFileSize);
  return mount;
}
ClientMount& qarMount() {
  static ClientMount mount({"-o", kDataOptions});
  return mount;
}
ClientMount& qarMountNoCache() {
  static ClientMount mount({"-o", kNoCacheOptions});
  return mount;
}
ClientMount& qarMountUncached() {
  static ClientMount mount({"-o", kNoCacheOptions, "--file-attributes-cache-timeout=0"});
  return mount;
}

// Reads the whole file in 1 MiB requests, its pages dropped first so that every byte comes from the
// daemon.
void readFile(benchmark::State& state, const std::string& path) {
  std::vector<char> buffer(kIoSize);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    if (total != kFileSize) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void writeFile(benchmark::State& state, const std::string& path) {
  std::vector<char> buffer(kIoSize, 'w');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    for (size_t done = 0; done < kFileSize; done += kIoSize) {
      if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
        state.SkipWithError("write failed");
        break;
      }
    }
    ::close(fd);  // the client's close waits for its data to reach the chunkservers
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Paths one level below the mount's root on both sides: with kernel time-outs 0 the kernel asks the
// daemon once per level.
void statPath(benchmark::State& state, const std::string& path) {
  struct stat status {};
  for (auto _ : state) {
    if (::stat(path.c_str(), &status) != 0) {
      state.SkipWithError("stat failed");
      return;
    }
  }
}

void BM_ReadNullFuse(benchmark::State& state) {
  if (!nullMount().ok()) return state.SkipWithError("no null mount");
  readFile(state, nullMount().path("/file"));
}
void BM_ReadPlain(benchmark::State& state) {
  if (!qarMount().ok()) return state.SkipWithError("no qar mount");
  readFile(state, qarMount().path("/plain/big.bin"));
}
void BM_ReadErasureCoded(benchmark::State& state) {
  if (!qarMount().ok()) return state.SkipWithError("no qar mount");
  readFile(state, qarMount().path("/ec/big.bin"));
}
// A data part's server down: every stripe is rebuilt from parity.
void BM_ReadErasureCodedOnePartMissing(benchmark::State& state) {
  if (!qarMount().ok()) return state.SkipWithError("no qar mount");
  cluster().control({"stop-chunkserver", "1"});
  readFile(state, qarMount().path("/ec/big.bin"));
  cluster().control({"start-chunkserver", "1"});
}
void BM_WriteNullFuse(benchmark::State& state) {
  if (!nullMount().ok()) return state.SkipWithError("no null mount");
  writeFile(state, nullMount().path("/written"));
}
void BM_WritePlain(benchmark::State& state) {
  if (!qarMount().ok()) return state.SkipWithError("no qar mount");
  writeFile(state, qarMount().path("/plain/written.bin"));
}
void BM_StatNullFuse(benchmark::State& state) {
  if (!nullMountNoCache().ok()) return state.SkipWithError("no null mount");
  statPath(state, nullMountNoCache().path("/file"));
}
void BM_StatCached(benchmark::State& state) {
  if (!qarMountNoCache().ok()) return state.SkipWithError("no qar mount");
  statPath(state, qarMountNoCache().path("/plain"));
}
void BM_StatUncached(benchmark::State& state) {
  if (!qarMountUncached().ok()) return state.SkipWithError("no qar mount");
  statPath(state, qarMountUncached().path("/plain"));
}

// The loopback limit of one stream: 64 MiB from a sending thread to the benchmark's reads.
void BM_RawLoopbackTcp(benchmark::State& state) {
  uint16_t port = 0;
  const int listener = bench::listenOnLoopback(1, port);
  std::thread sender([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(kIoSize, 's');
    while (::send(connection, buffer.data(), buffer.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(connection);
  });
  const int receiver = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = bench::loopbackAddress(port);
  ::connect(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  std::vector<char> buffer(kIoSize);
  for (auto _ : state) {
    for (size_t total = 0; total < kFileSize;) {
      const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }
  ::close(receiver);
  sender.join();
  ::close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// One lookup round trip to the cluster's test master on a raw connection.
void BM_MasterLookupRoundTrip(benchmark::State& state) {
  testbed::RawClient client(cluster().endpoint().port);
  testbed::WireWriter body;
  body.u32(1).u32(1).string("plain").u8(0).u32(0).u32(0);
  const testbed::TestbedPacket request = testbed::TestbedPacket::make(4407, 0, body);
  for (auto _ : state) {
    if (!client.exchange(request, std::chrono::milliseconds(5000))) {
      state.SkipWithError("no reply");
      return;
    }
  }
}

BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MasterLookupRoundTrip)->UseRealTime();
BENCHMARK(BM_ReadNullFuse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadErasureCoded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadErasureCodedOnePartMissing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteNullFuse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
// One thread and four: the kernel sends a request per call, which the daemons answer from memory.
BENCHMARK(BM_StatNullFuse)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_StatCached)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_StatUncached)->UseRealTime();

}  // namespace
