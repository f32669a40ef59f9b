/*
 * Checks a stripe's queries against a table of slot layouts with worked answers, and the fatal
 * assertion on too long a prefix. makeStripe turns a list of slots into a stripe whose blocks have
 * only their indices and valid range set. The table loop puts the queries to each stripe, trying
 * the covered prefix as given and, where the stripe has room, one byte longer.
 */
#include "write/write_stripe.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"

namespace qar {

namespace {

// One slot of a stripe under test: empty, or a block with one valid range (no buffer is needed to
// ask a stripe questions).
struct Slot {
  bool present = false;
  uint32_t offset = 0;
  uint32_t size = 0;
};
constexpr Slot kEmpty{};
constexpr Slot kFull{true, 0, kQarBlockSize};
// Present with size 0: the block exists but has nothing to write, so the queries must not count it
// as new data.
constexpr Slot stored() { return Slot{true, 0, 0}; }
constexpr Slot range(uint32_t offset, uint32_t size) { return Slot{true, offset, size}; }

WriteStripe makeStripe(uint32_t stripeIndex, const std::vector<Slot>& slots) {
  WriteStripe stripe(stripeIndex, static_cast<uint32_t>(slots.size()));
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].present) continue;
    // Slot i gets block stripeIndex * width + i: slot 1 of stripe 2 at width 4 is block 9.
    auto block = std::make_shared<DataCacheBlock>(/*chunkIndex=*/3,
                                                  stripeIndex * static_cast<uint32_t>(slots.size()) + i);
    block->offsetInBlock = slots[i].offset;
    block->sizeInBlock = slots[i].size;
    stripe.blocks[i] = block;
  }
  return stripe;
}

struct StripeCase {
  std::string name;
  uint32_t stripeIndex;
  std::vector<Slot> slots;
  bool empty;
  uint64_t coveredPrefix;  // covers this prefix...
  bool coversOneMore;      // ...and whether also one byte more
  uint64_t dataEnd;
};

TEST(WriteStripeTest, QueriesOverTheSlots) {
  // The end comes from the last slot with new data: block 9 with bytes 100 to 299 ends at 9 *
  // 65,536 + 300 = 590,124, and the stored block after it does not move that.
  const std::vector<StripeCase> cases = {
      {"all slots empty", 2, {kEmpty, kEmpty, kEmpty, kEmpty}, true, 0, false, 2 * 4 * kQarBlockSize},
      {"stored bytes only", 2, {stored(), stored(), kEmpty, kEmpty}, true, 0, false, 524'288},
      {"slot 0 from offset 512", 0, {range(512, 1000), kFull}, false, 0, false, kQarBlockSize + kQarBlockSize},
      {"two full blocks and bytes 0 to 99", 0, {kFull, kFull, range(0, 100)}, false, 131'172, false, 131'172},
      {"one full block and a gap", 1, {kFull, kEmpty, kFull}, false, kQarBlockSize, false, 3 * kQarBlockSize + 3 * kQarBlockSize},
      {"partial first block stops the walk", 0, {range(0, 1000), kFull}, false, 1000, false, 2 * kQarBlockSize},
      {"every slot full", 5, {kFull, kFull}, false, 2 * kQarBlockSize, false, 12 * kQarBlockSize},
      {"block 9 bytes 100 to 299 in stripe 2", 2, {kEmpty, range(100, 200), stored(), kEmpty}, false, 0, false, 590'124},
      {"standard stripe of one block", 7, {range(0, 10)}, false, 10, false, 7 * kQarBlockSize + 10},
  };
  for (const StripeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteStripe stripe = makeStripe(c.stripeIndex, c.slots);
    EXPECT_EQ(c.slots.size(), stripe.blockCount());
    EXPECT_EQ(c.empty, stripe.isEmpty());
    EXPECT_TRUE(stripe.coversPrefix(0));
    EXPECT_TRUE(stripe.coversPrefix(c.coveredPrefix));
    // When the covered prefix is the whole stripe, one byte more would trip the assertion in
    // coversPrefix.
    if (c.coveredPrefix < stripe.blockCount() * uint64_t{kQarBlockSize}) {
      EXPECT_EQ(c.coversOneMore, stripe.coversPrefix(c.coveredPrefix + 1));
    }
    EXPECT_EQ(c.dataEnd, stripe.dataEndPositionInChunk());
  }
}

TEST(WriteStripeDeathTest, PrefixLongerThanTheStripeIsAFailedAssertion) {
  const WriteStripe stripe = makeStripe(0, {kFull, kFull});
  // The expected text is a regular expression, hence the escaped parentheses and star.
  EXPECT_DEATH(stripe.coversPrefix(2 * kQarBlockSize + 1), "prefixLength <= blocks.size\\(\\) \\* kQarBlockSize");
}

}  // namespace

}  // namespace qar
