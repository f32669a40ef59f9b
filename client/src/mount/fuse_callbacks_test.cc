/*
 * Checks the table of callbacks handed to libfuse, the mode and umask computed for new nodes, and
 * the answer to requests when the mount has no client. The first two tests call fuseOperations and
 * getGuessedModeAndUmask directly and need no mount. The last one calls real callbacks, for which
 * it replaces the global request environment and then puts it back.
 */
#include "mount/fuse_callbacks.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "mount/fuse_mount_context.h"
#include "mount/fuse_request.h"

namespace qar {
namespace {

// Runs over all four combinations of the two lock options, so that a slot that wrongly depends on
// either one shows up.
TEST(FuseOperationsTest, EveryCallbackSitsInItsSlotAndLocksFollowTheirOptions) {
  for (bool rangeLocks : {false, true}) {
    for (bool fileLocks : {false, true}) {
      UnixConfiguration configuration{};
      configuration.enableDistributedFileRangeLocks = rangeLocks;
      configuration.enableDistributedFileLocks = fileLocks;
      const fuse_operations o = fuseOperations(configuration);
      EXPECT_EQ(o.getattr, &qar_fuse::getattr);
      EXPECT_EQ(o.fgetattr, &qar_fuse::fgetattr);
      EXPECT_EQ(o.readlink, &qar_fuse::readlink);
      EXPECT_EQ(o.mknod, &qar_fuse::mknod);
      EXPECT_EQ(o.mkdir, &qar_fuse::mkdir);
      EXPECT_EQ(o.unlink, &qar_fuse::unlink);
      EXPECT_EQ(o.rmdir, &qar_fuse::rmdir);
      EXPECT_EQ(o.symlink, &qar_fuse::symlink);
      EXPECT_EQ(o.rename, &qar_fuse::rename);
      EXPECT_EQ(o.link, &qar_fuse::link);
      EXPECT_EQ(o.chmod, &qar_fuse::chmod);
      EXPECT_EQ(o.chown, &qar_fuse::chown);
      EXPECT_EQ(o.truncate, &qar_fuse::truncate);
      EXPECT_EQ(o.open, &qar_fuse::open);
      EXPECT_EQ(o.read, &qar_fuse::read);
      EXPECT_EQ(o.write, &qar_fuse::write);
      EXPECT_EQ(o.statfs, &qar_fuse::statfs_x);
      EXPECT_EQ(o.flush, &qar_fuse::flush);
      EXPECT_EQ(o.release, &qar_fuse::release);
      EXPECT_EQ(o.fsync, &qar_fuse::fsync);
      EXPECT_EQ(o.setxattr, &qar_fuse::setxattr);
      EXPECT_EQ(o.getxattr, &qar_fuse::getxattr);
      EXPECT_EQ(o.listxattr, &qar_fuse::listxattr);
      EXPECT_EQ(o.removexattr, &qar_fuse::removexattr);
      EXPECT_EQ(o.opendir, &qar_fuse::opendir);
      EXPECT_EQ(o.readdir, &qar_fuse::readdir);
      EXPECT_EQ(o.releasedir, &qar_fuse::releasedir);
      EXPECT_EQ(o.access, &qar_fuse::access);
      EXPECT_EQ(o.create, &qar_fuse::create);
      EXPECT_EQ(o.ftruncate, &qar_fuse::ftruncate);
      EXPECT_EQ(o.utimens, &qar_fuse::utimens);
      EXPECT_EQ(o.poll, &qar_fuse::poll);
      // With a null lock or flock slot, the kernel handles such locks locally, on this machine
      // alone.
      EXPECT_EQ(o.lock, rangeLocks ? &qar_fuse::lock : nullptr);
      EXPECT_EQ(o.flock, fileLocks ? &qar_fuse::flock : nullptr);
      // Has libfuse pass UTIME_OMIT and UTIME_NOW through to utimens, which tests for both.
      EXPECT_EQ(o.flag_utime_omit_ok, 1u);
      // Left to the code that runs the loop, or unused.
      EXPECT_EQ(o.init, nullptr);
      EXPECT_EQ(o.destroy, nullptr);
      EXPECT_EQ(o.getdir, nullptr);
      EXPECT_EQ(o.utime, nullptr);
      EXPECT_EQ(o.fsyncdir, nullptr);
      // With this flag set, libfuse could pass null paths to readdir and releasedir, which write
      // theirs to the log line.
      EXPECT_EQ(o.flag_nullpath_ok, 0u);
    }
  }
}

TEST(FuseOperationsTest, NewNodesGetTheGuessedOrGivenUmaskAndTheMinimalPermissions) {
  struct Case {
    bool haveUmask;
    mode_t mode;
    mode_t callerUmask;
    mode_t minimal;
    mode_t expectedMode;
    mode_t expectedUmask;
  };
  // In the first row the owner kept rwx, so the full mode is 0777 and the missing bits give umask
  // 022; the minimum 0770 clears the group's bit, leaving 0002, and the caller's 027 is ignored.
  // In the fifth row the minimum is added to the mode (0755 | 0770 = 0775) and taken from the
  // umask (027 becomes 0007).
  const Case cases[] = {
      // The kernel applied the umask: it is guessed from what the owner kept.
      {false, 0755, 027, 0770, 0777, 0002},
      {false, S_IFREG | 0644, 027, 0660, S_IFREG | 0666, 0002},
      {false, 0700, 027, 0, 0777, 0077},
      {false, S_IFDIR | S_ISGID | 0750, 0, 0, S_IFDIR | S_ISGID | 0777, 0027},
      // The kernel passed the caller's umask: taken as it is.
      {true, 0755, 027, 0770, 0775, 0007},
      {true, S_IFREG | 0600, 027, 0, S_IFREG | 0600, 0027},
  };
  for (const Case& c : cases) {
    const auto [mode, umask] = getGuessedModeAndUmask(c.mode, c.callerUmask, c.minimal, c.haveUmask);
    EXPECT_EQ(mode, c.expectedMode) << std::oct << c.mode;
    EXPECT_EQ(umask, c.expectedUmask) << std::oct << c.mode;
  }
}

TEST(FuseOperationsTest, RequestsWithoutAClientFailWithoutCrashing) {
  FuseMountContext mount;
  // The environment is global and is pointed at a local mount below, so it must be restored before
  // that mount goes out of scope. The checks are EXPECT, not ASSERT, so that a failure still
  // reaches the restore.
  FuseRequestEnvironment saved = gFuseRequestEnvironment;
  gFuseRequestEnvironment.caller = [] { return FuseCaller{1, 2, 3, 0}; };
  gFuseRequestEnvironment.mount = &mount;
  struct stat st {};
  EXPECT_EQ(qar_fuse::getattr("/x", &st), -EIO);
  EXPECT_EQ(qar_fuse::mkdir("/x", 0755), -EIO);
  gFuseRequestEnvironment = saved;
}

}  // namespace
}  // namespace qar
