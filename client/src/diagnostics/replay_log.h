// The replay log: while switched on, one text line per metadata or data operation (thread, caller,
// start time, name, named and escaped arguments, outcome), for a tool that replays the workload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qar_common/caller.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/string_utils.h"

namespace qar {

class ReplayLog;

// The record of one operation in progress, returned by ReplayLog::logOperation and kept for the
// operation's whole body. It receives at most one result (a second one is a fatal assertion);
// destroyed without one it records " -> EXCEPTION". Its destruction hands the whole line to the log
// that made it. A mute entry (made while the log was off) drops everything and writes nothing, even
// if logging starts before it ends; a moved-from entry writes nothing either.
//
// One thread uses an entry. Throws only std::bad_alloc.
class ReplayLogEntry {
 public:
  // A mute entry: nothing allocated.
  ReplayLogEntry() = default;

  // A live entry of `log` for an operation done for `caller`: writes the head and the parameters now.
  template <typename... NamesAndValues>
  ReplayLogEntry(ReplayLog& log, const Caller& caller, const char* operation, const NamesAndValues&... namesAndValues)
      : log_(&log) {
    line_.reserve(160);
    writeHead(caller, operation);
    if constexpr (sizeof...(NamesAndValues) > 0) appendParams(line_, namesAndValues...);
    line_ += ')';
  }

  ReplayLogEntry(ReplayLogEntry&& other) noexcept
      : log_(std::exchange(other.log_, nullptr)), line_(std::move(other.line_)), result_(other.result_) {}
  ReplayLogEntry& operator=(ReplayLogEntry&&) = delete;
  ReplayLogEntry(const ReplayLogEntry&) = delete;
  ReplayLogEntry& operator=(const ReplayLogEntry&) = delete;
  ~ReplayLogEntry();

  void resultOk();
  void resultErr(const QarError& error);
  template <typename T>
  void result(const char* name, const T& value) {
    markResult();
    if (log_ == nullptr) return;
    line_ += " -> ";
    appendParams(line_, name, value);
  }

  // The pairs written as name=value (value rendered, then escaped), separated by ", ".
  template <typename... NamesAndValues>
  static std::string namedParamsToString(const NamesAndValues&... namesAndValues) {
    std::string text;
    if constexpr (sizeof...(NamesAndValues) > 0) appendParams(text, namesAndValues...);
    return text;
  }

  // Text unchanged, integers in decimal (one-byte ones too, never as characters), bool as
  // true/false, enumerations by their code.
  template <typename T>
  static std::string renderValue(const T& value) {
    std::string text;
    appendRendered(text, value);
    return text;
  }

 private:
  template <typename T>
  static void appendRendered(std::string& text, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      text += value ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
      appendRendered(text, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T>)
        appendNumber(text, static_cast<int64_t>(value));
      else
        appendNumber(text, static_cast<uint64_t>(value));
    } else {
      text += value;
    }
  }

  // Numbers and true/false never need escaping; texts always do.
  template <typename Value, typename... Rest>
  static void appendParams(std::string& text, const char* name, const Value& value, const Rest&... rest) {
    text += name;
    text += '=';
    if constexpr (std::is_integral_v<Value> || std::is_enum_v<Value>) {
      appendRendered(text, value);
    } else {
      appendEscaped(text, std::string_view(value));
    }
    if constexpr (sizeof...(Rest) > 0) {
      text += ", ";
      appendParams(text, rest...);
    }
  }

  // As escape() (string_utils), appended in place: every line passes here, on the caller's thread.
  static void appendEscaped(std::string& text, std::string_view value);
  static void appendNumber(std::string& text, uint64_t value);
  static void appendNumber(std::string& text, int64_t value);
  void writeHead(const Caller& caller, const char* operation);
  void markResult();

  ReplayLog* log_ = nullptr;  // set while the entry is live
  std::string line_;
  bool result_ = false;
};

// What a finished line looks like to a test that logs into a sink instead of a file: the operation's
// name, its parameters as "name=value, ..." and the result ("OK", "ERROR status=<n>",
// "<name>=<value>" or "EXCEPTION").
using ReplayLogSink =
    std::function<void(const std::string& operation, const std::string& parameters, const std::string& result)>;

// Runs `f`, recording a QarError it throws as its status in the replay-log entry; any other
// exception leaves the entry without a result.
template <class F>
auto recordingQarError(ReplayLogEntry& entry, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const QarError& e) {
    entry.resultErr(e);
    throw;
  }
}

// The client's one replay log, off when built. startLoggingToFile appends lines to a file until
// stopLoggingToFile; each line is written whole and flushed.
//
// A target inside the client's own mount is refused, also when reached through symbolic links or
// below a directory there that does not exist: opening and writing it would come back to this
// client as logged operations that need the log's mutex while it is held.
//
// Any thread may call any member except registerStartCallback (only while the services are built,
// before the log can start). One recursive mutex guards the file and the status; start callbacks
// run under it and may log. startLoggingToFile and stopLoggingToFile throw Exception; the others
// throw only std::bad_alloc.
class ReplayLog {
 public:
  // `mountPoint`: the directory where this client's volume is mounted ("" when none).
  explicit ReplayLog(std::string mountPoint = "");
  ~ReplayLog();
  ReplayLog(const ReplayLog&) = delete;
  ReplayLog& operator=(const ReplayLog&) = delete;

  void startLoggingToFile(const std::string& path);
  void stopLoggingToFile();
  // Whether a file is open.
  bool isLogging() const;
  std::string status() const;
  void registerStartCallback(std::function<void()> callback);

  // Opens the entry of one operation done for `caller`: its name, then pairs of a parameter name and
  // its value.
  template <typename... NamesAndValues>
  ReplayLogEntry logOperation(const Caller& caller, const char* operation, const NamesAndValues&... namesAndValues) {
    static_assert(sizeof...(NamesAndValues) >= 2 && sizeof...(NamesAndValues) % 2 == 0,
                  "an operation logs at least one parameter, each as a name and a value");
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!file_) return ReplayLogEntry();
    }
    // Live from here on: the head is formatted outside the mutex, so that logging threads queue only
    // for the write of their lines. A stop meanwhile drops the line, as for any live entry.
    return ReplayLogEntry(*this, caller, operation, namesAndValues...);
  }

  // Writes one finished line and flushes it; drops it while not logging.
  void append(const std::string& line);

  // For tests: logs into `sink` instead of a file, each line split into its pieces; an empty sink
  // stops logging.
  void setSink(ReplayLogSink sink);

 private:
  void refuseTargetInsideTheMount(const std::string& path) const;

  std::unique_ptr<std::ostream> file_;
  mutable std::recursive_mutex mutex_;
  std::string status_ = "not logging";
  std::vector<std::function<void()>> startCallbacks_;
  const std::string mountPoint_;
};

}  // namespace qar
