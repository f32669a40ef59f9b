// The close() of programs linked with qar_descriptor_check (see descriptor_check.h). It calls the
// kernel directly, so that it needs nothing of the C library's own close.
#include "integration/descriptor_check.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kTrackedDescriptors = 1 << 16;

// Constant-initialised: close() may run before any constructor of this library.
std::atomic<bool> gHeld[kTrackedDescriptors];
std::atomic<uint64_t> gClosedNotOpen{0};
std::atomic<uint64_t> gClosedInUse{0};
std::atomic<int> gLastNotOpen{-1};
std::atomic<int> gLastInUse{-1};

bool tracked(int fd) { return fd >= 0 && fd < kTrackedDescriptors; }

int closeInKernel(int fd) {
  const int result = static_cast<int>(::syscall(SYS_close, fd));
  if (result != 0 && errno == EBADF) {
    gClosedNotOpen.fetch_add(1);
    gLastNotOpen.store(fd);
  }
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  if (tracked(fd) && gHeld[fd].load()) {
    gClosedInUse.fetch_add(1);
    gLastInUse.store(fd);
  }
  return closeInKernel(fd);
}

namespace qar {
namespace descriptor_check {

Counts counts() {
  return Counts{gClosedNotOpen.load(), gClosedInUse.load(), gLastNotOpen.load(), gLastInUse.load()};
}

void hold(int fd) {
  if (tracked(fd)) gHeld[fd].store(true);
}

int release(int fd) {
  if (tracked(fd)) gHeld[fd].store(false);
  return closeInKernel(fd);
}

}  // namespace descriptor_check
}  // namespace qar
