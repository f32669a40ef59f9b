// The file, extended-attribute and lock callbacks.
#include <fcntl.h>
#include <linux/fuse.h>

#include "mount/fuse_callbacks_internal.h"
#include "mount/fuse_flags.h"
#include "mount/fuse_request_loop.h"

namespace qar::qar_fuse {

using namespace fuse_internal;

// The callbacks on a file handle that succeed at once on an open control file: the text, then the
// call with the request's caller and the handle's descriptor, then " -> OK".
template <RequestName name, typename Text, typename Call>
int onFileHandle(fuse_file_info* fi, Text&& text, Call&& call) {
  return serve<name>([&](FuseRequest& request) {
    const FuseFileContext& context = fileContexts().getContext(fi->fh);
    if (context.type() == FuseFileContext::Type::kSpecial) return 0;
    const uint64_t descriptor = context.descriptor();
    if (request.logging()) text(request.line(), descriptor);
    call(request.caller(), descriptor);
    request.line() << " -> OK";
    return 0;
  });
}

namespace {

// `path` as the FUSE library gave it. A failure leaves the kernel's attributes for their time-out,
// as before this call existed; it is not worth a line.
void dropKernelAttributes(const char* path, const Caller& caller) {
  FuseMountContext* mount = findCurrentMount();
  if (mount != nullptr && mount->kernelFiles) mount->kernelFiles->invalidateAttributes(path, static_cast<pid_t>(caller.pid));
}

}  // namespace

int create(const char* path, mode_t mode, fuse_file_info* fi) {
  return serve<"create">([&](FuseRequest& request) {
    if (request.logging()) {
      request.line() << "create(path=" << path << ", mode=" << octal(mode) << ", flags=" << openFlagsToString(fi->flags)
                     << ")";
    }
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    const auto [newMode, umask] =
        getGuessedModeAndUmask(mode, request.umask(), client().configuration().minimalFilePermissions,
                               currentMount().haveUmask);
    const uint64_t descriptor = client().create(request.caller(), normalized, newMode, umask, fi->flags);
    fi->fh = fileContexts().addDescriptor(descriptor).id();
    if (FileEnds::bypassesKernelPages(fi->flags, newMode)) fi->direct_io = 1;
    request.line() << " -> descriptor=" << descriptor;
    return 0;
  });
}

int open(const char* path, fuse_file_info* fi) {
  return serve<"open">([&](FuseRequest& request) {
    const std::string normalized = getNormalizedPath(path);
    if (SpecialFile* file = controlFile(normalized)) {
      fi->direct_io = 1;
      fi->keep_cache = 0;
      fi->fh = fileContexts().addSpecial(file->openFor(request.caller())).id();
      return 0;
    }
    if (request.logging()) {
      request.line() << "open(path=" << path << ", flags=" << openFlagsToString(fi->flags) << ")";
    }
    QarClient::OpenResult result;
    try {
      result = client().open(request.caller(), normalized, fi->flags);
    } catch (const QarError& e) {
      if (e.status() != kNoSuchFileOrDirectory) throw;
      // The kernel opens (rather than creates) only a name it holds an entry for, and trusts that
      // entry until its time-out, also after another client removed the name. ESTALE makes it walk
      // the path once more and ask for the name again: an O_CREAT open then creates the file, and
      // one without it fails with ENOENT. The client's open asked the master for the name and kept
      // no entry that shows it present, so that question reaches the master.
      return request.failWithStatus(kStaleFileHandle);
    }
    fi->fh = fileContexts().addDescriptor(result.descriptor).id();
    // The node the kernel reads the descriptor's pages through, which no name may lead to later.
    if (const std::optional<uint64_t> node = FuseRequestLoop::currentKernelNode(FUSE_OPEN)) {
      client().openedThroughKernelNode(result.descriptor, *node);
    }
    // Else fstat, and lseek(SEEK_END), show the length the kernel keeps for its time-out.
    if (result.kernelAttributesStale) dropKernelAttributes(path, request.caller());
    // Without the cache bit the kernel drops the file's cached pages at open: what remains here
    // of dropping the cache.
    const bool dataCache = client().configuration().dataCache;
    const bool keep = dataCache && result.keepCache;
    fi->keep_cache = keep ? 1 : 0;
    // The kernel cuts reads through its cache at the length it keeps, which another client's change
    // made old: direct reads go past it.
    if (result.directIo) fi->direct_io = 1;
    request.line() << " -> descriptor=" << result.descriptor;
    // Before the cache decision, which ends the line.
    if (result.directIo) request.line() << " direct_io";
    if (dataCache) request.line() << (keep ? " keep_cache" : " drop_cache");
    return 0;
  });
}

int release(const char* path, fuse_file_info* fi) {
  return serve<"release">([&](FuseRequest& request) {
    const FuseFileContext& context = fileContexts().getContext(fi->fh);
    if (context.type() == FuseFileContext::Type::kSpecial) {
      fileContexts().removeContext(context);
      return 0;
    }
    const uint64_t descriptor = context.descriptor();
    request.line() << "release(path=" << path << ", descriptor=" << descriptor << ")";
    try {
      client().release(request.caller(), descriptor);
    } catch (...) {
      fileContexts().removeContext(context);
      throw;
    }
    fileContexts().removeContext(context);
    request.line() << " -> OK";
    return 0;
  });
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return serve<"read">([&](FuseRequest& request) {
    const FuseFileContext& context = fileContexts().getContext(fi->fh);
    if (context.type() == FuseFileContext::Type::kSpecial) {
      return static_cast<int>(context.specialDescriptor().pread(buffer, offset, size));
    }
    const uint64_t descriptor = context.descriptor();
    request.line() << "read(path=" << path << ", descriptor=" << descriptor << ", size=" << size
                   << ", offset=" << offset << ")";
    const int result = static_cast<int>(client().read(request.caller(), descriptor, buffer, size, offset));
    request.line() << " -> " << result;
    return result;
  });
}

int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  return serve<"write">([&](FuseRequest& request) {
    const FuseFileContext& context = fileContexts().getContext(fi->fh);
    if (context.type() == FuseFileContext::Type::kSpecial) {
      return static_cast<int>(context.specialDescriptor().pwrite(request.caller(), data, offset, size));
    }
    const uint64_t descriptor = context.descriptor();
    request.line() << "write(path=" << path << ", descriptor=" << descriptor << ", size=" << size
                   << ", offset=" << offset << ")";
    const QarClient::WriteSource source =
        fi->writepage ? QarClient::WriteSource::kKernelPages : QarClient::WriteSource::kDescriptor;
    // The flags as the descriptor has them now: fcntl may have set or cleared O_APPEND since the open.
    const bool appends = (fi->flags & O_APPEND) != 0;
    uint64_t placedAt = 0;
    const int result = static_cast<int>(client().write(request.caller(), getNormalizedPath(path), descriptor, data,
                                                       size, offset, source, appends, &placedAt));
    // An append the kernel placed at an old end of the file went to its end.
    if (placedAt != static_cast<uint64_t>(offset)) request.line() << " at end " << placedAt;
    request.line() << " -> " << result;
    return result;
  });
}

