/*
 * Checks that a Stripe stays a run of consecutive blocks of one chunk while blocks are appended at
 * the back and removed from either end. The blocks draw their buffers from one pool, whose count
 * of blocks in use shows whether they come back. Broken preconditions end the process, and the
 * death tests match the assertion's text.
 */
#include "read/stripe.h"

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

namespace qar {

namespace {

class StripeTest : public ::testing::Test {
 protected:
  DataCacheBlock block(uint32_t chunkIndex, uint32_t blockIndex) { return DataCacheBlock(pool_, chunkIndex, blockIndex); }

  // Declared before pool_, which is built from it.
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{nullptr, reserve_};
};

TEST_F(StripeTest, FirstBlockMayHaveAnyIndicesAndTheNextContinuesIt) {
  Stripe stripe;
  // An empty stripe has no last block to compare with, so (3, 6) sets the start; (3, 7) then fits
  // as 6 + 1 in the same chunk.
  stripe.append(block(3, 6));
  stripe.append(block(3, 7));
  EXPECT_EQ(2u, stripe.size());
  EXPECT_EQ(6u, stripe.firstBlockIndex());
}

TEST_F(StripeTest, RemoveFrontAndBackKeepTheOrder) {
  Stripe stripe;
  for (uint32_t index : {40u, 41u, 42u}) {
    stripe.append(block(0, index));
  }
  DataCacheBlock front = stripe.removeFront();
  EXPECT_EQ(40u, front.blockIndex);
  EXPECT_EQ(2u, stripe.size());
  EXPECT_EQ(41u, stripe.firstBlockIndex());
  EXPECT_EQ(42u, stripe.removeBack().blockIndex);
  EXPECT_EQ(41u, stripe.removeFront().blockIndex);
  EXPECT_TRUE(stripe.empty());
}

TEST_F(StripeTest, OwnerMaySetTheChunkIndexInPlace) {
  Stripe stripe;
  stripe.append(block(0, 4));
  stripe.append(block(0, 5));
  for (DataCacheBlock& b : stripe) {
    b.chunkIndex = 12;
  }
  // The check looks at the last block as it is now, (12, 5), so chunk 12 continues the stripe
  // although its blocks were appended with chunk 0.
  stripe.append(block(12, 6));
  EXPECT_EQ(12u, stripe[2].chunkIndex);
}

TEST_F(StripeTest, DestroyingAStripeReturnsAllItsBuffers) {
  {
    Stripe stripe;
    stripe.reserve(Stripe::kMaxBlocks);
    for (uint32_t index = 0; index < 4; ++index) {
      stripe.append(block(1, index));
    }
    Stripe moved(std::move(stripe));
    // The move hands the four blocks over: none is copied, which would show 8, and none is given
    // back early.
    EXPECT_EQ(4u, pool_.blocksInUse());
  }
  EXPECT_EQ(0u, pool_.blocksInUse());
}

using StripeDeathTest = StripeTest;

// Block 7 of chunk 3 after a block that it does not continue.
TEST_F(StripeDeathTest, AppendMustContinueTheLastBlock) {
  struct Case {
    uint32_t lastChunkIndex;
    uint32_t lastBlockIndex;
    const char* assertion;
  };
  // Block 7 needs a last index of 6. The cases are a gap (5), a duplicate (7), a step back (8),
  // and the right index in another chunk. The patterns are regular expressions, hence the escaped
  // parentheses and plus sign.
  for (const Case& c : {Case{3, 5, "block.blockIndex == blocks_.back\\(\\).blockIndex \\+ 1"},
                        Case{3, 7, "block.blockIndex == blocks_.back\\(\\).blockIndex \\+ 1"},
                        Case{3, 8, "block.blockIndex == blocks_.back\\(\\).blockIndex \\+ 1"},
                        Case{4, 6, "block.chunkIndex == blocks_.back\\(\\).chunkIndex"}}) {
    Stripe stripe;
    stripe.append(block(c.lastChunkIndex, c.lastBlockIndex));
    EXPECT_DEATH(stripe.append(block(3, 7)), c.assertion);
  }
}

TEST_F(StripeDeathTest, EmptyStripeHasNothingToGive) {
  Stripe stripe;
  // Each statement dies in its own child process, so one empty stripe serves all three checks.
  EXPECT_DEATH(stripe.removeFront(), "assertion failed: !blocks_.empty\\(\\)");
  EXPECT_DEATH(stripe.removeBack(), "assertion failed: !blocks_.empty\\(\\)");
  EXPECT_DEATH(stripe.firstBlockIndex(), "assertion failed: !blocks_.empty\\(\\)");
}

}  // namespace

}  // namespace qar
