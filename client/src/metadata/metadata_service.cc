#include "metadata/metadata_service.h"

#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/master_messages_notifications.h"

namespace qar {

namespace {

constexpr std::chrono::seconds kCleanupPeriod{1};
constexpr uint32_t kMetadataChangedPacketType = matocl::metadataChanged::kType;

UsageStats::Counter& counter(int index) {
  return UsageStats::getInstance().registerCounter(MetadataServiceStatistics::kNames[index]);
}

// The instance counters of the classes this file owns exist, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.MetadataCache<QarVolumeStats>::Entry",
    "objects.MetadataCache<LookupCacheEntry>::Entry",
    "objects.MetadataCache<std::string>::Entry",
    "objects.MetadataCache<XattrCacheEntry>::Entry",
});

}  // namespace

const char* const MetadataServiceStatistics::kNames[20] = {
    "MetadataService.fileAttributesCache.hits",
    "MetadataService.fileAttributesCache.misses",
    "MetadataService.fileAttributesCache.negative.hits",
    "MetadataService.fileAttributesCache.negative.misses",
    "MetadataService.aclCache.hits",
    "MetadataService.aclCache.misses",
    "MetadataService.xattrCache.hits",
    "MetadataService.xattrCache.misses",
    "MetadataService.xattrCache.negative.hits",
    "MetadataService.xattrCache.negative.misses",
    "MetadataService.symlinkCache.hits",
    "MetadataService.symlinkCache.misses",
    "metawatch.create",
    "metawatch.delete",
    "metawatch.perm-change",
    "metawatch.length-change",
    "metawatch.move-from",
    "metawatch.move-to",
    "metawatch.metafile-change",
    "metawatch.total",
};

// Registered during static initialisation, so that the statistics file shows every counter from the
// start, in use or not.
MetadataServiceStatistics MetadataService::statistics{
    counter(0),
    counter(1),
    counter(2),
    counter(3),
    counter(4),
    counter(5),
    counter(6),
    counter(7),
    counter(8),
    counter(9),
    counter(10),
    counter(11),
    counter(12),
    counter(13),
    counter(14),
    counter(15),
    counter(16),
    counter(17),
    counter(18),
    counter(19),
};

MetadataService::MetadataService(DataServiceInterface& dataService, MasterClient& masterClient,
                                 ReplayLog& replayLog, Oplog<char>& metadataChangesLog,
                                 const Options& options, Clock& clock)
    : options_(options),
      clock_(clock),
      dataService_(dataService),
      masterClient_(masterClient),
      replayLog_(replayLog),
      lookupCache_(clock),
      aclCache_(clock),
      statfsCache_(clock),
      xattrCache_(clock),
      symlinkCache_(options.symlinkCacheTimeout, clock),
      cleanupThread_(
          "Metadata cache cleanup", kCleanupPeriod, [this] { cleanupCaches(); }, clock),
      dispatcher_(options.metawatchRepeatDelay, clock),
      metadataChangesLog_(metadataChangesLog) {
  auto guard = masterClient_.addRoutine(MasterConnection::kPostRegister,
                                        [this](Socket& socket, QarVersion) { regainChangeSubscriptions(socket); });
  guard.enable();
  postRegisterRoutines_.push_back(std::move(guard));
  masterClient_.registerSpecialPacket(kMetadataChangedPacketType, [this](const NetworkPacket& packet,
                                                                         const std::string&) {
    handleMetadataChangedPacket(packet);
  });
}

MetadataService::~MetadataService() {
  // The session runs packet handlers under its handler lock, so once this returns no notification is
  // being applied to this object and none will be.
  masterClient_.registerSpecialPacket(kMetadataChangedPacketType, [](const NetworkPacket&, const std::string&) {});
}

void MetadataService::shutdown() { postRegisterRoutines_.clear(); }

uint32_t MetadataService::currentSessionId() const { return masterClient_.currentSessionId(); }

QarVersion MetadataService::masterVersion() const { return masterClient_.masterVersion(); }

void MetadataService::cleanupCaches() {
  lookupCache_.cleanup();
  {
    std::lock_guard<std::mutex> lock(completeListingsMutex_);
    const Clock::TimePoint now = clock_.now();
    std::erase_if(completeListings_, [&](const auto& listing) { return now >= listing.second.validUntil; });
    std::erase_if(directoriesMadeHere_, [&](const auto& made) { return now >= made.second; });
    publishListingCounts();
  }
  statfsCache_.cleanup();
  xattrCache_.cleanup();
  {
    std::lock_guard<std::mutex> lock(symlinkMutex_);
    symlinkCache_.removeExpiredItems();
  }
  if (options_.cacheAcls) aclCache_.cleanup();
}

QarVolumeStats MetadataService::getStatistics(const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation("getStatistics", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    const uint64_t generation = statfsCache_.generation();
    QarVolumeStats stats;
    if (options_.statfsCacheTimeout.count() != 0 && statfsCache_.get(pfl.cacheCase(), &stats)) {
      return stats;
    }
    stats = masterClient_.getStatistics();
    bool limited = false;
    if (options_.showProjectQuota) {
      const QarLookupResult node = lookupPath(pfl);
      QuotaInformation quota;
      try {
        quota = masterClient_.getQuota(node.inode, QuotaOwnerType::kProject);
      } catch (const QarError& error) {
        invalidateOnMissing(error, pfl);
        throw;
      }
      if (quota.sizeLimit != 0) {
        stats.narrowByQuota(quota);
        limited = true;
      }
    }
    if (!limited && options_.showQuota) {
      const QuotaInformation quota = masterClient_.getQuota(masterClient_.getRootDirectoryInode(), QuotaOwnerType::kGroup);
      stats.narrowByQuota(quota);
    }
    statfsCache_.put(pfl.cacheCase(), stats, options_.statfsCacheTimeout, generation);
    return stats;
  });
}

}  // namespace qar
