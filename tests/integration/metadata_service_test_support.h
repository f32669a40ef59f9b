// What the tests of the metadata service against the test master share: a data service with
// nothing written, and the product's cache lifetimes for a configuration that starts zero-filled.
#ifndef QAR_TESTS_INTEGRATION_METADATA_SERVICE_TEST_SUPPORT_H_
#define QAR_TESTS_INTEGRATION_METADATA_SERVICE_TEST_SUPPORT_H_

#include <chrono>

#include "config/configuration.h"
#include "metadata/data_service_interface.h"

namespace qar {

// No locally written data: no length bounds, nothing to switch off.
class NoDataService : public DataServiceInterface {
 public:
  FileLengthLowerBounds getFileLengthLowerBounds() override { return {}; }
  void disableMtimeUpdatesOnWriteback(uint32_t) override {}
};

inline void useProductCacheLifetimes(Configuration& c) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  c.fileAttributesCacheTimeout = seconds(30);
  c.negativeLookupCacheTimeout = seconds(10);
  c.xattrCacheTimeout = seconds(2);
  c.symlinkCacheTimeout = seconds(600);
  c.statfsCacheTimeout = seconds(2);
  c.metawatchRepeatDelay = milliseconds(1200);
  c.decomposePaths = true;
}

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_METADATA_SERVICE_TEST_SUPPORT_H_
