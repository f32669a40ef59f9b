// AWS Signature V4 of S3 requests, as the fast test S3 server checks it and its helpers make it.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_SIGV4_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_SIGV4_H_

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qar::testbed {

// What signs a request: the header-only scheme "AWS4-HMAC-SHA256" with the payload hash the request
// names in x-amz-content-sha256 (UNSIGNED-PAYLOAD, or the hex SHA-256 of the body). The canonical
// URI is the request's path as sent (S3 does not encode it twice); the canonical query sorts the
// parameters as sent. Plain functions; any thread; nothing throws but std::bad_alloc.

// The hex signature of a request whose headers (names in lower case) include x-amz-date and every
// header of `signedHeaders` ("host;range;x-amz-date", sorted, lower case).
std::string sigv4Signature(const std::string& method, const std::string& target,
                           const std::map<std::string, std::string>& headers, const std::string& signedHeaders,
                           const std::string& secretKey, const std::string& scope);

// The headers that sign a request made now: x-amz-date, x-amz-content-sha256 (UNSIGNED-PAYLOAD) and
// Authorization, over host and every header already in `headers`.
std::map<std::string, std::string> sigv4Sign(const std::string& method, const std::string& target,
                                             std::map<std::string, std::string> headers,
                                             const std::string& accessKey, const std::string& secretKey,
                                             const std::string& region);

// Why a request's signature is refused: an S3 error code and its message.
struct SigV4Refusal {
  std::string code;
  std::string message;
};

// Checks the Authorization header of a request against the secret that `secretOf` gives for its
// access key id (nothing: an unknown key). Nothing when the signature holds.
std::optional<SigV4Refusal> sigv4Check(const std::string& method, const std::string& target,
                                       const std::map<std::string, std::string>& headers,
                                       const std::function<std::optional<std::string>(const std::string&)>& secretOf);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_SIGV4_H_
