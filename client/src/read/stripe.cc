/*
 * Keeps blocks in one vector that grows at the back and gives them up, by move, from either end.
 */
#include "read/stripe.h"

#include <utility>

#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.Stripe"});

}  // namespace

void Stripe::append(DataCacheBlock block) {
  // The first block may carry any chunk and block index; it sets what later ones must continue.
  if (!blocks_.empty()) {
    massert(block.chunkIndex == blocks_.back().chunkIndex);
    massert(block.blockIndex == blocks_.back().blockIndex + 1);
  }
  blocks_.push_back(std::move(block));
}

DataCacheBlock Stripe::removeFront() {
  massert(!blocks_.empty());
  DataCacheBlock block = std::move(blocks_.front());
  // Shifts the remaining blocks down one place, so iterators and references into the stripe do not
  // survive the call.
  blocks_.erase(blocks_.begin());
  return block;
}

DataCacheBlock Stripe::removeBack() {
  massert(!blocks_.empty());
  DataCacheBlock block = std::move(blocks_.back());
  blocks_.pop_back();
  return block;
}

uint32_t Stripe::firstBlockIndex() const {
  massert(!blocks_.empty());
  return blocks_.front().blockIndex;
}

}  // namespace qar