int ftruncate(const char* path, off_t size, fuse_file_info* fi) {
  return serve<"ftruncate">([&](FuseRequest& request) {
    const FuseFileContext& context = fileContexts().getContext(fi->fh);
    if (context.type() == FuseFileContext::Type::kSpecial) {
      // An open with O_TRUNC arrives here too. Control files cannot be renamed, so the path still
      // names the file the handle was opened on.
      SpecialFile* file = controlFile(getNormalizedPath(path));
      if (file == nullptr) throw QarError(kPermissionDenied);
      file->truncateFor(request.caller());
      return 0;
    }
    const uint64_t descriptor = context.descriptor();
    if (request.logging()) request.line() << "ftruncate(path=" << path << ", size=" << size << ")";
    client().ftruncate(request.caller(), getNormalizedPath(path), descriptor, size);
    request.line() << " -> OK";
    return 0;
  });
}

int fgetattr(const char* path, struct stat* out, fuse_file_info* fi) {
  return serve<"fgetattr">([&](FuseRequest& request) {
    const FuseFileContext& context = fileContexts().getContext(fi->fh);
    // A control file's handle, or any other not of an open file, answers by the path as getattr.
    if (context.type() != FuseFileContext::Type::kDescriptor) return attributesOfPath(request, "fgetattr", path, out);
    const uint64_t descriptor = context.descriptor();
    request.line() << "fgetattr(path=" << path << ", descriptor=" << descriptor << ")";
    client().fgetattr(request.caller(), getNormalizedPath(path), descriptor, out);
    describeAttributes(request, *out);
    return 0;
  });
}

