/*
 * Pins the exact text of object URLs, encoded keys and signing regions, and which bucket names may
 * become part of a host name. Tables of inputs and expected strings drive the URL and key tests;
 * the others call one function directly. Nothing here touches the network.
 */
#include "objectstore/s3_object_url.h"

#include <gtest/gtest.h>

#include <string>

namespace qar {

namespace {

TEST(S3ObjectUrlTest, EndpointSchemeAndAddressingStyle) {
  const struct {
    std::string region;
    std::string endpointOverride;
    Http::Scheme scheme;
    bool pathStyle;
    std::string bucket;
    std::string expected;
  } cases[] = {
      // Without an override the region decides; us-east-1 (and no region) use the global endpoint.
      {"eu-west-3", "", Http::Scheme::HTTPS, false, "photos", "https://photos.s3.eu-west-3.amazonaws.com/k"},
      {"us-east-1", "", Http::Scheme::HTTPS, false, "photos", "https://photos.s3.amazonaws.com/k"},
      {"", "", Http::Scheme::HTTPS, false, "photos", "https://photos.s3.amazonaws.com/k"},
      {"ap-south-2", "", Http::Scheme::HTTP, true, "photos", "http://s3.ap-south-2.amazonaws.com/photos/k"},
      // An override without "://" takes the scheme; with it, it is used verbatim.
      {"eu-west-3", "store.lan:9000", Http::Scheme::HTTP, true, "photos", "http://store.lan:9000/photos/k"},
      {"eu-west-3", "localhost:9000", Http::Scheme::HTTP, false, "photos", "http://photos.localhost:9000/k"},
      {"", "https://10.1.2.3:8443/", Http::Scheme::HTTP, true, "photos", "https://10.1.2.3:8443/photos/k"},
      {"", "http://store.lan", Http::Scheme::HTTPS, false, "photos", "http://photos.store.lan/k"},
      // Bucket names that cannot be host names force path style.
      {"", "localhost:9000", Http::Scheme::HTTP, false, "My_Bucket", "http://localhost:9000/My_Bucket/k"},
      {"", "localhost:9000", Http::Scheme::HTTP, false, "ab", "http://localhost:9000/ab/k"},
      {"", "localhost:9000", Http::Scheme::HTTP, false, "192.168.1.2", "http://localhost:9000/192.168.1.2/k"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each row, so no setting carries over from the row before.
    ClientConfiguration configuration;
    configuration.region = c.region;
    configuration.endpointOverride = c.endpointOverride;
    configuration.scheme = c.scheme;
    EXPECT_EQ(s3ObjectUrl(configuration, c.pathStyle, c.bucket, "k"), c.expected)
        << c.region << " " << c.endpointOverride << " " << c.pathStyle << " " << c.bucket;
  }
}

// Encoding works on bytes and is not idempotent: the two UTF-8 bytes of an accented letter give
// two escapes, and the '%' of "%2F" turns into "%25", so a key that looks encoded still names the
// same object.
TEST(S3ObjectUrlTest, KeysArePercentEncodedExceptUnreservedCharactersAndSlash) {
  const struct {
    std::string key;
    std::string encoded;
  } cases[] = {
      {"dir/file.txt", "dir/file.txt"},
      {"a b+c", "a%20b%2Bc"},
      {"already%2Fencoded", "already%252Fencoded"},
      {"tilde~under_score-dash.", "tilde~under_score-dash."},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"q?x=1&y#z", "q%3Fx%3D1%26y%23z"},
  };
  for (const auto& c : cases) {
    // The key is printed on failure, since the loop's line number alone does not tell which row
    // failed.
    EXPECT_EQ(encodeS3Key(c.key), c.encoded) << c.key;
  }
}

TEST(S3ObjectUrlTest, DnsCompatibleBucketNames) {
  EXPECT_TRUE(isDnsCompatibleBucketName("my-bucket.v2"));
  EXPECT_TRUE(isDnsCompatibleBucketName("abc"));
  EXPECT_FALSE(isDnsCompatibleBucketName("Upper"));
  EXPECT_FALSE(isDnsCompatibleBucketName("-dash"));
  EXPECT_FALSE(isDnsCompatibleBucketName("dash-"));
  EXPECT_FALSE(isDnsCompatibleBucketName("two..dots"));
  EXPECT_FALSE(isDnsCompatibleBucketName("10.0.0.1"));
  // One character more than the 63 allowed.
  EXPECT_FALSE(isDnsCompatibleBucketName(std::string(64, 'a')));
}

TEST(S3ObjectUrlTest, EmptyRegionIsSignedForUsEast1) {
  EXPECT_EQ(signingRegion(""), "us-east-1");
  EXPECT_EQ(signingRegion("eu-central-1"), "eu-central-1");
}

}  // namespace

}  // namespace qar
