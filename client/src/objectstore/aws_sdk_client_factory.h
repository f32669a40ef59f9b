// The S3 clients of the object-store readers and the settings they are made with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "objectstore/client_configuration.h"
#include "objectstore/s3_buffer_pool.h"
#include "objectstore/s3_client.h"
#include "objectstore/s3_fetch_workers.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/object_storage_links.h"
#include "qar_common/log_rate_limiter.h"
#include "qar_common/transient_map.h"

namespace qar {

// Makes S3 clients and keeps them for 30 minutes from their creation (use does not extend it), one
// per access key id, secret, session token and region: a refreshed token or secret gets a client of
// its own at once rather than after the old client's 30 minutes.
//
// The environment variables are read once, when the factory is made:
//   QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE  any text, the endpoint of every client (unset: from the region)
//   QAR_AWS_ENDPOINT_SCHEME_OVERRIDE   exactly "http" selects HTTP, anything else HTTPS (unset: HTTPS)
//   QAR_AWS_USE_PATH_STYLE_S3          exactly "true" selects path-style addressing (unset: virtual-hosted)
//   AWS_CA_BUNDLE                      (the AWS SDKs' own) an absolute path: a PEM file of the CAs that the store's
//                                      certificate is checked against (unset: the system's)
//
// Its clients take their libcurl handles from one pool (CurlShare), so that a new client (another
// link, a rotated token) reuses the connections the others left open.
//
// Owns its mutex, the connection cache and the client cache; an evicted client lives on while a request holds it. Any
// thread may call any member; clients are made under the mutex. The constructor initialises libcurl
// (throwing Exception when that fails); the rest throws only std::bad_alloc and Exception when
// libcurl cannot make a handle. The clock (cache lifetimes and the clients' retry waits) must outlive
// the factory and its clients.
class AwsSdkClientFactory {
 public:
  static constexpr std::chrono::microseconds kClientLifetime{1'800'000'000};
  static constexpr std::chrono::milliseconds kRequestTimeout{3000};

  // The value of an environment variable, or nothing when it is unset.
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;

  struct Options {
    // The process environment by default.
    Environment environment;
    Clock* clock = &realClock();
    // The no-progress limit of every request; tests shorten it.
    std::chrono::milliseconds requestTimeout = kRequestTimeout;
  };

  AwsSdkClientFactory();
  explicit AwsSdkClientFactory(Options options);

  AwsSdkClientFactory(const AwsSdkClientFactory&) = delete;
  AwsSdkClientFactory& operator=(const AwsSdkClientFactory&) = delete;

  // The cached client for these credentials in `region`, made now when there is none (expired
  // entries are removed first).
  std::shared_ptr<S3::S3Client> getS3Client(const std::string& region, const AwsTemporaryCredentials& credentials);
  // A new client: the configuration below with `region` set when it is not empty.
  std::shared_ptr<S3::S3Client> makeS3Client(const std::string& region, const AwsTemporaryCredentials& credentials);
  // The configuration of every client: the endpoint override, scheme and CA file from the environment, the
  // request time-out, and retries at once, after 50 ms and after 100 ms.
  ClientConfiguration getAwsClientConfiguration() const;

  static Http::Scheme getEndpointSchemeFromEnvironment(const std::optional<std::string>& value);
  static bool getUsePathStyleFromEnvironment(const std::optional<std::string>& value);

  const std::string& endpointOverride() const { return endpointOverride_; }
  Http::Scheme scheme() const { return scheme_; }
  bool usePathStyle() const { return usePathStyle_; }
  const std::string& caFile() const { return caFile_; }

 private:
  std::string endpointOverride_;
  Http::Scheme scheme_;
  bool usePathStyle_;
  std::string caFile_;
  Clock* clock_;
  std::chrono::milliseconds requestTimeout_;
  std::shared_ptr<CurlShare> connections_;
  std::mutex mutex_;
  TransientMap<std::string, std::shared_ptr<S3::S3Client>> clients_;
};

// One client's factory, made by the first get() rather than with the client, so that libcurl is set
// up and the environment read only once an object is first fetched; kept until the holder goes. It
// also holds what every object-store reader of the client shares (the readers already share this
// holder): the pool of buffers they fetch into under one memory budget, so that one reader's dropped
// range is the next one's buffer, the bounded set of threads that fetch their ranges ahead, and the
// limiter of their failure warnings, which every reader of a failing store would otherwise repeat.
//
// Owns the factory, the pool, the workers and the limiter. Any thread; get() passes the factory
// constructor's Exception on, and the next call tries again. Destroy it after every reader (their ranges go back to the pool).
class LazyAwsSdkClientFactory {
 public:
  // `options` are the factory's; their clock must outlive the holder.
  explicit LazyAwsSdkClientFactory(AwsSdkClientFactory::Options options = {});
  LazyAwsSdkClientFactory(const LazyAwsSdkClientFactory&) = delete;
  LazyAwsSdkClientFactory& operator=(const LazyAwsSdkClientFactory&) = delete;

  AwsSdkClientFactory& get();
  S3BufferPool& buffers() { return buffers_; }
  S3FetchWorkers& fetchWorkers() { return fetchWorkers_; }
  LogRateLimiter& failureWarnings() { return failureWarnings_; }

 private:
  const AwsSdkClientFactory::Options options_;
  S3BufferPool buffers_;
  // Before the workers, whose running jobs log failures through it.
  LogRateLimiter failureWarnings_;
  // After the pool: their jobs hold its buffers.
  S3FetchWorkers fetchWorkers_;
  std::mutex mutex_;
  std::unique_ptr<AwsSdkClientFactory> factory_;  // under mutex_
};

}  // namespace qar
