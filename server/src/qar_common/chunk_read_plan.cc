/*
 * Turns a list of part locations into one stripe width and the locations to read for it. The
 * constructor first records the distinct parts listed for each width as bits, then picks a width
 * from those bits, and last filters the list by that width. Both the recording and the filtering
 * drop parts that fail isInModel, so the two agree on what counts.
 */
#include "qar_common/chunk_read_plan.h"

#include "qar_common/core/massert.h"

namespace qar {

namespace {

// Whether a part fits the stripe geometry; the wire reader refuses the others, code might not.
bool isInModel(const ChunkPart& part) {
  // Must come first: a standard part has width 1, which the range check below would refuse.
  if (part.isStandard()) {
    return true;
  }
  // This bound also keeps the width a valid index into the availability arrays, whose last entry
  // is kMaxDataParts.
  if (part.blocksInStripe() < goal_limits::kMinDataParts || part.blocksInStripe() > goal_limits::kMaxDataParts) {
    return false;
  }
  if (part.isErasureParity()) {
    return part.parityPartNumber() < goal_limits::kMaxParityParts;
  }
  return part.dataPartNumber() < part.blocksInStripe();
}

}  // namespace

ChunkReadPlan::ChunkReadPlan(const std::vector<ChunkPartWithAddress>& locations) {
  std::tie(availableDataParts_, availableParityParts_) = getAvailableLocations(locations);
  width_ = chooseStripeSize(availableDataParts_, availableParityParts_);
  // Otherwise parts_ stays empty, which is what isReadable() tests.
  if (width_ != kNotReadable) {
    parts_ = filterParts(locations, static_cast<unsigned>(width_));
  }
}

bool ChunkReadPlan::isReadableFromDataParts() const {
  if (!isReadable()) {
    return false;
  }
  // The standard copy is width 1 but is recorded in entry 0, so width_ cannot serve as the index
  // here.
  if (width_ == 1) {
    return availableDataParts_[0].test(0);
  }
  return availableDataParts_[width_].count() == static_cast<size_t>(width_);
}

const std::vector<ChunkPartWithAddress>& ChunkReadPlan::getParts() const {
  massert(isReadable());
  return parts_;
}

std::pair<ChunkReadPlan::DataPartsAvailability, ChunkReadPlan::ParityPartsAvailability>
ChunkReadPlan::getAvailableLocations(const std::vector<ChunkPartWithAddress>& locations) const {
  DataPartsAvailability dataParts{};
  ParityPartsAvailability parityParts{};
  for (const ChunkPartWithAddress& location : locations) {
    const ChunkPart& part = location.chunkPart;
    if (!isInModel(part)) {
      continue;
    }
    if (part.isStandard()) {
      dataParts[0].set(0);
    } else if (part.isErasureParity()) {
      parityParts[part.blocksInStripe()].set(part.parityPartNumber());
    } else {
      dataParts[part.blocksInStripe()].set(part.dataPartNumber());
    }
  }
  return {dataParts, parityParts};
}

int32_t ChunkReadPlan::chooseStripeSize(const DataPartsAvailability& dataParts,
                                        const ParityPartsAvailability& parityParts) const {
  if (dataParts[0].test(0)) {
    return 1;
  }
  // Complete stripes get a pass of their own, so a whole width 3 beats a width 2 that has one data
  // and one parity part.
  for (uint32_t width = goal_limits::kMinDataParts; width <= goal_limits::kMaxDataParts; ++width) {
    if (dataParts[width].count() == width) {
      return static_cast<int32_t>(width);
    }
  }
  for (uint32_t width = goal_limits::kMinDataParts; width <= goal_limits::kMaxDataParts; ++width) {
    // Distinct parts are counted, not locations: data parts 0, 1 and 3 with parity parts 0 and 1
    // make 5, enough for width 4.
    if (dataParts[width].count() + parityParts[width].count() >= width) {
      return static_cast<int32_t>(width);
    }
  }
  return kNotReadable;
}

std::vector<ChunkPartWithAddress> ChunkReadPlan::filterParts(const std::vector<ChunkPartWithAddress>& locations,
                                                             unsigned width) const {
  std::vector<ChunkPartWithAddress> result;
  for (const ChunkPartWithAddress& location : locations) {
    // The width alone is not enough: data index 5 of width 3 matches it but lies outside the
    // stripe.
    if (location.chunkPart.blocksInStripe() == width && isInModel(location.chunkPart)) {
      result.push_back(location);
    }
  }
  return result;
}

}  // namespace qar
