// The control files inside the mount, by path: what the front end serves instead of the volume.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "control/special_file.h"

namespace qar {

// Owns one control file per path. A later insert of a path replaces the earlier file, which is
// destroyed. Filled while the client is built (the fixed files, then one NonexistentSpecialFile per
// blocked path, then the operation log's files) and only read afterwards.
//
// Filling is single-threaded; once filled, any thread may look up without a lock. Throws only
// std::bad_alloc.
class ControlFileMap {
 public:
  ControlFileMap();
  ControlFileMap(const ControlFileMap&) = delete;
  ControlFileMap& operator=(const ControlFileMap&) = delete;

  void insert(const std::string& path, std::unique_ptr<SpecialFile> file);
  // Makes every path of the "block-files" option look absent: one NonexistentSpecialFile per
  // distinct path, replacing a control file of that path.
  template <typename Paths>
  void blockPaths(const Paths& paths) {
    for (const std::string& path : paths) insert(path, std::make_unique<NonexistentSpecialFile>());
  }

  // The control file of `path`, or nullptr when the path is the volume's.
  SpecialFile* find(const std::string& path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<SpecialFile>> files_;
};

}  // namespace qar
