#include "testbed/chunkserver/chunk_faults.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qar::testbed {

namespace {

// Which fault each of a run of points gets: "-" for none, else the kind's number.
std::string take(ChunkFaultScript& script, const TestbedPacket& packet, uint64_t chunk,
                 std::initializer_list<uint32_t> blocks, bool status = false) {
  std::string got;
  for (uint32_t block : blocks) {
    RequestView view{packet, 1, std::nullopt, std::nullopt, std::nullopt, chunk, 0x0101, block};
    const std::optional<ChunkFault> fault = status ? script.forStatus(view) : script.forBlock(view);
    got += fault ? std::to_string(static_cast<int>(fault->kind)) : "-";
  }
  return got;
}

TEST(ChunkFaultScriptTest, RulesServeTheirCountInOrderAndOnlyTheirPoints) {
  const TestbedPacket packet;
  ChunkFaultScript script;
  EXPECT_EQ(take(script, packet, 1, {0, 1}), "--");
  script.add(ChunkFault::crcBitFlip(), onBlock(1), 2);                    // kind 2
  script.add(ChunkFault::wrongSize(), nullptr, 1);                        // kind 6
  script.add(ChunkFault::noStatus(), onChunk(7), FaultScript::kForever);  // kind 15
  script.add(ChunkFault::silent(), onChunk(9), 0);                        // never
  // Block 1 takes the first rule twice, then nothing; the catch-all rule serves one block, the
  // first that the earlier rule leaves to it.
  EXPECT_EQ(take(script, packet, 1, {1, 0, 1, 1, 0}), "262--");
  // Status rules do not serve blocks, nor block rules statuses.
  EXPECT_EQ(take(script, packet, 7, {0, 3}), "--");
  EXPECT_EQ(take(script, packet, 7, {0, 3, 5}, true), "151515");
  EXPECT_EQ(take(script, packet, 9, {0}, true), "-");
  script.clear();
  EXPECT_EQ(take(script, packet, 7, {0}, true), "-");
  // The points above are of the standard part.
  script.add(ChunkFault::wrongOffset(), onPart(ChunkPart::getDataChunkPart(2, 0)));  // kind 5
  script.add(ChunkFault::wrongChunkId(), onPart(ChunkPart()));                       // kind 4
  EXPECT_EQ(take(script, packet, 1, {0, 0}), "4-");
}

// What a control line names, and the lines refused.
TEST(ParseChunkFaultTest, NamesKindsAndTheirNumbers) {
  using Kind = ChunkFault::Kind;
  const struct {
    std::vector<std::string> words;
    Kind kind;
    uint32_t value;
    int delayMs;
  } rows[] = {
      {{"slow", "1500"}, Kind::kDelay, 0, 1500},
      {{"trickle", "7"}, Kind::kTrickle, 0, 7},
      {{"slow-then-close", "250"}, Kind::kDelayThenCloseMidBlock, 0, 250},
      {{"huge-length", "4294967295"}, Kind::kHugeLength, 4294967295u, 0},
      {{"status", "19"}, Kind::kStatusInsteadOfBlock, 19, 0},
      {{"data-version", "3"}, Kind::kDataVersion, 3, 0},
      {{"crc-bit-flip"}, Kind::kCrcBitFlip, 0, 0},
      {{"no-status"}, Kind::kNoStatus, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.words[0]);
    const ChunkFault fault = parseChunkFault(row.words);
    EXPECT_EQ(row.kind, fault.kind);
    EXPECT_EQ(row.value, fault.value);
    EXPECT_EQ(row.delayMs, fault.delay.count());
  }
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"bogus"},
      {"slow"},
      {"slow", "x"},
      {"slow", "-1"},
      {"crc-bit-flip", "1"},
      {"huge-length", "4294967296"},
  };
  for (const auto& words : refused) {
    EXPECT_THROW(parseChunkFault(words), std::invalid_argument) << (words.empty() ? "(none)" : words[0]);
  }
  EXPECT_NE(chunkFaultUsage().find("trickle MS"), std::string::npos);
}

}  // namespace

}  // namespace qar::testbed
