// What a request that libcurl ended without an HTTP answer says about sending it again.
#pragma once

#include <string>

namespace qar {

// The outlook of one libcurl result code. Passing trouble (no connection, no progress, a cut, a
// reset during the TLS handshake) is worth another attempt at once; a failure that no attempt can
// change (the store's certificate is not trusted or names another host, the CA file cannot be read,
// the URL cannot be sent) has a name for the log and a sentence saying so; anything else is neither,
// and the reader tries it again after its pause. A plain value; any thread; never throws.
struct CurlFailure {
  bool retryable = false;
  // Empty unless asking again cannot change the outcome.
  std::string permanentName;
  std::string permanentText;

  bool permanent() const { return !permanentName.empty(); }
};

// The outlook of libcurl's result `code` (a CURLcode other than CURLE_OK).
CurlFailure classifyCurlFailure(int code);

}  // namespace qar
