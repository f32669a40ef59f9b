// Holding back log lines that repeat one another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "qar_common/core/clock.h"

namespace qar {

// Lets the first line of each key through and holds back the same key's lines for `interval` after
// it; the first line after the interval goes through with the count of those held back, so that a
// server that stays down writes one line per interval instead of one per request. A key is usually
// the whole line: identical lines from one cause share it, lines about other servers or files do not.
//
// Keeps at most `maxKeys` keys: when a new key finds it full, keys whose interval has passed with
// nothing held back are dropped, and if that frees nothing, the new key's line goes through
// untracked rather than displacing a held-back count.
//
// Whatever the keys, at most `maxLinesPerInterval` lines go through in any interval: a key often
// holds something a user chooses (a path, a name), and a user who makes a new text per request
// would otherwise write a line per request. The lines that budget holds back are counted apart
// (their keys stay as they were; a new one is not kept), and the next line write() lets through,
// whatever its key, carries their count ("(N other messages suppressed)"). The budget goes to the
// lines in the order they come.
//
// Owns its map of keys. Any thread may call admit; the clock must outlive the limiter. Throws only
// std::bad_alloc.
class LogRateLimiter {
 public:
  static constexpr size_t kDefaultMaxKeys = 1024;
  static constexpr size_t kDefaultMaxLinesPerInterval = 20;
  // What the client's repeated warnings use: a few lines a minute say that the cause lasts.
  static constexpr std::chrono::seconds kDefaultInterval{10};

  explicit LogRateLimiter(std::chrono::nanoseconds interval, Clock& clock = realClock(),
                          size_t maxKeys = kDefaultMaxKeys, size_t maxLinesPerInterval = kDefaultMaxLinesPerInterval);

  // Nothing when the line is to be held back; otherwise how many lines of the key were held back
  // since the last one that went through.
  std::optional<uint64_t> admit(const std::string& key);

  // Writes `line` as a WARNING of the process log, with the note below, unless it is held back.
  void warn(const std::string& line);
  // The same under `key`, for lines that differ in what changes from one to the next (an attempt
  // number, an offset) and would otherwise each be new: they share the key and count as similar
  // (as identical where the key is the line).
  void warn(const std::string& key, const std::string& line);
  // The same at any severity; with the count of the lines the budget held back since the last line
  // written.
  void write(int severity, const std::string& key, const std::string& line);
  // The note of the lines the budget held back since it was last taken ("" for none), which it
  // resets: for lines written without write().
  std::string takeOthersNote();

  // The line with each run of digits folded into one '#': lines of one cause that differ in a
  // descriptor, an offset, a size or a time share it (and so do names that differ only in digits).
  static std::string similarKey(const std::string& line);

  // The note to append to a line that went through: "" for none held back, else
  // " (N identical messages suppressed)", or "similar" for lines warned under a key of their own.
  static std::string suppressedNote(uint64_t suppressed, const char* kind = "identical");

 private:
  struct Entry {
    Clock::TimePoint lastWritten;
    uint64_t suppressed = 0;
  };

  void dropQuietKeysLocked(Clock::TimePoint now);
  // Takes one line of the budget of the interval that ends at `now`; false when it is used up.
  bool takeFromBudgetLocked(Clock::TimePoint now);

  const std::chrono::nanoseconds interval_;
  Clock& clock_;
  const size_t maxKeys_;
  const size_t maxLinesPerInterval_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // When each line of the last `interval_` went through, oldest first; at most maxLinesPerInterval_.
  std::deque<Clock::TimePoint> budgetTaken_;
  uint64_t othersSuppressed_ = 0;
};

}  // namespace qar
