/*
 * Chooses the offset of each write from an end kept per open file. Opening, releasing and told()
 * keep the tables under mutex_; write() and truncate() look the descriptor up there, then hold
 * only the file's own mutex while the callback runs. Once a file is moving, it stays so until its
 * last descriptor is released.
 */
#include "mount/append_ends.h"

#include <algorithm>
#include <vector>

namespace qar {

void AppendEnds::opened(uint64_t descriptor, uint32_t inode, const std::string& path, bool appends,
                        bool kernelMayBeOld, uint64_t length) {
  std::shared_ptr<File> file;
  bool first = false;
  {
    MutexLock lock(mutex_);
    Open& open = files_[inode];
    first = !open.file;
    if (first) open.file = std::make_shared<File>();
    ++open.descriptors;
    file = open.file;
    descriptors_[descriptor] = Descriptor{file, inode, appends, path};
    if (appends) appending_.emplace(path, descriptor);
  }
  // Taken only after mutex_ is released: a write holds this mutex until its callback returns, and
  // waiting for it under mutex_ would stall calls for other files.
  MutexLock lock(file->mutex);
  // A write of another descriptor may have ended after the open learnt the length: the end this
  // client already moved to stays, so that no append lands over it.
  file->end = first ? length : std::max(file->end, length);
  if (appends && kernelMayBeOld) file->moving = true;
}

void AppendEnds::released(uint64_t descriptor) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return;
  auto open = files_.find(it->second.inode);
  if (open != files_.end() && --open->second.descriptors == 0) files_.erase(open);
  // Several descriptors may share the name, so only this one's entry goes. This comes before
  // erasing `it`, which owns the path used as key.
  auto [begin, end] = appending_.equal_range(it->second.path);
  auto named = std::find_if(begin, end, [&](const auto& entry) { return entry.second == descriptor; });
  if (named != end) appending_.erase(named);
  descriptors_.erase(it);
}

void AppendEnds::told(const std::string& path, uint32_t inode) {
  std::vector<std::shared_ptr<File>> replaced;
  {
    MutexLock lock(mutex_);
    auto [begin, end] = appending_.equal_range(path);
    for (auto it = begin; it != end; ++it) {
      const Descriptor& appender = descriptors_.at(it->second);
      if (appender.inode != inode) replaced.push_back(appender.file);
    }
  }
  // The kernel's node of the name is the descriptor's: it takes the other file's length.
  for (const std::shared_ptr<File>& file : replaced) {
    MutexLock lock(file->mutex);
    file->moving = true;
  }
}

AppendEnds::Descriptor AppendEnds::find(uint64_t descriptor) const {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  return it == descriptors_.end() ? Descriptor{} : it->second;
}

AppendEnds::Placed AppendEnds::write(uint64_t descriptor, uint64_t offset, bool kernelPages,
                                     const std::function<uint64_t(uint64_t)>& write) {
  // The copy shares ownership of the File, so a release during the write cannot destroy it.
  const Descriptor found = find(descriptor);
  if (!found.file) return Placed{offset, write(offset)};
  File& file = *found.file;
  MutexLock lock(file.mutex);
  // With end at 2000, a moving append the kernel placed at 1000 goes to 2000; 10 bytes written
  // then make the end 2010.
  const uint64_t at = file.moving && found.appends && !kernelPages ? file.end : offset;
  const uint64_t written = write(at);
  // A write inside the file must not pull the end back. If the callback throws, this is skipped
  // and the end stays.
  file.end = std::max(file.end, at + written);
  return Placed{at, written};
}

void AppendEnds::truncate(uint64_t descriptor, uint64_t length, const std::function<void()>& truncate) {
  const Descriptor found = find(descriptor);
  if (!found.file) return truncate();
  File& file = *found.file;
  MutexLock lock(file.mutex);
  truncate();
  file.end = length;
}

}  // namespace qar
