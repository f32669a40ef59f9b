// Which files a lock grant must drop what was read of for: those that may have changed unseen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// A lock's grant must drop what this client and the kernel read of the file before, where another
// client may have written it since: the data the lock guards. An attribute answer shows such a
// write only through the length, the modification time and the change time, which count whole
// seconds, so a rewrite of the same length within the second of an answer leaves them as they
// were. A file whose attributes stay the same counts as settled once a drop took place more than
// kSettleTime after this client first saw them: every clock that may have stamped them had then
// left their second, so a later write moves a time. From then on grants drop nothing until the
// attributes change: a reader that locks for every query keeps its caches, and so does the file
// another user's lock loop keeps being granted.
//
// Holds one record per file granted, at most `capacity` (the one granted longest ago goes first; a
// file without a record is dropped again). Any thread may call. Throws only std::bad_alloc.
class SettledFiles {
 public:
  static constexpr std::chrono::seconds kSettleTime{2};
  static constexpr size_t kDefaultCapacity = 4096;

  explicit SettledFiles(const Clock& clock, size_t capacity = kDefaultCapacity);

  // At a grant of a lock on `inode`, whose attributes the master has just given as `attributes`:
  // whether what was read of the file must be dropped (the caller drops it then).
  bool mustDrop(uint32_t inode, const QarFileAttributes& attributes);
  // The file's attributes could not be had: the grant drops, and the file starts over.
  void forget(uint32_t inode);

 private:
  struct Record {
    QarFileAttributes attributes;
    // When this client first saw `attributes`, after the answer that gave them came.
    Clock::TimePoint firstSeen;
    bool settled = false;
    std::list<uint32_t>::iterator place;
  };

  const Clock& clock_;
  const size_t capacity_;
  Mutex mutex_;
  std::unordered_map<uint32_t, Record> records_ GUARDED_BY(mutex_);
  // Inodes, the one granted last at the front.
  std::list<uint32_t> order_ GUARDED_BY(mutex_);
};

}  // namespace qar
