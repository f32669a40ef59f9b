// The configuration record of the FUSE client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace qar {

// `Configuration` plus the settings that only the FUSE front end reads.
// Like its base it has no user-provided constructor, so value-initialisation
// zero-fills it. Same threading rules as `Configuration`. Throws nothing.
struct UnixConfiguration : Configuration {
  ~UnixConfiguration() override = default;

  bool showRealOwners;
  uint32_t fakeUid;
  uint32_t fakeGid;
  bool dataCache;
  bool metawatchShowPath;
  bool metawatchGetMine;
  bool enableDistributedFileLocks;
  bool placeMandatoryRangeLocks;
  std::vector<std::string> autolockSuffixes;
  DataAmount fragmentSize;
  DataAmount blockSize;
};

}  // namespace qar
