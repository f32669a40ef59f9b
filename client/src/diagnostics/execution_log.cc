#include "diagnostics/execution_log.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/log_file.h"
#include "qar_common/core/string_utils.h"

namespace qar {

namespace {

// Whole microseconds from `origin` to `moment`; a moment before the origin
// (an end time before the recording began) counts as 0, not as a huge number.
uint64_t microsecondsSince(ExecutionLog::TimePoint origin, ExecutionLog::TimePoint moment) {
  if (moment < origin) {
    return 0;
  }
  return static_cast<uint64_t>((moment - origin).count()) / 1000;
}

}  // namespace

ExecutionLog& ExecutionLog::instance() {
  static ExecutionLog log;
  return log;
}

ExecutionLog::ExecutionLog(uint64_t capacity, Clock& clock)
    : clock_(clock), capacity_(capacity), halfCapacity_(std::max<uint64_t>(capacity / 2, 1)), writer_(clock) {}

ExecutionLog::~ExecutionLog() { stopRecording(); }

FILE* ExecutionLog::openLogFile(const std::string& path) {
  FILE* file = openLogFileStdio(path, LogFileOpening::kTruncate);
  if (file == nullptr) {
    throw Exception("can't open " + path + " for the execution log");
  }
  return file;
}

void ExecutionLog::startRecording(const std::string& path) {
  std::lock_guard<std::mutex> control(controlMutex_);
  stopRecordingLocked();
  FILE* file = nullptr;
  TimePoint recordingStart;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file = file_ = openLogFile(path);
    queue_.clear();
    queue_.reserve(capacity_);
    recordingStart = recordingStart_ = clock_.now();
    recording_ = true;
    entriesWritten_ = 0;
  }
  try {
    // The queue and the spare swap places every cycle, so producers always append into reserved
    // storage and the file is written without the mutex.
    std::vector<Entry> spare;
    spare.reserve(capacity_);
    writer_.start("ExecutionLog writer", [this, file, recordingStart, spare = std::move(spare)]() mutable {
      return writerPass(file, recordingStart, spare);
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = false;
    std::fclose(file_);
    file_ = nullptr;
    std::vector<Entry>().swap(queue_);
    throw;
  }
}

void ExecutionLog::stopRecording() {
  std::lock_guard<std::mutex> control(controlMutex_);
  stopRecordingLocked();
}

void ExecutionLog::stopRecordingLocked() {
  FILE* file = nullptr;
  TimePoint recordingStart;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_) {
      return;
    }
    recording_ = false;
    file = file_;
    recordingStart = recordingStart_;
  }
  writer_.stop();
  // Entries queued while the last batch was being written were accepted before the stop; they are
  // written too rather than dropped.
  std::vector<Entry> rest;
  writeQueued(file, recordingStart, rest);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fclose(file_);
  file_ = nullptr;
  // The writer has taken everything; give the reserved room back while idle.
  std::vector<Entry>().swap(queue_);
}

bool ExecutionLog::isRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_;
}

bool ExecutionLog::addEntry(Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recording_ || queue_.size() >= capacity_) {
    return false;
  }
  queue_.push_back(std::move(entry));
  if (queue_.size() >= halfCapacity_) {
    writer_.wakeUp();
  }
  return true;
}

uint64_t ExecutionLog::writeBatch(FILE* file, TimePoint recordingStart, std::vector<Entry>& batch) {
  uint64_t written = 0;
  for (const Entry& entry : batch) {
    // Queued against an earlier recording's time base.
    if (entry.start < recordingStart) {
      continue;
    }
    // A tab or line break in the text (a path, a name) would shift the fields or start a line.
    const std::string text = escapeForLogLine(entry.text);
    // Write errors are not reported: the line is lost and recording goes on.
    std::fprintf(file, "%" PRIu64 "\t%s\t%" PRIu64 "\t%" PRIu64 "\t%s\n", entry.number,
                 entry.label != nullptr ? entry.label : "",
                 microsecondsSince(recordingStart, entry.start),
                 microsecondsSince(recordingStart, entry.end), text.c_str());
    ++written;
  }
  batch.clear();  // keeps the storage for the next swap
  std::fflush(file);
  return written;
}

bool ExecutionLog::writerPass(FILE* file, TimePoint recordingStart, std::vector<Entry>& spare) {
  std::chrono::nanoseconds period{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() < halfCapacity_) period = writerPeriod_;
  }
  // A wake-up given when the queue became half full since is not lost: the pause consumes it.
  if (period > std::chrono::nanoseconds::zero() && !writer_.pauseFor(period)) return false;
  writeQueued(file, recordingStart, spare);
  return true;
}

void ExecutionLog::writeQueued(FILE* file, TimePoint recordingStart, std::vector<Entry>& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.swap(batch);
  lock.unlock();
  const uint64_t written = writeBatch(file, recordingStart, batch);
  lock.lock();
  entriesWritten_ += written;
  written_.notify_all();
}

bool ExecutionLog::waitForWrittenEntries(uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return written_.wait_for(lock, limit, [&] { return entriesWritten_ >= count; });
}

}  // namespace qar
