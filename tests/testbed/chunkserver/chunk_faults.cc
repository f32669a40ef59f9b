/*
 * Turns typed fault descriptions into ChunkFault values and hands out queued faults as blocks and
 * statuses are served. A single table, kFaultNames, drives both the parser and the usage text, so
 * a row added there reaches both. ChunkFaultScript keeps its rules in a list under mutex_, with
 * the atomic armed_ mirroring whether that list is non-empty. Every change to the list updates
 * armed_ while the lock is held.
 */
#include "testbed/chunkserver/chunk_faults.h"

#include <charconv>
#include <stdexcept>

namespace qar::testbed {

namespace {

// What the number after a kind's name means: nothing, a plain value, or milliseconds of delay.
enum class Argument { kNone,
                      kValue,
                      kMilliseconds };

struct FaultName {
  const char* name;
  ChunkFault::Kind kind;
  Argument argument;
  const char* help;
};

constexpr FaultName kFaultNames[] = {
    {"slow", ChunkFault::Kind::kDelay, Argument::kMilliseconds, "MS: waits MS before each block"},
    {"silent", ChunkFault::Kind::kSilent, Argument::kNone, ": answers nothing more on the connection"},
    {"crc-bit-flip", ChunkFault::Kind::kCrcBitFlip, Argument::kNone, ": the CRC with its lowest bit flipped"},
    {"polynomial", ChunkFault::Kind::kPolynomial, Argument::kValue, "P: CRC polynomial field P"},
    {"wrong-chunk-id", ChunkFault::Kind::kWrongChunkId, Argument::kNone, ": another chunk's id (+1)"},
    {"wrong-offset", ChunkFault::Kind::kWrongOffset, Argument::kNone, ": the offset of the next block"},
    {"wrong-size", ChunkFault::Kind::kWrongSize, Argument::kNone, ": size field 65,535"},
    {"short-data", ChunkFault::Kind::kShortData, Argument::kNone, ": one data byte less"},
    {"data-version", ChunkFault::Kind::kDataVersion, Argument::kValue, "V: packet version V"},
    {"unknown-type", ChunkFault::Kind::kUnknownType, Argument::kValue, "T: packet type T"},
    {"status", ChunkFault::Kind::kStatusInsteadOfBlock, Argument::kValue, "S: status S in place of a block"},
    {"close-mid-block", ChunkFault::Kind::kCloseMidBlock, Argument::kNone, ": half a block, then the close"},
    {"slow-then-close", ChunkFault::Kind::kDelayThenCloseMidBlock, Argument::kMilliseconds,
     "MS: waits MS, then half a block and the close"},
    {"trickle", ChunkFault::Kind::kTrickle, Argument::kMilliseconds, "MS: a byte every MS"},
    {"huge-length", ChunkFault::Kind::kHugeLength, Argument::kValue, "L: length field L"},
    {"no-status", ChunkFault::Kind::kNoStatus, Argument::kNone, ": no status after the last block"},
    {"long-status", ChunkFault::Kind::kLongStatus, Argument::kNone, ": a status with one byte too many"},
};

// Strict decimal parse: from_chars skips no spaces and takes no sign for an unsigned type, and the
// end check refuses trailing text such as "7x". An empty text or 4294967296, one past the uint32_t
// range, comes back as an error code.
uint32_t numberOf(const std::string& kind, const std::string& text) {
  uint32_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(kind + ": bad number '" + text + "'");
  }
  return number;
}

}  // namespace

ChunkFault parseChunkFault(const std::vector<std::string>& words) {
  if (words.empty()) throw std::invalid_argument("missing fault kind");
  for (const FaultName& name : kFaultNames) {
    if (words[0] != name.name) continue;
    // The count includes the kind itself, so "silent" needs one word and "slow 1500" two. Checking
    // it here makes the words[1] reads below valid.
    const size_t expected = name.argument == Argument::kNone ? 1 : 2;
    if (words.size() != expected) {
      throw std::invalid_argument(words[0] + (expected == 1 ? ": takes no number" : ": takes one number"));
    }
    ChunkFault fault{name.kind, 0, {}};
    if (name.argument == Argument::kValue) fault.value = numberOf(words[0], words[1]);
    if (name.argument == Argument::kMilliseconds) {
      fault.delay = std::chrono::milliseconds(numberOf(words[0], words[1]));
    }
    return fault;
  }
  throw std::invalid_argument("unknown fault kind '" + words[0] + "'");
}

std::string chunkFaultUsage() {
  std::string text;
  for (const FaultName& name : kFaultNames) {
    text += std::string("      ") + name.name + (name.argument == Argument::kNone ? "" : " ") + name.help + "\n";
  }
  return text;
}

// A count of 0 queues nothing, and any negative count is stored as kForever.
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
  // Answers without the lock while no rule is queued. If clear() runs between this check and the
  // lock, the loop simply finds an empty list.
  if (!armed_) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (rule->fault.actsOnStatus() != status) continue;
    // The predicate runs with mutex_ held, so it must not call back into this script. If it
    // throws, the rule's count has not yet been touched.
    if (rule->when && !rule->when(view)) continue;
    // Copied before the erase below, which destroys the rule.
    ChunkFault fault = rule->fault;
    // kForever is tested first, so such a rule is never counted down. A rule added with 2 drops to
    // 1, then to 0, and leaves the list on its second use.
    if (rule->remaining != FaultScript::kForever && --rule->remaining == 0) {
      rules_.erase(rule);
      armed_ = !rules_.empty();
    }
    return fault;
  }
  return std::nullopt;
}

}  // namespace qar::testbed
