// The replay log: one line per metadata or data operation, for a tool that replays the workload.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/string_utils.h"

namespace qar {

// What a finished entry hands on: the operation's name, its parameters as "name=value, ..." (values
// escaped) and the result ("OK", "ERROR status=<n>", "<name>=<value>" or "EXCEPTION").
using ReplayLogSink =
    std::function<void(const std::string& operation, const std::string& parameters, const std::string& result)>;

// The record of one operation in progress, returned by ReplayLog::logOperation and kept for the
// operation's whole body. It receives at most one result; destroyed without one it records
// "EXCEPTION". A mute entry (the log records nothing) drops everything.
//
// Owns its text. One thread uses an entry; the sink it calls must be thread-safe. Throws only
// std::bad_alloc (never from the destructor, which swallows a failing sink).
class ReplayLogEntry {
 public:
  // A mute entry.
  ReplayLogEntry() = default;
  ReplayLogEntry(ReplayLogSink sink, std::string operation, std::string parameters);
  ReplayLogEntry(ReplayLogEntry&& other) noexcept;
  ReplayLogEntry& operator=(ReplayLogEntry&&) = delete;
  ReplayLogEntry(const ReplayLogEntry&) = delete;
  ReplayLogEntry& operator=(const ReplayLogEntry&) = delete;
  ~ReplayLogEntry();

  void resultOk();
  void resultErr(const QarError& error);
  template <typename T>
  void result(const char* name, const T& value) {
    setResult(std::string(name) + "=" + escape(renderValue(value)));
  }

  // The pairs written as name=value (value rendered, then escaped), separated by ", ".
  template <typename... NamesAndValues>
  static std::string namedParamsToString(const NamesAndValues&... namesAndValues) {
    std::string text;
    if constexpr (sizeof...(NamesAndValues) > 0) namedParamsToStringInternal(text, namesAndValues...);
    return text;
  }

  // Text unchanged, integers in decimal, bool as true/false, one-byte enumerations by their code.
  template <typename T>
  static std::string renderValue(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
      return std::to_string(static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value)));
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<int64_t>(value));
      else return std::to_string(static_cast<uint64_t>(value));
    } else {
      return std::string(value);
    }
  }

 private:
  template <typename Value, typename... Rest>
  static void namedParamsToStringInternal(std::string& text, const char* name, const Value& value,
                                          const Rest&... rest) {
    text += name;
    text += '=';
    text += escape(renderValue(value));
    if constexpr (sizeof...(Rest) > 0) {
      text += ", ";
      namedParamsToStringInternal(text, rest...);
    }
  }

  void setResult(std::string text);

  ReplayLogSink sink_;
  std::string operation_;
  std::string parameters_;
  std::string resultText_;
  bool result_ = false;
};

// The client's one replay log. Until the file-writing log arrives it records into a sink that a
// test installs; without one every entry is mute ("not logging").
//
// Any thread may call any member; a mutex guards the sink. Throws only std::bad_alloc.
class ReplayLog {
 public:
  ReplayLog() = default;
  ReplayLog(const ReplayLog&) = delete;
  ReplayLog& operator=(const ReplayLog&) = delete;

  // Opens the entry of one operation: its name, then pairs of a parameter name and its value.
  template <typename... NamesAndValues>
  ReplayLogEntry logOperation(const char* operation, const NamesAndValues&... namesAndValues) {
    // Every metadata operation passes here, cache hits included: while muted, no lock is taken.
    if (!logging_.load(std::memory_order_acquire)) return ReplayLogEntry();
    ReplayLogSink sink = currentSink();
    if (!sink) return ReplayLogEntry();
    return ReplayLogEntry(std::move(sink), operation, ReplayLogEntry::namedParamsToString(namesAndValues...));
  }

  bool isLogging() const;
  std::string status() const;

  // Every entry opened from now on reports to `sink` when it ends; an empty sink mutes the log.
  void setSink(ReplayLogSink sink);

 private:
  ReplayLogSink currentSink() const;

  mutable std::mutex mutex_;
  ReplayLogSink sink_;
  std::atomic<bool> logging_{false};
};

}  // namespace qar
