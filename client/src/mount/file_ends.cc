#include "mount/file_ends.h"

#include <algorithm>

namespace qar {

FileEnds::Ticket FileEnds::ticket() const {
  MutexLock lock(mutex_);
  return finished_;
}

void FileEnds::opened(uint64_t descriptor, uint32_t inode, uint64_t length, Ticket ticket) {
  MutexLock lock(mutex_);
  auto [it, inserted] = descriptors_.try_emplace(descriptor, inode);
  if (!inserted) return;
  File& file = files_[inode];
  ++file.descriptors;
  file.end = file.lastChange <= ticket ? length : std::max(file.end, length);
}

void FileEnds::released(uint64_t descriptor) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return;
  auto file = files_.find(it->second);
  if (file != files_.end() && --file->second.descriptors == 0) files_.erase(file);
  descriptors_.erase(it);
}

void FileEnds::answered(uint32_t inode, uint64_t length, Ticket ticket) {
  MutexLock lock(mutex_);
  auto it = files_.find(inode);
  if (it == files_.end()) return;
  File& file = it->second;
  file.end = file.lastChange <= ticket ? length : std::max(file.end, length);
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
  file.lastChange = ++finished_;
}

void FileEnds::written(uint64_t descriptor, uint64_t end) {
  MutexLock lock(mutex_);
  if (File* file = fileOfLocked(descriptor)) changedLocked(*file, end, false);
}

void FileEnds::truncatedThrough(uint64_t descriptor, uint64_t length) {
  MutexLock lock(mutex_);
  if (File* file = fileOfLocked(descriptor)) changedLocked(*file, length, true);
}

void FileEnds::truncated(uint32_t inode, uint64_t length) {
  MutexLock lock(mutex_);
  auto it = files_.find(inode);
  if (it != files_.end()) changedLocked(it->second, length, true);
}

}  // namespace qar
