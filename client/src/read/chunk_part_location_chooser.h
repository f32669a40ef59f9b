// Which server to read each part of a chunk from, and the locations kept in reserve.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "qar_common/core/master_messages_chunk.h"
#include "transport/server_statistics.h"

namespace qar {

// The locations of a chunk by part, parts in ChunkPart order (within one width: data parts by
// index, then parity parts by index), each part's locations in the order they were added. A part may
// have an entry with no locations left.
//
// A plain value for one thread at a time; throws only std::bad_alloc.
class ChunkPartLocationMap {
 public:
  using LocationList = std::list<ChunkPartWithAddress>;
  using Map = std::map<ChunkPart, LocationList>;

  ChunkPartLocationMap() = default;
  // Every location appended to its part's list, in vector order, duplicates and all.
  explicit ChunkPartLocationMap(const std::vector<ChunkPartWithAddress>& locations);

  // Appends `location` unless an equal one is listed for its part; returns the listed one.
  ChunkPartWithAddress& addLocation(ChunkPartWithAddress location);
  // Takes all of the part's locations out, leaving its entry with an empty list.
  LocationList extractPartLocations(ChunkPart part);

  Map::iterator begin() { return parts_.begin(); }
  Map::iterator end() { return parts_.end(); }
  Map::const_iterator begin() const { return parts_.begin(); }
  Map::const_iterator end() const { return parts_.end(); }
  Map::iterator find(const ChunkPart& part) { return parts_.find(part); }
  Map::const_iterator find(const ChunkPart& part) const { return parts_.find(part); }
  bool empty() const { return parts_.empty(); }
  // The number of parts with an entry, empty ones included.
  size_t size() const { return parts_.size(); }
  // The number of locations over all parts.
  size_t locationCount() const;

 private:
  Map parts_;
};

// Picks one location for each of the N distinct parts needed to read a chunk whose locations all
// share one width N (1 for standard copies), preferring data parts to parity parts and servers not
// marked failed, or marked failed longer ago than 3 s (as ServerStatistics' clock measures it).
//
// Owns a copy of the locations; the statistics registry must outlive it. One thread at a time; the
// registry is shared and locked as it requires (registry lock for the lookup only, then the entry's).
// Throws only std::bad_alloc; no locations, or fewer than N distinct parts, is a failed internal
// assertion (the read plan offers only widths that it can fill).
class ChunkPartLocationChooser {
 public:
  using ChosenLocations = std::vector<ChunkPartWithAddress>;

  ChunkPartLocationChooser(std::vector<ChunkPartWithAddress> availableLocations,
                           ServerStatistics& serverStatistics);

  // N locations, one per distinct part, in the order of choice; and every location not chosen.
  std::pair<ChosenLocations, ChunkPartLocationMap> chooseLocations();

 private:
  std::vector<ChunkPartWithAddress> availableLocations_;
  ServerStatistics& serverStatistics_;
};

}  // namespace qar
