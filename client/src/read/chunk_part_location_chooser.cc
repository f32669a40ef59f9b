/*
 * Picks the locations to read a stripe from, one for each of as many distinct parts as the stripe
 * has data blocks, and returns the locations not picked as spares. Candidates are grouped by part
 * and go through passes of falling preference, which consult the failure marks in the shared
 * server statistics.
 */
#include "read/chunk_part_location_chooser.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "qar_common/core/massert.h"

namespace qar {

namespace {

// A server marked failed is tried again, ahead of servers failed more recently, once this long has
// passed since it was marked.
constexpr std::chrono::nanoseconds kFailedServerRetryAge = std::chrono::seconds(3);

}  // namespace

ChunkPartLocationMap::ChunkPartLocationMap(const std::vector<ChunkPartWithAddress>& locations) {
  for (const ChunkPartWithAddress& location : locations) {
    parts_[location.chunkPart].push_back(location);
  }
}

// Unlike the constructor, which keeps duplicates, this returns the equal entry if one is already
// listed.
ChunkPartWithAddress& ChunkPartLocationMap::addLocation(ChunkPartWithAddress location) {
  LocationList& list = parts_[location.chunkPart];
  auto listed = std::find(list.begin(), list.end(), location);
  if (listed != list.end()) {
    return *listed;
  }
  return list.emplace_back(location);
}

// The part is left with an empty list, so extracting it again gives nothing.
ChunkPartLocationMap::LocationList ChunkPartLocationMap::extractPartLocations(ChunkPart part) {
  LocationList extracted;
  extracted.swap(parts_[part]);
  return extracted;
}

size_t ChunkPartLocationMap::locationCount() const {
  size_t count = 0;
  for (const auto& [part, list] : parts_) {
    count += list.size();
  }
  return count;
}

ChunkPartLocationChooser::ChunkPartLocationChooser(std::vector<ChunkPartWithAddress> availableLocations,
                                                   ServerStatistics& serverStatistics)
    : availableLocations_(std::move(availableLocations)), serverStatistics_(serverStatistics) {}

// Needs locations of at least blocksInStripe distinct parts, or the final assertion fails. Works
// on a copy of the available locations.
std::pair<ChunkPartLocationChooser::ChosenLocations, ChunkPartLocationMap>
ChunkPartLocationChooser::chooseLocations() {
  massert(!availableLocations_.empty());
  const int blocksInStripe = availableLocations_.front().chunkPart.blocksInStripe();

  // Each test takes the registry's lock only to find the entry, then the entry's own lock.
  auto isFailed = [this](const ChunkPartWithAddress& location) {
    ServerStatsEntry& entry = serverStatistics_.getEntry(location.address);
    std::lock_guard<std::mutex> lock(entry.mutex);
    return entry.failed;
  };
  // Doesn't look at the failed mark, as the earlier passes have already tried the servers without
  // one.
  auto failedLongAgo = [this](const ChunkPartWithAddress& location) {
    ServerStatsEntry& entry = serverStatistics_.getEntry(location.address);
    std::lock_guard<std::mutex> lock(entry.mutex);
    return entry.timer.elapsedTime() > kFailedServerRetryAge;
  };
  // With 4 data and 2 parity parts and one data part only on a failed server, the first pass takes
  // 3 data parts, the second 1 parity part, and the others add nothing.
  const std::function<bool(const ChunkPartWithAddress&)> passes[] = {
      [&](const ChunkPartWithAddress& location) {
        return !location.chunkPart.isErasureParity() && !isFailed(location);
      },
      [&](const ChunkPartWithAddress& location) {
        return location.chunkPart.isErasureParity() && !isFailed(location);
      },
      failedLongAgo,
      [](const ChunkPartWithAddress&) { return true; },
  };

  ChunkPartLocationMap locations(availableLocations_);
  std::set<ChunkPart> chosenParts;
  ChosenLocations chosenLocations;
  int partsNeeded = blocksInStripe;
  for (const auto& accept : passes) {
    for (auto& [part, list] : locations) {
      if (partsNeeded == 0) {
        break;
      }
      // A second copy of a chosen part would add no new data to the stripe.
      if (chosenParts.count(part) != 0) {
        continue;
      }
      auto chosen = std::find_if(list.begin(), list.end(), accept);
      if (chosen != list.end()) {
        chosenLocations.push_back(*chosen);
        chosenParts.insert(part);
        // Erased only after being copied, so the spares never repeat a chosen entry's slot.
        list.erase(chosen);
        --partsNeeded;
      }
    }
  }
  massert(chosenLocations.size() == static_cast<size_t>(blocksInStripe));
  return {std::move(chosenLocations), std::move(locations)};
}

}  // namespace qar
