// Where this mount's appends to each open file go when the kernel may keep an old length for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// The kernel places an O_APPEND write at the length it keeps for the file, and does not ask this
// client first. Once an open for appending finds that the kernel may keep another length than the
// file's (another client grew or cut it, or renamed another file over its name), or the kernel is
// told of another file under a name a descriptor appends to (the file was renamed away and replaced
// while open), every append to that file goes to the file's end as this client knows it instead:
// the length its opens found (with this client's unstored writes), moved by every write and
// truncation through this mount since. The end belongs to the open file (its inode), not to its
// name, and nothing here asks the master. The kernel stores the pages of a shared mapping where
// they belong: those writes never move. A file is forgotten with its last descriptor.
//
// Any thread may call any member. One mutex guards the tables; a file whose appends move has one
// more, held across each write and truncation of the file (they run in order, so that no two
// appends overlap). Throws what the write or truncation given throws, and std::bad_alloc.
class AppendEnds {
 public:
  AppendEnds() = default;
  AppendEnds(const AppendEnds&) = delete;
  AppendEnds& operator=(const AppendEnds&) = delete;

  // A descriptor of `inode` was opened under `path`; `appends`: with O_APPEND. `kernelMayBeOld`: the
  // kernel may keep another length than `length`, the file's length as the open found it.
  void opened(uint64_t descriptor, uint32_t inode, const std::string& path, bool appends, bool kernelMayBeOld,
              uint64_t length);
  void released(uint64_t descriptor);
  // The kernel is being given the attributes of the file `inode` under the name `path`.
  void told(const std::string& path, uint32_t inode);

  struct Placed {
    uint64_t offset = 0;   // where the bytes went
    uint64_t written = 0;  // what `write` answered
  };
  // Runs `write(offset)` for a write through `descriptor` that the kernel placed at `offset` (the
  // kernel storing pages of its own when `kernelPages`); `write` answers how many bytes it wrote.
  Placed write(uint64_t descriptor, uint64_t offset, bool kernelPages, const std::function<uint64_t(uint64_t)>& write);
  // Runs `truncate()`, which gives the file of `descriptor` the length `length`.
  void truncate(uint64_t descriptor, uint64_t length, const std::function<void()>& truncate);

 private:
  struct File {
    Mutex mutex;
    bool moving GUARDED_BY(mutex) = false;
    uint64_t end GUARDED_BY(mutex) = 0;
  };
  struct Descriptor {
    std::shared_ptr<File> file;
    uint32_t inode = 0;
    bool appends = false;
    std::string path;
  };
  struct Open {
    std::shared_ptr<File> file;
    uint64_t descriptors = 0;
  };

  // The descriptor's file and whether it appends; no file for a descriptor opened elsewhere.
  Descriptor find(uint64_t descriptor) const;

  mutable Mutex mutex_;
  std::unordered_map<uint64_t, Descriptor> descriptors_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, Open> files_ GUARDED_BY(mutex_);
  // The descriptors that append, by the name each was opened under.
  std::unordered_multimap<std::string, uint64_t> appending_ GUARDED_BY(mutex_);
};

}  // namespace qar
