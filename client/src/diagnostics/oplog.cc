/*
 * Sends each line to an optional log file and an optional in-memory tail, and serves that tail as
 * a read-only control file. addEntry stamps and escapes the line, then writes it to whichever of
 * the two exists. Opening the control file makes the tail and fixes a start offset; each pread
 * adds its own offset to that and reads the shared TailBuffer under the log's mutex.
 */
#include "diagnostics/oplog.h"

#include <algorithm>

#include "qar_common/core/string_utils.h"

namespace qar {

Oplog<char>::Oplog(uint64_t capacity) : capacity_(capacity) {}

Oplog<char>::~Oplog() = default;

void Oplog<char>::startLoggingToFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Made before anything is replaced: a file that cannot be opened leaves the old one running.
  auto logger = std::make_unique<BasicLogger<char>>(path, std::ios_base::app, TimePrecision::kMicroseconds);
  fileLogger_ = std::move(logger);
  status_ = "logging to " + path;
  active_.store(true, std::memory_order_release);
}

void Oplog<char>::stopLoggingToFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  fileLogger_.reset();
  status_ = "not logging";
  // A tail outlives the file copy, so the log stays active after the stop once a tail has been
  // made.
  active_.store(contents_ != nullptr, std::memory_order_release);
}

std::string Oplog<char>::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void Oplog<char>::enableInMemoryOplog() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated call keeps the existing tail: a new one would count from 0 again and invalidate the
  // offsets that open descriptors hold.
  if (!contents_) contents_ = std::make_unique<TailBuffer>(2 * capacity_);
  active_.store(true, std::memory_order_release);
}

void Oplog<char>::addEntry(const std::string& entry) {
  // Formatted before the lock: every request of the mount waits for it while the log is active.
  const std::string stamp = timestampString(TimePrecision::kMicroseconds) + " ";
  // Paths and names come from any user: a line break in one must not start a line of its own.
  std::string escaped;
  // Both branches are lvalues, so an entry without special characters is used uncopied; `escaped`
  // is declared outside to outlive the reference.
  const std::string& line = needsLogLineEscape(entry) ? (escaped = logEntryText(entry)) : entry;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fileLogger_) fileLogger_->log(line);
  if (contents_) {
    contents_->append(stamp.data(), stamp.size());
    contents_->append(line.data(), line.size());
    contents_->append(getNewLine(), 1);
  }
}

std::string Oplog<char>::inMemoryTail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contents_) return "";
  const uint64_t total = contents_->total();
  // total() counts dropped bytes too: with 340 bytes appended and room for 64, the read starts at
  // 276.
  const uint64_t held = std::min<uint64_t>(total, contents_->capacity());
  std::string text(held, '\0');
  text.resize(contents_->get(total - held, held, text.data()));
  return text;
}

Oplog<char>::OplogFile::OplogFile(Oplog<char>& oplog, uint64_t sizeLimit) : oplog_(oplog), sizeLimit_(sizeLimit) {}

std::unique_ptr<SpecialFile::Descriptor> Oplog<char>::OplogFile::open() {
  // Called before the lock below because it takes the same non-recursive mutex.
  oplog_.enableInMemoryOplog();
  std::lock_guard<std::mutex> lock(oplog_.mutex_);
  const uint64_t total = oplog_.contents_->total();
  return std::make_unique<OplogDescriptor>(*this, total > sizeLimit_ ? total - sizeLimit_ : 0);
}

QarFileAttributes Oplog<char>::OplogFile::getattr() {
  std::lock_guard<std::mutex> lock(oplog_.mutex_);
  return attributes(0444, oplog_.contents_ ? std::min(oplog_.contents_->total(), sizeLimit_) : 0);
}

bool Oplog<char>::OplogFile::showsOtherUsersActivity() const { return true; }

Oplog<char>::OplogFile::OplogDescriptor::OplogDescriptor(OplogFile& file, uint64_t startOffset)
    : FileDescriptor(file), startOffset_(startOffset) {}

uint64_t Oplog<char>::OplogFile::OplogDescriptor::pread(char* buffer, uint64_t offset, uint64_t size) {
  OplogFile& tailFile = file();
  std::lock_guard<std::mutex> lock(tailFile.oplog_.mutex_);
  if (offset >= tailFile.sizeLimit_ || !tailFile.oplog_.contents_) return 0;
  // The check above keeps this subtraction from wrapping. With a limit of 40, offset 39 and size
  // 4096 give a count of 1.
  const uint64_t count = std::min(size, tailFile.sizeLimit_ - offset);
  return tailFile.oplog_.contents_->get(startOffset_ + offset, count, buffer);
}

}  // namespace qar
