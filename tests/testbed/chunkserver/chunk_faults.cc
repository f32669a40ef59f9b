#include "testbed/chunkserver/chunk_faults.h"

namespace qar::testbed {

void ChunkFaultScript::add(ChunkFault fault, RequestPredicate when, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{fault, std::move(when), times < 0 ? FaultScript::kForever : times});
  armed_ = true;
}

void ChunkFaultScript::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  armed_ = false;
}

std::optional<ChunkFault> ChunkFaultScript::next(const RequestView& view, bool status) {
  if (!armed_) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (rule->fault.actsOnStatus() != status) continue;
    if (rule->when && !rule->when(view)) continue;
    ChunkFault fault = rule->fault;
    if (rule->remaining != FaultScript::kForever && --rule->remaining == 0) {
      rules_.erase(rule);
      armed_ = !rules_.empty();
    }
    return fault;
  }
  return std::nullopt;
}

}  // namespace qar::testbed
