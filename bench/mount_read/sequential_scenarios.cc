// Sequential reads of the plain big file by one and by four readers: every client on both chunk
// sizes, against the null file systems and loopback TCP over as many streams as readers.
#include "mount_read/read_scenarios.h"
#include "mount_read/readers.h"

namespace qar::bench::mount_read {

void addSequentialScenarios(ReadRig& rig, std::vector<Scenario>& scenarios) {
  if (!rig.cluster1) return;
  const ReadKnobs& knobs = rig.knobs;
  for (size_t readers : {size_t{1}, size_t{4}}) {
    Scenario s{ReadRig::sequentialName(readers), "MiB/s"};
    s.subjects.push_back(
        inProcessSubject("null FUSE", [&rig, readers] { return readInParts(rig.knobs, rig.null->path("/file"), readers); }));
    s.subjects.push_back(
        rig.hotNullSubject([&rig, readers] { return readInParts(rig.knobs, rig.hotNull->path("/file"), readers); }));
    s.subjects.push_back(plainSubject("loopback TCP x" + std::to_string(readers),
                                      [&knobs, readers] { return loopbackTcp(knobs.fileSize, readers); }));
    for (const ReadClient& c : rig.clients) {
      s.subjects.push_back(rig.clientSubject(
          c.name + " 64 MiB chunks", [&c, &knobs, readers] { return readInParts(knobs, c.on64->path("/plain/big.bin"), readers); },
          *c.on64, *rig.cluster64, true));
      s.subjects.push_back(rig.clientSubject(
          c.name + " 1 MiB chunks", [&c, &knobs, readers] { return readInParts(knobs, c.on1->path("/plain/big.bin"), readers); },
          *c.on1, *rig.cluster1, true));
    }
    scenarios.push_back(std::move(s));
  }
}

}  // namespace qar::bench::mount_read
