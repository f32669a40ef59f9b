// Which stripe geometry of a chunk to read, from the master's list of the chunk's locations.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <utility>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "qar_common/core/master_messages_chunk.h"

namespace qar {

// Chooses between the standard copy and the erasure-coded stripes listed for one chunk, and keeps
// the locations of the chosen width. In order of preference: a standard copy; the narrowest stripe
// whose data parts are all listed; the narrowest stripe with enough distinct data and parity parts
// to rebuild it. Nothing readable gives width -1 and no locations.
//
// A part outside the stripe geometry (width 0 or above 21, a data index not below its width, a
// parity index not below 4) cannot come from the wire, whose reader refuses it; one built in code is
// skipped, so it never counts towards a width and never reaches the erasure coder.
//
// A value built once, then only read: any number of threads may read it. Does no I/O and throws only
// std::bad_alloc; getParts on an unreadable plan is a failed internal assertion.
class ChunkReadPlan {
 public:
  // Bit k of entry N: data part k of an N-wide stripe is listed. Bit 0 of entry 0: a standard copy is.
  using DataPartsAvailability =
      std::array<std::bitset<goal_limits::kMaxDataParts>, goal_limits::kMaxDataParts + 1>;
  // Bit p of entry N: parity part p of an N-wide stripe is listed.
  using ParityPartsAvailability =
      std::array<std::bitset<goal_limits::kMaxParityParts>, goal_limits::kMaxDataParts + 1>;

  static constexpr int32_t kNotReadable = -1;

  explicit ChunkReadPlan(const std::vector<ChunkPartWithAddress>& locations);

  bool isReadable() const { return !parts_.empty(); }
  // Readable without rebuilding anything from parity.
  bool isReadableFromDataParts() const;
  // The listed locations of the chosen width, in list order, duplicates included. Requires isReadable().
  const std::vector<ChunkPartWithAddress>& getParts() const;
  // 1 for the standard copy, 2 to 21 for a stripe, kNotReadable.
  int32_t getStripeWidth() const { return width_; }

  std::pair<DataPartsAvailability, ParityPartsAvailability> getAvailableLocations(
      const std::vector<ChunkPartWithAddress>& locations) const;
  int32_t chooseStripeSize(const DataPartsAvailability& dataParts,
                           const ParityPartsAvailability& parityParts) const;
  // The entries of `locations` of that width, in order (parts outside the geometry left out).
  std::vector<ChunkPartWithAddress> filterParts(const std::vector<ChunkPartWithAddress>& locations,
                                                unsigned width) const;

 private:
  std::vector<ChunkPartWithAddress> parts_;
  int32_t width_ = kNotReadable;
  DataPartsAvailability availableDataParts_;
  ParityPartsAvailability availableParityParts_;
};

}  // namespace qar
