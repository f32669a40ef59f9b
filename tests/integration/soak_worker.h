// One worker of the fault soak: random writes, overwrites, truncates, reads (through its own
// descriptor, a fresh one with the pages dropped, or a shared mapping), writes through a mapping,
// fsyncs and reopens on a few files of one folder of a mount, each checked against the file's
// model (SoakFileModel). The first call that fails or reads other bytes ends the worker with an
// account of it and of its last calls. Its seed alone decides its calls. run() on one thread; the
// rest after run() returned.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "integration/soak_file_model.h"
#include "integration/soak_progress.h"

namespace qar::mount_test {

struct SoakWorkerOptions {
  std::string name;                // in the log: "plain", "ec"
  std::vector<std::string> paths;  // the files it owns, through the mount
  uint64_t seed = 1;
  uint64_t maxLength = 3u << 20;  // no file grows past this
  size_t maxWrite = 256u << 10;
  uint64_t patternBase = 0;  // SoakFileModel's: a number of its own for each worker
};

class SoakWorker {
 public:
  SoakWorker(SoakWorkerOptions options, SoakProgress& progress, size_t index)
      : options_(std::move(options)), progress_(progress), index_(index), random_(options_.seed) {
    for (const std::string& path : options_.paths) files_.push_back(OpenFile{SoakFileModel(path, options_.patternBase), -1});
  }
  ~SoakWorker() {
    for (OpenFile& file : files_) {
      if (file.fd >= 0) ::close(file.fd);
    }
    if (scratch_ >= 0) ::close(scratch_);
  }
  SoakWorker(const SoakWorker&) = delete;
  SoakWorker& operator=(const SoakWorker&) = delete;

  // Makes its files and calls on them until the progress says stop or a call fails; then syncs
  // and closes them (once only if nothing failed).
  void run() {
    scratch_ = ::memfd_create("soak-scratch", MFD_CLOEXEC);
    if (scratch_ < 0) {
      fail("memfd_create", errno);
      return progress_.stop();
    }
    for (OpenFile& file : files_) {
      note("create " + file.model.path());
      file.fd = ::open(file.model.path().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (file.fd < 0) {
        fail("open", errno);
        return progress_.stop();
      }
    }
    while (failure_.empty() && !progress_.stopped()) {
      if (const uint64_t renewal = progress_.renewalDue(index_); renewal != 0) {
        renewAll();
        progress_.renewed(index_, renewal);
      } else {
        step();
      }
      progress_.operationDone();
    }
    if (!failure_.empty()) return progress_.stop();
    for (OpenFile& file : files_) {
      note("final fsync and close " + file.model.path());
      if (::fsync(file.fd) != 0) return fail("fsync", errno);
      const int fd = file.fd;
      file.fd = -1;
      if (::close(fd) != 0) return fail("close", errno);
    }
  }

  const std::string& failure() const { return failure_; }
  uint64_t calls() const { return op_; }
  std::vector<SoakFileModel> models() const {
    std::vector<SoakFileModel> models;
    for (const OpenFile& file : files_) models.push_back(file.model);
    return models;
  }

 private:
  struct OpenFile {
    SoakFileModel model;
    int fd;
  };

  uint64_t below(uint64_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_);
  }

  void step() {
    OpenFile& file = files_[below(files_.size())];
    const uint64_t length = file.model.length();
    const uint64_t choice = below(100);
    ++op_;
    if (choice < 30) {
      // Anywhere up to the limit: overwrites, appends, holes; a third of them in whole blocks.
      size_t size = 1 + below(options_.maxWrite);
      uint64_t offset = below(options_.maxLength - 1);
      if (below(3) == 0) {
        offset &= ~uint64_t{0xFFFF};
        size = std::max<size_t>(size & ~size_t{0xFFFF}, 0x10000);
      }
      size = static_cast<size_t>(std::min<uint64_t>(size, options_.maxLength - offset));
      writeAt(file, offset, size);
    } else if (choice < 58) {
      readAt(file, below(length + 0x10000), 1 + below(2 * options_.maxWrite), below(2) == 0);
    } else if (choice < 66) {
      truncateTo(file, below(3) == 0 ? below(length + 1) : below(options_.maxLength + 1));
    } else if (choice < 76) {
      note("fsync " + file.model.path());
      if (::fsync(file.fd) != 0) fail("fsync", errno);
    } else if (choice < 83) {
      if (length > 0) mappedRead(file, below(length), 1 + below(options_.maxWrite));
    } else if (choice < 88) {
      if (length > 0) mappedWrite(file, below(length), 1 + below(options_.maxWrite / 4));
    } else if (choice < 94) {
      reopen(file);
    } else {
      readAt(file, 0, static_cast<size_t>(options_.maxLength + 1), true);
    }
  }

