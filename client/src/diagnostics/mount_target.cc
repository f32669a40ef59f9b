#include "diagnostics/mount_target.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qar {

namespace {

std::string directoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The canonical form of the directory `path`, with its device; false when it does not resolve.
bool canonicalDirectory(const std::string& path, std::string& directory, dev_t& device) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  struct stat st;
  if (stat(resolved, &st) != 0) return false;
  directory = resolved;
  device = st.st_dev;
  return true;
}

// The canonical directory that opening `path` for appending would write into, with its device.
// Symbolic links at the end are followed, dangling ones too (the open would create their target),
// and a directory that does not exist stands for its nearest existing ancestor, since the open
// would have to look its name up there. False when nothing resolves.
bool directoryOf(std::string path, std::string& directory, dev_t& device) {
  for (int links = 0; links < 40; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) break;
    const std::string next(target, static_cast<size_t>(length));
    path = next[0] == '/' ? next : directoryPart(path) + "/" + next;
  }
  std::string parent = directoryPart(path);
  while (!canonicalDirectory(parent, directory, device)) {
    if (parent == "/" || parent == ".") return false;
    parent = directoryPart(parent);
  }
  return true;
}

}  // namespace

bool liesInsideMount(const std::string& path, const std::string& mountPoint) {
  if (mountPoint.empty()) return false;
  std::string directory;
  dev_t directoryDevice = 0;
  std::string mount;
  dev_t mountDevice = 0;
  if (!directoryOf(path, directory, directoryDevice)) return false;
  if (!canonicalDirectory(mountPoint, mount, mountDevice)) return false;
  const bool below = directory == mount || mount == "/" ||
                     (directory.size() > mount.size() && directory.compare(0, mount.size(), mount) == 0 &&
                      directory[mount.size()] == '/');
  if (below) return true;
  // The same volume reached by another name (a bind mount): the device of a mounted volume differs
  // from that of the directory it is mounted on.
  std::string above;
  dev_t aboveDevice = 0;
  return directoryDevice == mountDevice && canonicalDirectory(directoryPart(mount), above, aboveDevice) &&
         aboveDevice != mountDevice;
}

}  // namespace qar
