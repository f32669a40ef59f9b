// What the callback files share: the client, the control-file test and one request per callback.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "control/special_file.h"
#include "mount/fuse_callbacks.h"
#include "mount/fuse_file_contexts.h"
#include "mount/fuse_mount_context.h"
#include "mount/fuse_request.h"

namespace qar::fuse_internal {

// A request name as a template argument, so that each callback keeps its own statistics entry.
template <size_t N>
struct RequestName {
  constexpr RequestName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

// The client of the current mount; Exception when there is none (a request after the client was
// destroyed).
QarClient& client();
// The current mount's handles.
inline FileContextsMap& fileContexts() { return currentMount().fileContexts; }
// The operation log of the current mount's client, or null when there is no client.
Oplog<char>* oplogOfCurrentMount();
// The control file of a normalised path, or nullptr.
SpecialFile* controlFile(const std::string& normalizedPath);
// Throws QarError kOperationNotPermitted for a control-file path.
void refuseControlFile(const std::string& normalizedPath);
// A mode in octal without a leading 0.
std::string octal(mode_t mode);
// What an attribute answer by path gives when the master knows no such name: ENOENT, or, for the
// kernel's request for a node's attributes (fstat), those of the file open here through that node
// (another client removed or renamed the name the FUSE library still knows the node by).
enum class OfAbsentName { kNothing,
                          kOpenNode };
// The attribute answer by path, for a request named `name`: a control file's own, else the
// client's, with the operation-log line "<name>(path=...)" and the node's kind. 0 or a negative errno.
int attributesOfPath(FuseRequest& request, const char* name, const char* path, struct stat* out,
                     OfAbsentName absent = OfAbsentName::kNothing);
// Ends an attribute request's line with the kind of node: " -> dir", " -> file size=<size>" or " -> OK".
void describeAttributes(FuseRequest& request, const struct stat& attributes);

// Runs `work(request)` as one request named `name`; the statistics entry is looked up once.
template <RequestName name, typename Work>
int serve(Work&& work) {
  static RequestStats::RequestTypeEntry& entry = gRequestStats.getRequestTypeEntry(name.text);
  return runFuseRequest(entry, oplogOfCurrentMount(), std::forward<Work>(work));
}

}  // namespace qar::fuse_internal
