/*
 * Builds the table through which libfuse reaches the callbacks and holds the helpers they share.
 * The helpers find the client through the current mount, so they need one to be set for the
 * calling thread's request. Paths are normalized before the control files are searched, and a
 * control file is answered or refused before the client's ordinary file calls are reached.
 */
#include "mount/fuse_callbacks.h"

#include <linux/fuse.h>

#include <cstdio>

#include "mount/fuse_callbacks_internal.h"
#include "mount/fuse_request_loop.h"

namespace qar {

std::pair<mode_t, mode_t> getGuessedModeAndUmask(mode_t mode, mode_t callerUmask, mode_t minimalPermissions,
                                                 bool haveUmask) {
  mode_t guessedMode = mode;
  mode_t umask = callerUmask;
  if (!haveUmask) {
    // The kernel removed the umask bits already; what the owner kept is taken as what was asked.
    guessedMode = mode | ((mode & 0700) >> 3) | ((mode & 0700) >> 6);
    // The umask is whatever the guess has and the given mode lacks: 0640 is guessed as 0666, which
    // leaves a umask of 0026.
    umask = guessedMode & ~mode;
  }
  // Minimal permissions of 0020 would turn that umask of 0026 into 0006, so the group's write bit
  // survives when the umask is applied.
  return {guessedMode | minimalPermissions, umask & ~minimalPermissions};
}

fuse_operations fuseOperations(const UnixConfiguration& configuration) {
  // Value-initialized, so that each slot not assigned below stays null, which libfuse takes as not
  // implemented.
  fuse_operations operations{};
  operations.getattr = qar_fuse::getattr;
  operations.fgetattr = qar_fuse::fgetattr;
  operations.readlink = qar_fuse::readlink;
  operations.mknod = qar_fuse::mknod;
  operations.mkdir = qar_fuse::mkdir;
  operations.unlink = qar_fuse::unlink;
  operations.rmdir = qar_fuse::rmdir;
  operations.symlink = qar_fuse::symlink;
  operations.rename = qar_fuse::rename;
  operations.link = qar_fuse::link;
  operations.chmod = qar_fuse::chmod;
  operations.chown = qar_fuse::chown;
  operations.truncate = qar_fuse::truncate;
  operations.open = qar_fuse::open;
  operations.read = qar_fuse::read;
  operations.write = qar_fuse::write;
  operations.statfs = qar_fuse::statfs_x;
  operations.flush = qar_fuse::flush;
  operations.release = qar_fuse::release;
  operations.fsync = qar_fuse::fsync;
  operations.setxattr = qar_fuse::setxattr;
  operations.getxattr = qar_fuse::getxattr;
  operations.listxattr = qar_fuse::listxattr;
  operations.removexattr = qar_fuse::removexattr;
  operations.opendir = qar_fuse::opendir;
  operations.readdir = qar_fuse::readdir;
  operations.releasedir = qar_fuse::releasedir;
  operations.access = qar_fuse::access;
  operations.create = qar_fuse::create;
  operations.ftruncate = qar_fuse::ftruncate;
  operations.utimens = qar_fuse::utimens;
  operations.poll = qar_fuse::poll;
  // With the slot left null the kernel handles these locks itself, among the processes of this
  // machine only; the same holds for flock below.
  if (configuration.enableDistributedFileRangeLocks) operations.lock = qar_fuse::lock;
  if (configuration.enableDistributedFileLocks) operations.flock = qar_fuse::flock;
  operations.flag_utime_omit_ok = 1;
  return operations;
}

namespace fuse_internal {

QarClient& client() {
  FuseMountContext& mount = currentMount();
  if (!mount.client) throw Exception("file system request without a client");
  return *mount.client;
}

// Gives null where client() would throw for a mount without a client, so a caller must check the
// result.
Oplog<char>* oplogOfCurrentMount() {
  FuseMountContext* mount = findCurrentMount();
  return mount != nullptr && mount->client ? &mount->client->oplog() : nullptr;
}

SpecialFile* controlFile(const std::string& normalizedPath) { return client().controlFiles().find(normalizedPath); }

void refuseControlFile(const std::string& normalizedPath) {
  if (controlFile(normalizedPath) != nullptr) throw QarError(kOperationNotPermitted);
}

// Tries the control files, then the name, and last, if the caller allows it and the name is
// absent, a descriptor opened through the kernel node the request asks about. That last step lets
// a file still open here answer after its name is gone. Any other failure of the name lookup is
// returned as it is.
int attributesOfPath(FuseRequest& request, const char* name, const char* path, struct stat* out,
                     OfAbsentName absent) {
  const std::string normalized = getNormalizedPath(path);
  if (SpecialFile* file = controlFile(normalized)) {
    client().unpackAttributes(file->getattr(), *out);
    return 0;
  }
  request.line() << name << "(path=" << path << ")";
  QarStatus status = client().findAttributes(request.caller(), normalized, out);
  // A lookup of a name asks by its parent's node, and must find it absent.
  const std::optional<uint64_t> node =
      status == kNoSuchFileOrDirectory && absent == OfAbsentName::kOpenNode
          ? FuseRequestLoop::currentKernelNode(FUSE_GETATTR)
          : std::nullopt;
  const std::optional<uint64_t> descriptor =
      node ? client().descriptorOpenedThroughKernelNode(*node) : std::nullopt;
  if (descriptor) {
    request.line() << " open as descriptor=" << *descriptor;
    client().fgetattr(request.caller(), normalized, *descriptor, out);
    // Clears the absent status of the name, since the open descriptor has filled the attributes.
    status = kOk;
  }
  if (status != kOk) return request.failWithStatus(status);
  describeAttributes(request, *out);
  return 0;
}

void describeAttributes(FuseRequest& request, const struct stat& attributes) {
  if (S_ISDIR(attributes.st_mode)) {
    request.line() << " -> dir";
  } else if (S_ISREG(attributes.st_mode)) {
    request.line() << " -> file size=" << attributes.st_size;
  } else {
    request.line() << " -> OK";
  }
}

std::string octal(mode_t mode) {
  // A 32-bit mode takes at most 11 octal digits and the terminator, so 16 bytes suffice; 0644
  // gives "644", without a leading zero.
  char text[16];
  std::snprintf(text, sizeof(text), "%o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace fuse_internal

}  // namespace qar
