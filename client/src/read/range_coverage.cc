#include "read/range_coverage.h"

#include <algorithm>

#include "qar_common/core/massert.h"

namespace qar {

RangeCoverage::Span::Span(uint64_t begin, uint64_t end) : begin(begin), end(end) { massert(begin <= end); }

void RangeCoverage::cover(uint64_t offset, uint64_t size) {
  if (size == 0) {
    return;
  }
  // Written so that no sum can overflow; the text is that of the condition it stands for.
  if (offset > rangeSize_ || size > rangeSize_ - offset) {
    qarAssertionFailed(__FILE__, __LINE__, "offset + size <= rangeSize_");
  }
  Span merged(offset, offset + size);
  size_t i = 0;
  while (i < spans_.size()) {
    const Span& stored = spans_[i];
    if (stored.end < merged.begin || merged.end < stored.begin) {
      ++i;
      continue;
    }
    // Overlapping or touching: absorbed; the last span takes its place and is examined next.
    merged.begin = std::min(merged.begin, stored.begin);
    merged.end = std::max(merged.end, stored.end);
    spans_[i] = spans_.back();
    spans_.pop_back();
  }
  spans_.push_back(merged);
}

}  // namespace qar
