// Through real mounts: qar-client over a local cluster of test servers against a null FUSE file
// system written for this bench (the same libfuse, options and multithreaded loop; reads come from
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
#include "testbed/engine/raw_client.h"
#include "testbed/local_cluster.h"

using namespace qar;


namespace {

constexpr size_t kFileSize = 64u << 20;
constexpr size_t kIoSize = 1u << 20;

using bench_mount::makeMountPoint;
using bench_mount::run;

// ---- The null file system. ----

namespace null_fs {

std::vector<char> gContents;

int getattr(const char* path, struct stat* out) {
  std::memset(out, 0, sizeof(*out));
  if (std::strcmp(path, "/") == 0) {
    out->st_mode = S_IFDIR | 0755;
    out->st_nlink = 2;
    return 0;
  }
  out->st_mode = S_IFREG | 0644;
  out->st_nlink = 1;
  out->st_size = std::strcmp(path, "/file") == 0 ? static_cast<off_t>(gContents.size()) : 0;
  out->st_ino = std::strcmp(path, "/file") == 0 ? 2 : 3;
  return 0;
}
int open(const char*, fuse_file_info*) { return 0; }
int create(const char*, mode_t, fuse_file_info*) { return 0; }
int truncate(const char*, off_t) { return 0; }
int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (static_cast<size_t>(offset) >= gContents.size()) return 0;
  const size_t n = std::min(size, gContents.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, gContents.data() + offset, n);
  return static_cast<int>(n);
}
int write(const char*, const char*, size_t size, off_t, fuse_file_info*) { return static_cast<int>(size); }

}  // namespace null_fs

// The null file system, mounted in this process and served by its own multithreaded loop.
class NullMount {
 public:
  explicit NullMount(const std::string& options) : mountPoint_(makeMountPoint("null")) {
    null_fs::gContents.resize(kFileSize);
    for (size_t i = 0; i < kFileSize; ++i) null_fs::gContents[i] = static_cast<char>(i * 7);
    fuse_operations operations{};
    operations.getattr = null_fs::getattr;
    operations.open = null_fs::open;
    operations.create = null_fs::create;
    operations.truncate = null_fs::truncate;
    operations.read = null_fs::read;
    operations.write = null_fs::write;
    // fuse_mount and fuse_new take the options alone; the mount point is given separately.
    std::vector<std::string> argv = {"null-fs", "-o", options};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
    channel_ = fuse_mount(mountPoint_.c_str(), &fuseArgs);
    if (channel_ != nullptr) instance_ = fuse_new(channel_, &fuseArgs, &operations, sizeof(operations), nullptr);
    if (instance_ != nullptr) loop_ = std::thread([this] { fuse_loop_mt(instance_); });
  }
  ~NullMount() {
    if (instance_ != nullptr) {
      run({"fusermount", "-u", mountPoint_});
      loop_.join();
      fuse_unmount(mountPoint_.c_str(), channel_);
      fuse_destroy(instance_);
    } else if (channel_ != nullptr) {
      fuse_unmount(mountPoint_.c_str(), channel_);
    }
    ::rmdir(mountPoint_.c_str());
  }
  bool ok() const { return instance_ != nullptr; }
  std::string path(const std::string& inside) const { return mountPoint_ + inside; }

 private:
  std::string mountPoint_;
  fuse_chan* channel_ = nullptr;
  struct fuse* instance_ = nullptr;
  std::thread loop_;
};

// ---- qar-client over a local cluster. ----

testbed::LocalCluster& cluster() {
  static bench_mount::BenchCluster holder(kFileSize);
  return *holder.cluster;
}

// One qar-client daemon on a mount point of its own.
class ClientMount : public bench_mount::DaemonMount {
 public:
  explicit ClientMount(const std::vector<std::string>& options)
      : DaemonMount(cluster(), QAR_TESTBED_BINARY, options) {}
};

const std::string kDataOptions = "use_ino,big_writes";
const std::string kNoCacheOptions = "use_ino,big_writes,entry_timeout=0,attr_timeout=0,negative_timeout=0";

NullMount& nullMount() {
  static NullMount mount(kDataOptions);
  return mount;
}
NullMount& nullMountNoCache() {
  static NullMount mount(kNoCacheOptions);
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
  cluster().world().chunkserver(1).stop();
  readFile(state, qarMount().path("/ec/big.bin"));
  cluster().world().chunkserver(1).start();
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
  testbed::RawClient client(cluster().masterPort());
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
BENCHMARK(BM_StatNullFuse)->UseRealTime();
BENCHMARK(BM_StatCached)->UseRealTime();
BENCHMARK(BM_StatUncached)->UseRealTime();

}  // namespace
