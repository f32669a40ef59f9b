/*
 * Runs the stripe preparation on small stripes and checks which blocks come out, in what order,
 * with what range and CRC, and that single parity equals a plain XOR. The fixture fills the buffer
 * pool with non-zero leftovers first, so code that relied on fresh buffers being zero would give
 * wrong parity here.
 */
#include "write/stripe_parity.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"
#include "qar_common/core/crc.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"

namespace qar {

namespace {

constexpr uint32_t kStripe = 6;

class StripeParityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recycled buffers carry old contents: the parity must not depend on them.
    reserve_.setMaxPreservedItemCount(16);
    // All 16 buffers are held at the same time before any is given back; releasing each at once
    // could hand out the same buffer again and again.
    std::vector<BlockBuffer> buffers;
    for (int i = 0; i < 16; ++i) {
      buffers.push_back(pool().acquireBlockBuffer());
      std::memset(buffers.back().data(), 0xA5, kQarBlockSize);
    }
    for (BlockBuffer& buffer : buffers) pool().releaseBlockBuffer(std::move(buffer));
  }
  BlockBufferPool& pool() { return pool_; }

  // Slot k of a stripe of `width`, filled whole, new data [offset, offset + size).
  std::shared_ptr<DataCacheBlock> block(uint32_t width, uint32_t k, uint32_t offset, uint32_t size) {
    auto result = std::make_shared<DataCacheBlock>(pool(), 0, kStripe * width + k);
    // The whole buffer is filled, not just the new range, and each slot gets different bytes, so a
    // parity that skipped stored bytes or mixed up slots would show.
    for (uint32_t i = 0; i < kQarBlockSize; ++i) result->buffer.data()[i] = static_cast<uint8_t>(k * 71 + i * 3);
    result->offsetInBlock = offset;
    result->sizeInBlock = size;
    return result;
  }

  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  // Declared after reserve_, which it is built on, so it is also destroyed before it.
  BlockBufferPool pool_{nullptr, reserve_};
};

// The blocks of one outcome in words: "d1 100+200", "p0 0+65536".
std::vector<std::string> describe(const std::vector<OutgoingBlock>& outgoing) {
  std::vector<std::string> result;
  for (const OutgoingBlock& out : outgoing) {
    result.push_back((out.isParity ? "p" : "d") + std::to_string(out.partNumber) + " " +
                     std::to_string(out.block->offsetInBlock) + "+" + std::to_string(out.block->sizeInBlock));
    // Recomputed from the finished block, so a CRC taken before the range or the bytes were final
    // fails in every test that describes its outcome.
    EXPECT_EQ(out.crc, out.block->calculateCrc32(CrcPolynomial::kCrc32C));
  }
  return result;
}

TEST_F(StripeParityTest, WhatAStripeSends) {
  struct Case {
    std::string name;
    // The offset is signed so that -1 can mark an empty slot, which differs from a present block
    // of size 0.
    std::vector<std::pair<int, uint32_t>> slots;  // offset (-1: empty slot) and size
    std::vector<bool> dataHolders;
    std::vector<bool> parityHolders;
    std::vector<std::string> sent;
  };
  // In the third case the new data are 300 to 310 and 5000 to 5100, so parity runs from 300 to
  // 5100, which is 4800 bytes including the untouched gap. In the last case only parity part 2 has
  // a holder, and it keeps its number although it is the only one sent.
  const std::vector<Case> cases = {
      {"stored bytes only", {{0, 0}, {0, 0}, {-1, 0}}, {true, true, true}, {true, true}, {}},
      {"new data in slot 1 only", {{0, 0}, {1000, 1000}, {0, 0}}, {true, true, true}, {true, true}, {"d1 1000+1000", "p0 1000+1000", "p1 1000+1000"}},
      {"the parity range spans every slot's data", {{300, 10}, {-1, 0}, {5000, 100}}, {true, true, true}, {true}, {"d0 300+10", "d2 5000+100", "p0 300+4800"}},
      {"parts without holder", {{0, 10}, {0, 20}, {0, 30}}, {true, false, true}, {false, false, true}, {"d0 0+10", "d2 0+30", "p2 0+30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStripe stripe(kStripe, 3);
    for (uint32_t k = 0; k < 3; ++k) {
      if (c.slots[k].first >= 0) stripe.blocks[k] = block(3, k, c.slots[k].first, c.slots[k].second);
    }
    const std::vector<OutgoingBlock> outgoing = prepareErasureCodedStripe(stripe, c.dataHolders, c.parityHolders, pool());
    EXPECT_EQ(c.sent, describe(outgoing));
    for (const OutgoingBlock& out : outgoing) {
      // Parity carries the index of the stripe's first block, 6 * 3 = 18, while data part 2
      // carries 20.
      EXPECT_EQ(kStripe * 3 + (out.isParity ? 0 : out.partNumber), out.block->blockIndex);
    }
  }
}

TEST_F(StripeParityTest, SingleParityIsTheXorOfWholeBlocksWithEmptySlotsAsZeros) {
  WriteStripe stripe(kStripe, 4);
  stripe.blocks[0] = block(4, 0, 0, 10);
  // Size 0 means nothing new to send, yet the stored bytes still count in the XOR below.
  stripe.blocks[2] = block(4, 2, 0, 0);
  stripe.blocks[3] = block(4, 3, 40000, 20000);
  const std::vector<OutgoingBlock> outgoing = prepareErasureCodedStripe(stripe, {true, true, true, true}, {true}, pool());
  // Data parts 0 and 3 plus one parity block.
  ASSERT_EQ(3u, outgoing.size());
  const DataCacheBlock& parity = *outgoing.back().block;
  ASSERT_TRUE(outgoing.back().isParity);
  for (uint32_t i = 0; i < kQarBlockSize; ++i) {
    // Slot 1 is left out because XOR with zeros changes nothing. The loop checks the whole buffer,
    // beyond the range that is sent.
    const uint8_t expected = stripe.blocks[0]->buffer.data()[i] ^ stripe.blocks[2]->buffer.data()[i] ^
                             stripe.blocks[3]->buffer.data()[i];
    ASSERT_EQ(expected, parity.buffer.data()[i]) << i;
  }
  EXPECT_EQ(0u, parity.offsetInBlock);
  // The range reaches from offset 0 in slot 0 to 40000 + 20000 in slot 3.
  EXPECT_EQ(60000u, parity.sizeInBlock);
}

}  // namespace

}  // namespace qar
