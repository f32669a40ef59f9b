// A descriptor checker for tests: the shared library qar_descriptor_check defines close(), ahead of
// the C library's in the lookup order of every program linked with it, and records each close that
// finds no open descriptor (a double close, or a close of a number never opened) and each close of
// a descriptor that a test holds (a close by someone who does not own it, while it is in use).
// The closes that do not go through close() are seen as well: fclose() (the C library closes a
// stream's descriptor within itself), dup2() and dup3() onto a held number (which close what was
// there), close_range() over one (but for CLOSE_RANGE_CLOEXEC, which closes nothing) and
// closefrom() below one.
#ifndef QAR_TESTS_INTEGRATION_DESCRIPTOR_CHECK_H_
#define QAR_TESTS_INTEGRATION_DESCRIPTOR_CHECK_H_

#include <cstdint>

namespace qar {
namespace descriptor_check {

// What close() has seen since the program started. Any thread.
struct Counts {
  uint64_t closedNotOpen = 0;  // failed with EBADF
  uint64_t closedInUse = 0;    // closed while held, by other than release()
  int lastNotOpen = -1;
  int lastInUse = -1;
};

Counts counts();

// Marks `fd` in use by its holder: a close of it before release() is a fault. Descriptors up to
// 65535 are tracked.
void hold(int fd);

// The holder's own close: ends the hold, then closes `fd`; close()'s result.
int release(int fd);

}  // namespace descriptor_check
}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_DESCRIPTOR_CHECK_H_
