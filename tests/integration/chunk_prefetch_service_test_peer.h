// What tests wait for inside a ChunkPrefetchService: its worker's analysis of the requests.
#ifndef QAR_TESTS_INTEGRATION_CHUNK_PREFETCH_SERVICE_TEST_PEER_H_
#define QAR_TESTS_INTEGRATION_CHUNK_PREFETCH_SERVICE_TEST_PEER_H_

#include <chrono>
#include <cstdint>
#include <mutex>

#include "data/chunk_prefetch_service.h"

namespace qar {

// A friend of ChunkPrefetchService. Holds a reference to the service, which must outlive it; any
// thread may use it.
class ChunkPrefetchServiceTestPeer {
 public:
  explicit ChunkPrefetchServiceTestPeer(ChunkPrefetchService& service) : service_(service) {}

  // Until the worker has analysed `requests` requests in all, at most `limit` in real time; returns
  // whether it got there.
  bool waitForRequestsHandled(uint64_t requests, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(service_.mutex_);
    return service_.workerProgress_.wait_for(lock, limit, [&] { return service_.requestsHandled_ >= requests; });
  }

 private:
  ChunkPrefetchService& service_;
};

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_CHUNK_PREFETCH_SERVICE_TEST_PEER_H_
