// The close() of programs linked with qar_descriptor_check (see descriptor_check.h), and the other
// calls that close a descriptor. They call the kernel directly, so that they need nothing of the C
// library's own, but for fclose(), whose stream only the C library can close.
#include "integration/descriptor_check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// A close of `fd` by other than its holder, whether the call that closes it is close() or another.
void noteClose(int fd) {
  if (tracked(fd) && gHeld[fd].load()) {
    gClosedInUse.fetch_add(1);
    gLastInUse.store(fd);
  }
}

void noteResult(int fd, int result) {
  if (result != 0 && errno == EBADF) {
    gClosedNotOpen.fetch_add(1);
    gLastNotOpen.store(fd);
  }
}

int closeInKernel(int fd) {
  const int result = static_cast<int>(::syscall(SYS_close, fd));
  noteResult(fd, result);
  return result;
}

// dup2() and dup3() close what `newfd` held, unless it is `oldfd` itself or `oldfd` is no open
// descriptor (the call then fails and closes nothing).
void noteDuplicationOnto(int oldfd, int newfd) {
  if (oldfd != newfd && ::fcntl(oldfd, F_GETFD) != -1) noteClose(newfd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  noteClose(fd);
  return closeInKernel(fd);
}

extern "C" __attribute__((visibility("default"))) int fclose(FILE* stream) {
  using Fclose = int (*)(FILE*);
  // Looked up at the first call: a stream may be closed before any constructor of this library ran.
  static const auto next = reinterpret_cast<Fclose>(::dlsym(RTLD_NEXT, "fclose"));
  const int fd = ::fileno(stream);
  noteClose(fd);
  const int result = next(stream);
  noteResult(fd, result);
  return result;
}

extern "C" __attribute__((visibility("default"))) int dup2(int oldfd, int newfd) noexcept {
  noteDuplicationOnto(oldfd, newfd);
#ifdef SYS_dup2
  return static_cast<int>(::syscall(SYS_dup2, oldfd, newfd));
#else
  if (oldfd == newfd) return ::fcntl(oldfd, F_GETFD) == -1 ? -1 : newfd;
  return static_cast<int>(::syscall(SYS_dup3, oldfd, newfd, 0));
#endif
}

extern "C" __attribute__((visibility("default"))) int dup3(int oldfd, int newfd, int flags) noexcept {
  noteDuplicationOnto(oldfd, newfd);
  return static_cast<int>(::syscall(SYS_dup3, oldfd, newfd, flags));
}

extern "C" __attribute__((visibility("default"))) int close_range(unsigned int first, unsigned int last, int flags) noexcept {
  if ((flags & CLOSE_RANGE_CLOEXEC) == 0 && first < static_cast<unsigned int>(kTrackedDescriptors)) {
    const unsigned int end = std::min(last, static_cast<unsigned int>(kTrackedDescriptors - 1));
    for (unsigned int fd = first; fd <= end; ++fd) noteClose(static_cast<int>(fd));
  }
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

// The C library's closefrom() closes through the kernel's close_range without calling
// close_range() above, so it needs a definition of its own.
extern "C" __attribute__((visibility("default"))) void closefrom(int lowest) noexcept {
  const int first = std::max(lowest, 0);
  for (int fd = first; fd < kTrackedDescriptors; ++fd) noteClose(fd);
  if (::syscall(SYS_close_range, static_cast<unsigned int>(first), ~0U, 0) == 0) return;
  // A kernel without close_range: every number up to the limit, as the C library would.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < limit; ++fd) ::syscall(SYS_close, static_cast<int>(fd));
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
