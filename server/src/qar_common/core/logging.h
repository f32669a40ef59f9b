#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace qar {

// Logging: one replaceable process logger (LoggerProvider), loggers that write timestamped lines to
// a stream, a file or the system log, and a copy of every line into a second file ("teeing").
//
// A log statement:
//   QAR_LOG_WARNING << "chunk " << chunkId << " lost";
// asks the process logger for an entry builder of that severity, streams into it, and the line is
// written when the builder is destroyed at the end of the statement. Below the logger's minimum
// severity the builder has no stream and nothing is formatted.

// The five severities, their names and their system-log priorities. Severities are plain ints.
struct LogSeverity {
  static constexpr int kDebug = 0;
  static constexpr int kInfo = 1;
  static constexpr int kWarning = 2;
  static constexpr int kError = 3;
  static constexpr int kCritical = 4;

  // "DEBUG" .. "CRITICAL"; "????" for any other value.
  static const char* name(int severity);
  // LOG_DEBUG .. LOG_CRIT; LOG_CRIT for any other value.
  static int syslogPriority(int severity);
};

enum class TimePrecision : std::uint8_t {
  kSeconds = 0,
  kMicroseconds = 1,
};

// The current local time as "YYYY-MM-DD hh:mm:ss", with ".uuuuuu" appended for microsecond
// precision. No zone. Any thread.
std::string timestampString(TimePrecision precision);

template <typename CharT>
class BasicLogger;

// Writes whole timestamped lines to a stream. Owns the stream when it opened it on a file. Any
// thread may call log(); a mutex serialises the lines. Constructing it on a file throws Exception
// "could not open file '<path>' for logging" (kIoError) when the file cannot be opened.
template <>
class BasicLogger<char> {
 public:
  // Logs to a stream it does not own; a null stream makes every log() a no-op.
  explicit BasicLogger(std::ostream* stream, TimePrecision precision = TimePrecision::kSeconds);
  // Opens the path with the mode plus output and writes the "----- NEW SESSION (...) -----" header.
  BasicLogger(const std::string& path, std::ios_base::openmode mode, TimePrecision precision);
  ~BasicLogger();

  BasicLogger(const BasicLogger&) = delete;
  BasicLogger& operator=(const BasicLogger&) = delete;

  // Writes timestamp, a blank, the line and a newline, then flushes. The line is written as given:
  // whoever assembles it escapes what others chose (logEntryText, escapeForLogLine).
  void log(const std::string& line);

 private:
  std::ostream* stream_;
  std::mutex mutex_;
  bool ownsStream_;
  TimePrecision precision_;
};

template <typename CharT>
class BasicMessageBuilder;

// The builder of one log line (or of a piece of text formatted locally). It has a stream only when
// it was built without arguments or with a non-empty sink; insertions into a builder without a
// stream cost one test. At destruction a builder with a sink hands it the accumulated text exactly
// once (also when empty); an exception escaping the sink terminates the process. Movable, not
// copyable; used by one thread at a time.
template <>
class BasicMessageBuilder<char> {
 public:
  using Sink = std::function<void(std::string)>;

  BasicMessageBuilder() : stream_(std::make_unique<std::stringstream>()) {}
  explicit BasicMessageBuilder(Sink sink) {
    if (sink) {
      stream_ = std::make_unique<std::stringstream>();
      sink_ = std::move(sink);
    }
  }
  BasicMessageBuilder(BasicMessageBuilder&& other) noexcept
      : stream_(std::move(other.stream_)), sink_(std::exchange(other.sink_, nullptr)) {}
  BasicMessageBuilder& operator=(BasicMessageBuilder&&) = delete;
  BasicMessageBuilder(const BasicMessageBuilder&) = delete;
  BasicMessageBuilder& operator=(const BasicMessageBuilder&) = delete;
  ~BasicMessageBuilder() {
    if (sink_) {
      sink_(stream_ ? stream_->str() : std::string());
    }
  }

  template <typename T>
  BasicMessageBuilder& operator<<(const T& value) {
    if (stream_) {
      *stream_ << value;
    }
    return *this;
  }
  BasicMessageBuilder& operator<<(const char* text) {
    if (stream_) {
      *stream_ << (text != nullptr ? text : "(null)");
    }
    return *this;
  }
  BasicMessageBuilder& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  BasicMessageBuilder& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    if (stream_) {
      *stream_ << manipulator;
    }
    return *this;
  }

  // The text accumulated so far; empty when there is no stream.
  std::string str() const { return stream_ ? stream_->str() : std::string(); }

 private:
  std::unique_ptr<std::stringstream> stream_;
  Sink sink_;
};

// Base of the process loggers: the minimum severity (changed at run time while others log) and the
// tee file. Any thread may log and tee; emission of a line, teeing and the tee status share the tee
// mutex, taken before a line writer's own mutex. startTeeing throws the file logger's Exception.
class AbstractLevelAwareLogger {
 public:
  explicit AbstractLevelAwareLogger(int minSeverity);
  virtual ~AbstractLevelAwareLogger();

