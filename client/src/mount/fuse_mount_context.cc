// Finds the mount that the calling thread serves and tears down a mount's client; currentMount
// turns findCurrentMount's null into an exception.
#define FUSE_USE_VERSION 26
#include "mount/fuse_mount_context.h"

#include <fuse.h>

#include "mount/fuse_request.h"
#include "qar_common/core/exceptions.h"

namespace qar {

void FuseMountContext::destroyClient() {
  fileContexts.clear();
  client.reset();
}

FuseMountContext* findCurrentMount() {
  // Checked first, so callbacks called directly with a mount set never ask the FUSE library for a
  // context.
  if (gFuseRequestEnvironment.mount != nullptr) return gFuseRequestEnvironment.mount;
  const fuse_context* context = fuse_get_context();
  return context != nullptr ? static_cast<FuseMountContext*>(context->private_data) : nullptr;
}

FuseMountContext& currentMount() {
  FuseMountContext* mount = findCurrentMount();
  if (mount == nullptr) throw Exception("file system request outside a mount");
  return *mount;
}

}  // namespace qar
