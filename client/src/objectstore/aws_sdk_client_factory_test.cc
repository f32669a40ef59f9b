/*
 * Tests how the factory turns environment variables into client settings and how long it keeps
 * handing out the same client. The variables come from a map, so the results do not depend on the
 * machine, and a manual clock drives the cache's expiry. Clients are made and inspected, but no
 * test sends a request. Comparing the returned pointers shows whether a client came from the cache
 * or was newly made.
 */
#include "objectstore/aws_sdk_client_factory.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

// The lambda keeps its own copy of the map, so it can outlive the call. A name that is not in the
// map counts as unset, which differs from being set to an empty string.
AwsSdkClientFactory::Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The last field is the same for all, so two credentials differ only where a test makes them
// differ.
AwsTemporaryCredentials credentials(std::string keyId, std::string secret, std::string token) {
  return AwsTemporaryCredentials{std::move(keyId), std::move(secret), std::move(token), 1234};
}

// Each value goes through both parsers, which shows that the word one of them accepts means
// nothing to the other: "http" does not select path style, and "true" still gives HTTPS.
TEST(AwsSdkClientFactoryTest, EnvironmentParsers) {
  const struct {
    std::optional<std::string> value;
    Http::Scheme scheme;
    bool pathStyle;
  } cases[] = {
      {std::nullopt, Http::Scheme::HTTPS, false},
      {"http", Http::Scheme::HTTP, false},
      {"HTTP", Http::Scheme::HTTPS, false},
      {"https", Http::Scheme::HTTPS, false},
      {"true", Http::Scheme::HTTPS, true},
      {"TRUE", Http::Scheme::HTTPS, false},
      {"1", Http::Scheme::HTTPS, false},
      {"", Http::Scheme::HTTPS, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AwsSdkClientFactory::getEndpointSchemeFromEnvironment(c.value), c.scheme) << c.value.value_or("unset");
    EXPECT_EQ(AwsSdkClientFactory::getUsePathStyleFromEnvironment(c.value), c.pathStyle) << c.value.value_or("unset");
  }
}

