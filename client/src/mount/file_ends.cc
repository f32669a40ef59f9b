/*
 * Tracks per inode where a file ends, from the lengths that answers report and the writes and
 * truncations that finish here. A descriptor leads to its inode and the inode to one File record,
 * so descriptors of the same file share one end. A caller takes a ticket before sending a request
 * and hands it back with the answer; each change advances the same counter, so comparing the two
 * shows which came first.
 */
#include "mount/file_ends.h"

#include <algorithm>

namespace qar {

FileEnds::Ticket FileEnds::ticket() const { return finished_.load(std::memory_order_acquire); }

void FileEnds::opened(uint64_t descriptor, uint32_t inode, uint64_t length, Ticket ticket) {
  MutexLock lock(mutex_);
  // A descriptor already recorded changes nothing: counting it twice would keep the file from ever
  // becoming idle.
  auto [it, inserted] = descriptors_.try_emplace(descriptor, inode);
  if (!inserted) return;
  File& file = files_[inode];
  ++file.descriptors;
  answeredLocked(file, length, ticket);
}

void FileEnds::released(uint64_t descriptor) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return;
  auto file = files_.find(it->second);
  // The inode is read through the descriptor's entry, so that entry is erased only afterwards.
  if (file != files_.end() && --file->second.descriptors == 0) idleLocked(it->second);
  descriptors_.erase(it);
}

void FileEnds::idleLocked(uint32_t inode) {
  idle_.push_back(inode);
  if (idle_.size() <= kIdleFiles) return;
  auto oldest = files_.find(idle_.front());
  // Reopening a file does not take it out of the queue, so the front may name an open one; its
  // count is then above zero and only the queue entry goes.
  if (oldest != files_.end() && oldest->second.descriptors == 0) files_.erase(oldest);
  idle_.pop_front();
}

void FileEnds::answered(uint32_t inode, uint64_t length, Ticket ticket) {
  MutexLock lock(mutex_);
  auto it = files_.find(inode);
  if (it != files_.end()) answeredLocked(it->second, length, ticket);
}

void FileEnds::answeredLocked(File& file, uint64_t length, Ticket ticket) {
  if (file.lastTruncation > ticket) return;
  // With lastChange 5 and end 3000, an answer of 10 at ticket 5 sets the end to 10, while at
  // ticket 4 the end stays 3000.
  file.end = file.lastChange <= ticket ? length : std::max(file.end, length);
}

std::optional<uint32_t> FileEnds::inodeOf(uint64_t descriptor) const {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return std::nullopt;
  return it->second;
}

uint64_t FileEnds::appendAt(uint64_t descriptor, uint64_t offset) const {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return offset;
  auto file = files_.find(it->second);
  return file != files_.end() ? file->second.end : offset;
}

FileEnds::File* FileEnds::fileOfLocked(uint64_t descriptor) {
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return nullptr;
  auto file = files_.find(it->second);
  return file != files_.end() ? &file->second : nullptr;
}

void FileEnds::changedLocked(File& file, uint64_t end, bool exactly) {
  file.end = exactly ? end : std::max(file.end, end);
  // fetch_add returns the old count, hence the + 1: a ticket taken after this change is at least
  // lastChange, so its answer counts as newer.
  file.lastChange = finished_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void FileEnds::written(uint64_t descriptor, uint64_t end) {
  MutexLock lock(mutex_);
  if (File* file = fileOfLocked(descriptor)) changedLocked(*file, end, false);
}

void FileEnds::truncatedThrough(uint64_t descriptor, uint64_t length) {
  MutexLock lock(mutex_);
  if (File* file = fileOfLocked(descriptor)) {
    changedLocked(*file, length, true);
    file->lastTruncation = file->lastChange;
  }
}

void FileEnds::truncated(uint32_t inode, uint64_t length) {
  MutexLock lock(mutex_);
  auto [it, inserted] = files_.try_emplace(inode);
  // Known idle, so that an open on its way, asked for before the truncation, does not set its end.
  if (inserted) idleLocked(inode);
  changedLocked(it->second, length, true);
  it->second.lastTruncation = it->second.lastChange;
}

}  // namespace qar
