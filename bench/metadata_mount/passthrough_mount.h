// libfuse's passthrough example over a directory of tmpfs, the metadata bench's reference; built at
// set-up from the libfuse-dev examples, with or without extended attributes. Made and destroyed on
// one thread; a failed start shows in ok() (said on stderr), nothing throws.
#ifndef QAR_BENCH_METADATA_MOUNT_PASSTHROUGH_MOUNT_H_
#define QAR_BENCH_METADATA_MOUNT_PASSTHROUGH_MOUNT_H_

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "integration/bench_mount_support.h"

namespace qar::bench::metadata_mount {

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

}  // namespace qar::bench::metadata_mount

#endif  // QAR_BENCH_METADATA_MOUNT_PASSTHROUGH_MOUNT_H_
