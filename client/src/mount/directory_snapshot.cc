#include "mount/directory_snapshot.h"

#include <cstring>

#include "qar_common/core/instance_counter_registration.h"

namespace qar {

namespace {

[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.DirectorySnapshot"});

}  // namespace

void DirectorySnapshot::fill(off_t offset, void* buffer, FillDirFunction fill) const {
  if (offset < 0) return;
  struct stat attributes;
  std::memset(&attributes, 0, sizeof(attributes));
  for (size_t index = static_cast<size_t>(offset); index < entries_.size(); ++index) {
    const Entry& entry = entries_[index];
    attributes.st_ino = entry.inode;
    attributes.st_mode = entry.mode;
    if (fill(buffer, entry.name.c_str(), &attributes, static_cast<off_t>(index + 1)) != 0) return;
  }
}

}  // namespace qar
