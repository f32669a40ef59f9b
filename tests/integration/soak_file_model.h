// The bytes one file must hold after every call made on it so far (the model of the fault soak),
// the bytes each write puts there, and the account of a difference: which earlier write, if any,
// left the bytes that were read instead. One thread at a time; nothing throws but std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qar::mount_test {

class SoakFileModel {
 public:
  // `patternBase` sets this file's writes apart from those of files that other workers number alike.
  SoakFileModel(std::string path, uint64_t patternBase) : path_(std::move(path)), patternBase_(patternBase) {}

  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t length() const { return bytes_.size(); }

  // The bytes that write `op` puts at file offsets [offset, offset + length): every offset of every
  // write has its own byte, so that bytes read in the wrong place or from an old write name it.
  std::vector<uint8_t> patternOf(uint64_t op, uint64_t offset, size_t length) const {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = byteOf(patternBase_ + op, offset + i);
    return bytes;
  }

  void write(uint64_t op, uint64_t offset, const std::vector<uint8_t>& data) {
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
    writes_.push_back(op);
  }
  void truncate(uint64_t length) { bytes_.resize(length, 0); }

  // "" when `got`, read at `offset`, is what the file holds there (a read past the end is short);
  // else where and how it differs.
  std::string mismatch(uint64_t offset, size_t wanted, const std::vector<uint8_t>& got) const {
    const uint64_t end = std::min<uint64_t>(bytes_.size(), offset + wanted);
    const size_t expected = offset >= end ? 0 : static_cast<size_t>(end - offset);
    std::string text;
    if (got.size() != expected) {
      text = std::to_string(got.size()) + " bytes read where the file holds " + std::to_string(expected) + "; ";
    }
    size_t differing = 0;
    size_t zeros = 0;
    size_t first = SIZE_MAX;
    for (size_t i = 0; i < std::min(expected, got.size()); ++i) {
      if (got[i] == bytes_[offset + i]) continue;
      ++differing;
      if (got[i] == 0) ++zeros;
      if (first == SIZE_MAX) first = i;
    }
    if (differing == 0) return text;
    const uint64_t at = offset + first;
    const size_t probe = std::min<size_t>(16, got.size() - first);
    text += std::to_string(differing) + " bytes differ (" + std::to_string(zeros) + " of them zeros), the first at " +
            std::to_string(at) + ": expected " + std::to_string(bytes_[at]) + ", read " + std::to_string(got[first]) +
            "; the bytes read there are " + originOf(at, got.data() + first, probe) + ", where " +
            originOf(at, bytes_.data() + at, std::min<size_t>(probe, bytes_.size() - at)) + " should be";
    return text;
  }

 private:
  static uint8_t byteOf(uint64_t op, uint64_t offset) {
    uint64_t x = (op + 1) * 0x9E3779B97F4A7C15ull ^ (offset * 0xBF58476D1CE4E5B9ull);
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x);
  }

  // Which write of this file put `bytes` at `offset`, newest first.
  std::string originOf(uint64_t offset, const uint8_t* bytes, size_t count) const {
    if (std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; })) return "zeros";
    for (auto op = writes_.rbegin(); op != writes_.rend(); ++op) {
      bool same = true;
      for (size_t i = 0; i < count && same; ++i) same = byteOf(patternBase_ + *op, offset + i) == bytes[i];
      if (same) return "those of write op " + std::to_string(*op);
    }
    return "no write's of this file";
  }

  std::string path_;
  uint64_t patternBase_;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> writes_;  // the ops that wrote into this file, in order
};

}  // namespace qar::mount_test
