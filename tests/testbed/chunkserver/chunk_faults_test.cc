#include "testbed/chunkserver/chunk_faults.h"

#include <gtest/gtest.h>

#include <string>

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
  script.add(ChunkFault::noStatus(), onChunk(7), FaultScript::kForever);  // kind 13
  script.add(ChunkFault::silent(), onChunk(9), 0);                        // never
  // Block 1 takes the first rule twice, then nothing; the catch-all rule serves one block, the
  // first that the earlier rule leaves to it.
  EXPECT_EQ(take(script, packet, 1, {1, 0, 1, 1, 0}), "262--");
  // Status rules do not serve blocks, nor block rules statuses.
  EXPECT_EQ(take(script, packet, 7, {0, 3}), "--");
  EXPECT_EQ(take(script, packet, 7, {0, 3, 5}, true), "131313");
  EXPECT_EQ(take(script, packet, 9, {0}, true), "-");
  script.clear();
  EXPECT_EQ(take(script, packet, 7, {0}, true), "-");
  // The points above are of the standard part.
  script.add(ChunkFault::wrongOffset(), onPart(ChunkPart::getDataChunkPart(2, 0)));  // kind 5
  script.add(ChunkFault::wrongChunkId(), onPart(ChunkPart()));                       // kind 4
  EXPECT_EQ(take(script, packet, 1, {0, 0}), "4-");
}

}  // namespace

}  // namespace qar::testbed
