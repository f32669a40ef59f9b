/*
 * Prints the statistics registry as a table and zeroes its counters on the exact command "reset";
 * other text returns false, which refuses it.
 */
#include "diagnostics/usage_stats_file.h"

#include <cstdio>

namespace qar {

UsageStatsFile::UsageStatsFile(UsageStats& stats, const Clock& clock) : CachedReadSpecialFile(clock), stats_(stats) {}

bool UsageStatsFile::parseCommand(const std::string& command) {
  if (command != "reset") return false;
  stats_.reset();
  return true;
}

std::string UsageStatsFile::getDataString() {
  std::string text;
  for (const auto& [name, value] : stats_.getMap()) {
    // Holds the 20 digits of the largest 64-bit value and the terminator.
    char number[24];
    std::snprintf(number, sizeof(number), "%20llu", value);
    text += number;
    text += "  ";
    text += name;
    text += '\n';
  }
  return text;
}

}  // namespace qar
