/*
 * Keeps the table that turns the number in a FUSE handle into its context. The add methods draw
 * the next number and build a context of one kind under the mutex; getContext finds it again, and
 * the context's accessors then check the kind before giving out a field. Removal takes contexts
 * out under the mutex and destroys them after it is released.
 */
#include "mount/fuse_file_contexts.h"

#include <string>
#include <utility>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// The first prime not below 10000.
constexpr size_t kBuckets = 10007;

// Gives, for example, "file handle 3 is not a directory".
[[noreturn]] void refuseKind(uint64_t id, const char* wanted) {
  throw Exception("file handle " + std::to_string(id) + " is not " + wanted, kInvalidFileDescriptor);
}

}  // namespace

// Each factory fills the one field of its kind and leaves the others zero or null; type_ tells
// which field counts.
FuseFileContext FuseFileContext::descriptorContext(uint64_t id, uint64_t descriptor) {
  FuseFileContext context(id, Type::kDescriptor);
  context.descriptor_ = descriptor;
  return context;
}

FuseFileContext FuseFileContext::inodeContext(uint64_t id, uint32_t inode) {
  FuseFileContext context(id, Type::kInode);
  context.inode_ = inode;
  return context;
}

FuseFileContext FuseFileContext::specialContext(uint64_t id, std::unique_ptr<SpecialFile::Descriptor> descriptor) {
  FuseFileContext context(id, Type::kSpecial);
  context.specialDescriptor_ = std::move(descriptor);
  return context;
}

uint32_t FuseFileContext::inode() const {
  if (type_ != Type::kInode) refuseKind(id_, "a directory");
  return inode_;
}

uint64_t FuseFileContext::descriptor() const {
  if (type_ != Type::kDescriptor) refuseKind(id_, "an open file");
  return descriptor_;
}

SpecialFile::Descriptor& FuseFileContext::specialDescriptor() const {
  // A null pointer is refused as well, so that the reference returned has an object behind it.
  if (type_ != Type::kSpecial || !specialDescriptor_) refuseKind(id_, "an open control file");
  return *specialDescriptor_;
}

// The reference is to the member itself, so a later setDirectorySnapshot changes what it shows;
// copy the pointer to keep a listing longer.
const std::shared_ptr<const DirectorySnapshot>& FuseFileContext::directorySnapshot() const {
  if (type_ != Type::kInode) refuseKind(id_, "a directory");
  return directorySnapshot_;
}

void FuseFileContext::setDirectorySnapshot(std::shared_ptr<const DirectorySnapshot> snapshot) {
  if (type_ != Type::kInode) refuseKind(id_, "a directory");
  directorySnapshot_ = std::move(snapshot);
}

FileContextsMap::FileContextsMap() : contexts_(kBuckets) {
  // With no limit on the load, an insertion never makes the table grow.
  contexts_.max_load_factor(std::numeric_limits<float>::infinity());
}

template <typename Make>
FuseFileContext& FileContextsMap::add(Make&& make) {
  // Number and insertion share one lock, so two threads can't draw the same number. If make
  // throws, its number is skipped. The reference returned outlives the lock because map nodes stay
  // put when others come or go.
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextContextId_++;
  return contexts_.emplace(id, make(id)).first->second;
}

FuseFileContext& FileContextsMap::addDescriptor(uint64_t descriptor) {
  return add([&](uint64_t id) { return FuseFileContext::descriptorContext(id, descriptor); });
}

FuseFileContext& FileContextsMap::addInode(uint32_t inode) {
  return add([&](uint64_t id) { return FuseFileContext::inodeContext(id, inode); });
}

FuseFileContext& FileContextsMap::addSpecial(std::unique_ptr<SpecialFile::Descriptor> descriptor) {
  // The lambda runs once, so moving out of the captured pointer is sound.
  return add([&](uint64_t id) { return FuseFileContext::specialContext(id, std::move(descriptor)); });
}

FuseFileContext& FileContextsMap::getContext(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return contexts_.at(handle);
}

void FileContextsMap::removeContext(const FuseFileContext& context) {
  // The context is destroyed outside the mutex: a control file's descriptor may do work on close.
  std::unordered_map<uint64_t, FuseFileContext>::node_type removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry is found by number, not by address; extract moves the whole node out without
    // destroying the context.
    removed = contexts_.extract(context.id());
  }
}

void FileContextsMap::clear() {
  // The empty map is made ready before the swap: the live map is touched only under the mutex.
  std::unordered_map<uint64_t, FuseFileContext> removed(kBuckets);
  // swap exchanges the load limit too, so without this line the live map would rehash after a
  // clear. nextContextId_ is left alone, so numbers go on.
  removed.max_load_factor(std::numeric_limits<float>::infinity());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(contexts_);
  }
}

size_t FileContextsMap::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contexts_.size();
}

size_t FileContextsMap::bucketCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contexts_.bucket_count();
}

}  // namespace qar
