#include "metadata_mount/metadata_rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include "metadata_mount/metadata_ops.h"

namespace qar::bench::metadata_mount {

namespace {

// The baseline gets a cluster of its own unless it shares: on one master each build's creations and
// removals reach the other build as change notices, which the master sends from the requester's
// link before it reads that link's next request and which the other client handles on the same
// machine, so that each build's figures carried the other's presence.
bool mountBaseline(MetadataRig& rig, std::string& error) {
  if (rig.knobs.baseline.empty()) return true;
  if (!rig.knobs.sharedCluster) {
    rig.baselineCluster = std::make_unique<bench_mount::BenchCluster>(QAR_TESTBED_BINARY);
    if (!rig.baselineCluster->process.ok()) {
      error = "no cluster for the baseline";
      return false;
    }
  }
  rig.baseline = std::make_unique<bench_mount::DaemonMount>(rig.baselineServersCluster().endpoint(), QAR_TESTBED_BINARY,
                                                            std::vector<std::string>{"-o", "use_ino"}, rig.knobs.baseline);
  if (!rig.baseline->ok()) error = "no baseline mount";
  return rig.baseline->ok();
}

// The directories every listing reads, filled with knobs.listed files each.
bool makeListedDirectories(MetadataRig& rig, std::string& error) {
  const size_t listed = rig.knobs.listed;
  rig.qarListed = rig.client->path("/plain/listed");
  rig.passListed = rig.passthrough->path("/listed");
  rig.otherListed = rig.otherPassthrough->path("/listed");
  const bool ok = ::mkdir(rig.qarListed.c_str(), 0755) == 0 && ::mkdir(rig.passListed.c_str(), 0755) == 0 &&
                  ::mkdir(rig.otherListed.c_str(), 0755) == 0 && createFiles(rig.qarListed, listed) &&
                  createFiles(rig.passListed, listed) && createFiles(rig.otherListed, listed);
  if (!ok) {
    error = "cannot make the listed directories";
    return false;
  }
  if (!rig.baseline) return true;
  rig.baselineListed = rig.baseline->path("/plain/listed-baseline");
  if (::mkdir(rig.baselineListed.c_str(), 0755) != 0 || !createFiles(rig.baselineListed, listed)) {
    error = "cannot make the baseline's listed directory";
    return false;
  }
  return true;
}

}  // namespace

MetadataRig::MetadataRig(const MetadataKnobs& knobs) : knobs(knobs), cluster(QAR_TESTBED_BINARY) {}

MetadataRig::~MetadataRig() {
  for (const std::string* listing : {&qarListed, &passListed, &otherListed, &baselineListed}) {
    if (listing->empty()) continue;
    deleteFiles(*listing, knobs.listed);
    ::rmdir(listing->c_str());
  }
}

std::unique_ptr<MetadataRig> MetadataRig::start(const MetadataKnobs& knobs, std::string& error) {
  auto rig = std::make_unique<MetadataRig>(knobs);
  if (!rig->cluster.process.ok()) {
    error = "no cluster";
    return nullptr;
  }
  // A client is not told of its own creations and removals, but a raw connection's are notified to
  // every mount, from the raw connection's link before the master reads its next request: timed
  // before any mount, they are the master's own cost.
  bool ok = true;
  const uint16_t port = rig->cluster.endpoint().port;
  rig->unsubscribedLookup =
      rawRoundTrip(port, 2000, ok, rig->cluster.process.serverPids(), &rig->unsubscribedLookupServers);
  rig->unsubscribed = rawMutationRoundTrips(port, 2000, ok, rig->cluster.process.serverPids());
  if (!ok) {
    error = "raw round trips failed";
    return nullptr;
  }
  rig->client.emplace(rig->cluster.endpoint(), QAR_TESTBED_BINARY, std::vector<std::string>{"-o", "use_ino"});
  if (!rig->client->ok()) {
    error = "no qar mount";
    return nullptr;
  }
  if (!mountBaseline(*rig, error)) return nullptr;
  rig->passthrough.emplace(knobs.passthroughXattrs);
  // The other build, for the listings only: both references are printed for them.
  rig->otherPassthrough.emplace(!knobs.passthroughXattrs);
  if (!rig->passthrough->ok() || !rig->otherPassthrough->ok()) {
    error = "no passthrough mount";
    return nullptr;
  }
  rig->servers = rig->cluster.process.serverPids();
  rig->baselineServers = rig->baselineServersCluster().process.serverPids();
  if (!makeListedDirectories(*rig, error)) return nullptr;
  return rig;
}

}  // namespace qar::bench::metadata_mount
