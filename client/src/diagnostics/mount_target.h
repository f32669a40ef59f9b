// Whether a log's target file lies on this client's own mount.
#pragma once

#include <string>

namespace qar {

// True when opening `path` for writing would reach the volume mounted at `mountPoint`: the directory
// the file would be created in (after symbolic links at the end, dangling ones too, and with a
// missing directory standing for its nearest existing ancestor) is the mount point or below it, or is
// the same mounted volume reached by another name (a bind mount).
//
// A log that writes under a lock every request of the mount takes must not write into the mount: the
// write would come back to this client as a request waiting for that lock. An empty mount point (no
// mount) and a path of which nothing resolves give false; a path that does not resolve fails to
// open anyway.
//
// Resolving the path may itself reach the mount, so callers hold none of their logs' locks. A plain
// function of any thread; throws only std::bad_alloc.
bool liesInsideMount(const std::string& path, const std::string& mountPoint);

}  // namespace qar
