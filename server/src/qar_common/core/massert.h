#pragma once

namespace qar {

// The assertion check of internal invariants. It stays on in every build type: a broken invariant
// in a file system client must stop the process before it damages data. On failure it logs, at
// CRITICAL, "<file>:<line> assertion failed: <condition>" (the file without its directories) through
// the process logger and aborts.
#define massert(condition)                                       \
  do {                                                           \
    if (!(condition)) {                                          \
      ::qar::qarAssertionFailed(__FILE__, __LINE__, #condition); \
    }                                                            \
  } while (false)

// Logs the failed assertion and aborts. Any thread.
[[noreturn]] void qarAssertionFailed(const char* file, int line, const char* condition);

}  // namespace qar
