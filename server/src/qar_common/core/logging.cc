/*
 * Takes a log statement from the severity check to a flushed line. A process logger's
 * getEntryBuilder hands out a builder whose sink calls emit, so the writing happens in the
 * builder's destructor. There emit escapes the text through logEntryText, then sends it to the
 * main target and to the tee if one is set. BasicLogger stamps and flushes the lines for streams,
 * files and tees, while SyslogLogger goes through a writer function. LoggerProvider holds the one
 * process-wide logger and forwards to it, doing nothing when the holder is empty.
 */
#include "qar_common/core/logging.h"

#include <sys/time.h>
#include <syslog.h>

#include <ctime>
#include <cstdio>
#include <ostream>
#include <iostream>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/log_file.h"
#include "qar_common/core/string_utils.h"
#include "qar_common/core/version_information.h"

namespace qar {

const char* LogSeverity::name(int severity) {
  switch (severity) {
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarning:
      return "WARNING";
    case kError:
      return "ERROR";
    case kCritical:
      return "CRITICAL";
    default:
      return "????";
  }
}

int LogSeverity::syslogPriority(int severity) {
  switch (severity) {
    case kDebug:
      return LOG_DEBUG;
    case kInfo:
      return LOG_INFO;
    case kWarning:
      return LOG_WARNING;
    case kError:
      return LOG_ERR;
    default:
      return LOG_CRIT;
  }
}

std::string timestampString(TimePrecision precision) {
  // One clock reading serves both the seconds and the microseconds.
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  // Fills a caller-owned struct, so threads that log at the same time do not share the static
  // buffer of localtime.
  localtime_r(&seconds, &local);
  char buffer[40];
  size_t length = strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  if (precision == TimePrecision::kMicroseconds) {
    // The date and time take 19 characters, so the fraction starts on strftime's terminating null.
    // Padding keeps the width fixed: 1234 microseconds become ".001234", 26 characters in all.
    snprintf(buffer + length, sizeof(buffer) - length, ".%06d", static_cast<int>(now.tv_usec));
  }
  return buffer;
}

BasicLogger<char>::BasicLogger(std::ostream* stream, TimePrecision precision)
    : stream_(stream), ownsStream_(false), precision_(precision) {}

BasicLogger<char>::BasicLogger(const std::string& path, std::ios_base::openmode mode,
                               TimePrecision precision)
    : stream_(nullptr), ownsStream_(true), precision_(precision) {
  // An output stream that does not append starts the file afresh, as an ofstream would.
  std::unique_ptr<std::ostream> file = openLogFileStream(
      path, (mode & std::ios_base::app) != 0 ? LogFileOpening::kAppend : LogFileOpening::kTruncate);
  if (!file) {
    throw Exception("could not open file '" + path + "' for logging");
  }
  *file << "----- NEW SESSION (" << getShortVersionInformation() << ") -----" << file->widen('\n');
  file->flush();
  // Ownership passes last. The destructor does not run when a constructor throws, so until here
  // the unique_ptr has to free the stream.
  stream_ = file.release();
}

BasicLogger<char>::~BasicLogger() {
  if (ownsStream_) {
    delete stream_;
  }
}

void BasicLogger<char>::log(const std::string& line) {
  // The time is read under the lock too, so stamps are taken in the order in which the lines are
  // written.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_ == nullptr) {
    return;
  }
  *stream_ << timestampString(precision_) << ' ' << line << '\n';
  stream_->flush();
}

AbstractLevelAwareLogger::AbstractLevelAwareLogger(int minSeverity)
    : minSeverity_(minSeverity), teeStatus_("not teeing") {}

AbstractLevelAwareLogger::~AbstractLevelAwareLogger() = default;

void AbstractLevelAwareLogger::startTeeing(const std::string& path, TimePrecision precision) {
  std::lock_guard<std::mutex> lock(teeMutex_);
  // The new file is opened into a local first. If that throws, teeLogger_ and teeStatus_ have not
  // been touched yet.
  auto tee = std::make_unique<BasicLogger<char>>(path, std::ios_base::app, precision);
  teeLogger_ = std::move(tee);
  teeStatus_ = "teeing to " + path;
}

void AbstractLevelAwareLogger::stopTeeing() {
  std::lock_guard<std::mutex> lock(teeMutex_);
  teeLogger_.reset();
  teeStatus_ = "not teeing";
}

std::string AbstractLevelAwareLogger::fullStatus() {
  std::string teeStatus;
  {
    // Locked only for the copy. The mutex is not recursive, so calling the virtual status()
    // outside it leaves an override free to lock it.
    std::lock_guard<std::mutex> lock(teeMutex_);
    teeStatus = teeStatus_;
  }
  return status() + "; " + teeStatus;
}

LevelAwareLogger::LevelAwareLogger(std::ostream* stream, int minSeverity, TimePrecision precision)
    : AbstractLevelAwareLogger(minSeverity),
      logger_(stream, precision),
      status_("logging to unknown stream") {}

