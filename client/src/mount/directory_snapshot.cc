#include "mount/directory_snapshot.h"

#include <unistd.h>

#include <cstring>

#include "qar_common/core/instance_counter_registration.h"

namespace qar {

namespace {

[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.DirectorySnapshot"});

}  // namespace

size_t DirectorySnapshot::largestReaddirBuffer() {
  // libfuse 2.9 does not negotiate larger requests, so the kernel keeps its default of 32 pages.
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return 32 * static_cast<size_t>(pageSize > 0 ? pageSize : 65536);
}

void DirectorySnapshot::fill(off_t offset, void* buffer, FillDirFunction fill) const {
  struct stat attributes;
  std::memset(&attributes, 0, sizeof(attributes));
  if (offset >= 0) {
    for (size_t index = static_cast<size_t>(offset); index < entries_.size(); ++index) {
      const Entry& entry = entries_[index];
      attributes.st_ino = entry.inode;
      attributes.st_mode = entry.mode;
      if (fill(buffer, entry.name.c_str(), &attributes, static_cast<off_t>(index + 1)) != 0) return;
    }
    if (static_cast<size_t>(offset) < entries_.size()) return;
  }
  // Nothing was handed: libfuse 2.9 would take this call for the handle's whole listing and answer
  // every later offset from it, empty, until rewinddir, so that a seekdir back into the stream after
  // its end found nothing. An entry with an offset makes it ask again next time; this one is larger
  // than any buffer the kernel asks to fill, so it is refused and the stream still ends here.
  static const std::string largerThanAnyBuffer(largestReaddirBuffer() + 1, 'x');
  fill(buffer, largerThanAnyBuffer.c_str(), &attributes, static_cast<off_t>(entries_.size() + 1));
}

}  // namespace qar
