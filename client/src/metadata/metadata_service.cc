/*
 * Carries out the metadata service's construction, cache cleanup, attribute queries and volume
 * statistics. A path is wrapped in a PathForLookup with the case-folding option and handed to
 * lookups_, which answers from its caches or through the master. Logged operations open a replay
 * log entry first, then run their body as a lambda given to logged or loggedStatus with that
 * entry. Two things are kept here rather than in the parts: the last root attributes, guarded by
 * rootMutex_, and the volume statistics in statfsCache_.
 */
#include "metadata/metadata_service.h"

#include "master/master_exceptions.h"
#include "metadata/logged_operation.h"
#include "qar_common/core/instance_counter_registration.h"

namespace qar {

namespace {

constexpr std::chrono::seconds kCleanupPeriod{1};

// The instance counters of the classes this service owns exist, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.MetadataCache<QarVolumeStats>::Entry",
    "objects.MetadataCache<LookupCacheEntry>::Entry",
    "objects.MetadataCache<std::string>::Entry",
    "objects.MetadataCache<XattrCacheEntry>::Entry",
});

}  // namespace

MetadataServiceStatistics& MetadataService::statistics = gMetadataServiceStatistics;

// The parts get options_, the member copy, not the argument, so nothing here ties them to the
// caller's object. The cleanup lambda uses lookups_, statfsCache_ and namespace_, so
// cleanupThread_ has to be built after all three.
MetadataService::MetadataService(DataServiceInterface& dataService, MasterClient& masterClient,
                                 ReplayLog& replayLog, Oplog<char>& metadataChangesLog,
                                 const Options& options, Clock& clock)
    : options_(options),
      masterClient_(masterClient),
      replayLog_(replayLog),
      lookups_(options_, dataService, masterClient, clock),
      namespace_(options_, lookups_, dataService, masterClient, replayLog, clock),
      xattrs_(options_, lookups_, masterClient, replayLog),
      statfsCache_(clock),
      cleanupThread_(
          "Metadata cache cleanup", kCleanupPeriod, [this] { cleanupCaches(); }, clock),
      notifications_(options_, lookups_, masterClient, metadataChangesLog, clock) {}

void MetadataService::cleanupCaches() {
  lookups_.cleanup();
  statfsCache_.cleanup();
  namespace_.cleanup();
}

// Turns any status other than kOk from findAttributes into a QarError.
QarLookupResult MetadataService::getattr(const Caller& caller, const std::string& path) {
  QarLookupResult result;
  const QarStatus status = findAttributes(caller, path, result);
  if (status != kOk) throw QarError(status);
  return result;
}

QarStatus MetadataService::findAttributes(const Caller& caller, const std::string& path, QarLookupResult& out) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "getattr", "path", path);
  return loggedStatus(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    QarStatus status;
    try {
      status = lookups_.findPath(caller, pfl, out);
    } catch (const MasterConnectionException&) {
      if (path != "/") throw;
      // The mount point stays answerable while the client reconnects.
      MutexLock lock(rootMutex_);
      // Inode 0 means no root lookup has succeeded yet, so there is nothing to fall back on and
      // the connection failure goes on.
      if (lastRootResult_.inode == 0) throw;
      out = lastRootResult_;
      return kOk;
    }
    if (status == kOk && path == "/") {
      // Taken only after findPath has returned, so the mutex is never held during a request to the
      // master.
      MutexLock lock(rootMutex_);
      lastRootResult_ = out;
    }
    return status;
  });
}

std::optional<QarLookupResult> MetadataService::cachedLookup(const Caller& caller, const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  return lookups_.cachedNode(caller, pfl);
}

// The generations must be read before the master is asked, or a change made in between would go
// unnoticed.
void MetadataService::offerLookup(const Caller& caller, const std::string& path, QarLookupResult result,
                                  const CacheGenerations& generations) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  lookups_.offerLookup(caller, pfl, std::move(result), generations);
}

QarLookupResult MetadataService::getattrOfNode(const Caller& caller, const std::string& path, uint32_t inode) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "getattr", "path", path, "inode", inode);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    return lookups_.lookupNode(caller, pfl, inode);
  });
}

QarVolumeStats MetadataService::getStatistics(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "getStatistics", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    // Read before the master is asked, so that the put at the end can be refused if the cache
    // changed meanwhile.
    const uint64_t generation = statfsCache_.generation();
    QarVolumeStats stats;
    if (options_.statfsCacheTimeout.count() != 0 && statfsCache_.get(pfl.cacheCase(), &stats)) {
      return stats;
    }
    stats = masterClient_.getStatistics();
    bool limited = false;
    if (options_.showProjectQuota) {
      const QarLookupResult node = lookups_.lookupPath(caller, pfl);
      QuotaInformation quota;
      try {
        quota = masterClient_.getQuota(caller, node.inode, QuotaOwnerType::kProject);
      } catch (const QarError& error) {
        // The inode may come from a stale cache entry, so a "no such file" answer drops what is
        // cached for the path.
        lookups_.invalidateOnMissing(error, pfl);
        throw;
      }
      // A project limit takes precedence over the group quota. With both options on, a sizeLimit
      // of 500 narrows the figures and skips the group request, while 0 means no limit and lets
      // the root's group quota apply.
      if (quota.sizeLimit != 0) {
        stats.narrowByQuota(quota);
        limited = true;
      }
    }
    if (!limited && options_.showQuota) {
      const QuotaInformation quota =
          masterClient_.getQuota(caller, masterClient_.getRootDirectoryInode(), QuotaOwnerType::kGroup);
      stats.narrowByQuota(quota);
    }
    // Stored after narrowing, so a later hit needs no quota requests.
    statfsCache_.put(pfl.cacheCase(), stats, options_.statfsCacheTimeout, generation);
    return stats;
  });
}

}  // namespace qar
