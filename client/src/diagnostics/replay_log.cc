/*
 * Builds one text line per operation and writes it to whatever stream the log holds. An entry
 * formats its head and parameters when made, then gains a result, and its destructor passes the
 * line to the log, which writes and flushes it under the mutex or drops it when no stream is set.
 * The stream is a file or, for tests, a buffer that cuts lines into pieces; a null stream is what
 * marks the log as off.
 */
#include "diagnostics/replay_log.h"

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ostream>
#include <streambuf>

#include "diagnostics/mount_target.h"
#include "qar_common/core/log_file.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

// Hands every finished line, split into operation, parameters and result, to a test's sink.
class SplittingBuffer final : public std::streambuf {
 public:
  explicit SplittingBuffer(ReplayLogSink sink) : sink_(std::move(sink)) {}

 protected:
  // The buffer sets up no put area, so each character written to the stream arrives here.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
      deliver();
    } else {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  // Values are escaped, so the first ": " ends the head, the first "(" the name and the first " -> "
  // the parameters (after their ")").
  void deliver() {
    const size_t name = line_.find(": ");
    const size_t open = line_.find('(', name);
    const size_t arrow = line_.find(" -> ", open);
    if (name != std::string::npos && open != std::string::npos && arrow != std::string::npos && arrow > open) {
      // In "h: op(p=1) -> OK" the marks are at 1, 5 and 10: the name is 2 characters from 3, the
      // parameters 3 from 6 (the 2 leaves out the closing parenthesis) and the result starts at
      // 14.
      sink_(line_.substr(name + 2, open - name - 2), line_.substr(open + 1, arrow - open - 2), line_.substr(arrow + 4));
    }
    line_.clear();
  }

  ReplayLogSink sink_;
  std::string line_;
};

class SinkStream final : public std::ostream {
 public:
  // The base is built before buffer_ exists, so it starts with no buffer; rdbuf then sets it and
  // clears the error state the null buffer caused.
  explicit SinkStream(ReplayLogSink sink) : std::ostream(nullptr), buffer_(std::move(sink)) { rdbuf(&buffer_); }

 private:
  SplittingBuffer buffer_;
};

}  // namespace

// Copies runs of plain bytes in one go and writes each escaped byte as '%' and two hex digits: for
// "a b" it appends "a", then "%20", then the rest, "b". Bytes from 0x80 up pass unchanged, so
// UTF-8 names stay readable.
void ReplayLogEntry::appendEscaped(std::string& text, std::string_view value) {
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> escaped{};
    for (int c = 0; c < 0x20; ++c) escaped[c] = true;
    escaped[0x7F] = true;
    for (unsigned char c : std::string_view(" %(),=")) escaped[c] = true;
    return escaped;
  }();
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(value[i]);
    if (!kEscaped[byte]) continue;
    text.append(value.data() + plain, i - plain);
    const char code[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    text.append(code, 3);
    plain = i + 1;
  }
  text.append(value.data() + plain, value.size() - plain);
}

void ReplayLogEntry::appendNumber(std::string& text, uint64_t value) {
  // Room for the 20 digits of UINT64_MAX; to_chars writes no terminator, so the text is appended
  // up to the returned pointer.
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

void ReplayLogEntry::appendNumber(std::string& text, int64_t value) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

void ReplayLogEntry::writeHead(const Caller& caller, const char* operation) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Microseconds since the epoch: 12 s and 34 us give 12000034.
  const uint64_t begts = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_usec);
  char thread[24];
  line_ += "thr=0x";
  line_.append(thread,
               std::to_chars(thread, thread + sizeof(thread), static_cast<uint64_t>(pthread_self()), 16).ptr);
  line_ += " begts=";
  appendNumber(line_, begts);
  line_ += " uid=";
  appendNumber(line_, static_cast<uint64_t>(caller.uid));
  line_ += " gid=";
  appendNumber(line_, static_cast<uint64_t>(caller.gid));
  line_ += " pid=";
  appendNumber(line_, static_cast<int64_t>(caller.pid));
  line_ += ": ";
  line_ += operation;
  line_ += '(';
}

ReplayLogEntry::~ReplayLogEntry() {
  if (log_ == nullptr) return;
  if (!result_) line_ += " -> EXCEPTION";
  try {
    log_->append(line_);
  } catch (...) {
    // A log must never turn a finished operation into a failed one.
  }
}

void ReplayLogEntry::markResult() {
  // Checked for mute entries too, since the callers come here before they look at log_; a second
  // result thus shows even with logging off.
  massert(!result_);
  result_ = true;
}

void ReplayLogEntry::resultOk() {
  markResult();
  if (log_ != nullptr) line_ += " -> OK";
}

void ReplayLogEntry::resultErr(const QarError& error) {
  markResult();
  if (log_ == nullptr) return;
  line_ += " -> ERROR ";
  appendParams(line_, "status", error.status());
}

ReplayLog::ReplayLog(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}

ReplayLog::~ReplayLog() = default;

bool ReplayLog::isLogging() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return file_ != nullptr;
}

std::string ReplayLog::status() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return status_;
}

void ReplayLog::registerStartCallback(std::function<void()> callback) {
  startCallbacks_.push_back(std::move(callback));
}

void ReplayLog::refuseTargetInsideTheMount(const std::string& path) const {
  if (liesInsideMount(path, mountPoint_)) throw Exception("could not open " + path + " for writing the replay log");
}

void ReplayLog::startLoggingToFile(const std::string& path) {
  {
    // A start while logging fails as such, whatever the target.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (file_) throw Exception("logging already in progress");
  }
  // Outside the mutex: resolving a path inside the mount is itself a logged operation.
  refuseTargetInsideTheMount(path);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Asked again because another thread may have started the log while the mutex was free.
  if (file_) throw Exception("logging already in progress");
  std::unique_ptr<std::ostream> file = openLogFileStream(path, LogFileOpening::kAppend);
  if (!file) throw Exception("could not open " + path + " for writing the replay log");
  file_ = std::move(file);
  status_ = "logging to " + path;
  // Run last, with the stream already set, so that lines logged by a callback reach the new file;
  // the mutex is recursive for their sake. An exception from a callback reaches the caller and
  // leaves the log started.
  for (const std::function<void()>& callback : startCallbacks_) callback();
}

void ReplayLog::stopLoggingToFile() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!file_) throw Exception("logging not started");
  file_.reset();
  status_ = "not logging";
}

void ReplayLog::append(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Reached by a live entry whose operation ends after a stop.
  if (!file_) return;
  *file_ << line << '\n';
  file_->flush();
}

void ReplayLog::setSink(ReplayLogSink sink) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Unlike a start, setting a sink replaces a stream already in use and runs no start callbacks.
  if (!sink) {
    file_.reset();
    status_ = "not logging";
    return;
  }
  file_ = std::make_unique<SinkStream>(std::move(sink));
  status_ = "logging to a test sink";
}

}  // namespace qar