  void writeAt(OpenFile& file, uint64_t offset, size_t size) {
    note("write " + file.model.path() + " " + std::to_string(offset) + "+" + std::to_string(size));
    const std::vector<uint8_t> data = file.model.patternOf(op_, offset, size);
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(file.fd, data.data() + done, size - done, static_cast<off_t>(offset + done));
      if (n <= 0) return fail("pwrite", n < 0 ? errno : 0);
      done += static_cast<size_t>(n);
    }
    file.model.write(op_, offset, data);
  }

  void truncateTo(OpenFile& file, uint64_t length) {
    note("truncate " + file.model.path() + " to " + std::to_string(length));
    if (::ftruncate(file.fd, static_cast<off_t>(length)) != 0) return fail("ftruncate", errno);
    file.model.truncate(length);
  }

  // Through the worker's descriptor, or a fresh one whose cached pages are dropped first, so that
  // the bytes come from the client rather than from the kernel's cache.
  void readAt(OpenFile& file, uint64_t offset, size_t size, bool fresh) {
    note(std::string(fresh ? "fresh " : "") + "read " + file.model.path() + " " + std::to_string(offset) + "+" +
         std::to_string(size));
    int fd = file.fd;
    if (fresh) {
      fd = ::open(file.model.path().c_str(), O_RDONLY);
      if (fd < 0) return fail("open", errno);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      struct stat status {};
      if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return fail("fstat", errno);
      }
      if (static_cast<uint64_t>(status.st_size) != file.model.length()) {
        ::close(fd);
        return fail("length " + std::to_string(status.st_size) + " where the file holds " +
                    std::to_string(file.model.length()));
      }
    }
    std::vector<uint8_t> got(size);
    size_t total = 0;
    int error = 0;
    while (total < size) {
      const ssize_t n = ::pread(fd, got.data() + total, size - total, static_cast<off_t>(offset + total));
      if (n < 0) error = errno;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    if (fresh) ::close(fd);
    if (error != 0) return fail("pread", error);
    got.resize(total);
    check(file, offset, size, got);
  }

  // Through a shared mapping; the bytes pass through the scratch file, so that a page the client
  // cannot fill is an error of the call (EFAULT) rather than a SIGBUS.
  void mappedRead(OpenFile& file, uint64_t offset, size_t size) {
    size = static_cast<size_t>(std::min<uint64_t>(size, file.model.length() - offset));
    note("mapped read " + file.model.path() + " " + std::to_string(offset) + "+" + std::to_string(size));
    void* map = ::mmap(nullptr, file.model.length(), PROT_READ, MAP_SHARED, file.fd, 0);
    if (map == MAP_FAILED) return fail("mmap", errno);
    const ssize_t copied = ::pwrite(scratch_, static_cast<uint8_t*>(map) + offset, size, 0);
    const int error = errno;
    ::munmap(map, file.model.length());
    if (copied != static_cast<ssize_t>(size)) {
      return fail("copy from the mapping " + callFailure(copied, error) + " (" + kernelView(file, offset, size, true) + ")");
    }
    std::vector<uint8_t> got(size);
    if (::pread(scratch_, got.data(), size, 0) != static_cast<ssize_t>(size)) return fail("scratch pread", errno);
    check(file, offset, size, got);
  }

  static std::string callFailure(ssize_t result, int error) {
    return std::string("failed: ") + (result < 0 ? std::strerror(error) : "short, " + std::to_string(result) + " bytes");
  }

