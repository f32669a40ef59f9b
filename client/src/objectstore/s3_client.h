// Ranged GetObject requests to an S3-compatible object store, on libcurl.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "objectstore/client_configuration.h"
#include "objectstore/curl_share.h"
#include "objectstore/s3_error.h"
#include "qar_common/core/object_storage_links.h"
#include "qar_common/core/timeout.h"

namespace qar {

namespace S3 {
namespace Model {

// One object and the inclusive byte range of it ("bytes=<first>-<last>"; empty: the whole object).
struct GetObjectRequest {
  std::string bucket;
  std::string key;
  std::string range;
};

struct GetObjectResult {
  int responseCode = 0;
  // Body bytes written into the caller's array.
  uint64_t contentLength = 0;
  // The response's Content-Range header (empty when it had none).
  std::string contentRange;
  // The response's ETag header (empty when it had none): which content of the key was sent.
  std::string etag;
};

// Either a result or an error.
class GetObjectOutcome {
 public:
  explicit GetObjectOutcome(GetObjectResult result) : success_(true), result_(std::move(result)) {}
  explicit GetObjectOutcome(S3Error error) : success_(false), error_(std::move(error)) {}

  bool IsSuccess() const { return success_; }
  const GetObjectResult& GetResult() const { return result_; }
  const S3Error& GetError() const { return error_; }

 private:
  bool success_;
  GetObjectResult result_;
  S3Error error_;
};

}  // namespace Model

// An S3 client bound to one set of credentials and one configuration. Every request is signed with
// AWS Signature V4 for "<region>:s3" over the host, the range and the x-amz headers; the payload is
// never signed ("x-amz-content-sha256: UNSIGNED-PAYLOAD"), and a session token, when there is one,
// travels as "x-amz-security-token".
//
// A request that fails retryably (see DefaultRetryStrategy) is tried again as its strategy says,
// waiting on the configuration's clock; the outcome is that of the last attempt. While the object
// store's log system is set (objectStoreLogSystem()), each attempt and its end are logged there.
//
// Takes its libcurl handles, and with them their open connections, from `handles`, which the other
// clients of the process share. Immutable apart from them: any
// number of threads may call GetObject at once. Nothing throws but std::bad_alloc and Exception when
// libcurl cannot make a handle.
class S3Client {
 public:
  S3Client(AwsTemporaryCredentials credentials, ClientConfiguration configuration, bool usePathStyle,
           std::shared_ptr<CurlShare> handles);

  ~S3Client() = default;

  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Fetches the request's range and writes the body into buffer[0, capacity). A 206 body longer
  // than `capacity` is a failed request (the caller asked for a range of that size). A 200 is the
  // whole object from a store that ignored the Range: its first `capacity` bytes fill the buffer and
  // the transfer stops there, a success (whether those bytes are the ones asked for is the caller's
  // to judge from the response code and the range it asked for). A body shorter than
  // the response's own Content-Length fails retryably. With a `deadline`, the transfer, its retries
  // and the waits between them end when it expires (checked on its own clock at every progress
  // report of libcurl, at least once a second, and bounding each attempt in real time too); the
  // outcome is then an error marked timedOut, never retried. Setting `cancelled` ends the request the
  // same way, within a second, with an error that is neither retried nor timedOut.
  Model::GetObjectOutcome GetObject(const Model::GetObjectRequest& request, uint8_t* buffer, uint64_t capacity,
                                    const Timeout* deadline = nullptr,
                                    const std::atomic<bool>* cancelled = nullptr) const;

  const AwsTemporaryCredentials& credentials() const { return credentials_; }
  const ClientConfiguration& configuration() const { return configuration_; }
  bool usePathStyle() const { return usePathStyle_; }

 private:
  Model::GetObjectOutcome attempt(const std::string& url, const Model::GetObjectRequest& request, uint8_t* buffer,
                                  uint64_t capacity, const Timeout* deadline, const std::atomic<bool>* cancelled) const;

  const AwsTemporaryCredentials credentials_;
  const ClientConfiguration configuration_;
  const bool usePathStyle_;
  const std::shared_ptr<CurlShare> handles_;
};

}  // namespace S3

}  // namespace qar
