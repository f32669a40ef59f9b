// A store of text lines for people watching the client live: the operation log and the
// metadata-change log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qar_common/core/tail_buffer.h"

namespace qar {

template <typename Char>
class Oplog;

// Keeps the most recent lines in memory once enableInMemoryOplog() made its tail (2 x capacity
// bytes); until then addEntry does nothing. Each line is stored as a local timestamp with
// microseconds, a blank, the line and "\n".
//
// Any thread may call any member; one mutex guards the tail. Throws only std::bad_alloc.
template <>
class Oplog<char> {
 public:
  explicit Oplog(uint64_t capacity);
  Oplog(const Oplog&) = delete;
  Oplog& operator=(const Oplog&) = delete;

  void enableInMemoryOplog();
  // Whether lines are kept. Takes no lock: every file-system request asks, and a log once active
  // stays active, so a request that reads a stale false only misses its own line.
  bool isActive() const { return active_.load(std::memory_order_acquire); }
  void addEntry(const std::string& line);
  static const char* getNewLine() { return "\n"; }

  // The part of the in-memory tail that is still held, oldest line first ("" without a tail).
  std::string inMemoryTail() const;

 private:
  const uint64_t capacity_;
  mutable std::mutex mutex_;
  std::unique_ptr<TailBuffer> contents_;
  std::atomic<bool> active_{false};
};

}  // namespace qar
