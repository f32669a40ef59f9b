// The recent requests of one descriptor, from which its read-ahead is sized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// The sizes of the last few reads of a descriptor that each began where the one before ended: a read
// elsewhere starts the run anew.
//
// Owns its state and its mutex, a leaf that is never held while waiting for anything else, so that
// reads of one descriptor mostly run beside each other. Any thread may call it. Throws nothing but
// std::bad_alloc and std::system_error.
class RecentReads {
 public:
  static constexpr size_t kRequestsToRemember = 3;

  struct Noted {
    // The run's request sizes, oldest first, this one's last.
    std::vector<uint64_t> sizes;
    // Whether this was the descriptor's first read.
    bool first = false;
  };

  RecentReads() = default;
  RecentReads(const RecentReads&) = delete;
  RecentReads& operator=(const RecentReads&) = delete;

  // Notes a read of [offset, offset + size).
  Noted note(uint64_t offset, uint64_t size) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  bool anyRead_ GUARDED_BY(mutex_) = false;
  uint64_t nextOffset_ GUARDED_BY(mutex_) = 0;
  std::vector<uint64_t> sizes_ GUARDED_BY(mutex_);
};

}  // namespace qar
