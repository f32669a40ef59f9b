/*
 * Divides each block index into a stripe number and a slot, and keeps one stripe open at a time. A
 * stripe that is full, or that cannot take the next block, moves to the end of the ready list.
 * Picking empties that list from the front before it touches the open stripe, so stripes leave in
 * the order they were begun.
 */
#include "write/stripe_assembler.h"

#include <utility>

#include "qar_common/core/massert.h"

namespace qar {

StripeAssembler::StripeAssembler(uint32_t combinedStripeSize, uint32_t blocksPerChunk)
    : combinedStripeSize_(combinedStripeSize), blocksPerChunk_(blocksPerChunk) {
  massert(combinedStripeSize_ >= 1);
}

uint32_t StripeAssembler::expectedBlocks(uint32_t stripeIndex) const {
  // Rounded up, so a short last stripe counts too: 10 blocks in width 4 give 3 stripes, and stripe
  // 2 expects 10 - 4 * 2 = 2 blocks.
  const uint32_t stripesPerChunk = (blocksPerChunk_ + combinedStripeSize_ - 1) / combinedStripeSize_;
  if (stripeIndex + 1 < stripesPerChunk) {
    return combinedStripeSize_;
  }
  if (stripeIndex + 1 == stripesPerChunk) {
    return blocksPerChunk_ - combinedStripeSize_ * (stripesPerChunk - 1);
  }
  // Past the chunk's end: never complete by counting.
  return 0;
}

void StripeAssembler::addBlock(const std::shared_ptr<DataCacheBlock>& block) {
  massert(block != nullptr);
  massert(block->blockIndex < blocksPerChunk_);
  const uint32_t stripeIndex = block->blockIndex / combinedStripeSize_;
  const uint32_t position = block->blockIndex % combinedStripeSize_;
  if (currentStripe_ &&
      (currentStripe_->stripeIndex != stripeIndex || currentStripe_->blocks[position] != nullptr)) {
    currentStripeIsReady();
  }
  if (!currentStripe_) {
    currentStripe_.emplace(stripeIndex, combinedStripeSize_);
  }
  // The slot is empty here, so count_ stays equal to the number of filled slots.
  currentStripe_->blocks[position] = block;
  ++count_;
  if (count_ == expectedBlocks(stripeIndex)) {
    currentStripeIsReady();
  }
}

WriteStripe StripeAssembler::pickStripe() {
  massert(hasAnyStripe());
  if (!readyStripes_.empty()) {
    WriteStripe stripe = std::move(readyStripes_.front());
    readyStripes_.pop_front();
    return stripe;
  }
  WriteStripe stripe = std::move(*currentStripe_);
  currentStripe_.reset();
  count_ = 0;
  return stripe;
}

void StripeAssembler::currentStripeIsReady() {
  readyStripes_.push_back(std::move(*currentStripe_));
  currentStripe_.reset();
  count_ = 0;
}

}  // namespace qar
