/*
 * Builds S3 clients from settings read once from the environment and hands them out from a cache.
 * getS3Client() looks a client up by region and credentials and calls makeS3Client() for a missing
 * one, which starts from the common configuration and adds the shared connections. The lazy holder
 * at the end puts all of this off until its first get().
 */
#include "objectstore/aws_sdk_client_factory.h"

#include <stdlib.h>

#include <utility>

#include "objectstore/aws_logging.h"

namespace qar {

namespace {

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// Every field is part of the key, separated by bytes that none of them holds.
std::string cacheKey(const std::string& region, const AwsTemporaryCredentials& credentials) {
  // Each '\0' is a char, so + appends a real zero byte. The literal "\0" would append nothing, and
  // the pairs "ab", "c" and "a", "bc" would then give the same key.
  return credentials.accessKeyId + "@" + region + '\0' + credentials.secretAccessKey + '\0' +
         credentials.sessionToken;
}

}  // namespace

AwsSdkClientFactory::AwsSdkClientFactory() : AwsSdkClientFactory(Options()) {}

// options.clock must not be null, as it is dereferenced for the client cache.
AwsSdkClientFactory::AwsSdkClientFactory(Options options)
    : clock_(options.clock),
      requestTimeout_(options.requestTimeout),
      clients_(kClientLifetime, *options.clock) {
  // An empty std::function would throw when called, so it is replaced by the process environment.
  const Environment environment = options.environment ? options.environment : Environment(processEnvironment);
  endpointOverride_ = environment("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE").value_or("");
  scheme_ = getEndpointSchemeFromEnvironment(environment("QAR_AWS_ENDPOINT_SCHEME_OVERRIDE"));
  usePathStyle_ = getUsePathStyleFromEnvironment(environment("QAR_AWS_USE_PATH_STYLE_S3"));
  caFile_ = environment("AWS_CA_BUNDLE").value_or("");
  ensureAwsSdkInitialized();
  // After libcurl's global set-up, which a share object needs.
  connections_ = std::make_shared<CurlShare>();
}

Http::Scheme AwsSdkClientFactory::getEndpointSchemeFromEnvironment(const std::optional<std::string>& value) {
  return value && *value == "http" ? Http::Scheme::HTTP : Http::Scheme::HTTPS;
}

bool AwsSdkClientFactory::getUsePathStyleFromEnvironment(const std::optional<std::string>& value) {
  return value && *value == "true";
}

ClientConfiguration AwsSdkClientFactory::getAwsClientConfiguration() const {
  // Built once and then copied, so the settings below never reach the shared object.
  static const ClientConfiguration kDefaults;
  ClientConfiguration configuration = kDefaults;
  configuration.endpointOverride = endpointOverride_;
  configuration.scheme = scheme_;
  configuration.caFile = caFile_;
  configuration.requestTimeoutMs = requestTimeout_;
  // Three retries on a 25 ms unit: the first at once, then waits of 2 x 25 = 50 ms and 4 x 25 =
  // 100 ms.
  configuration.retryStrategy = std::make_shared<DefaultRetryStrategy>(3, 25);
  configuration.clock = clock_;
  return configuration;
}

std::shared_ptr<S3::S3Client> AwsSdkClientFactory::makeS3Client(const std::string& region,
                                                                const AwsTemporaryCredentials& credentials) {
  ClientConfiguration configuration = getAwsClientConfiguration();
  if (!region.empty()) {
    configuration.region = region;
  }
  return std::make_shared<S3::S3Client>(credentials, std::move(configuration), usePathStyle_, connections_);
}

std::shared_ptr<S3::S3Client> AwsSdkClientFactory::getS3Client(const std::string& region,
                                                               const AwsTemporaryCredentials& credentials) {
  const std::string key = cacheKey(region, credentials);
  // Held from the look-up to the insertion, so that threads asking for the same key at once get
  // one client, not one each.
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.removeExpiredItems();
  if (!clients_.contains(key)) {
    // If making the client throws, nothing has been inserted and the next call starts afresh.
    clients_.insert(key, makeS3Client(region, credentials));
  }
  return clients_.entryAt(key).value;
}

// options_ is declared first, so the other members can take the clock from it once the parameter
// has been moved from.
LazyAwsSdkClientFactory::LazyAwsSdkClientFactory(AwsSdkClientFactory::Options options)
    : options_(std::move(options)),
      buffers_(S3BufferPool::Options{}, *options_.clock),
      failureWarnings_(LogRateLimiter::kDefaultInterval, *options_.clock),
      fetchWorkers_(S3FetchWorkers::Options{}, *options_.clock) {}

AwsSdkClientFactory& LazyAwsSdkClientFactory::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock covers both the check and the creation, so concurrent first calls make one factory.
  // It is never replaced afterwards, so the returned reference stays valid for as long as the
  // holder lives.
  if (!factory_) factory_ = std::make_unique<AwsSdkClientFactory>(options_);
  return *factory_;
}

}  // namespace qar