int truncate(const char* path, off_t size) {
  return serve<"truncate">([&](FuseRequest& request) {
    const std::string normalized = getNormalizedPath(path);
    if (SpecialFile* file = controlFile(normalized)) {
      file->truncateFor(request.caller());
      return 0;
    }
    request.line() << "truncate(path=" << path << ", size=" << size << ")";
    client().truncate(request.caller(), normalized, size);
    request.line() << " -> OK";
    return 0;
  });
}

int flush(const char* path, fuse_file_info* fi) {
  return onFileHandle<"flush">(
      fi,
      [&](BasicMessageBuilder<char>& line, uint64_t descriptor) {
        line << "flush(path=" << path << ", descriptor=" << descriptor << ")";
      },
      [&](const Caller& caller, uint64_t descriptor) { client().flush(caller, getNormalizedPath(path), descriptor); });
}

int fsync(const char* path, int datasync, fuse_file_info* fi) {
  return onFileHandle<"fsync">(
      fi,
      [&](BasicMessageBuilder<char>& line, uint64_t descriptor) {
        line << "fsync(path=" << path << ", descriptor=" << descriptor << ", dataOnly=" << datasync << ")";
      },
      [&](const Caller& caller, uint64_t descriptor) { client().fsync(caller, descriptor); });
}

int getxattr(const char* path, const char* name, char* value, size_t size) {
  // Names of other systems are refused before the request is counted: the kernel asks for them
  // on every access and they never exist here.
  if (name != nullptr && QarClient::isUnsupportedAttribute(name)) return -ENOTSUP;
  return serve<"getxattr">([&](FuseRequest& request) {
    request.line() << "getxattr(path=" << path << ", attr=" << name << ", maxLength=" << size << ")";
    const std::string normalized = getNormalizedPath(path);
    if (controlFile(normalized) != nullptr) throw QarError(kAttributeNotFound);
    const int result =
        static_cast<int>(client().getxattr(request.caller(), normalized, name != nullptr ? name : "", value, size));
    request.line() << " -> " << result;
    return result;
  });
}

int listxattr(const char* path, char* list, size_t size) {
  return serve<"listxattr">([&](FuseRequest& request) {
    request.line() << "listxattr(path=" << path << ", maxLength=" << size << ")";
    const std::string normalized = getNormalizedPath(path);
    const int result = controlFile(normalized) != nullptr
                           ? 0
                           : static_cast<int>(client().listxattr(request.caller(), normalized, list, size));
    request.line() << " -> " << result;
    return result;
  });
}

int setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return serve<"setxattr">([&](FuseRequest& request) {
    if (request.logging()) {
      request.line() << "setxattr(path=" << path << ", attr=" << name << ", data=" << xattrValueToString(value, size)
                     << ", size=" << size << ", flags=" << flagToString(flags, kXattrStringifiedFlags) << ")";
    }
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    client().setxattr(request.caller(), normalized, name != nullptr ? name : "", value, size, flags);
    request.line() << " -> OK";
    return 0;
  });
}

int removexattr(const char* path, const char* name) {
  return serve<"removexattr">([&](FuseRequest& request) {
    request.line() << "removexattr(path=" << path << ", attr=" << name << ")";
    const std::string normalized = getNormalizedPath(path);
    refuseControlFile(normalized);
    client().removexattr(request.caller(), normalized, name != nullptr ? name : "");
    request.line() << " -> OK";
    return 0;
  });
}

int poll(const char* path, fuse_file_info*, fuse_pollhandle* handle, unsigned*) {
  return serve<"poll">([&](FuseRequest& request) {
    request.line() << "poll(path=" << path << ") -> NOT IMPLEMENTED";
    if (handle != nullptr) fuse_pollhandle_destroy(handle);
    return -ENOSYS;
  });
}

