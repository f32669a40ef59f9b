// Where the end of each file open through this mount is, as this mount last heard of it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// The kernel places an O_APPEND write at the length it keeps for the file and does not ask this
// client first; an open's reply cannot tell it the length the open found. So each file with a
// descriptor open here (by inode, not by name: a log renamed away keeps its own end) keeps the end
// this client last heard of: every open and attribute answer about it, moved by every write and
// truncation through this mount since. An answer replaces the end (a file another client shrank
// ends earlier), unless a change of the file through this mount finished after the answer was
// asked for: an answer older than a write may predate it and can only move the end further; one
// older than a truncation says nothing of the file after it and is ignored. Nothing here asks the
// master, and nothing waits but for the one mutex, which no caller holds across I/O (an open never
// waits behind a write). The kernel runs one write of a file at a time, so that two appends never
// take the same end. A file whose last descriptor went is kept, idle, while kIdleFiles others went
// after it: an open asked for before its last change may still be on its way back, and without the
// record its older answer would set the end below what this mount wrote.
//
// Any thread may call any member. Nothing throws but std::bad_alloc.
class FileEnds {
 public:
  // Taken before a request whose answer carries a file's length: later answered() calls compare it
  // with the writes finished since.
  using Ticket = uint64_t;

  // Whether a descriptor opened with `openFlags` of a file of mode `mode` reads and writes past the
  // kernel's page cache (direct I/O): its appends may go to the file's end rather than where the
  // kernel placed them, and the kernel would keep the bytes cached at its own offset. Not for a
  // set-user-id or set-group-id file: the kernel takes those bits away at a write only through its
  // cache.
  static bool bypassesKernelPages(int openFlags, uint32_t mode) {
    return (openFlags & O_APPEND) != 0 && (mode & (S_ISUID | S_ISGID)) == 0;
  }

  // How many files without a descriptor stay known.
  static constexpr size_t kIdleFiles = 4096;

  FileEnds() = default;
  FileEnds(const FileEnds&) = delete;
  FileEnds& operator=(const FileEnds&) = delete;

  Ticket ticket() const;
  // A descriptor of `inode` was opened, by a request asked for at `ticket` whose answer gave the
  // file `length`; or it is released. The answer counts as answered() says.
  void opened(uint64_t descriptor, uint32_t inode, uint64_t length, Ticket ticket);
  void released(uint64_t descriptor);
  // An answer asked for at `ticket` gave `inode` the length `length`.
  void answered(uint32_t inode, uint64_t length, Ticket ticket);

  // The inode `descriptor` was opened on, or none for a descriptor this record does not know.
  std::optional<uint32_t> inodeOf(uint64_t descriptor) const;

  // Where an append through `descriptor` that the kernel placed at `offset` belongs: the file's end,
  // or `offset` for a descriptor this record does not know.
  uint64_t appendAt(uint64_t descriptor, uint64_t offset) const;
  // A write through `descriptor` stored bytes up to `end`.
  void written(uint64_t descriptor, uint64_t end);
  // The file was truncated to `length`, through `descriptor` or by `inode`.
  void truncatedThrough(uint64_t descriptor, uint64_t length);
  void truncated(uint32_t inode, uint64_t length);

 private:
  struct File {
    uint64_t end = 0;
    // The `finished_` count at this file's last write or truncation through this mount, and at its
    // last truncation.
    Ticket lastChange = 0;
    Ticket lastTruncation = 0;
    uint64_t descriptors = 0;
  };
  // The file of `descriptor`, or none.
  File* fileOfLocked(uint64_t descriptor) REQUIRES(mutex_);
  void changedLocked(File& file, uint64_t end, bool exactly) REQUIRES(mutex_);
  // Notes that `inode` has no descriptor now, forgetting the file idle longest beyond kIdleFiles.
  void idleLocked(uint32_t inode) REQUIRES(mutex_);
  // Takes an answer asked for at `ticket` that gave the file `length`.
  static void answeredLocked(File& file, uint64_t length, Ticket ticket);

  mutable Mutex mutex_;
  // Writes and truncations finished through this mount, of any file. Moved under the mutex, read
  // without it: every getattr takes a ticket. A ticket read while a change is noted may be the
  // count before it, which only makes the answer count as older than that change.
  std::atomic<Ticket> finished_{0};
  std::unordered_map<uint32_t, File> files_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, uint32_t> descriptors_ GUARDED_BY(mutex_);
  // Files whose last descriptor went, oldest first; one may have been opened again since.
  std::deque<uint32_t> idle_ GUARDED_BY(mutex_);
};

}  // namespace qar
