// Erasure-coded (4+2) reads of 64 MiB chunks by one reader: healthy against the plain file, and with
// data part 1's chunkserver process stopped, so that every stripe is rebuilt from parity.
#include "mount_read/read_scenarios.h"
#include "mount_read/readers.h"

namespace qar::bench::mount_read {

const char* const kEcPlainName = "EC 4+2 read, 1 reader, 64 MiB chunks (reference: plain)";
const char* const kEcStoppedName = "EC 4+2 read, one chunkserver process stopped, 64 MiB chunks";

void addEcScenarios(ReadRig& rig, std::vector<Scenario>& scenarios) {
  const ReadKnobs& knobs = rig.knobs;
  Scenario healthy{kEcPlainName, "MiB/s"};
  for (const ReadClient& c : rig.clients) {
    healthy.subjects.push_back(rig.clientSubject(
        c.name + " plain", [&c, &knobs] { return readInParts(knobs, c.on64->path("/plain/big.bin"), 1); }, *c.on64,
        *rig.cluster64, true));
    healthy.subjects.push_back(rig.clientSubject(
        c.name + " EC healthy", [&c, &knobs] { return readInParts(knobs, c.on64->path("/ec/big.bin"), 1); }, *c.on64,
        *rig.cluster64, false));
  }
  scenarios.push_back(std::move(healthy));
  Scenario stopped{kEcStoppedName, "MiB/s"};
  for (const ReadClient& c : rig.clients) {
    stopped.subjects.push_back(rig.clientSubject(
        c.name + " EC one stopped", [&c, &knobs] { return readInParts(knobs, c.on64->path("/ec/big.bin"), 1); },
        *c.on64, *rig.cluster64, false));
  }
  stopped.before = [&rig] { rig.cluster64->control({"stop-chunkserver", "1"}); };
  stopped.after = [&rig] { rig.cluster64->control({"start-chunkserver", "1"}); };
  scenarios.push_back(std::move(stopped));
}

}  // namespace qar::bench::mount_read
