/*
 * Supplies the default behaviour of control files: who may open or write them, what attributes
 * they show, and how reads and writes reach them. Stateless files hand out descriptors that
 * forward to the file itself, so its open handles share one state. Readable files serve slices of
 * a text that is produced on demand and cached under a mutex. Writable ones check the caller, trim
 * the bytes and pass them to parseCommand; the read-write kind also drops the cached text after a
 * successful command.
 */
#include "control/special_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/qar_status.h"

namespace qar {

SpecialFile::Descriptor::~Descriptor() = default;

// The default for descriptors that do not override it: writing is refused to everyone, root
// included.
uint64_t SpecialFile::Descriptor::pwrite(const Caller& /*caller*/, const char* /*buffer*/, uint64_t /*offset*/,
                                         uint64_t /*size*/) {
  throw QarError(kPermissionDenied);
}

SpecialFile::~SpecialFile() = default;

// The check runs before open(), so a refused caller causes no descriptor to be made. It applies
// only to files that override showsOtherUsersActivity().
std::unique_ptr<SpecialFile::Descriptor> SpecialFile::openFor(const Caller& caller) {
  if (showsOtherUsersActivity() && !callerIsPrivileged(caller)) {
    throw QarError(kPermissionDenied);
  }
  return open();
}

QarFileAttributes SpecialFile::getattr() { return attributes(0444, 0); }

// Changes no content; it only decides whether the caller may truncate, by the same rule as for
// writing.
void SpecialFile::truncateFor(const Caller& caller) {
  if (!takesWritesFrom(caller)) throw QarError(kPermissionDenied);
}

bool SpecialFile::callerIsPrivileged(const Caller& caller) {
  // The client usually runs as root: a command from any other local user would steer a root process.
  return caller.uid == 0 || caller.uid == static_cast<uint32_t>(geteuid());
}

bool SpecialFile::showsOtherUsersActivity() const { return false; }

bool SpecialFile::takesWritesFrom(const Caller& caller) const { return callerIsPrivileged(caller); }

QarFileAttributes SpecialFile::attributes(uint16_t mode, uint64_t length) {
  QarFileAttributes result;
  result.type = 'f';
  result.mode = mode;
  result.nlink = 1;
  result.length = length;
  return result;
}

StatelessIoSpecialFile::Descriptor::Descriptor(StatelessIoSpecialFile& file) : FileDescriptor(file) {}

// Calls into the file once more, so the file must outlive its descriptors.
StatelessIoSpecialFile::Descriptor::~Descriptor() {
  // A destructor must not throw; close() of the framework's files only drops a cached text.
  try {
    file().close();
  } catch (...) {
  }
}

uint64_t StatelessIoSpecialFile::Descriptor::pread(char* buffer, uint64_t offset, uint64_t size) {
  return file().pread(buffer, offset, size);
}

uint64_t StatelessIoSpecialFile::Descriptor::pwrite(const Caller& caller, const char* buffer, uint64_t offset,
                                                    uint64_t size) {
  return file().pwrite(caller, buffer, offset, size);
}

std::unique_ptr<SpecialFile::Descriptor> StatelessIoSpecialFile::open() {
  return std::make_unique<StatelessIoSpecialFile::Descriptor>(*this);
}

uint64_t StatelessIoSpecialFile::pread(char* /*buffer*/, uint64_t /*offset*/, uint64_t /*size*/) {
  throw QarError(kOperationNotSupported);
}

uint64_t StatelessIoSpecialFile::pwrite(const Caller& /*caller*/, const char* /*buffer*/, uint64_t /*offset*/,
                                        uint64_t /*size*/) {
  throw QarError(kOperationNotSupported);
}

void StatelessIoSpecialFile::close() {}

CachedReadSpecialFile::CachedReadSpecialFile(const Clock& clock)
    : clock_(clock), cacheTimeout_(kCacheLifetime, clock) {}

// The size comes from the same cached text that pread serves, so asking for attributes may run the
// producer and may throw what it throws.
QarFileAttributes CachedReadSpecialFile::getattr() { return attributes(0444, getDataStringWithCache().size()); }

uint64_t CachedReadSpecialFile::pread(char* buffer, uint64_t offset, uint64_t size) {
  // A copy of its own, so another thread that drops the cache cannot pull the bytes away during
  // the memcpy.
  const std::string text = getDataStringWithCache();
  // Also keeps the subtraction below from wrapping. With a text of 10 bytes, offset 8 and size 100
  // copy 2 bytes, and offset 10 reports the end.
  if (offset >= text.size()) {
    return 0;
  }
  const uint64_t count = std::min<uint64_t>(size, text.size() - offset);
  std::memcpy(buffer, text.data() + offset, count);
  return count;
}

// The cache belongs to the file, not to a descriptor: closing one handle makes the next read
// through another produce the text anew.
void CachedReadSpecialFile::close() { dropCachedContents(); }

std::string CachedReadSpecialFile::getDataStringWithCache() {
  // Held while the text is produced, so simultaneous readers wait for one result. getDataString()
  // must therefore not call back into the cache methods: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty means "nothing cached", so a producer that returns an empty text is asked again each
  // time.
  if (cachedText_.empty() || cacheTimeout_.expired()) {
    // Produced into a local first: a throwing producer leaves the old text and its age alone.
    std::string text = getDataString();
    cachedText_ = std::move(text);
    cacheTimeout_.reset();
  }
  return cachedText_;
}

void CachedReadSpecialFile::dropCachedContents() {
  std::lock_guard<std::mutex> lock(mutex_);
  cachedText_.clear();
}

// The mode shows the file as writable by all; the caller is judged in pwrite.
QarFileAttributes WritableSpecialFile::getattr() { return attributes(0666, 0); }

// Trims the end only, so "flush \n" becomes "flush" while leading blanks stay. Text made up of
// nothing but these blanks becomes empty.
std::string WritableSpecialFile::trimCommand(const char* buffer, uint64_t size) {
  std::string text(buffer, size);
  const std::string::size_type end = text.find_last_not_of(" \t\n\v\r");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

uint64_t WritableSpecialFile::pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size) {
  if (!takesWritesFrom(caller)) {
    throw QarError(kPermissionDenied);
  }
  // A command has to arrive whole in one write; a continuation at a later offset is refused, not
  // appended.
  if (offset != 0) {
    throw QarError(kInvalidArgument);
  }
  const std::string command = trimCommand(buffer, size);
  if (!parseCommand(command)) {
    // The family's default status (22) and the message exactly as the user wrote it.
    throw Exception("special file: could not parse '" + command + "'");
  }
  // Reports the untrimmed size, so that the writer sees a complete write and does not send the
  // rest again.
  return size;
}

// Accepts nothing by default, so a write fails as unparsable unless a derived class overrides
// this.
bool WritableSpecialFile::parseCommand(const std::string& /*command*/) { return false; }

QarFileAttributes RwSpecialFile::getattr() { return attributes(0666, getDataStringWithCache().size()); }

uint64_t RwSpecialFile::pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size) {
  WritableSpecialFile::pwrite(caller, buffer, offset, size);
  // Comes after the command has taken effect, so that the next read shows the new state. A refused
  // or failed command throws above and leaves the cache alone.
  dropCachedContents();
  return size;
}

// Throwing here and in getattr() makes a path look absent although the file object exists.
std::unique_ptr<SpecialFile::Descriptor> NonexistentSpecialFile::open() { throw QarError(kNoSuchFileOrDirectory); }

QarFileAttributes NonexistentSpecialFile::getattr() { throw QarError(kNoSuchFileOrDirectory); }

}  // namespace qar
