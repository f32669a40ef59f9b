/*
 * Ties each field of the process-wide counter set to a counter registered under a dotted name. The
 * name table holds only literals, so it is ready before the global's initialiser runs and looks
 * names up by index. The pairing is by position alone: the field order, the name order and the
 * indexes passed must stay in step.
 */
#include "metadata/metadata_service_statistics.h"

namespace qar {

namespace {

// The index must lie in 0 to 21; the global keeps the returned reference for the whole process.
UsageStats::Counter& counter(int index) {
  return UsageStats::getInstance().registerCounter(MetadataServiceStatistics::kNames[index]);
}

}  // namespace

// Index 12, "metawatch.create", feeds the thirteenth field, metawatchCreate; a name inserted
// midway shifts every later pairing.
const char* const MetadataServiceStatistics::kNames[22] = {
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
    "MetadataService.lookups.timedOut",
    "MetadataService.lookups.failedWithoutSession",
};

// Registered during static initialisation, so that the statistics file shows every counter from the
// start, in use or not.
MetadataServiceStatistics gMetadataServiceStatistics{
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
    counter(20),
    counter(21),
};

}  // namespace qar
