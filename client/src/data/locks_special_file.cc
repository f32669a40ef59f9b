/*
 * Renders the data service's lock entries as a text table, one row per entry beneath a header.
 * getDataString() fetches the entries and hands them to format(), which formats each row's times
 * through formatTime(). Without entries the text is the header alone.
 */
#include "data/locks_special_file.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "qar_common/table.h"

namespace qar {

LocksSpecialFile::LocksSpecialFile(DataService& dataService, const Clock& clock)
    : CachedReadSpecialFile(clock), dataService_(dataService) {}

std::string LocksSpecialFile::formatTime(const LockTime& time) {
  const auto seconds = static_cast<std::time_t>(time.seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // Milliseconds are cut, not rounded: 45,678 microseconds append ".045" to the local date and
  // time.
  std::snprintf(text + length, sizeof(text) - length, ".%03d", static_cast<int>(time.microseconds / 1000));
  return text;
}

std::string LocksSpecialFile::format(const std::vector<LocksSpecialFileEntry>& entries) {
  Table table(0);
  table.addRow("Inode", "PID", "Mode", "Range/Flock", "Status", "Requested time", "Acquired time", "Path");
  for (const LocksSpecialFileEntry& entry : entries) {
    std::string range = "FLOCK";
    // Equal bounds leave the text at FLOCK; a start of 0 with the largest 64-bit end gives
    // "0:EOF".
    if (entry.start != entry.end) {
      const bool toEnd = entry.end == std::numeric_limits<uint64_t>::max();
      range = std::to_string(entry.start) + ":" + (toEnd ? std::string("EOF") : std::to_string(entry.end));
    }
    // A pending lock shows "-" as its acquired time, so acquiredTime is read only once the status
    // is kAcquired.
    const bool acquired = entry.status == LockStatus::kAcquired;
    table.addRow(entry.inode, entry.pid, entry.mode == FileLockMode::kShared ? "sh" : "excl", range,
                 acquired ? "acquired" : "pending", formatTime(entry.requestedTime),
                 acquired ? formatTime(entry.acquiredTime) : std::string("-"), entry.path);
  }
  return table.toString("", Table::Align::kLeft) + "\n";
}

std::string LocksSpecialFile::getDataString() { return format(dataService_.lockSpecialFileEntries()); }

bool LocksSpecialFile::showsOtherUsersActivity() const { return true; }

}  // namespace qar