  // What tells a page the kernel would not map past its length from one the client failed to read:
  // the length the kernel keeps (asked without a refresh), then a read of the same bytes through
  // the descriptor, which refreshes it past that length, checked against the model when `compare`
  // (a failed copy into a mapping may have changed some of them).
  std::string kernelView(const OpenFile& file, uint64_t offset, size_t size, bool compare) {
    std::string view;
    struct statx status {};
    if (::statx(file.fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE, &status) == 0) {
      view = "the kernel kept the length " + std::to_string(status.stx_size);
    } else {
      view = std::string("statx failed: ") + std::strerror(errno);
    }
    std::vector<uint8_t> got(size);
    const ssize_t n = ::pread(file.fd, got.data(), size, static_cast<off_t>(offset));
    if (n < 0) return view + "; a read of the bytes failed: " + std::strerror(errno);
    view += "; a read of the bytes then gave " + std::to_string(n);
    if (!compare) return view;
    got.resize(static_cast<size_t>(n));
    const std::string mismatch = file.model.mismatch(offset, size, got);
    return view + (mismatch.empty() ? ", as the file holds" : ": " + mismatch);
  }

  void mappedWrite(OpenFile& file, uint64_t offset, size_t size) {
    size = static_cast<size_t>(std::min<uint64_t>(size, file.model.length() - offset));
    note("mapped write " + file.model.path() + " " + std::to_string(offset) + "+" + std::to_string(size));
    const std::vector<uint8_t> data = file.model.patternOf(op_, offset, size);
    if (::pwrite(scratch_, data.data(), size, 0) != static_cast<ssize_t>(size)) return fail("scratch pwrite", errno);
    void* map = ::mmap(nullptr, file.model.length(), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (map == MAP_FAILED) return fail("mmap", errno);
    const ssize_t copied = ::pread(scratch_, static_cast<uint8_t*>(map) + offset, size, 0);
    const int copyError = errno;
    const int synced = ::msync(map, file.model.length(), MS_SYNC);
    const int syncError = errno;
    ::munmap(map, file.model.length());
    if (copied != static_cast<ssize_t>(size)) {
      return fail("copy into the mapping " + callFailure(copied, copyError) + " (" + kernelView(file, offset, size, false) + ")");
    }
    if (synced != 0) return fail("msync", syncError);
    file.model.write(op_, offset, data);
  }

  void reopen(OpenFile& file) {
    note("close and reopen " + file.model.path());
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return fail("close", errno);
    file.fd = ::open(file.model.path().c_str(), O_RDWR);
    if (file.fd < 0) return fail("open", errno);
  }

  // Every file written anew from its model and synced: cut to nothing, so that its chunks go, and
  // the same bytes written again into new ones; the model does not change.
  void renewAll() {
    ++op_;
    for (OpenFile& file : files_) {
      const std::vector<uint8_t>& bytes = file.model.bytes();
      note("renew " + file.model.path() + " (" + std::to_string(bytes.size()) + " bytes)");
      if (::ftruncate(file.fd, 0) != 0) return fail("ftruncate", errno);
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(file.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return fail("pwrite", n < 0 ? errno : 0);
        done += static_cast<size_t>(n);
      }
      if (::fsync(file.fd) != 0) return fail("fsync", errno);
    }
  }

  void check(const OpenFile& file, uint64_t offset, size_t size, const std::vector<uint8_t>& got) {
    const std::string mismatch = file.model.mismatch(offset, size, got);
    if (!mismatch.empty()) fail("read other bytes: " + mismatch);
  }

  void note(std::string call) {
    recent_.push_back("op " + std::to_string(op_) + ": " + std::move(call));
    if (recent_.size() > 24) recent_.pop_front();
  }
  void fail(const std::string& what, int error) {
    fail(what + " failed: " + (error != 0 ? std::strerror(error) : "short"));
  }
  void fail(const std::string& what) {
    failure_ = options_.name + " worker, op " + std::to_string(op_) + ": " + what + "\n  its last calls:";
    for (const std::string& call : recent_) failure_ += "\n    " + call;
  }

  SoakWorkerOptions options_;
  SoakProgress& progress_;
  size_t index_;
  std::mt19937_64 random_;
  std::vector<OpenFile> files_;
  int scratch_ = -1;
  uint64_t op_ = 0;
  std::deque<std::string> recent_;
  std::string failure_;
};

}  // namespace qar::mount_test
