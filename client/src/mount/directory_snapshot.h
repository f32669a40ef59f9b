// One listing of a directory as its open handles read it, chunk by chunk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/stats_countable.h"

namespace qar {

// The FUSE 2.x directory fill function (fuse_fill_dir_t): 1 when the kernel's buffer is full.
using FillDirFunction = int (*)(void* buffer, const char* name, const struct stat* attributes, off_t offset);

// The names of a directory with what the kernel's directory entries carry of each (the node and the
// file type); nothing more, since every handle that reads the listing holds it until it is closed.
// Immutable once made, so that the handles of one directory can share it (DirectorySnapshots), and
// counted ("objects.DirectorySnapshot") so that the copies held can be seen. Any thread may read it.
// Throws nothing but std::bad_alloc (construction) and what the fill function throws.
class DirectorySnapshot : public StatsCountable<DirectorySnapshot> {
 public:
  struct Entry {
    std::string name;
    uint32_t inode = 0;
    // Type and permission bits, as st_mode.
    mode_t mode = 0;
    bool operator==(const Entry&) const = default;
  };

  static std::string className() { return "DirectorySnapshot"; }

  explicit DirectorySnapshot(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  DirectorySnapshot(const DirectorySnapshot&) = delete;
  DirectorySnapshot& operator=(const DirectorySnapshot&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }

  // The most the kernel asks one readdir of this library to fill, in bytes.
  static size_t largestReaddirBuffer();

  // Hands `fill` the entries from the one at `offset` on, each with the offset that resumes after it
  // (its index + 1, so never 0, which would make libfuse keep the whole listing per handle), until
  // `fill` says the buffer is full; the entry it refused comes first in the next call. An offset at
  // or past the end, or negative, fills nothing: the stream is at its end. Such a call still hands
  // `fill` one entry with an offset, too large for any buffer, so that libfuse asks again at the
  // next offset rather than answering it from this empty call.
  void fill(off_t offset, void* buffer, FillDirFunction fill) const;

 private:
  const std::vector<Entry> entries_;
};

}  // namespace qar
