// A store of text lines for people watching the client live: the operation log and the
// metadata-change log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "control/special_file.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/tail_buffer.h"

namespace qar {

template <typename Char>
class Oplog;

// Copies lines to a file while startLoggingToFile has one open, and keeps the most recent lines in
// memory once enableInMemoryOplog() made its tail (2 x capacity bytes); with neither, addEntry does
// nothing. Each line is stored as a local timestamp with microseconds, a blank, the line (escaped
// as logEntryText does, so that a line break in a path cannot start a line) and "\n"; the file
// starts with the logger's "----- NEW SESSION (" line.
//
// Owns its file logger and its tail. Any thread may call any member; one mutex guards the file
// logger, the tail and the status, so that the file and the tail receive lines in one order and
// readers of the tail see whole lines. startLoggingToFile throws Exception (kIoError) when the file
// cannot be opened; everything else throws only std::bad_alloc.
template <>
class Oplog<char> {
 public:
  // The tail as a growing read-only control file ("/.-oplog", "/.-metachanges"). Its first open
  // makes the tail; a descriptor reads from the oldest byte still held when it was opened, so offsets
  // stay those of the length a stat reported. Writes fail with kPermissionDenied. Refers to its log,
  // which must outlive it; any thread.
  class OplogFile : public SpecialFile {
   public:
    class OplogDescriptor : public SpecialFile::FileDescriptor<OplogFile> {
     public:
      OplogDescriptor(OplogFile& file, uint64_t startOffset);
      uint64_t pread(char* buffer, uint64_t offset, uint64_t size) override;

     private:
      const uint64_t startOffset_;
    };

    // The length the files never grow past (100 TiB): reads stop there.
    static constexpr uint64_t kSizeLimit = uint64_t{100} << 40;

    explicit OplogFile(Oplog<char>& oplog, uint64_t sizeLimit = kSizeLimit);

    std::unique_ptr<Descriptor> open() override;
    // Mode 0444; the bytes appended since the tail was made (up to the size limit), 0 before.
    QarFileAttributes getattr() override;

   protected:
    // True: the lines carry every caller's uid, pid and path, or other clients' changes by name.
    bool showsOtherUsersActivity() const override;

   private:
    Oplog<char>& oplog_;
    const uint64_t sizeLimit_;
  };

  static constexpr uint64_t kOperationLogCapacity = uint64_t{2} << 20;
  static constexpr uint64_t kMetadataChangeLogCapacity = uint64_t{16} << 20;

  explicit Oplog(uint64_t capacity);
  ~Oplog();
  Oplog(const Oplog&) = delete;
  Oplog& operator=(const Oplog&) = delete;

  // Starts copying lines to `path` (appending to what it holds), replacing an earlier file. When the
  // file cannot be opened the earlier file and the status stay and the exception leaves.
  void startLoggingToFile(const std::string& path);
  // Ends the file copy, if any.
  void stopLoggingToFile();
  // "not logging" or "logging to <path>".
  std::string status() const;

  void enableInMemoryOplog();
  // Whether a line given now would be kept (a file or a tail exists); writers compose lines only then.
  // Takes no lock: every file-system request asks, and a request that reads a stale answer only
  // gains or misses its own line.
  bool isActive() const { return active_.load(std::memory_order_acquire); }
  void addEntry(const std::string& line);
  static const char* getNewLine() { return "\n"; }

  // The part of the in-memory tail that is still held, oldest line first ("" without a tail).
  std::string inMemoryTail() const;

 private:
  const uint64_t capacity_;
  mutable std::mutex mutex_;
  std::unique_ptr<BasicLogger<char>> fileLogger_;
  std::unique_ptr<TailBuffer> contents_;
  std::string status_ = "not logging";
  // A file or a tail exists; written under mutex_, read without it.
  std::atomic<bool> active_{false};
};

}  // namespace qar
