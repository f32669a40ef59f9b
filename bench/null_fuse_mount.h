// The reference of the mount benchmarks: a null FUSE file system with the same libfuse, options and
// multithreaded loop as qar-client, mounted in the benchmark's process. A max_readahead option is
// made to hold as the client makes it hold (the mount's own read-ahead raised first, then answered at
// init), so that the reference reads ahead as far as the client does. Reads of "/file" come from
// memory, every other path is an empty regular file, writes are accepted and dropped, fsync and
// unlink succeed. Made and destroyed on one thread.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/bench_mount_support.h"
#include "mount/run_fuse.h"

namespace qar::bench_mount {

namespace null_fs {

inline std::vector<char>& contents() {
  static std::vector<char> bytes;
  return bytes;
}
// The length of "/file", whichever read serves it.
inline size_t& fileSize() {
  static size_t bytes = 0;
  return bytes;
}

inline int getattr(const char* path, struct stat* out) {
  std::memset(out, 0, sizeof(*out));
  if (std::strcmp(path, "/") == 0) {
    out->st_mode = S_IFDIR | 0755;
    out->st_nlink = 2;
    return 0;
  }
  out->st_mode = S_IFREG | 0644;
  out->st_nlink = 1;
  out->st_size = std::strcmp(path, "/file") == 0 ? static_cast<off_t>(fileSize()) : 0;
  out->st_ino = std::strcmp(path, "/file") == 0 ? 2 : 3;
  return 0;
}
inline int open(const char*, fuse_file_info*) { return 0; }
inline int create(const char*, mode_t, fuse_file_info*) { return 0; }
inline int truncate(const char*, off_t) { return 0; }
inline int unlink(const char*) { return 0; }
inline int fsync(const char*, int, fuse_file_info*) { return 0; }
inline int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  const std::vector<char>& bytes = contents();
  if (static_cast<size_t>(offset) >= bytes.size()) return 0;
  const size_t n = std::min(size, bytes.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, bytes.data() + offset, n);
  return static_cast<int>(n);
}
// The least a FUSE read can cost: one copy into the reply, from a small buffer that stays in the
// caches, whatever the offset ("/file" reads as that buffer over and over).
constexpr size_t kHotBytes = 1u << 20;
inline int hotRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  static const std::vector<char> hot = [] {
    std::vector<char> bytes(kHotBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
  }();
  if (static_cast<size_t>(offset) >= fileSize()) return 0;
  const size_t n = std::min(size, fileSize() - static_cast<size_t>(offset));
  for (size_t done = 0; done < n;) {
    const size_t at = (static_cast<size_t>(offset) + done) % kHotBytes;
    const size_t piece = std::min(n - done, kHotBytes - at);
    std::memcpy(buffer + done, hot.data() + at, piece);
    done += piece;
  }
  return static_cast<int>(n);
}
inline int write(const char*, const char*, size_t size, off_t, fuse_file_info*) { return static_cast<int>(size); }
// The read-ahead the options ask for (0: the kernel's own).
inline uint32_t& requestedReadAhead() {
  static uint32_t bytes = 0;
  return bytes;
}
inline void* init(fuse_conn_info* connection) {
  if (requestedReadAhead() > connection->max_readahead) connection->max_readahead = requestedReadAhead();
  return nullptr;
}

}  // namespace null_fs

// The null file system on a fresh mount point, served by its own multithreaded loop; "/file" holds
// `fileSize` bytes. Another `read` serves every read instead (the file's size stays `fileSize`).
class NullMount {
 public:
  using Read = int (*)(const char*, char*, size_t, off_t, fuse_file_info*);
  explicit NullMount(const std::string& options, size_t fileSize = 64u << 20, Read read = null_fs::read)
      : mountPoint_(makeMountPoint("null")) {
    null_fs::fileSize() = fileSize;
    if (read == null_fs::read) {
      std::vector<char>& bytes = null_fs::contents();
      bytes.resize(fileSize);
      for (size_t i = 0; i < fileSize; ++i) bytes[i] = static_cast<char>(i * 7);
    }
    fuse_operations operations{};
    operations.getattr = null_fs::getattr;
    operations.open = null_fs::open;
    operations.create = null_fs::create;
    operations.truncate = null_fs::truncate;
    operations.unlink = null_fs::unlink;
    operations.fsync = null_fs::fsync;
    operations.read = read;
    operations.write = null_fs::write;
    operations.init = null_fs::init;
    // fuse_mount and fuse_new take the options alone; the mount point is given separately.
    std::vector<std::string> argv = {"null-fs", "-o", options};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
    null_fs::requestedReadAhead() = qar::requestedReadAhead(fuseArgs);
    channel_ = fuse_mount(mountPoint_.c_str(), &fuseArgs);
    if (channel_ != nullptr && null_fs::requestedReadAhead() != 0) {
      std::ifstream mountinfo("/proc/self/mountinfo");
      std::ofstream control(readAheadControlPath(mountinfo, mountPoint_));
      control << null_fs::requestedReadAhead() / 1024 << '\n';
    }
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
  NullMount(const NullMount&) = delete;
  NullMount& operator=(const NullMount&) = delete;
  bool ok() const { return instance_ != nullptr; }
  std::string path(const std::string& inside) const { return mountPoint_ + inside; }

 private:
  std::string mountPoint_;
  fuse_chan* channel_ = nullptr;
  struct fuse* instance_ = nullptr;
  std::thread loop_;
};

// A NullMount serving null_fs::hotRead in a process of its own, so that its reads cost what a FUSE
// server's cost beside the bench rather than inside it: the bench's own executable run again with
// kHotNullArgument (serveHotNull), started and stopped as a testbed::ServerProcess.
inline constexpr const char* kHotNullArgument = "--serve-hot-null";

// The server's side: mounts, prints the mount point and "ready", serves until its standard input
// closes or SIGTERM or SIGINT comes, and unmounts.
inline int serveHotNull(const std::string& options, size_t fileSize) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked before the loop's threads start, so that only the signal file descriptor takes them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  NullMount mount(options, fileSize, null_fs::hotRead);
  if (!mount.ok() || signals < 0) return 1;
  std::printf("%s\nready\n", mount.path("").c_str());
  std::fflush(stdout);
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  char byte;
  while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0 && ::read(STDIN_FILENO, &byte, 1) <= 0) break;
  }
  ::close(signals);
  return 0;
}

class HotNullProcess {
 public:
  HotNullProcess(const std::string& options, size_t fileSize)
      : log_(makeMountPoint("null-hot-log") + "/server.log"),
        server_({"/proc/self/exe", kHotNullArgument, options, std::to_string(fileSize)}, log_) {
    try {
      const std::string said = server_.start();
      mountPoint_ = said.substr(0, said.find('\n'));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench: the hot null file system did not start: %s\n", e.what());
    }
  }
  ~HotNullProcess() {
    server_.stop();
    ::unlink(log_.c_str());
    ::rmdir(log_.substr(0, log_.rfind('/')).c_str());
  }
  HotNullProcess(const HotNullProcess&) = delete;
  HotNullProcess& operator=(const HotNullProcess&) = delete;
  bool ok() const { return !mountPoint_.empty(); }
  pid_t pid() const { return server_.pid(); }
  std::string path(const std::string& inside) const { return mountPoint_ + inside; }

 private:
  std::string log_;
  testbed::ServerProcess server_;
  std::string mountPoint_;
};

}  // namespace qar::bench_mount
