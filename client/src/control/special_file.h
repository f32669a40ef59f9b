#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qar_common/caller.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/timeout.h"

namespace qar {

// The control files inside the mount ("/.-stats", "/.-master-connections", ...): files that exist
// only in this client, which the mount front end serves by path without asking the master.
//
// The family shares its rules here: the attributes a control file reports, reading through a text
// that is produced at most once a second, and one-line commands written at offset 0. Concrete
// files derive from the classes below; the bases are virtual so that a file that both reads and
// takes commands holds one StatelessIoSpecialFile part.
//
// Any FUSE thread may call any operation of a file or of its descriptors, several at once; the
// files guard their own state. Failures are thrown: QarError for refusals of the framework
// (kNoSuchFileOrDirectory, kPermissionDenied, kInvalidArgument and
// kOperationNotSupported), Exception with kIoError for a command that cannot be parsed, and
// whatever a concrete file's producer or command throws, unchanged.

// The base of every control file. Owns nothing of the services it shows.
class SpecialFile {
 public:
  // One open cursor on a control file; the front end owns it from open to release.
  class Descriptor {
   public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    virtual ~Descriptor();

    // Copies up to `size` bytes from `offset` into `buffer`; returns the count, 0 at or past the end.
    virtual uint64_t pread(char* buffer, uint64_t offset, uint64_t size) = 0;
    // Takes `size` bytes written at `offset` by `caller`; returns the count taken. The default
    // refuses every write with kPermissionDenied.
    virtual uint64_t pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size);
  };

  // A descriptor that knows its file; the file outlives every descriptor open on it.
  template <class F>
  class FileDescriptor : public Descriptor {
   public:
    explicit FileDescriptor(F& file) : file_(file) {}
    F& file() const { return file_; }

   private:
    F& file_;
  };

  SpecialFile() = default;
  SpecialFile(const SpecialFile&) = delete;
  SpecialFile& operator=(const SpecialFile&) = delete;
  virtual ~SpecialFile();

  virtual std::unique_ptr<Descriptor> open() = 0;
  // open() for `caller`. A file that shows other users' activity is refused (kPermissionDenied) to
  // every caller but root and the client's own user: on a mount other users reach (allow_other) it
  // would show them names, in folders they may not list, and who works on them. Its mode stays 0444,
  // so that a client run by an ordinary user is read by that user whatever default_permissions says.
  std::unique_ptr<Descriptor> openFor(const Caller& caller);
  // A regular file (type 'f', nlink 1) with the file's permission bits and length; every other
  // field is 0. The default is mode 0444 and length 0.
  virtual QarFileAttributes getattr();

  // A truncation (truncate(2), ftruncate(2), an open with O_TRUNC) by `caller`: a control file
  // keeps no bytes to cut, so it changes nothing; it is refused (kPermissionDenied) to a caller
  // whose writes the file does not take, as his write would be.
  void truncateFor(const Caller& caller);

  // Whether `caller` is root or the client's effective user: the users who may read every control
  // file and command the writable ones.
  static bool callerIsPrivileged(const Caller& caller);

 protected:
  // True for a file whose text names other users' files, processes or users; false by default.
  virtual bool showsOtherUsersActivity() const;
  // Whether the file takes writes from `caller`; by default only from the privileged users.
  virtual bool takesWritesFrom(const Caller& caller) const;

  static QarFileAttributes attributes(uint16_t mode, uint64_t length);
};

// A control file whose descriptors carry no state: every read and write goes to the file itself,
// shared by all descriptors open on it. Reads and writes are refused (kOperationNotSupported) unless a
// subclass takes them.
class StatelessIoSpecialFile : public virtual SpecialFile {
 public:
  // Forwards to its file; closing it (destroying it) calls the file's close().
  class Descriptor : public SpecialFile::FileDescriptor<StatelessIoSpecialFile> {
   public:
    explicit Descriptor(StatelessIoSpecialFile& file);
    ~Descriptor() override;
    uint64_t pread(char* buffer, uint64_t offset, uint64_t size) override;
    uint64_t pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size) override;
  };

  std::unique_ptr<SpecialFile::Descriptor> open() override;

  virtual uint64_t pread(char* buffer, uint64_t offset, uint64_t size);
  virtual uint64_t pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size);
  // Called when any descriptor of the file is released; does nothing by default.
  virtual void close();
};

// A read-only control file whose whole text is produced by getDataString() and kept for one
// second, so that a stat and the reads that follow it see one text of the reported length.
// Writes are refused with kOperationNotSupported. The cache mutex is held while getDataString() runs: two
// readers never produce the text at once, and the producer must not use this file again. The text's
// age is measured on the clock given at construction, which must outlive the file.
class CachedReadSpecialFile : public virtual StatelessIoSpecialFile {
 public:
  static constexpr std::chrono::nanoseconds kCacheLifetime = std::chrono::seconds(1);

  explicit CachedReadSpecialFile(const Clock& clock = realClock());

  // Mode 0444; the length of the (cached or newly produced) text.
  QarFileAttributes getattr() override;
  uint64_t pread(char* buffer, uint64_t offset, uint64_t size) override;
  // Drops the cached text: the next access produces a fresh one.
  void close() override;

  // The cached text, produced anew when there is none or it is a second old. An empty text is
  // never kept. When the producer throws, the exception passes and the cache stays as it was.
  std::string getDataStringWithCache();
  void dropCachedContents();

 protected:
  // The whole text of the file; runs with the cache mutex held.
  virtual std::string getDataString() = 0;

 private:
  // Tests stretch the lifetime of the text in the cache.
  friend class CachedReadSpecialFileTestPeer;

  std::mutex mutex_;
  std::string cachedText_;
  const Clock& clock_;
  Timeout cacheTimeout_;
};

// A control file that takes one-line commands: one write at offset 0, trailing blanks and line
// ends cut, handed to parseCommand(). Reads are refused with kOperationNotSupported unless a subclass reads.
//
// Only root and the user the client runs as may command: the caller is the one the front end hands
// to the write with the request. The mode stays 0666 so that a client run by an ordinary user
// can be steered by that user under default_permissions; the rule is kept here instead.
class WritableSpecialFile : public virtual StatelessIoSpecialFile {
 public:
  // Mode 0666, length 0.
  QarFileAttributes getattr() override;
  // Refuses a caller other than root and the client's own user (kPermissionDenied, nothing parsed),
  // an offset other than 0 (kInvalidArgument) and a command parseCommand() does not take (Exception
  // with kIoError, "special file: could not parse '<command>'"); returns `size` otherwise.
  uint64_t pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size) override;

  // The text written, without its trailing blanks, tabs, line feeds, vertical tabs and carriage
  // returns (a form feed stays).
  static std::string trimCommand(const char* buffer, uint64_t size);

 protected:
  // True when the command was understood and carried out; the default understands nothing.
  virtual bool parseCommand(const std::string& command);
};

// A control file that shows a cached text and takes commands; an accepted command drops the
// cached text so that the next read shows its effect.
class RwSpecialFile : public virtual CachedReadSpecialFile, public virtual WritableSpecialFile {
 public:
  // Mode 0666; the length of the text.
  QarFileAttributes getattr() override;
  uint64_t pwrite(const Caller& caller, const char* buffer, uint64_t offset, uint64_t size) override;
};

// Stands on a blocked path: every stat and open fails with kNoSuchFileOrDirectory, so the path looks absent
// whatever the volume holds under that name.
class NonexistentSpecialFile : public SpecialFile {
 public:
  std::unique_ptr<Descriptor> open() override;
  QarFileAttributes getattr() override;
};

}  // namespace qar
