// What tests wait for inside a QosService: the configurations the master sends being applied.
#ifndef QAR_TESTS_INTEGRATION_QOS_SERVICE_TEST_PEER_H_
#define QAR_TESTS_INTEGRATION_QOS_SERVICE_TEST_PEER_H_

#include <chrono>
#include <functional>

#include "data/qos_service.h"

namespace qar {

// A friend of QosService. Holds a reference to the service, which must outlive it; any thread may use
// it.
class QosServiceTestPeer {
 public:
  explicit QosServiceTestPeer(QosService& service) : service_(service) {}

  // Until `condition` holds, at most `limit` in real time (a guard against a hang); returns whether it
  // held. `condition` runs without the service's mutex, at once and again after each configuration
  // applied.
  bool waitForConfiguration(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return service_.configurations_.waitUntil(service_.mutex_, std::chrono::steady_clock::now() + limit, condition);
  }

 private:
  QosService& service_;
};

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_QOS_SERVICE_TEST_PEER_H_
