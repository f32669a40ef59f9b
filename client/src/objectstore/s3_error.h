// A failed object-store request, as its caller sees it.
#pragma once

#include <map>
#include <string>

namespace qar {

// What went wrong with one S3 request: the HTTP response code (kNoResponse when no response came),
// the address the request went to, the service's request id, its XML error code as the exception
// name, its message and the response's headers (names in lower case). A plain value; never throws
// except std::bad_alloc.
struct S3Error {
  // The response code of a request that got no answer (refused, timed out, cut).
  static constexpr int kNoResponse = -1;

  int responseCode = kNoResponse;
  std::string remoteHostIpAddress;
  std::string requestId;
  std::string exceptionName;
  std::string message;
  std::map<std::string, std::string> responseHeaders;
  // Trying again may help: no connection, no progress, a short body, HTTP 5xx or 429.
  bool retryable = false;
  // The caller's deadline ended before an answer was complete.
  bool timedOut = false;
  // No answer came, and none will: the store's TLS certificate is not trusted, the CA file cannot
  // be read, and the like (CurlFailure).
  bool permanent = false;

  // The standard text of the error:
  //   HTTP response code: <code>
  //   Resolved remote host IP address: <address>
  //   Request ID: <id>
  //   Exception name: <name>
  //   Error message: <message>
  //   <n> response headers:
  //   <name> : <value>      (one line each, no newline after the last)
  std::string toString() const;
};

// Whether asking again would only repeat the outcome: a permanent failure without an answer, a
// 4xx other than a request time-out or a request to slow down, a permanent redirect (301, 308: the
// bucket answers at another endpoint, and redirects are not followed), or an answer whose body
// outgrew the range (HTTP 2xx that libcurl stopped). Passing trouble (no connection, no progress, a
// cut), a 5xx and a temporary redirect are not. Never throws.
bool isRefusal(const S3Error& error);

// Reads the Code, Message and RequestId elements of an S3 XML error body into `error` (those that
// are present; character entities decoded). Never throws except std::bad_alloc.
void parseS3ErrorBody(const std::string& body, S3Error& error);

}  // namespace qar