TEST(AwsSdkClientFactoryTest, ReadsTheVariablesIntoEveryClient) {
  ManualClock clock;
  AwsSdkClientFactory::Options options;
  options.environment = environmentOf({{"QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", "store.lan:9000"},
                                       {"QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "http"},
                                       {"QAR_AWS_USE_PATH_STYLE_S3", "true"},
                                       {"AWS_CA_BUNDLE", "/etc/store-ca/bundle.pem"}});
  options.clock = &clock;
  AwsSdkClientFactory factory(options);
  EXPECT_EQ(factory.endpointOverride(), "store.lan:9000");
  EXPECT_EQ(factory.scheme(), Http::Scheme::HTTP);
  EXPECT_TRUE(factory.usePathStyle());
  EXPECT_EQ(factory.caFile(), "/etc/store-ca/bundle.pem");

  const ClientConfiguration configuration = factory.getAwsClientConfiguration();
  EXPECT_EQ(configuration.endpointOverride, "store.lan:9000");
  EXPECT_EQ(configuration.scheme, Http::Scheme::HTTP);
  EXPECT_EQ(configuration.requestTimeoutMs, 3000ms);
  // The factory does not set this one, so it is the configuration's own default coming through.
  EXPECT_EQ(configuration.connectTimeoutMs, 1000ms);
  EXPECT_EQ(configuration.retryStrategy->maxRetries(), 3u);
  // The argument counts the retries already made, from 0, so 2 asks for the wait before the third
  // and last retry.
  EXPECT_EQ(configuration.retryStrategy->CalculateDelayBeforeNextRetry(2), 100ms);
  EXPECT_EQ(configuration.clock, &clock);
  // The common configuration carries no region of the factory's; makeS3Client() fills it in for
  // each client.
  EXPECT_EQ(configuration.region, "");

  auto client = factory.makeS3Client("eu-west-3", credentials("AKID", "secret", "token"));
  EXPECT_EQ(client->configuration().region, "eu-west-3");
  EXPECT_EQ(client->configuration().endpointOverride, "store.lan:9000");
  EXPECT_EQ(client->configuration().caFile, "/etc/store-ca/bundle.pem");
  EXPECT_TRUE(client->usePathStyle());
  EXPECT_EQ(client->credentials().sessionToken, "token");
  // An empty region leaves the configuration's default.
  EXPECT_EQ(factory.makeS3Client("", credentials("AKID", "secret", ""))->configuration().region, "");
}

TEST(AwsSdkClientFactoryTest, UnsetVariablesGiveHttpsVirtualHostedAndNoOverride) {
  AwsSdkClientFactory::Options options;
  // An empty map, not an empty function: with the latter the factory would read the process
  // environment.
  options.environment = environmentOf({});
  AwsSdkClientFactory factory(options);
  EXPECT_EQ(factory.endpointOverride(), "");
  EXPECT_EQ(factory.scheme(), Http::Scheme::HTTPS);
  EXPECT_FALSE(factory.usePathStyle());
  // The system's certificate authorities.
  EXPECT_EQ(factory.getAwsClientConfiguration().caFile, "");
}

TEST(AwsSdkClientFactoryTest, CachesOneClientPerKeyIdSecretTokenAndRegion) {
  // Never advanced in this test, so no entry can expire and a different client can only come from
  // a different key.
  ManualClock clock;
  AwsSdkClientFactory::Options options;
  options.environment = environmentOf({});
  options.clock = &clock;
  AwsSdkClientFactory factory(options);

  auto first = factory.getS3Client("eu-west-3", credentials("AKID", "secret", "token-1"));
  EXPECT_EQ(factory.getS3Client("eu-west-3", credentials("AKID", "secret", "token-1")), first);
  // Each row changes exactly one part of the first request, so a part left out of the cache key
  // would return the first client and fail under that row's name.
  const struct {
    const char* what;
    std::string region;
    AwsTemporaryCredentials credentials;
  } others[] = {
      {"region", "eu-west-1", credentials("AKID", "secret", "token-1")},
      {"empty region", "", credentials("AKID", "secret", "token-1")},
      {"key id", "eu-west-3", credentials("AKID2", "secret", "token-1")},
      {"token", "eu-west-3", credentials("AKID", "secret", "token-2")},
      {"secret", "eu-west-3", credentials("AKID", "secret-2", "token-1")},
  };
  for (const auto& other : others) {
    auto client = factory.getS3Client(other.region, other.credentials);
    EXPECT_NE(client, first) << other.what;
    // Being a different object is not enough: the client must also carry the credentials it was
    // asked for.
    EXPECT_EQ(client->credentials(), other.credentials) << other.what;
    EXPECT_EQ(client->configuration().region, other.region) << other.what;
  }
}

TEST(AwsSdkClientFactoryTest, ClientIsRebuiltThirtyMinutesAfterItsCreationEvenInConstantUse) {
  ManualClock clock;
  AwsSdkClientFactory::Options options;
  options.environment = environmentOf({});
  options.clock = &clock;
  AwsSdkClientFactory factory(options);
  const AwsTemporaryCredentials c = credentials("AKID", "secret", "token");

  auto first = factory.getS3Client("r", c);
  // Minutes 1 to 29 must all return the first client, and none of these uses may extend its
  // lifetime.
  for (int minute = 1; minute < 30; ++minute) {
    clock.advance(1min);
    EXPECT_EQ(factory.getS3Client("r", c), first) << minute;
  }
  // Exactly 30 minutes after creation, which already counts as expired. Were the lifetime counted
  // from the last use, only one minute ago, the first client would come back here.
  clock.advance(1min);
  auto second = factory.getS3Client("r", c);
  // The first client is still held, so the new one cannot have been given its address and the
  // comparison is meaningful.
  EXPECT_NE(second, first);
  // The evicted client lives on for whoever still holds it.
  EXPECT_EQ(first->credentials(), c);
  // Minute 59: the second client, made at minute 30, is 29 minutes old and still within a lifetime
  // of its own.
  clock.advance(29min);
  EXPECT_EQ(factory.getS3Client("r", c), second);
}

}  // namespace

}  // namespace qar
