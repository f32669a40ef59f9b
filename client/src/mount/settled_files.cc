#include "mount/settled_files.h"

namespace qar {

namespace {

// Reads move the access time; they change nothing that was read.
bool sameData(QarFileAttributes attributes, const QarFileAttributes& other) {
  attributes.atime = other.atime;
  return attributes == other;
}

}  // namespace

SettledFiles::SettledFiles(const Clock& clock, size_t capacity) : clock_(clock), capacity_(capacity) {}

bool SettledFiles::mustDrop(uint32_t inode, const QarFileAttributes& attributes) {
  const Clock::TimePoint now = clock_.now();
  MutexLock lock(mutex_);
  auto found = records_.find(inode);
  if (found == records_.end()) {
    order_.push_front(inode);
    found = records_.emplace(inode, Record{attributes, now, false, order_.begin()}).first;
    if (records_.size() > capacity_) {
      records_.erase(order_.back());
      order_.pop_back();
    }
    return true;
  }
  Record& record = found->second;
  order_.splice(order_.begin(), order_, record.place);
  if (!sameData(attributes, record.attributes)) {
    record.attributes = attributes;
    record.firstSeen = now;
    record.settled = false;
    return true;
  }
  if (record.settled) return false;
  // This drop is the last one: taken so long after the attributes were first seen that no write
  // can keep them.
  if (now - record.firstSeen > kSettleTime) record.settled = true;
  return true;
}

void SettledFiles::forget(uint32_t inode) {
  MutexLock lock(mutex_);
  const auto found = records_.find(inode);
  if (found == records_.end()) return;
  order_.erase(found->second.place);
  records_.erase(found);
}

}  // namespace qar
