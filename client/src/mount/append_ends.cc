#include "mount/append_ends.h"

#include <algorithm>

namespace qar {

void AppendEnds::opened(uint64_t descriptor, uint32_t inode, bool appends, bool kernelMayBeOld, uint64_t length) {
  std::shared_ptr<File> file;
  {
    MutexLock lock(mutex_);
    Open& open = files_[inode];
    if (!open.file) open.file = std::make_shared<File>();
    ++open.descriptors;
    file = open.file;
    descriptors_[descriptor] = Descriptor{file, inode, appends};
  }
  if (!appends || !kernelMayBeOld) return;
  MutexLock lock(file->mutex);
  // A write of another descriptor may have ended after the open learnt the length: the end this
  // client already moved to stays, so that no append lands over it.
  file->end = file->moving ? std::max(file->end, length) : length;
  file->moving = true;
}

void AppendEnds::released(uint64_t descriptor) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return;
  auto open = files_.find(it->second.inode);
  if (open != files_.end() && --open->second.descriptors == 0) files_.erase(open);
  descriptors_.erase(it);
}

AppendEnds::Descriptor AppendEnds::find(uint64_t descriptor) const {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  return it == descriptors_.end() ? Descriptor{} : it->second;
}

AppendEnds::Placed AppendEnds::write(uint64_t descriptor, uint64_t offset, bool kernelPages,
                                     const std::function<uint64_t(uint64_t)>& write) {
  const Descriptor found = find(descriptor);
  if (!found.file) return Placed{offset, write(offset)};
  File& file = *found.file;
  MutexLock lock(file.mutex);
  if (!file.moving) return Placed{offset, write(offset)};
  const uint64_t at = found.appends && !kernelPages ? file.end : offset;
  const uint64_t written = write(at);
  file.end = std::max(file.end, at + written);
  return Placed{at, written};
}

void AppendEnds::truncate(uint64_t descriptor, uint64_t length, const std::function<void()>& truncate) {
  const Descriptor found = find(descriptor);
  if (!found.file) return truncate();
  File& file = *found.file;
  MutexLock lock(file.mutex);
  truncate();
  if (file.moving) file.end = length;
}

}  // namespace qar