namespace {

// A descriptor kept open reads through the kernel's pages of the file and sees its length as the
// kernel last heard it; the writes of the lock's last holder on another client made both stale.
// The FUSE library gives the kernel a node per name: the file's other names open here (hard links)
// have pages of their own, in whichever process keeps them open. Each descriptor's node is known
// from the kernel's request that opened it, or that asks for this lock; only one opened otherwise
// (a creation) is searched for by its name. `path` as the FUSE library
// gave it: the kernel's name of the file.
void dropKernelCopy(const char* path, const Caller& caller, uint64_t descriptor) {
  FuseMountContext* mount = findCurrentMount();
  if (mount == nullptr || !mount->kernelFiles) return;
  std::optional<uint64_t> locking = FuseRequestLoop::currentKernelNode(FUSE_SETLKW);
  if (!locking) locking = FuseRequestLoop::currentKernelNode(FUSE_SETLK);
  if (locking) client().openedThroughKernelNode(descriptor, *locking);
  const KernelAttributeRecord::KernelCopies copies = client().kernelCopiesOfOpenFile(descriptor);
  const pid_t pid = static_cast<pid_t>(caller.pid);
  int result = copies.nodes.empty() ? -ENOENT : mount->kernelFiles->invalidateNodes(copies.nodes);
  const std::string own = getNormalizedPath(path);
  if (!copies.ownNodeKnown) {
    const int found = mount->kernelFiles->invalidate(path, pid);
    if (result == 0 || result == -ENOENT) result = found;
  }
  for (const std::string& name : copies.namesWithoutNode) {
    if (name == own && !copies.ownNodeKnown) continue;
    const int other = mount->kernelFiles->invalidate(name, pid);
    if (result == 0 || result == -ENOENT) result = other;
  }
  // Not found: the kernel holds nothing of the file that this call could reach.
  if (result == 0 || result == -ENOENT) return;
  static LogRateLimiter warnings(LogRateLimiter::kDefaultInterval);
  if (result == KernelFileInvalidator::kStillDropping) {
    warnings.warn("kernel copy: still dropping",
                  std::string("The kernel's pages of ") + path +
                      " were still being dropped after locking it (a read waits behind a request queued after the "
                      "lock's); reads through descriptors opened before may be stale until it ends");
    return;
  }
  warnings.warn("kernel copy: " + strerrno(-result),
                std::string("Could not make the kernel drop its pages of ") + path + " after locking it: " +
                    strerrno(-result) + "; reads through descriptors opened before may be stale");
}

}  // namespace

int flock(const char* path, fuse_file_info* fi, int operation) {
  return onFileHandle<"flock">(
      fi,
      [&](BasicMessageBuilder<char>& line, uint64_t descriptor) {
        line << "flock(path=" << path << ", descriptor=" << descriptor
             << ", flags=" << flagsToString(operation, kFlockStringifiedFlags) << ")";
      },
      [&](const Caller& caller, uint64_t descriptor) {
        if (client().flock(caller, getNormalizedPath(path), descriptor, operation)) {
          dropKernelCopy(path, caller, descriptor);
        }
      });
}

int lock(const char* path, fuse_file_info* fi, int command, struct flock* lock) {
  return onFileHandle<"lock">(
      fi,
      [&](BasicMessageBuilder<char>& line, uint64_t descriptor) {
        line << "lock(path=" << path << ", descriptor=" << descriptor << ", owner=" << fi->lock_owner
             << ", cmd=" << flagToString(command, kLockCommandStringifiedFlags)
             << ", type=" << flagToString(lock->l_type, kLockTypeStringifiedFlags) << ", start=" << lock->l_start
             << ", len=" << lock->l_len << ")";
      },
      [&](const Caller& caller, uint64_t descriptor) {
        if (lock->l_whence != SEEK_SET || lock->l_len < 0) throw QarError(kOperationNotSupported);
        if (client().lock(caller, getNormalizedPath(path), descriptor, fi->lock_owner, command, lock)) {
          dropKernelCopy(path, caller, descriptor);
        }
      });
}

}  // namespace qar::qar_fuse
