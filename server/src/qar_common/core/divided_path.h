#pragma once

#include <string>

namespace qar {

// A path cut into its directory and its last name. A plain value; re-entrant; throws only
// std::bad_alloc.
struct DividedPath {
  DividedPath(std::string directory, std::string name)
      : directory(std::move(directory)), name(std::move(name)) {}

  // DividedPath("<directory>", "<name>"), values not escaped.
  std::string toString() const;

  bool operator==(const DividedPath&) const = default;

  std::string directory;
  std::string name;
};

// Trailing slashes are ignored; "/a" gives ("/", "a"), "a" gives ("", "a"), "/" gives ("/", "").
DividedPath dividePath(const std::string& path);

// The directory without its trailing slashes, "/", then the name.
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace qar
