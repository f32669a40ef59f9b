#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qar {

// TailBuffer keeps the last `capacity` bytes of an endless stream of appended bytes (the in-memory
// copy of the operation log), addressed by their offset in the whole stream. It owns its storage.
// It has no lock: its owner serialises every call. The constructor throws Exception (kInvalidArgument)
// for a capacity of 0; nothing else throws.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t capacity);

  void append(const char* data, std::size_t length);

  // Copies up to `length` bytes from the stream offset onward into destination and returns how
  // many were delivered. Bytes that have already been overwritten are delivered as zeros, with a
  // WARNING; delivery stops at the end of the stream.
  std::size_t get(std::uint64_t offset, std::size_t length, char* destination) const;

  // The contiguous piece of the stream that starts at offset: a pointer to it (null when those
  // bytes are lost) and its length (0 at or beyond the end of the stream).
  std::pair<const char*, std::size_t> getRegion(std::uint64_t offset) const;

  std::uint64_t total() const { return total_; }
  std::size_t capacity() const { return storage_.size(); }

 private:
  std::uint64_t total_ = 0;
  std::size_t writePosition_ = 0;
  std::vector<char> storage_;
};

}  // namespace qar
