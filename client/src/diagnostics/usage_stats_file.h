#pragma once

#include <string>

#include "control/special_file.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

// "/.-stats": every statistics counter and value callback, one line each in byte order of the names:
// the value right-aligned in 20 characters, two blanks, the name. "reset" zeroes every counter but
// the "objects." instance counts.
//
// Refers to the registry, which must outlive it. Thread-safety and refusals as RwSpecialFile; the
// registry locks itself.
class UsageStatsFile : public virtual RwSpecialFile {
 public:
  explicit UsageStatsFile(UsageStats& stats = UsageStats::getInstance(), const Clock& clock = realClock());

 protected:
  bool parseCommand(const std::string& command) override;
  std::string getDataString() override;

 private:
  UsageStats& stats_;
};

}  // namespace qar
