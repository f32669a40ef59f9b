#pragma once

#include <string>

#include "control/special_file.h"
#include "qar_common/core/watch_stats.h"

namespace qar {

// "/.-watch": the watched values with the current value, minimum, maximum and time-weighted average
// of their last completed interval, under a header. Producing the text (a stat or a read) switches
// watching on; "disable" switches it off, and a duration ("10s", "500ms", ...) becomes the interval of
// every watch. A text that is no positive duration is logged at WARNING and refused with
// kInvalidArgument: a zero interval would be divided by.
//
// Refers to the registry, which must outlive it. Thread-safety and refusals as RwSpecialFile.
class WatchStatsFile : public RwSpecialFile {
 public:
  explicit WatchStatsFile(WatchStats& stats = WatchStats::getInstance(), const Clock& clock = realClock());

 protected:
  bool parseCommand(const std::string& command) override;
  std::string getDataString() override;

 private:
  WatchStats& stats_;
};

}  // namespace qar
