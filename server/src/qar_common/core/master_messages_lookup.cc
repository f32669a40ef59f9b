/*
 * Fits volume statistics to a quota and extracts the lone entry of a decoded quota list.
 */
#include "qar_common/core/master_messages_lookup.h"

#include <algorithm>

#include "qar_common/core/exceptions.h"

namespace qar {

void QarVolumeStats::narrowByQuota(const QuotaInformation& quota) {
  if (quota.sizeLimit == 0) {
    return;
  }
  // Unsigned subtraction needs the comparison first: with limit 100 and usage 150 it would wrap to
  // a huge headroom.
  const uint64_t headroom = quota.sizeUsed < quota.sizeLimit ? quota.sizeLimit - quota.sizeUsed : 0;
  availableSpace = std::min(availableSpace, headroom);
  totalSpace = quota.sizeUsed + availableSpace;
}

QuotaInformation takeSingleQuotaInformation(std::vector<QuotaInformation>&& entries) {
  if (entries.size() != 1) {
    throw Exception("Expected exactly one QuotaInformation entry, but got " + std::to_string(entries.size()));
  }
  return std::move(entries.front());
}

}  // namespace qar
