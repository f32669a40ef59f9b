/*
 * Keeps control files by path: inserting at a taken path destroys the earlier file, and lookups
 * lend a pointer that the map still owns.
 */
#include "control/control_file_map.h"

namespace qar {

ControlFileMap::ControlFileMap() { files_.max_load_factor(1.0f); }

void ControlFileMap::insert(const std::string& path, std::unique_ptr<SpecialFile> file) {
  files_.insert_or_assign(path, std::move(file));
}

SpecialFile* ControlFileMap::find(const std::string& path) const {
  auto found = files_.find(path);
  return found == files_.end() ? nullptr : found->second.get();
}

}  // namespace qar