LevelAwareLogger::LevelAwareLogger(const std::string& path, int minSeverity,
                                   TimePrecision precision)
    : AbstractLevelAwareLogger(minSeverity),
      logger_(path, std::ios_base::app, precision),
      status_("logging to " + path) {}

LevelAwareLogger::~LevelAwareLogger() = default;

BasicMessageBuilder<char> LevelAwareLogger::getEntryBuilder(int severity) {
  // Relaxed order is enough because the threshold guards no other data. With a threshold of 2,
  // severity 1 gets an inactive builder, while 2 and out-of-range values such as 7 pass.
  if (severity < minSeverity_.load(std::memory_order_relaxed)) {
    return BasicMessageBuilder<char>(nullptr);
  }
  // The sink captures this, so the logger must outlive the builder it returns.
  BasicMessageBuilder<char> builder([this](std::string text) { emit(text); });
  builder << "[" << LogSeverity::name(severity) << "] ";
  return builder;
}

std::string LevelAwareLogger::status() { return status_; }

// Escapes before locking to keep the lock short. One hold covers both writes, so log and tee keep
// the same line order and the tee cannot be replaced between the test and its use.
void LevelAwareLogger::emit(const std::string& text) {
  const std::string line = logEntryText(text);
  std::lock_guard<std::mutex> lock(teeMutex_);
  logger_.log(line);
  if (teeLogger_) {
    teeLogger_->log(line);
  }
}

SyslogLogger::SyslogLogger(int minSeverity, Writer writer)
    : AbstractLevelAwareLogger(minSeverity), writer_(std::move(writer)) {
  if (!writer_) {
    writer_ = [](int priority, const std::string& message) {
      // The constant format makes percent signs in a message plain text.
      syslog(priority, "%s", message.c_str());
    };
  }
}

SyslogLogger::~SyslogLogger() { closelog(); }

BasicMessageBuilder<char> SyslogLogger::getEntryBuilder(int severity) {
  if (severity < minSeverity_.load(std::memory_order_relaxed)) {
    return BasicMessageBuilder<char>(nullptr);
  }
  return BasicMessageBuilder<char>([this, severity](std::string text) { emit(severity, text); });
}

std::string SyslogLogger::status() { return "logging to syslog"; }

void SyslogLogger::emit(int severity, const std::string& text) {
  const std::string line = logEntryText(text);
  std::lock_guard<std::mutex> lock(teeMutex_);
  writer_(LogSeverity::syslogPriority(severity),
          std::string("[") + LogSeverity::name(severity) + "] " + line);
  if (teeLogger_) {
    teeLogger_->log(line);
  }
}

// Returns the holder itself, not the logger, so that a caller can swap or empty it. The static is
// set up on first use, which makes logging possible from the constructors of other static objects.
std::unique_ptr<AbstractLevelAwareLogger>& LoggerProvider::internalInstance() {
  // Never destroyed: threads of static objects (pools, their cleanup threads) may still log while
  // the process exits, after function-local statics made later than them are gone. Every line is
  // flushed when written, so nothing is lost by not closing the log at exit.
  static auto* gLogger = new std::unique_ptr<AbstractLevelAwareLogger>(
      std::make_unique<LevelAwareLogger>(&std::cerr, LogSeverity::kInfo, TimePrecision::kSeconds));
  return *gLogger;
}

// Cuts the text at each cause marker, escapes the pieces and copies the markers as they are. A tab
// before a marker and a carriage return after it thus become \t and \r, while the marker's own
// break survives. A text that is just the marker has an empty piece on either side and comes back
// unchanged.
std::string logEntryText(const std::string& text) {
  if (!needsLogLineEscape(text)) {
    return text;
  }
  const std::string_view causedBy = kExceptionCausedBy;
  std::string result;
  result.reserve(text.size() + 8);
  size_t start = 0;
  for (size_t at; (at = text.find(causedBy, start)) != std::string::npos; start = at + causedBy.size()) {
    result += escapeForLogLine(std::string_view(text).substr(start, at - start));
    result += causedBy;
  }
  result += escapeForLogLine(std::string_view(text).substr(start));
  return result;
}

void qar_log(int severity, const std::string& text) {
  // The temporary builder dies at the end of this statement, so the line is written before the
  // function returns.
  LoggerProvider::entryBuilder(severity) << text;
}

LoggerProvider& LoggerProvider::providerInstance() {
  static LoggerProvider gProvider;
  return gProvider;
}

void LoggerProvider::setMinSeverity(int severity) {
  if (auto& logger = internalInstance()) {
    logger->setMinSeverity(severity);
  }
}

void LoggerProvider::startTeeing(const std::string& path, TimePrecision precision) {
  if (auto& logger = internalInstance()) {
    logger->startTeeing(path, precision);
  }
}

void LoggerProvider::stopTeeing() {
  if (auto& logger = internalInstance()) {
    logger->stopTeeing();
  }
}

std::string LoggerProvider::fullStatus() {
  auto& logger = internalInstance();
  return logger ? logger->fullStatus() : std::string();
}

}  // namespace qar
