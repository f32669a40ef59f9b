// Timed entries of the client's work, written to a tab-separated text file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/service_thread.h"

namespace qar {

// The execution log: a queue of timed entries that a writer thread of its own (a ServiceThread,
// running while a recording is on) moves to a text file in batches, so that recording an entry
// never waits for the disk. Each entry becomes one line
//   <number>\t<label>\t<start us>\t<end us>\t<text>\n
// with both times in whole microseconds since the recording started, and the text escaped as
// escapeForLogLine does (a tab as "\t", a line break as "\n"), so that it stays one field of one line.
//
// Owns the output file, the writer thread and the queued entries. One
// process-wide instance, `instance()`, made at first use and destroyed at exit
// (which stops a recording in progress); tests may build their own.
//
// Any thread may call every member. `startRecording` and `stopRecording` are carried out one at a
// time; producers (`addEntry`) and the writer share the queue under `mutex_`, and the file is
// written outside the mutex by the writer thread, and after it ended by the thread that stops the
// recording. `startRecording` throws `Exception` (kIoError) when the file cannot be opened;
// everything else throws at most std::bad_alloc and std::system_error (a thread that cannot be
// started). The recording's start and the writer's period are read from the clock given at
// construction, which must outlive the log.
class ExecutionLog {
 public:
  using TimePoint = Clock::TimePoint;

  struct Entry {
    uint64_t number = 0;
    const char* label = "";  // not owned: must outlive the entry
    std::string text;
    TimePoint start;
    TimePoint end;
  };

  static constexpr uint64_t kCapacity = 1000000;
  static constexpr std::chrono::nanoseconds kWriterPeriod = std::chrono::milliseconds(200);

  static ExecutionLog& instance();

  explicit ExecutionLog(uint64_t capacity = kCapacity, Clock& clock = realClock());
  ~ExecutionLog();

  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;

  // Begins a new recording into `path` (created, or truncated to empty),
  // ending any recording in progress first. When the file cannot be opened
  // the exception leaves and nothing is recorded.
  void startRecording(const std::string& path);

  // Ends the recording in progress, if any, once every entry accepted before
  // the stop has been written.
  void stopRecording();

  bool isRecording();

  // Queues `entry` for the file. Returns false, dropping the entry, when
  // nothing is being recorded or the queue already holds `capacity` entries:
  // a producer is never made to wait for the writer.
  bool addEntry(Entry entry);

  // Waits until the writer has put at least `count` entries of the current recording into its file
  // (flushed), at most `limit` in real time (a guard against a hang, for tests); returns whether it
  // had. Any thread.
  bool waitForWrittenEntries(uint64_t count, std::chrono::milliseconds limit);

 private:
  // Tests shorten or stretch the writer's period.
  friend class ExecutionLogTestPeer;

  static FILE* openLogFile(const std::string& path);
  // Returns how many entries it wrote.
  static uint64_t writeBatch(FILE* file, TimePoint recordingStart, std::vector<Entry>& batch);
  void stopRecordingLocked();  // controlMutex_ held
  // One cycle of the writer: waits for its period, a half-full queue or the stop, then writes what is
  // queued through `spare`; false at the stop, whose caller writes what is left.
  bool writerPass(FILE* file, TimePoint recordingStart, std::vector<Entry>& spare);
  // Swaps the queue with `batch` and writes it; not under mutex_.
  void writeQueued(FILE* file, TimePoint recordingStart, std::vector<Entry>& batch);

  Clock& clock_;
  const uint64_t capacity_;
  // The writer takes a queue this full at once instead of waiting.
  const uint64_t halfCapacity_;
  // Serialises start and stop, so that one never sees the other half done.
  std::mutex controlMutex_;
  // Guards all members below except the thread.
  std::mutex mutex_;
  std::condition_variable written_;  // notified after each batch written
  FILE* file_ = nullptr;
  std::vector<Entry> queue_;
  TimePoint recordingStart_;
  bool recording_ = false;
  uint64_t entriesWritten_ = 0;  // of the current recording
  // How long the writer waits for the queue to fill before writing what it has; read at the start
  // of each writer cycle.
  std::chrono::nanoseconds writerPeriod_ = kWriterPeriod;
  // Runs while a recording is on; stopped before the file closes.
  ServiceThread writer_;
};

}  // namespace qar
