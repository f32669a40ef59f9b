// The settings every S3 client is made with.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "objectstore/retry_strategy.h"
#include "qar_common/core/clock.h"

namespace qar {

namespace Http {
enum class Scheme { HTTP,
                    HTTPS };
}  // namespace Http

// Where and how an S3 client sends its requests. A plain value, copied into each client; the clock
// (the retry waits run on it) and the retry strategy are shared and must outlive the clients.
struct ClientConfiguration {
  // The bucket's region; empty means us-east-1.
  std::string region;
  // Host[:port] of the service, or a whole "<scheme>://host[:port]" used verbatim; empty: the
  // endpoint is derived from the region.
  std::string endpointOverride;
  Http::Scheme scheme = Http::Scheme::HTTPS;
  // A PEM file of the certificate authorities that an HTTPS store's certificate is checked against;
  // empty: the system's. The certificate and its host name are always checked.
  std::string caFile;
  // A request fails when no byte arrives for this long (whole seconds on the wire, at least one);
  // it does not cap a long transfer that keeps moving.
  std::chrono::milliseconds requestTimeoutMs{3000};
  std::chrono::milliseconds connectTimeoutMs{1000};
  std::shared_ptr<const DefaultRetryStrategy> retryStrategy = std::make_shared<DefaultRetryStrategy>();
  Clock* clock = &realClock();
};

}  // namespace qar
