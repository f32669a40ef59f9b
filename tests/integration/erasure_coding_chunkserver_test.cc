// The client's erasure coder against the test chunkserver's parity, which is computed apart (ISA-L
// called directly): what the client rebuilds must be what the servers hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qar_common/erasure_coding.h"
#include "testbed/chunkserver/chunk_store.h"

namespace qar {

namespace {

BlockBuffer copyOf(const uint8_t* block) {
  BlockBuffer buffer;
  std::memcpy(buffer.data(), block, kQarBlockSize);
  return buffer;
}

std::vector<uint8_t> bytesOf(const BlockBuffer& buffer) {
  return std::vector<uint8_t>(buffer.data(), buffer.data() + kQarBlockSize);
}

std::vector<uint8_t> bytesOf(const uint8_t* block) {
  return std::vector<uint8_t>(block, block + kQarBlockSize);
}

// For each width, a chunk of two stripes and a bit: the coder's four parities equal the server's
// parity parts, and data part 1 rebuilt from the others and the server's last parities equals the
// server's data part 1.
TEST(ErasureCodingChunkserverTest, CoderAndServersAgreeOnParityAndRebuild) {
  for (uint8_t n : {2, 3, 5, 10, 11, 21}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    const testbed::ChunkContents contents(
        testbed::ChunkContents::generateBytes((2 * n + 1) * kQarBlockSize + 7, n));
    for (uint32_t stripe = 0; stripe < 3; ++stripe) {
      SCOPED_TRACE("stripe " + std::to_string(stripe));
      std::vector<BlockBuffer> data;
      for (uint8_t d = 0; d < n; ++d) {
        data.push_back(copyOf(contents.part(ChunkPart::getDataChunkPart(n, d)).block(stripe)));
      }
      std::vector<BlockBuffer> parity(4);
      ErasureCoding encoder(n);
      for (uint8_t d = 0; d < n; ++d) encoder.addBlock(ChunkPart::getDataChunkPart(n, d), data[d]);
      for (uint8_t p = 0; p < 4; ++p) {
        encoder.addMissingBlock(ChunkPart::getParityChunkPart(n, p), parity[p]);
      }
      encoder.calculateMissingParityBlocks();
      for (uint8_t p = 0; p < 4; ++p) {
        EXPECT_EQ(bytesOf(parity[p]),
                  bytesOf(contents.part(ChunkPart::getParityChunkPart(n, p)).block(stripe)))
            << "parity " << int(p);
      }

      // Data part 1 lost, and with it data part 0: the servers' parities 2 and 3 stand in.
      std::vector<BlockBuffer> served;
      for (uint8_t p : {2, 3}) {
        served.push_back(copyOf(contents.part(ChunkPart::getParityChunkPart(n, p)).block(stripe)));
      }
      BlockBuffer lost0, lost1;
      ErasureCoding decoder(n);
      decoder.addMissingBlock(ChunkPart::getDataChunkPart(n, 0), lost0);
      decoder.addMissingBlock(ChunkPart::getDataChunkPart(n, 1), lost1);
      for (uint8_t d = 2; d < n; ++d) decoder.addBlock(ChunkPart::getDataChunkPart(n, d), data[d]);
      decoder.addBlock(ChunkPart::getParityChunkPart(n, 2), served[0]);
      decoder.addBlock(ChunkPart::getParityChunkPart(n, 3), served[1]);
      decoder.calculateMissingDataBlocks();
      EXPECT_EQ(bytesOf(lost0), bytesOf(data[0]));
      EXPECT_EQ(bytesOf(lost1), bytesOf(data[1]));
    }
  }
}

}  // namespace

}  // namespace qar
