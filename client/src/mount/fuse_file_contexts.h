// The handles the front end gives FUSE for open files, directories and control files.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "control/special_file.h"
#include "mount/directory_snapshot.h"

namespace qar {

// What one FUSE handle stands for: a data-service descriptor, a directory's inode (with the listing
// its stream reads) or an open control file, whose descriptor it owns. Only a directory's listing
// changes after it is made; a context is used by the requests on its handle only, and those that
// touch the listing come one at a time: libfuse holds the handle's lock across a readdir, and the
// kernel sends releasedir only after every readdir of the handle has been answered.
// Throws only from the accessors (see there).
class FuseFileContext {
 public:
  enum class Type { kDescriptor = 0,
                    kInode = 1,
                    kSpecial = 2 };

  static FuseFileContext descriptorContext(uint64_t id, uint64_t descriptor);
  static FuseFileContext inodeContext(uint64_t id, uint32_t inode);
  static FuseFileContext specialContext(uint64_t id, std::unique_ptr<SpecialFile::Descriptor> descriptor);

  FuseFileContext(FuseFileContext&&) = default;
  FuseFileContext(const FuseFileContext&) = delete;
  FuseFileContext& operator=(const FuseFileContext&) = delete;

  uint64_t id() const { return id_; }
  Type type() const { return type_; }

  // Each accessor needs a context of its own kind; one of another kind (a request FUSE does not
  // send for handles made by the callbacks) throws Exception with kInvalidFileDescriptor, which
  // the request answers with -EBADF.
  uint32_t inode() const;
  uint64_t descriptor() const;
  SpecialFile::Descriptor& specialDescriptor() const;
  // The listing a directory handle's stream reads (null until its first read), shared with other
  // handles (DirectorySnapshots); replaced when the stream starts again.
  const std::shared_ptr<const DirectorySnapshot>& directorySnapshot() const;
  void setDirectorySnapshot(std::shared_ptr<const DirectorySnapshot> snapshot);

 private:
  FuseFileContext(uint64_t id, Type type) : id_(id), type_(type) {}

  uint64_t id_;
  uint64_t descriptor_ = 0;
  uint32_t inode_ = 0;
  std::unique_ptr<SpecialFile::Descriptor> specialDescriptor_;
  std::shared_ptr<const DirectorySnapshot> directorySnapshot_;
  Type type_;
};

// Every open handle, by number. Numbers start at 0 and are never issued twice in a run. The map
// has room for 10007 buckets from the start and never rehashes: more handles share buckets.
// Any thread; the mutex is held only inside the three operations. A context returned by
// getContext stays valid until its handle's release removes it (FUSE sends that last). Throws
// std::out_of_range (getContext of an unknown handle) and std::bad_alloc.
class FileContextsMap {
 public:
  FileContextsMap();
  FileContextsMap(const FileContextsMap&) = delete;
  FileContextsMap& operator=(const FileContextsMap&) = delete;

  // The new context, numbered with the next number.
  FuseFileContext& addDescriptor(uint64_t descriptor);
  FuseFileContext& addInode(uint32_t inode);
  FuseFileContext& addSpecial(std::unique_ptr<SpecialFile::Descriptor> descriptor);

  FuseFileContext& getContext(uint64_t handle);
  // Removes and destroys the context (and the control-file descriptor it owns); an absent number is
  // ignored.
  void removeContext(const FuseFileContext& context);

  // Removes every context. Open control-file contexts refer to the client's control files, so
  // whoever destroys the client clears the map first.
  void clear();

  size_t size() const;
  size_t bucketCount() const;

 private:
  template <typename Make>
  FuseFileContext& add(Make&& make);

  uint64_t nextContextId_ = 0;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, FuseFileContext> contexts_;
};

}  // namespace qar
