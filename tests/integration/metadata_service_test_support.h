// What the tests of the metadata service against the test master share: a data service with
// nothing written, and the product's cache lifetimes for a configuration that starts zero-filled.
#ifndef QAR_TESTS_INTEGRATION_METADATA_SERVICE_TEST_SUPPORT_H_
#define QAR_TESTS_INTEGRATION_METADATA_SERVICE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "config/configuration.h"
#include "config/option_defaults.h"
#include "metadata/data_service_interface.h"
#include "metadata/metadata_service.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

// No locally written data: no length bounds, nothing to switch off.
class NoDataService : public DataServiceInterface {
 public:
  FileLengthLowerBounds getFileLengthLowerBounds() override { return {}; }
  void disableMtimeUpdatesOnWriteback(uint32_t) override {}
  void markMtimeGiven(uint32_t) override {}
};

inline void useProductCacheLifetimes(Configuration& c) {
  using namespace option_defaults;
  c.fileAttributesCacheTimeout = kFileAttributesCacheTimeout.duration();
  c.negativeLookupCacheTimeout = kNegativeLookupCacheTimeout.duration();
  c.xattrCacheTimeout = kXattrCacheTimeout.duration();
  c.symlinkCacheTimeout = kSymlinkCacheTimeout.duration();
  c.statfsCacheTimeout = kStatfsCacheTimeout.duration();
  c.metawatchRepeatDelay = kMetawatchRepeatDelay.duration();
  // Not the product's: the tests' names go to the kernel decomposed.
  c.decomposePaths = true;
}

// Destroys the service while moving the clock by `step` at a time: a dispatcher caught inside a
// handler call waits for the due time of what is left (a repeat, perhaps of a notification that
// arrived meanwhile) before it ends, and on a manual clock that time comes only when the test moves it.
inline void destroyMovingTheClock(std::unique_ptr<MetadataService>& service, ManualClock& clock,
                                  std::chrono::nanoseconds step) {
  if (!service) return;
  std::future<void> done = std::async(std::launch::async, [&service] { service.reset(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the service did not end";
      break;
    }
    clock.advance(step);
  }
  done.get();
}

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_METADATA_SERVICE_TEST_SUPPORT_H_
