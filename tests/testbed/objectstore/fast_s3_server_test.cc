/*
 * Runs the server in process on a free port and talks to it over real loopback connections. One
 * test covers ranges, error codes and the counters, the other which signatures are accepted.
 * Uploads go through the FastS3 client or straight into the server, while the checked GETs are
 * built by hand so that range, key and secret can vary for each case.
 */
#include "testbed/objectstore/fast_s3_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testbed/objectstore/fast_s3.h"
#include "testbed/objectstore/http_exchange.h"
#include "testbed/objectstore/sigv4.h"

namespace qar::testbed {

namespace {

FastS3ServerOptions optionsWith(const std::string& key, const std::string& secret) {
  FastS3ServerOptions options;
  options.credentials[key] = secret;
  options.derivedKeyPrefix = "key-";
  options.derivedSecretPrefix = "secret-";
  return options;
}

// An empty range sends no Range header. The region differs from the one FastS3 signs with, so the
// tests also show that the server takes either.
HttpResponse signedGet(const FastS3Server& server, const std::string& target, const std::string& range,
                       const std::string& key, const std::string& secret) {
  std::map<std::string, std::string> headers = {{"host", server.endpoint()}};
  if (!range.empty()) headers["range"] = range;
  return httpRequest(server.port(), "GET", target, sigv4Sign("GET", target, headers, key, secret, "eu-west-3"), "");
}

TEST(FastS3ServerTest, ServesRangesOfStoredObjects) {
  FastS3Server server(optionsWith("ak", "sk"));
  FastS3 store(server.port(), "ak", "sk");
  store.createBucket("b");
  // The space and the plus make the client encode the key; the targets below spell out the encoded
  // form, and a match proves that the server decodes it to the same name.
  store.putObject("b", "dir/an object+1", "0123456789");
  const struct {
    std::string target;
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"/b/dir/an%20object%2B1", "", 200, "0123456789", ""},
      {"/b/dir/an%20object%2B1", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"/b/dir/an%20object%2B1", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"/b/dir/an%20object%2B1", "bytes=8-30", 206, "89", "bytes 8-9/10"},
      {"/b/dir/an%20object%2B1", "bytes=10-12", 416, "<Code>InvalidRange</Code>", ""},
      {"/b/other", "bytes=0-1", 404, "<Code>NoSuchKey</Code>", ""},
      {"/nobucket/x", "", 404, "<Code>NoSuchBucket</Code>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    const HttpResponse response = signedGet(server, c.target, c.range, "ak", "sk");
    EXPECT_EQ(response.status, c.status);
    // For errors the expected body is only a fragment of the XML, since the full text also holds a
    // request id that changes with each request.
    if (c.status >= 400) {
      EXPECT_NE(response.body.find(c.body), std::string::npos) << response.body;
    } else {
      EXPECT_EQ(response.body, c.body);
    }
    // A missing Content-Range counts as empty, so the cases with an empty expectation also check
    // that the header is absent.
    const auto contentRange = response.headers.find("content-range");
    EXPECT_EQ(contentRange == response.headers.end() ? "" : contentRange->second, c.contentRange);
  }
  // Five GETs reached the object (the 416 among them), with 19 body bytes.
  EXPECT_EQ(server.getRequests(), 5u);
  // The sum is 10 + 4 + 3 + 2. The 416 adds a request but no bytes, and the two 404s add neither,
  // as they are answered before counting.
  EXPECT_EQ(server.getBytes(), 19u);
  EXPECT_EQ(store.getRequests(), 5u);
  EXPECT_EQ(store.getBytes(), 19u);
}

TEST(FastS3ServerTest, RefusesRequestsThatItsCredentialsDoNotSign) {
  FastS3Server server(optionsWith("ak", "sk"));
  server.putObject("b", "k", "bytes");
  // "key-link7" is not in the credentials map: its secret follows from the two prefixes. "nobody"
  // is neither listed nor prefixed, so it fails as an unknown key, not as a bad signature.
  const struct {
    std::string name;
    std::string key;
    std::string secret;
    int status;
    std::string code;
  } cases[] = {
      {"the right secret", "ak", "sk", 200, ""},
      {"a derived key and its secret", "key-link7", "secret-link7", 200, ""},
      {"a wrong secret", "ak", "sk2", 403, "SignatureDoesNotMatch"},
      {"a derived key with another's secret", "key-link7", "secret-link8", 403, "SignatureDoesNotMatch"},
      {"an unknown key", "nobody", "sk", 403, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = signedGet(server, "/b/k", "", c.key, c.secret);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, "bytes");
    } else {
      EXPECT_NE(response.body.find("<Code>" + c.code + "</Code>"), std::string::npos) << response.body;
    }
  }
  // With no signature headers at all the refusal has its own code, apart from those for a wrong
  // secret or key.
  const HttpResponse unsigned_ = httpRequest(server.port(), "GET", "/b/k", {}, "");
  EXPECT_EQ(unsigned_.status, 403);
  EXPECT_NE(unsigned_.body.find("<Code>AccessDenied</Code>"), std::string::npos);
  // A signed header changed on the way no longer matches.
  std::map<std::string, std::string> headers =
      sigv4Sign("GET", "/b/k", {{"host", server.endpoint()}, {"range", "bytes=0-1"}}, "ak", "sk", "us-east-1");
  // Both ranges are valid for the five stored bytes, so only the broken signature can cause the
  // refusal.
  headers["range"] = "bytes=0-2";
  EXPECT_EQ(httpRequest(server.port(), "GET", "/b/k", headers, "").status, 403);
}

}  // namespace

}  // namespace qar::testbed
