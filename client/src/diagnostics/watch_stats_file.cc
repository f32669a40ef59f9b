/*
 * Renders the watch registry as an aligned table and turns commands into registry settings.
 * Producing the table enables watching before the values are fetched, so a read after "disable"
 * starts it again.
 */
#include "diagnostics/watch_stats_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "qar_common/core/duration.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

WatchStatsFile::WatchStatsFile(WatchStats& stats, const Clock& clock) : CachedReadSpecialFile(clock), stats_(stats) {}

bool WatchStatsFile::parseCommand(const std::string& command) {
  if (command == "disable") {
    stats_.setEnabled(false);
    return true;
  }
  // Text that does not parse and an interval the registry refuses both end in the one handler
  // below, so the caller sees the same status.
  try {
    // The registry refuses an interval that is not positive, so "0" fails here like "soon".
    stats_.setResetInterval(stringToDuration(command).count());
  } catch (const Exception& e) {
    QAR_LOG_WARNING << "Failed to set interval for dynamic statistics file: " << e.what();
    throw QarError(kInvalidArgument);
  }
  return true;
}

std::string WatchStatsFile::getDataString() {
  stats_.setEnabled(true);
  // One copy serves both passes, so the width fits every name printed.
  const auto values = stats_.getMap();
  size_t width = 0;
  for (const auto& entry : values) width = std::max(width, entry.first.size());
  std::string text(width + 1, ' ');
  char cell[64];
  for (const char* label : {"curr", "min", "max", "avg"}) {
    std::snprintf(cell, sizeof(cell), "%12s", label);
    text += cell;
  }
  text += '\n';
  for (const auto& [name, stats] : values) {
    text += name;
    // Pads to the header's indent: with "longer.name" as the longest, "w.a" gets 11 + 1 - 3 = 9
    // blanks.
    text.append(width + 1 - name.size(), ' ');
    for (uint64_t number : {stats.last, stats.minimum, stats.maximum}) {
      std::snprintf(cell, sizeof(cell), " %11" PRIu64, number);
      text += cell;
    }
    // An interval of no length has no average to divide out.
    std::snprintf(cell, sizeof(cell), " %11.2f", stats.length > 0 ? stats.average() : 0.0);
    text += cell;
    text += '\n';
  }
  return text;
}

}  // namespace qar
