// libcurl's AWS Signature V4 against botocore's, request by request, as the fault shim recorded them.
#include <gtest/gtest.h>

#include <vector>

#include "integration/object_store_test_util.h"
#include "objectstore/s3_client.h"
#include "qar_common/core/clock.h"
#include "testbed/objectstore/fast_s3_server.h"

namespace qar {

namespace {

using namespace object_store_test;

// Each case stores an object, reads a range of it through the shim, then has botocore sign the
// recorded request again. The two Authorization headers must match as whole strings.
TEST(ObjectStoreSignatureTest, MatchesBotocoreForBothUrlStylesRegionsTokensAndAwkwardKeys) {
  // The macro introduces the moto variable that the rest of the test uses.
  QAR_REQUIRE_MOTO(moto);
  const std::string bucket = "sigcheck";
  moto.createBucket(bucket);
  // The shim outlives the loop, so its records span cases unless they are cleared.
  S3FaultShim shim(moto.port());

  const struct {
    bool pathStyle;
    std::string region;
    std::string token;
    // Keys are given unescaped. The literal %2F in one of them has to travel as %252F, since a
    // server would otherwise decode it to a slash and look for another object.
    std::string key;
  } cases[] = {
      {true, "", "", "plain/key.bin"},
      {false, "", "", "plain/key.bin"},
      {true, "eu-west-3", "FwoGZXIvYXdzEJr//////////wEaDK+token=", "with space/and+plus"},
      {false, "eu-west-3", "FwoGZXIvYXdzEJr//////////wEaDK+token=", "with space/and+plus"},
      {true, "us-east-1", "short-token", "already%2Fencoded~tilde"},
      {false, "ap-south-2", "", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {false, "", "t", "odd!*'()&$@=;:,?#[] chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.pathStyle ? " path style" : " virtual-hosted") + " region '" + c.region + "'");
    const std::string data = patternBytes(40, static_cast<unsigned>(c.key.size()));
    moto.putObject(bucket, c.key, data);
    auto factory = factoryFor(shim.port(), c.pathStyle, realClock());
    // The key length varies the access key id too: "plain/key.bin" has 13 characters, which gives
    // AKIAEXAMPLE13.
    const AwsTemporaryCredentials credentials{"AKIAEXAMPLE" + std::to_string(c.key.size()),
                                              "wJalrXUtnFEMI/K7MDENG+bPxRfiCYzEXAMPLEKEY", c.token, 0};
    // Drops the previous case's GET, so that the count of one below covers this case alone.
    shim.clearRecords();
    std::vector<uint8_t> buffer(10);
    // HTTP ranges include both ends, so bytes 3-12 are 10 bytes, which fills the buffer exactly
    // and equals substr(3, 10).
    const auto outcome = factory->getS3Client(c.region, credentials)
                             ->GetObject({bucket, c.key, "bytes=3-12"}, buffer.data(), buffer.size());
    // A failed ASSERT leaves the whole test, so the remaining cases do not run; a failed EXPECT
    // lets them go on.
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().toString();
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data.substr(3, 10));

    const std::vector<RecordedS3Request> requests = shim.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedS3Request& request = requests[0];
    // rfind with position 0 is a prefix test. It stops at the colon, so the port is not compared.
    EXPECT_EQ(request.headers.at("host").rfind(c.pathStyle ? "localhost:" : bucket + ".localhost:", 0), 0u);
    // Without a token the header must be absent altogether, not sent empty.
    EXPECT_EQ(request.headers.count("x-amz-security-token"), c.token.empty() ? 0u : 1u);
    EXPECT_EQ(request.headers.at("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    // A client given no region is expected to sign for us-east-1, so botocore is handed that name.
    const std::string region = c.region.empty() ? "us-east-1" : c.region;
    EXPECT_EQ(request.headers.at("authorization"),
              botocoreAuthorization(moto.python(), request, credentials, region));
  }
}

TEST(ObjectStoreSignatureTest, FastServerAcceptsTheClientsSignaturesAndRefusesAWrongSecret) {
  FastS3ServerOptions options;
  options.credentials["AKIAFAST"] = "right/secret+key";
  FastS3Server server(options);
  const std::string bucket = "fastsig";
  const struct {
    std::string region;
    std::string token;
    std::string key;
  } cases[] = {
      {"", "", "plain/key.bin"},
      {"eu-west-3", "FwoGZXIvYXdzEJr//////////wEaDK+token=", "with space/and+plus"},
      {"us-east-1", "short-token", "already%2Fencoded~tilde"},
      {"ap-south-2", "", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"", "t", "odd!*'()&$@=;:,?#[] chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " region '" + c.region + "'");
    const std::string data = patternBytes(40, static_cast<unsigned>(c.key.size()));
    server.putObject(bucket, c.key, data);
    auto factory = factoryFor(server.port(), true, realClock());
    // The loop variable is a std::string, not a const char*, so the comparison with the right
    // secret below compares text and not pointers.
    for (const std::string secret : {"right/secret+key", "wrong/secret+key"}) {
      // The access key id stays the same in both passes, so the refusal can come only from the
      // signature.
      const AwsTemporaryCredentials credentials{"AKIAFAST", secret, c.token, 0};
      std::vector<uint8_t> buffer(10);
      const auto outcome = factory->getS3Client(c.region, credentials)
                               ->GetObject({bucket, c.key, "bytes=3-12"}, buffer.data(), buffer.size());
      if (secret == "right/secret+key") {
        ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().toString();
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data.substr(3, 10));
      } else {
        ASSERT_FALSE(outcome.IsSuccess());
        const std::string text = outcome.GetError().toString();
        // The error text must open with the status line, and the exception name must fill a line
        // of its own.
        EXPECT_EQ(text.rfind("HTTP response code: 403\n", 0), 0u) << text;
        EXPECT_NE(text.find("\nException name: SignatureDoesNotMatch\n"), std::string::npos) << text;
      }
    }
  }
}

// Every link, and every rotated token, has an S3 client of its own: requests of all of them, for any
// object, take turns on the one keep-alive connection to the store rather than opening new ones.
TEST(ObjectStoreSignatureTest, ClientsOfOtherCredentialsReuseOneConnectionToTheStore) {
  FastS3ServerOptions options;
  // The prefixes take the place of a credentials table: key-a goes with secret-a, and key-b with
  // secret-b.
  options.derivedKeyPrefix = "key-";
  options.derivedSecretPrefix = "secret-";
  FastS3Server server(options);
  const std::string bucket = "shared-connections";
  // Different seeds tell the two objects apart, so a response delivered for the wrong one would
  // show in the byte comparison.
  const std::string data[] = {patternBytes(300, 1), patternBytes(300, 2)};
  server.putObject(bucket, "first", data[0]);
  server.putObject(bucket, "second", data[1]);
  auto factory = factoryFor(server.port(), true, realClock());
  // The last two entries differ only in their session token, which is the rotated token case.
  const AwsTemporaryCredentials credentials[] = {
      {"key-a", "secret-a", "", 0}, {"key-b", "secret-b", "token-1", 0}, {"key-b", "secret-b", "token-2", 0}};
  // The second round comes back to each set of credentials after the others have used the
  // connection.
  for (int round = 0; round < 2; ++round) {
    for (const AwsTemporaryCredentials& c : credentials) {
      for (int object = 0; object < 2; ++object) {
        SCOPED_TRACE(c.accessKeyId + " " + c.sessionToken + " object " + std::to_string(object));
        std::vector<uint8_t> buffer(100);
        const auto outcome = factory->getS3Client("", c)->GetObject(
            {bucket, object == 0 ? "first" : "second", "bytes=7-106"}, buffer.data(), buffer.size());
        ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().toString();
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data[object].substr(7, 100));
      }
    }
  }
  // 2 rounds of 3 credentials and 2 objects make 12 GETs; a retried request would raise the count.
  EXPECT_EQ(server.getRequests(), 12u);
  // The requests run one after another, so a single connection can serve them all. A client that
  // kept its own would push this above 1.
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace

}  // namespace qar
