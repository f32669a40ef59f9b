/*
 * Signs S3 requests and checks their signatures, with both directions meeting in sigv4Signature.
 * That function rebuilds the canonical request from method, target and headers, hashes it into a
 * string to sign, and signs this with a key derived from the secret and the scope. sigv4Sign
 * stamps the date and payload headers first, then lists what it signs, and adds the Authorization
 * header last. sigv4Check takes that header apart, asks the caller for the secret and compares a
 * fresh signature with the one sent. Nothing is kept between calls.
 */
#include "testbed/objectstore/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace qar::testbed {

namespace {

// The unsigned type matters: the high digit comes from a plain right shift, so 0xA7 gives index 10
// and then 7, "a7".
std::string hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(digest, sizeof(digest));
}

// Returns the raw digest, 32 bytes for SHA-256, not its hex form, because key derivation feeds
// each result into the next call as a key. The explicit length keeps zero bytes inside the digest.
std::string hmac(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Strips spaces and tabs at both ends and leaves those inside the text alone. Blank text returns
// early, since substr would throw if it were given npos as its start.
std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Splits at '&', drops empty pieces and gives a bare name an '=', then sorts and joins. For
// example "b=2&a&&c=3" becomes "a=&b=2&c=3". Nothing is decoded or encoded on the way, so both
// sides must start from the same spelling of the target.
std::string canonicalQuery(const std::string& query) {
  std::vector<std::string> parameters;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string parameter = query.substr(start, end - start);
    if (!parameter.empty()) {
      if (parameter.find('=') == std::string::npos) parameter += '=';
      parameters.push_back(parameter);
    }
    start = end + 1;
  }
  // Compares whole "name=value" strings, so parameters that share a name come out in the order of
  // their values.
  std::sort(parameters.begin(), parameters.end());
  std::string out;
  for (const std::string& p : parameters) out += (out.empty() ? "" : "&") + p;
  return out;
}

// The value of `name=` in an Authorization header's comma-separated fields.
std::string field(const std::string& authorization, const std::string& name) {
  // The value runs from after the '=' to the next comma or space, or to the end of the header for
  // the last field. An absent field reads as an empty string.
  const size_t at = authorization.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  const size_t end = authorization.find_first_of(", ", start);
  return authorization.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The lookup is exact, so names must already be in lower case. An absent header and an empty one
// look the same to the callers.
std::string header(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

}  // namespace

std::string sigv4Signature(const std::string& method, const std::string& target,
                           const std::map<std::string, std::string>& headers, const std::string& signedHeaders,
                           const std::string& secretKey, const std::string& scope) {
  // Without a '?' the position is npos, which makes the substr below take the whole target as the
  // path, and the query line stays empty.
  const size_t question = target.find('?');
  std::string canonical = method + "\n" + target.substr(0, question) + "\n" +
                          (question == std::string::npos ? "" : canonicalQuery(target.substr(question + 1))) + "\n";
  size_t start = 0;
  // With "host;range" the passes take positions 0 to 4 and 5 to 10, then start is 11 and the loop
  // ends. An empty list still makes one pass, with an empty name, and adds the line ":".
  while (start <= signedHeaders.size()) {
    size_t end = signedHeaders.find(';', start);
    if (end == std::string::npos) end = signedHeaders.size();
    const std::string name = signedHeaders.substr(start, end - start);
    canonical += name + ":" + trimmed(header(headers, name)) + "\n";
    start = end + 1;
  }
  const std::string payload = header(headers, "x-amz-content-sha256");
  // The last header line already ended in a newline, so the one added here makes the blank line
  // that separates the headers from the list of their names.
  canonical += "\n" + signedHeaders + "\n" + (payload.empty() ? "UNSIGNED-PAYLOAD" : payload);
  const std::string toSign =
      "AWS4-HMAC-SHA256\n" + header(headers, "x-amz-date") + "\n" + scope + "\n" + sha256Hex(canonical);
  // The scope is "<date>/<region>/<service>/aws4_request"; each part keys the next HMAC.
  std::string key = "AWS4" + secretKey;
  start = 0;
  // For the scope "20250102/us-east-1/s3/aws4_request" the rounds hash "20250102", "us-east-1",
  // "s3" and "aws4_request", in that order. A key made this way fits one day, region and service.
  for (int part = 0; part < 4; ++part) {
    size_t end = scope.find('/', start);
    if (end == std::string::npos) end = scope.size();
    key = hmac(key, scope.substr(start, end - start));
    start = end + 1;
  }
  const std::string signature = hmac(key, toSign);
  return hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

// Takes the headers by value and returns the extended copy, so the caller's map stays as it was.
// The caller supplies host, which is not added here.
std::map<std::string, std::string> sigv4Sign(const std::string& method, const std::string& target,
                                             std::map<std::string, std::string> headers,
                                             const std::string& accessKey, const std::string& secretKey,
                                             const std::string& region) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char amzDate[32];
  std::strftime(amzDate, sizeof(amzDate), "%Y%m%dT%H%M%SZ", &utc);
  // Both headers go in before the list of names is built, so that the signature covers them. They
  // replace values the caller may have set.
  headers["x-amz-date"] = amzDate;
  headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
  std::string signedHeaders;
  // The map iterates in sorted order, which gives the sorted list that the scheme asks for without
  // another sort.
  for (const auto& [name, value] : headers) signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  // The first 8 characters of a stamp such as "20250102T030405Z" are its date, so the scope and
  // x-amz-date cannot fall on different days.
  const std::string scope = std::string(amzDate, 8) + "/" + region + "/s3/aws4_request";
  headers["authorization"] = "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope +
                             ", SignedHeaders=" + signedHeaders +
                             ", Signature=" + sigv4Signature(method, target, headers, signedHeaders, secretKey, scope);
  return headers;
}

std::optional<SigV4Refusal> sigv4Check(const std::string& method, const std::string& target,
                                       const std::map<std::string, std::string>& headers,
                                       const std::function<std::optional<std::string>(const std::string&)>& secretOf) {
  const std::string authorization = header(headers, "authorization");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (authorization.rfind("AWS4-HMAC-SHA256 ", 0) != 0) {
    return SigV4Refusal{"AccessDenied", "Access Denied: the request is not signed with AWS4-HMAC-SHA256"};
  }
  const std::string credential = field(authorization, "Credential");
  const size_t slash = credential.find('/');
  if (slash == std::string::npos) {
    return SigV4Refusal{"AuthorizationHeaderMalformed", "The authorization header has no credential scope"};
  }
  // The access key ends at the first slash. All that follows is the scope, which goes into the key
  // derivation as the client wrote it.
  const std::string accessKey = credential.substr(0, slash);
  const std::optional<std::string> secret = secretOf(accessKey);
  if (!secret) {
    return SigV4Refusal{"InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."};
  }
  // Uses the client's own list of signed headers, in its order. A header listed but not present
  // counts as empty, so a value lost or altered on the way changes the result.
  const std::string expected = sigv4Signature(method, target, headers, field(authorization, "SignedHeaders"), *secret,
                                              credential.substr(slash + 1));
  if (expected != field(authorization, "Signature")) {
    return SigV4Refusal{"SignatureDoesNotMatch",
                        "The request signature we calculated does not match the signature you provided. Check your "
                        "key and signing method."};
  }
  return std::nullopt;
}

}  // namespace qar::testbed
