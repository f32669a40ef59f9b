/*
 * Splits a path at its last name and joins the parts again, working on the text alone without
 * touching the file system. Runs of slashes count as one separator at the cut but stay as they are
 * further inside the directory.
 */
#include "qar_common/core/divided_path.h"

namespace qar {

std::string DividedPath::toString() const {
  return "DividedPath(\"" + directory + "\", \"" + name + "\")";
}

DividedPath dividePath(const std::string& path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    return DividedPath(path.empty() ? "" : "/", "");
  }
  const auto lastSlash = path.rfind('/', end);
  if (lastSlash == std::string::npos) {
    return DividedPath("", path.substr(0, end + 1));
  }
  std::string name = path.substr(lastSlash + 1, end - lastSlash);
  // For "/a//b/", end is 4 and lastSlash 3, so the name is "b"; this search steps back to index 1
  // and leaves "/a".
  const auto directoryEnd = path.find_last_not_of('/', lastSlash);
  if (directoryEnd == std::string::npos) {
    return DividedPath("/", std::move(name));
  }
  return DividedPath(path.substr(0, directoryEnd + 1), std::move(name));
}

std::string joinPath(const std::string& directory, const std::string& name) {
  const auto end = directory.find_last_not_of('/');
  return (end == std::string::npos ? std::string() : directory.substr(0, end + 1)) + "/" + name;
}

}  // namespace qar
