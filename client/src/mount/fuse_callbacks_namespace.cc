// The namespace and attribute callbacks.
#include <sys/stat.h>

#include "mount/fuse_callbacks_internal.h"

namespace qar::qar_fuse {

using namespace fuse_internal;

// The work runs inside serve, which answers what it throws with a negative errno: without a client
// the request gives -EIO, and a refused path gets neither the " -> OK" nor the 0 at the end.
int mkdir(const char* path, mode_t mode) {
  return serve<"mkdir">([&](FuseRequest& request) {
    // Written before the path is tested and the client is called, so that the request's line
    // already holds its arguments if a later step throws.
    request.line() << "mkdir(path=" << path << ", mode=" << octal(mode) << ")";
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    // The mode to send depends on whether the kernel has already applied the umask. With haveUmask
    // false, mode 0755 and minimal permissions 0770, the owner's rwx gives mode 0777 and a guessed
    // umask of 022, which the minimum reduces to 0002. With haveUmask true and a caller's umask of
    // 027, the same call gives 0775 and 0007.
    const auto [newMode, umask] =
        getGuessedModeAndUmask(mode, request.umask(), client().configuration().minimalDirectoryPermissions,
                               currentMount().haveUmask);
    client().mkdir(request.caller(), normalized, newMode, umask);
    request.line() << " -> OK";
    return 0;
  });
}

int opendir(const char* path, fuse_file_info* fi) {
  return serve<"opendir">([&](FuseRequest& request) {
    request.line() << "opendir(path=" << path << ")";
    const uint32_t inode = client().opendir(request.caller(), getNormalizedPath(path));
    // The context is made after the client has opened the folder, so a failed opendir leaves no
    // handle behind. Its number is what readdir and releasedir later find in fi->fh.
    fi->fh = fileContexts().addInode(inode).id();
    request.line() << " -> inode=" << inode;
    return 0;
  });
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi) {
  return serve<"readdir">([&](FuseRequest& request) {
    // An unknown handle number throws here, and inode() throws for a handle that is not a
    // directory's, both before anything is listed.
    FuseFileContext& context = fileContexts().getContext(fi->fh);
    const uint32_t inode = context.inode();
    request.line() << "readdir(path=" << path << ", inode=" << inode << ")";
    // The kernel reads a stream in chunks, each from the offset the last one ended at. The folder is
    // listed when the stream starts (again, at rewinddir) and the chunks come from that listing, so
    // that an offset names the same entry however the folder changes meanwhile; with offsets given,
    // libfuse keeps no copy of the whole listing per handle.
    if (offset == 0 || !context.directorySnapshot()) {
      // The null test covers a first read that starts at a non-zero offset: without a listing, the
      // fill below would go through a null pointer.
      context.setDirectorySnapshot(client().listDirectory(request.caller(), getNormalizedPath(path), inode));
    }
    context.directorySnapshot()->fill(offset, buffer, filler);
    request.line() << " -> OK";
    return 0;
  });
}

int releasedir(const char* path, fuse_file_info* fi) {
  return serve<"releasedir">([&](FuseRequest& request) {
    // This reference points into the map, so the inode is logged before removeContext destroys the
    // context. For a handle of another kind inode() throws first, and the handle stays in the map.
    const FuseFileContext& context = fileContexts().getContext(fi->fh);
    request.line() << "releasedir(path=" << path << ", inode=" << context.inode() << ")";
    fileContexts().removeContext(context);
    request.line() << " -> OK";
    return 0;
  });
}

int readlink(const char* path, char* buffer, size_t size) {
  return serve<"readlink">([&](FuseRequest& request) {
    request.line() << "readlink(path=" << path << ")";
    // The client writes the link's target straight into FUSE's buffer and is given its size as the
    // limit.
    client().readlink(request.caller(), getNormalizedPath(path), buffer, size);
    request.line() << " -> OK";
    return 0;
  });
}

int symlink(const char* target, const char* linkPath) {
  return serve<"symlink">([&](FuseRequest& request) {
    // FUSE passes the link's contents first and the new name second; the line gives the new name
    // first, as path.
    request.line() << "symlink(path=" << linkPath << ", target=" << target << ")";
    const std::string normalizedTarget = getNormalizedPath(target);
    refuseControlFile(normalizedTarget);
    client().symlink(request.caller(), normalizedTarget, getNormalizedPath(linkPath));
    request.line() << " -> OK";
    return 0;
  });
}

int link(const char* existingPath, const char* newPath) {
  return serve<"link">([&](FuseRequest& request) {
    request.line() << "link(path=" << newPath << ", target=" << existingPath << ")";
    const std::string normalizedExisting = getNormalizedPath(existingPath);
    // The existing name is tested before the client is asked, so no hard link to a control file is
    // made.
    refuseControlFile(normalizedExisting);
    client().link(request.caller(), normalizedExisting, getNormalizedPath(newPath));
    request.line() << " -> OK";
    return 0;
  });
}

int mknod(const char* path, mode_t mode, dev_t device) {
  return serve<"mknod">([&](FuseRequest& request) {
    request.line() << "mknod(path=" << path << ", mode=" << octal(mode) << ")";
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    // As in mkdir, but with the minimum for files. The file type bits in the mode survive the
    // guess: S_IFREG | 0644 becomes S_IFREG | 0666 with umask 022, before the minimum is taken off
    // the umask.
    const auto [newMode, umask] =
        getGuessedModeAndUmask(mode, request.umask(), client().configuration().minimalFilePermissions,
                               currentMount().haveUmask);
    client().mknod(request.caller(), normalized, newMode, umask, device);
    request.line() << " -> OK";
    return 0;
  });
}

// The callbacks that take one path, refuse control files and only report success; `call` gets the
// request's caller and the path.
template <RequestName name, typename Call>
int refusingControlFiles(const char* path, Call&& call) {
  // The one template argument names both the statistics entry and the log line, so the two can't
  // drift apart.
  return serve<name>([&](FuseRequest& request) {
    request.line() << name.text << "(path=" << path << ")";
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    call(request.caller(), normalized);
    request.line() << " -> OK";
    return 0;
  });
}

int rmdir(const char* path) {
  // The lambda gets the path already normalised and tested, so it passes it on as it is.
  return refusingControlFiles<"rmdir">(path,
                                       [](const Caller& caller, const std::string& p) { client().rmdir(caller, p); });
}

int unlink(const char* path) {
  return refusingControlFiles<"unlink">(path,
                                        [](const Caller& caller, const std::string& p) { client().unlink(caller, p); });
}

int rename(const char* from, const char* to) {
  return serve<"rename">([&](FuseRequest& request) {
    request.line() << "rename(from=" << from << ", to=" << to << ")";
    const std::string normalizedFrom = getNormalizedPath(from);
    const std::string normalizedTo = getNormalizedPath(to);
    // Both names are tested before the client is called, so that a control file can be neither
    // moved nor replaced and a refusal leaves the tree unchanged.
    refuseControlFile(normalizedFrom);
    refuseControlFile(normalizedTo);
    client().rename(request.caller(), normalizedFrom, normalizedTo);
    request.line() << " -> OK";
    return 0;
  });
}

int access(const char* path, int mask) {
  return serve<"access">([&](FuseRequest& request) {
    request.line() << "access(path=" << path << ", mode=" << octal(mask) << ")";
    const std::string normalized = getNormalizedPath(path);
    // A control file answers OK to any mask without a call to the client; other paths fail through
    // what the client throws.
    if (controlFile(normalized) == nullptr) client().access(request.caller(), normalized, mask);
    request.line() << " -> OK";
    return 0;
  });
}

int getattr(const char* path, struct stat* out) {
  // attributesOfPath writes the whole line itself, and its result is the request's answer.
  // kOpenNode lets an fstat of a file that is still open succeed after its name has gone.
  return serve<"getattr">(
      [&](FuseRequest& request) { return attributesOfPath(request, "getattr", path, out, OfAbsentName::kOpenNode); });
}

int chmod(const char* path, mode_t mode) {
  return serve<"chmod">([&](FuseRequest& request) {
    // The mode is logged without a leading 0, so 0644 appears as mode=644. The client gets it
    // unchanged: no umask plays a part in chmod.
    request.line() << "chmod(path=" << path << ", mode=" << octal(mode) << ")";
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    client().chmod(request.caller(), normalized, mode);
    request.line() << " -> OK";
    return 0;
  });
}

int chown(const char* path, uid_t uid, gid_t gid) {
  return serve<"chown">([&](FuseRequest& request) {
    // An id that is to stay as it is arrives as -1 in an unsigned type, so it is logged as
    // 4294967295. Both ids go on to the client unchanged.
    request.line() << "chown(path=" << path << ", uid=" << uid << ", gid=" << gid << ")";
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    client().chown(request.caller(), normalized, uid, gid);
    request.line() << " -> OK";
    return 0;
  });
}

int utimens(const char* path, const struct timespec times[2]) {
  return serve<"utimens">([&](FuseRequest& request) {
    // The kernel sends no times for "now" on some paths; the library then passes none.
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    // From here on t is used in place of times, so neither the log nor the client sees a null
    // pointer.
    const struct timespec* t = times != nullptr ? times : now;
    request.line() << "utimens(path=" << path;
    const char* names[2] = {"atime", "mtime"};
    for (int i = 0; i < 2; ++i) {
      // The special values sit in tv_nsec, so it is tested before tv_sec, which means nothing
      // beside them. With the access time omitted and a modification time of 1700 s, the line
      // reads "utimens(path=/a, mtime=1700)". Nanoseconds are not logged, but the client gets them
      // in t.
      if (t[i].tv_nsec == UTIME_OMIT) continue;
      request.line() << ", " << names[i] << "=";
      if (t[i].tv_nsec == UTIME_NOW) {
        request.line() << "NOW";
      } else {
        request.line() << t[i].tv_sec;
      }
    }
    request.line() << ")";
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    client().utimens(request.caller(), normalized, t);
    request.line() << " -> OK";
    return 0;
  });
}

int statfs_x(const char* path, struct statvfs* out) {
  return serve<"statfs_x">([&](FuseRequest& request) {
    request.line() << "statfs_x(path=" << path << ")";
    const std::string normalized = getNormalizedPath(path);
    // For a control file the client is asked about the root instead, so that statfs on such a path
    // still gives the figures of a folder the client knows.
    client().statfs(request.caller(), controlFile(normalized) != nullptr ? std::string("/") : normalized, out);
    request.line() << " -> OK";
    return 0;
  });
}

}  // namespace qar::qar_fuse
