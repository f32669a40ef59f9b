// The ways a test chunkserver misbehaves while it answers reads, scripted per block with the
// engine's request predicates (onChunk, onPart, onBlock or any other).
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_FAULTS_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_FAULTS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/engine/fault_script.h"

namespace qar::testbed {

// The blocks of one chunk part (the engine's onPart takes its two-byte value).
inline RequestPredicate onPart(const ChunkPart& part) { return onPart(part.hash()); }

// One fault. Block faults act on the 1202 of one block (the predicate sees that block); status
// faults act on a request's closing 1201 (the predicate sees the request's last block).
struct ChunkFault {
  enum class Kind {
    // Block faults.
    kDelay,                   // waits `delay` before the block goes out (a slow server)
    kSilent,                  // sends nothing more on the connection from this block on; still reads
    kCrcBitFlip,              // the CRC field with its lowest bit flipped
    kPolynomial,              // polynomial field `value`, the CRC of that polynomial (CRC-32 for 1;
                              // CRC-32C's for the others)
    kWrongChunkId,            // chunk id + 1
    kWrongOffset,             // the offset of the block after it
    kWrongSize,               // size field 65,535 (the packet stays whole)
    kShortData,               // length field 65,563: one byte of data less
    kDataVersion,             // packet version `value`
    kUnknownType,             // packet type `value`
    kStatusInsteadOfBlock,    // a 1201 with status `value` in place of the block; ends the request
    kCloseMidBlock,           // the header and half the data, then the connection closes
    kDelayThenCloseMidBlock,  // waits `delay`, then as kCloseMidBlock (a slow block that breaks)
    kTrickle,                 // the whole block, one byte at a time, `delay` before each byte
    kHugeLength,              // length field `value`, then the block as usual; the link stays open
    // Status faults.
    kNoStatus,    // no 1201 after the last block
    kLongStatus,  // a 1201 of 14 bytes after its header (one trailing byte)
  };

  Kind kind = Kind::kDelay;
  uint32_t value = 0;
  std::chrono::milliseconds delay{0};

  bool actsOnStatus() const { return kind == Kind::kNoStatus || kind == Kind::kLongStatus; }

  static ChunkFault slow(std::chrono::milliseconds d) { return {Kind::kDelay, 0, d}; }
  static ChunkFault silent() { return {Kind::kSilent, 0, {}}; }
  static ChunkFault crcBitFlip() { return {Kind::kCrcBitFlip, 0, {}}; }
  static ChunkFault polynomial(uint32_t p) { return {Kind::kPolynomial, p, {}}; }
  static ChunkFault wrongChunkId() { return {Kind::kWrongChunkId, 0, {}}; }
  static ChunkFault wrongOffset() { return {Kind::kWrongOffset, 0, {}}; }
  static ChunkFault wrongSize() { return {Kind::kWrongSize, 0, {}}; }
  static ChunkFault shortData() { return {Kind::kShortData, 0, {}}; }
  static ChunkFault dataVersion(uint32_t v) { return {Kind::kDataVersion, v, {}}; }
  static ChunkFault unknownType(uint32_t t) { return {Kind::kUnknownType, t, {}}; }
  static ChunkFault statusInsteadOfBlock(uint8_t s) { return {Kind::kStatusInsteadOfBlock, s, {}}; }
  // Status 0 in place of a block: the request "served" too early.
  static ChunkFault earlyStatus() { return statusInsteadOfBlock(0); }
  static ChunkFault closeMidBlock() { return {Kind::kCloseMidBlock, 0, {}}; }
  static ChunkFault slowThenCloseMidBlock(std::chrono::milliseconds d) {
    return {Kind::kDelayThenCloseMidBlock, 0, d};
  }
  static ChunkFault trickle(std::chrono::milliseconds perByte) { return {Kind::kTrickle, 0, perByte}; }
  static ChunkFault hugeLength(uint32_t length) { return {Kind::kHugeLength, length, {}}; }
  static ChunkFault noStatus() { return {Kind::kNoStatus, 0, {}}; }
  static ChunkFault longStatus() { return {Kind::kLongStatus, 0, {}}; }
};

// The fault that `words` name, as a person types it after `qar-testbed --control DIR
// fault-chunkserver N`: a kind ("crc-bit-flip", "trickle", ...; chunkFaultUsage lists them) and the
// number that kind takes (milliseconds for the slow kinds). Throws std::invalid_argument naming
// the bad word.
ChunkFault parseChunkFault(const std::vector<std::string>& words);
// One line per kind, for --help.
std::string chunkFaultUsage();

// Owns the queued fault rules. Thread-safe. At each block (or status) the first rule, in the order
// added, of that point's kind whose predicate holds (no predicate: any) serves; a rule given a
// count serves that many, FaultScript::kForever all that follow. Never throws except what a
// predicate throws.
class ChunkFaultScript {
 public:
  void add(ChunkFault fault, RequestPredicate when = nullptr, int times = 1);
  void clear();
  // The fault for a block about to go out, or for a request's status.
  std::optional<ChunkFault> forBlock(const RequestView& view) { return next(view, false); }
  std::optional<ChunkFault> forStatus(const RequestView& view) { return next(view, true); }

 private:
  struct Rule {
    ChunkFault fault;
    RequestPredicate when;
    int remaining;
  };
  std::optional<ChunkFault> next(const RequestView& view, bool status);

  std::mutex mutex_;
  std::list<Rule> rules_;
  // Whether any rule is queued: every block of every link asks, and most scripts are empty.
  std::atomic<bool> armed_{false};
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_FAULTS_H_
