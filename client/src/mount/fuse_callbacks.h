// The FUSE callbacks of the mount: every kernel request, run through the request template and
// handed to the client.
#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <memory>
#include <utility>

#include "mount/qar_client.h"
#include "mount/unix_configuration.h"

namespace qar {

// The mode and umask a new node is created with (first, second): with `haveUmask` (the kernel
// passes the caller's umask instead of applying it, FuseMountContext::haveUmask) the caller's
// umask as it is; otherwise the umask the kernel already applied, guessed by copying the owner's
// permission bits to group and others. Then the minimal permissions are added to the mode and
// taken out of the umask, so that they are always granted. Other mode bits pass unchanged.
std::pair<mode_t, mode_t> getGuessedModeAndUmask(mode_t mode, mode_t callerUmask, mode_t minimalPermissions,
                                                 bool haveUmask);

// The operation table: every callback below in the slot of its name (the statfs slot takes
// statfs_x), lock only with `enable-distributed-file-range-locks` and flock only with
// `enable-distributed-file-locks`, UTIME_OMIT passed through. init and destroy are left to the
// code that runs the loop.
fuse_operations fuseOperations(const UnixConfiguration& configuration);

// Each callback has the libfuse 2.9 signature of its slot and returns 0, a count or a negative
// errno; none throws. Paths are the kernel's; handles (fuse_file_info::fh) are those of
// the mount's FuseMountContext::fileContexts. Any FUSE thread, many at once.
namespace qar_fuse {

int getattr(const char* path, struct stat* out);
// getattr of an open handle: an open file answers by the inode it was opened on, whatever another
// client made of the name since; any other handle answers as getattr.
int fgetattr(const char* path, struct stat* out, fuse_file_info* fi);
int readlink(const char* path, char* buffer, size_t size);
int mknod(const char* path, mode_t mode, dev_t device);
int mkdir(const char* path, mode_t mode);
int unlink(const char* path);
int rmdir(const char* path);
int symlink(const char* target, const char* linkPath);
int rename(const char* from, const char* to);
int link(const char* existingPath, const char* newPath);
int chmod(const char* path, mode_t mode);
int chown(const char* path, uid_t uid, gid_t gid);
int truncate(const char* path, off_t size);
int open(const char* path, fuse_file_info* fi);
int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi);
int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi);
int statfs_x(const char* path, struct statvfs* out);
int flush(const char* path, fuse_file_info* fi);
int release(const char* path, fuse_file_info* fi);
int fsync(const char* path, int datasync, fuse_file_info* fi);
int setxattr(const char* path, const char* name, const char* value, size_t size, int flags);
int getxattr(const char* path, const char* name, char* value, size_t size);
int listxattr(const char* path, char* list, size_t size);
int removexattr(const char* path, const char* name);
int opendir(const char* path, fuse_file_info* fi);
int readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi);
int releasedir(const char* path, fuse_file_info* fi);
int access(const char* path, int mask);
int create(const char* path, mode_t mode, fuse_file_info* fi);
int ftruncate(const char* path, off_t size, fuse_file_info* fi);
int lock(const char* path, fuse_file_info* fi, int command, struct flock* lock);
int utimens(const char* path, const struct timespec times[2]);
int poll(const char* path, fuse_file_info* fi, fuse_pollhandle* handle, unsigned* reventsp);
int flock(const char* path, fuse_file_info* fi, int operation);

}  // namespace qar_fuse

}  // namespace qar
