// The control files that start, stop and show the client's logs ("/.-logctl", "/.-replayctl",
// "/.-execlogctl", "/.-oplogctl").
#pragma once

#include <cctype>
#include <sstream>
#include <string>

#include "control/command_words.h"
#include "control/special_file.h"
#include "diagnostics/execution_log.h"
#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

// What a log control file knows of its place: the mount a log must not write into, and the time
// precision of the process log's tee file (microseconds when the "log-microseconds" option is on).
struct LogControlOptions {
  std::string mountPoint;
  TimePrecision precision = TimePrecision::kSeconds;
};

// How a log control file starts, stops and shows its target; one specialisation per kind of log.
// start throws Exception when the file cannot be opened; stop throws what the target's stop throws.
template <class T>
struct LogControlTarget;

template <>
struct LogControlTarget<LoggerProvider> {
  // The tee file; a file on this mount is refused before the logger's tee mutex is taken, since every
  // line of every request would then be written under that mutex back into the mount.
  static void start(LoggerProvider& target, const std::string& path, const LogControlOptions& options);
  static void stop(LoggerProvider& target);
  static std::string status(LoggerProvider& target);
};

template <>
struct LogControlTarget<ReplayLog> {
  static void start(ReplayLog& target, const std::string& path, const LogControlOptions& options);
  static void stop(ReplayLog& target);
  static std::string status(ReplayLog& target);
};

template <>
struct LogControlTarget<ExecutionLog> {
  static void start(ExecutionLog& target, const std::string& path, const LogControlOptions& options);
  static void stop(ExecutionLog& target);
  static std::string status(ExecutionLog& target);
};

template <>
struct LogControlTarget<Oplog<char>> {
  // A file on this mount is refused before the log's mutex is taken: every request of the mount
  // writes its line under that mutex.
  static void start(Oplog<char>& target, const std::string& path, const LogControlOptions& options);
  static void stop(Oplog<char>& target);
  static std::string status(Oplog<char>& target);
};

// Reads as the target's status and "\n"; takes "start <filename>" (the rest of the first line, blanks
// kept) and "stop". A failed start is reported as "failed to write to <name> control file" caused by
// the target's failure; a failed stop passes the target's exception unchanged.
//
// Refers to its target, which must outlive it. Thread-safety and refusals as RwSpecialFile; the
// target serialises its own start, stop and status.
template <class T>
class LogControlSpecialFile : public RwSpecialFile {
 public:
  LogControlSpecialFile(T& target, std::string name, LogControlOptions options = {},
                        const Clock& clock = realClock())
      : CachedReadSpecialFile(clock), target_(target), name_(std::move(name)), options_(std::move(options)) {}

 protected:
  bool parseCommand(const std::string& command) override { return parseCommandImpl<char>(command); }
  std::string getDataString() override { return LogControlTarget<T>::status(target_) + "\n"; }

  // "start" and "stop", compared exactly; false for any other first word.
  template <typename CharT>
  bool parseCommandImpl(const std::basic_string<CharT>& command) {
    std::basic_istringstream<CharT> stream(command);
    const std::basic_string<CharT> word = firstWord(stream);
    if (word == widen<CharT>("start")) {
      try {
        const std::basic_string<CharT> filename = getCommandArgument<CharT>("filename", stream);
        LogControlTarget<T>::start(target_, std::string(filename.begin(), filename.end()), options_);
      } catch (const Exception& e) {
        throw Exception("failed to write to " + name_ + " control file", e);
      }
      return true;
    }
    if (word == widen<CharT>("stop")) {
      LogControlTarget<T>::stop(target_);
      return true;
    }
    return false;
  }

  // The rest of the current line, without a final carriage return; Exception "no <name> given" when
  // it is empty.
  template <typename CharT>
  static std::basic_string<CharT> getCommandArgument(const std::string& argumentName,
                                                     std::basic_istringstream<CharT>& stream) {
    return commandArgument<CharT>(argumentName, stream);
  }

  // The first word, with the blanks that follow it consumed.
  template <typename CharT>
  static std::basic_string<CharT> firstWord(std::basic_istringstream<CharT>& stream) {
    return firstCommandWord<CharT>(stream);
  }

  template <typename CharT>
  static std::basic_string<CharT> widen(const char* text) {
    const std::string narrow(text);
    return std::basic_string<CharT>(narrow.begin(), narrow.end());
  }

  T& target_;
  const std::string name_;
  const LogControlOptions options_;
};

// The process log's control file: also takes "severity <LEVEL>", the level's name in any case
// ("DEBUG" to "CRITICAL"), which becomes the logger's minimum severity. A missing level and one that
// names no level are refused with their own messages, unwrapped.
template <class T>
class LevelAwareLogControlSpecialFile : public LogControlSpecialFile<T> {
 public:
  LevelAwareLogControlSpecialFile(T& target, std::string name, LogControlOptions options = {},
                                  const Clock& clock = realClock())
      : CachedReadSpecialFile(clock), LogControlSpecialFile<T>(target, std::move(name), std::move(options), clock) {}

 protected:
  bool parseCommand(const std::string& command) override {
    return this->template parseCommandImpl<char>(command) || parseSeverityCommandImpl<char>(command);
  }

  template <typename CharT>
  bool parseSeverityCommandImpl(const std::basic_string<CharT>& command) {
    std::basic_istringstream<CharT> stream(command);
    if (LogControlSpecialFile<T>::firstWord(stream) != LogControlSpecialFile<T>::template widen<CharT>("severity")) {
      return false;
    }
    std::basic_string<CharT> level = LogControlSpecialFile<T>::getCommandArgument("severity", stream);
    for (CharT& c : level) {
      if (c >= 'a' && c <= 'z') c = static_cast<CharT>(c - 'a' + 'A');
    }
    for (int severity = LogSeverity::kDebug; severity <= LogSeverity::kCritical; ++severity) {
      if (level == LogControlSpecialFile<T>::template widen<CharT>(LogSeverity::name(severity))) {
        this->target_.setMinSeverity(severity);
        return true;
      }
    }
    throw Exception("invalid severity level given");
  }
};

}  // namespace qar
