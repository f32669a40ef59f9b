/*
 * Feeds block indices to an assembler and compares the stripes that come out, slot by slot, with
 * expected shapes. A table covers how a stripe becomes ready; separate tests cover the count after
 * an early pick and the fatal assertions.
 */
#include "write/stripe_assembler.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

std::shared_ptr<DataCacheBlock> block(uint32_t blockIndex) {
  auto result = std::make_shared<DataCacheBlock>(/*chunkIndex=*/1, blockIndex);
  result->sizeInBlock = 1;
  return result;
}

// A stripe as its index and the block index in each slot (-1: empty).
struct Shape {
  uint32_t stripeIndex;
  std::vector<int> slots;
  bool operator==(const Shape&) const = default;
};

// Lets a failed EXPECT_EQ print the stripe and its slots in readable form.
std::ostream& operator<<(std::ostream& out, const Shape& shape) {
  out << "stripe " << shape.stripeIndex << " [";
  for (int slot : shape.slots) out << slot << " ";
  return out << "]";
}

Shape shapeOf(const WriteStripe& stripe) {
  Shape shape{stripe.stripeIndex, {}};
  for (const auto& b : stripe.blocks) shape.slots.push_back(b ? static_cast<int>(b->blockIndex) : -1);
  return shape;
}

struct AssemblerCase {
  std::string name;
  uint32_t combinedStripeSize;
  uint32_t blocksPerChunk;
  std::vector<uint32_t> blocks;
  // The ready stripes after the blocks, oldest first, and what pickStripe then gives of the rest.
  std::vector<Shape> ready;
  std::vector<Shape> picked;
};

TEST(StripeAssemblerTest, StripesAndTheirReadiness) {
  // For blocks 0, 1 and 9 in width 4, block 9 falls in stripe 9 / 4 = 2 at slot 1, so stripe 0 is
  // closed with two blocks and stripe 2 stays open. In width 3, 1024 blocks make 342 stripes, and
  // the last expects 1024 - 3 * 341 = 1 block.
  const std::vector<AssemblerCase> cases = {
      {"width 1: every block is a ready stripe", 1, 1024, {7, 3}, {{7, {7}}, {3, {3}}}, {}},
      {"width 3 of 1024 blocks: stripe 341 ready after one block", 3, 1024, {1023}, {{341, {1023, -1, -1}}}, {}},
      {"width 3: a stripe in the middle needs three", 3, 1024, {3, 4}, {}, {{1, {3, 4, -1}}}},
      {"blocks 0 and 1, then 9", 4, 1024, {0, 1, 9}, {{0, {0, 1, -1, -1}}}, {{2, {-1, 9, -1, -1}}}},
      {"block 5 twice", 4, 1024, {5, 5}, {{1, {-1, 5, -1, -1}}}, {{1, {-1, 5, -1, -1}}}},
      {"blocks 4 and 5 only", 4, 1024, {4, 5}, {}, {{1, {4, 5, -1, -1}}}},
      {"blocks in any order complete a stripe", 4, 1024, {11, 8, 10, 9}, {{2, {8, 9, 10, 11}}}, {}},
      {"a chunk of 10 blocks in width 4: the last stripe holds two", 4, 10, {9, 8}, {{2, {8, 9, -1, -1}}}, {}},
  };
  for (const AssemblerCase& c : cases) {
    SCOPED_TRACE(c.name);
    StripeAssembler assembler(c.combinedStripeSize, c.blocksPerChunk);
    EXPECT_FALSE(assembler.hasAnyStripe());
    for (uint32_t b : c.blocks) assembler.addBlock(block(b));
    for (const Shape& expected : c.ready) {
      ASSERT_TRUE(assembler.hasReadyStripe());
      EXPECT_EQ(expected, shapeOf(assembler.pickStripe()));
    }
    // Fails if more stripes became ready than the case lists; what remains must be the open one.
    EXPECT_FALSE(assembler.hasReadyStripe());
    for (const Shape& expected : c.picked) {
      ASSERT_TRUE(assembler.hasAnyStripe());
      EXPECT_EQ(expected, shapeOf(assembler.pickStripe()));
    }
    EXPECT_FALSE(assembler.hasAnyStripe());
  }
}

// If the pick kept the old count of 2, blocks 8 and 9 would raise it to 4 and stripe 2 would be
// reported ready half full.
TEST(StripeAssemblerTest, PickingTheCurrentStripeRestartsTheCount) {
  StripeAssembler assembler(4, 1024);
  assembler.addBlock(block(4));
  assembler.addBlock(block(5));
  EXPECT_EQ((Shape{1, {4, 5, -1, -1}}), shapeOf(assembler.pickStripe()));
  for (uint32_t b : {8u, 9u, 10u}) {
    assembler.addBlock(block(b));
    EXPECT_FALSE(assembler.hasReadyStripe()) << b;
  }
  assembler.addBlock(block(11));
  ASSERT_TRUE(assembler.hasReadyStripe());
  EXPECT_EQ((Shape{2, {8, 9, 10, 11}}), shapeOf(assembler.pickStripe()));
}

TEST(StripeAssemblerDeathTest, MisuseIsAFailedAssertion) {
  StripeAssembler assembler(4, 16);
  // The death statement runs in a child process, so this assembler is still usable below. The
  // second argument is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(assembler.pickStripe(), "hasAnyStripe\\(\\)");
  // With 16 blocks per chunk the last valid index is 15, so 16 is the first one refused.
  EXPECT_DEATH(assembler.addBlock(block(16)), "blockIndex < blocksPerChunk_");
}

}  // namespace

}  // namespace qar
