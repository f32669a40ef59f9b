// Which bytes of a fixed-size range have been handed out.
#pragma once

#include <cstdint>
#include <vector>

namespace qar {

// Records the parts of [0, rangeSize) that were covered (for a fetched block: copied out to readers),
// as disjoint spans that never touch each other, merged as they meet. A block is read entirely once
// one span covers the whole range.
//
// A plain value: no lock, owned by one thread at a time. A span whose begin lies above its end, and a
// cover reaching beyond the range, are fatal assertions; cover may throw std::bad_alloc.
class RangeCoverage {
 public:
  struct Span {
    Span(uint64_t begin, uint64_t end);
    bool operator==(const Span&) const = default;

    uint64_t begin;
    uint64_t end;
  };

  explicit RangeCoverage(uint64_t rangeSize) : rangeSize_(rangeSize) {}

  // Adds [offset, offset + size); size 0 changes nothing.
  void cover(uint64_t offset, uint64_t size);

  // Whether every byte of the range has been covered.
  bool isCoveredEntirely() const {
    return spans_.size() == 1 && spans_.front().begin == 0 && spans_.front().end == rangeSize_;
  }
  // Whether nothing has been covered.
  bool empty() const { return spans_.empty(); }
  uint64_t rangeSize() const { return rangeSize_; }
  // In no particular order.
  const std::vector<Span>& spans() const { return spans_; }

 private:
  uint64_t rangeSize_;
  std::vector<Span> spans_;
};

}  // namespace qar