  AbstractLevelAwareLogger(const AbstractLevelAwareLogger&) = delete;
  AbstractLevelAwareLogger& operator=(const AbstractLevelAwareLogger&) = delete;

  virtual BasicMessageBuilder<char> getEntryBuilder(int severity) = 0;
  virtual std::string status() = 0;

  void setMinSeverity(int severity) { minSeverity_.store(severity); }
  int minSeverity() const { return minSeverity_.load(); }

  // Copies every later line into the file at path (appending); a second start switches files. On
  // failure the previous tee and its status stay.
  void startTeeing(const std::string& path, TimePrecision precision);
  void stopTeeing();
  // status() + "; " + "not teeing" or "teeing to <path>".
  std::string fullStatus();

 protected:
  std::atomic<std::int32_t> minSeverity_;
  std::mutex teeMutex_;
  std::unique_ptr<BasicLogger<char>> teeLogger_;
  std::string teeStatus_;
};

// Writes "<timestamp> [<SEVERITY>] <text>" lines (text as logEntryText gives it) to a stream
// (not owned) or to a file (appended, a session header line first). Thread-safety as its base; the
// file constructor throws Exception when the file cannot be opened.
class LevelAwareLogger : public AbstractLevelAwareLogger {
 public:
  LevelAwareLogger(std::ostream* stream, int minSeverity, TimePrecision precision);
  LevelAwareLogger(const std::string& path, int minSeverity, TimePrecision precision);
  ~LevelAwareLogger() override;

  BasicMessageBuilder<char> getEntryBuilder(int severity) override;
  std::string status() override;

 private:
  void emit(const std::string& text);

  BasicLogger<char> logger_;
  std::string status_;
};

// Writes "[<SEVERITY>] <text>" to the system log at the severity's priority; the tee file receives
// the text without the tag. Whoever creates it opens the system log first; it closes it when
// destroyed. Thread-safety as its base.
class SyslogLogger : public AbstractLevelAwareLogger {
 public:
  // Receives the priority and the whole tagged text; the default passes them to syslog(3).
  using Writer = std::function<void(int priority, const std::string& message)>;

  explicit SyslogLogger(int minSeverity, Writer writer = nullptr);
  ~SyslogLogger() override;

  BasicMessageBuilder<char> getEntryBuilder(int severity) override;
  std::string status() override;

 private:
  void emit(int severity, const std::string& text);

  Writer writer_;
};

// Holder of the process logger. It starts with a logger on standard error at INFO, so a statement
// made before start-up installs its own logger is written rather than lost, and it is never
// destroyed, so that threads of static objects may still log while the process exits. Replace the
// logger by assigning to internalInstance() only while no other thread runs (start-up); reading it
// is unlocked.
class LoggerProvider {
 public:
  static std::unique_ptr<AbstractLevelAwareLogger>& internalInstance();
  // A stateless handle on the process logger for the log control file.
  static LoggerProvider& providerInstance();

  // The process logger's entry builder, or an inactive one if the holder was emptied.
  static BasicMessageBuilder<char> entryBuilder(int severity) {
    auto& logger = internalInstance();
    if (!logger) {
      return BasicMessageBuilder<char>(nullptr);
    }
    return logger->getEntryBuilder(severity);
  }

  // Each forwards to the process logger.
  BasicMessageBuilder<char> getEntryBuilder(int severity) { return entryBuilder(severity); }
  void setMinSeverity(int severity);
  void startTeeing(const std::string& path, TimePrecision precision);
  void stopTeeing();
  std::string fullStatus();
};

// The text of a log entry as the process log (every target: file, standard error, system log, tee)
// and the operation logs write it: escaped as one line (escapeForLogLine), except that the break in
// front of each chained cause (kExceptionCausedBy) stays a line break. A chain of causes reads as
// indented continuation lines, and no text inside an entry can start a line that passes for an
// entry of its own. Any thread; throws only std::bad_alloc.
std::string logEntryText(const std::string& text);

// Writes the text unchanged as one line at the severity when the process logger's threshold lets
// it pass; for callers that hold a finished text and a severity chosen at run time (the object
// store's log bridge, the bandwidth limiter). Any thread.
void qar_log(int severity, const std::string& text);

#define QAR_LOG(severity) ::qar::LoggerProvider::entryBuilder(severity)
#define QAR_LOG_DEBUG QAR_LOG(::qar::LogSeverity::kDebug)
#define QAR_LOG_INFO QAR_LOG(::qar::LogSeverity::kInfo)
#define QAR_LOG_WARNING QAR_LOG(::qar::LogSeverity::kWarning)
#define QAR_LOG_ERROR QAR_LOG(::qar::LogSeverity::kError)
#define QAR_LOG_CRITICAL QAR_LOG(::qar::LogSeverity::kCritical)

}  // namespace qar
