#include "objectstore/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "objectstore/aws_logging.h"
#include "objectstore/curl_failure.h"
#include "objectstore/s3_object_url.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace S3 {

namespace {

using Model::GetObjectOutcome;
using Model::GetObjectRequest;
using Model::GetObjectResult;

constexpr char kLogTag[] = "S3Client";
// An error body is only read for its XML fields; anything beyond this is dropped.
constexpr size_t kMaxErrorBody = 64 * 1024;
// libcurl's largest receive buffer.
constexpr long kReceiveBuffer = 512 * 1024;

// The state of one attempt, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  uint8_t* buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t written = 0;
  bool overflow = false;
  // A 200 (a store that ignores Range sends the whole object) whose first `capacity` bytes are in
  // the buffer: the rest was not wanted, and the transfer was stopped for it.
  bool wholeObjectCut = false;
  long responseCode = 0;
  std::string errorBody;
  std::map<std::string, std::string> headers;
  const Timeout* deadline = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  // libcurl's own account of a failure, such as which certificate check failed.
  char failureDetail[CURL_ERROR_SIZE] = {};
};

// libcurl's callbacks are called from C: an exception must not cross them. Returning anything but
// the byte count stops the transfer with a write error instead.
template <typename Callback>
size_t withoutExceptions(Callback callback) noexcept {
  try {
    return callback();
  } catch (...) {
    return 0;
  }
}

size_t onBodyChunk(char* data, size_t size, size_t count, void* context) {
  Transfer& t = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (t.responseCode == 0) {
    ::curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.responseCode);
  }
  if (t.responseCode < 200 || t.responseCode > 299) {
    t.errorBody.append(data, std::min(bytes, kMaxErrorBody - std::min(kMaxErrorBody, t.errorBody.size())));
    return bytes;
  }
  if (bytes > t.capacity - t.written) {
    if (t.responseCode == 200) {
      // The whole object: its first bytes are the range from 0, the rest could be gigabytes.
      const size_t fits = static_cast<size_t>(t.capacity - t.written);
      std::memcpy(t.buffer + t.written, data, fits);
      t.written += fits;
      t.wholeObjectCut = true;
      return 0;  // stops the transfer; outcomeOf counts it as the bytes asked for
    }
    t.overflow = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  std::memcpy(t.buffer + t.written, data, bytes);
  t.written += bytes;
  return bytes;
}

std::string trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return text.substr(begin, end - begin);
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
  Transfer& t = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  const std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after an interim one) starts with its own headers.
    t.headers.clear();
    t.responseCode = 0;
    return bytes;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = trim(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    t.headers[name] = trim(line.substr(colon + 1));
  }
  return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  return withoutExceptions([&] { return onBodyChunk(data, size, count, context); });
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  return withoutExceptions([&] { return onHeaderLine(data, size, count, context); });
}

// Returning non-zero aborts the transfer (CURLE_ABORTED_BY_CALLBACK).
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Transfer& t = *static_cast<const Transfer*>(context);
  const bool cancelled = t.cancelled != nullptr && t.cancelled->load();
  return cancelled || (t.deadline != nullptr && t.deadline->expired()) ? 1 : 0;
}

// The error of an attempt that the caller's deadline ended.
S3Error deadlineError(S3Error error, CURLcode code) {
  error.message = "curlCode: " + std::to_string(static_cast<int>(code)) + ", " + ::curl_easy_strerror(code) +
                  " (the request's time-out ended)";
  error.retryable = false;
  error.timedOut = true;
  return error;
}

std::string header(const std::map<std::string, std::string>& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Appends to a libcurl header list, which owns copies of the texts.
void appendHeader(curl_slist*& list, const std::string& text) {
  curl_slist* extended = ::curl_slist_append(list, text.c_str());
  if (extended == nullptr) {
    ::curl_slist_free_all(list);
    list = nullptr;
    throw std::bad_alloc();
  }
  list = extended;
}

// What an ended attempt answers: the result of a 2xx, else the error of the transport, of the
// caller's cancellation or deadline, or of the store (its XML error body).
GetObjectOutcome outcomeOf(CURLcode code, Transfer& transfer) {
  long responseCode = 0;
  ::curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &responseCode);
  char* ip = nullptr;
  ::curl_easy_getinfo(transfer.handle, CURLINFO_PRIMARY_IP, &ip);
  const std::string remoteAddress = ip != nullptr ? ip : "";

  const bool cutOnPurpose = code == CURLE_WRITE_ERROR && transfer.wholeObjectCut && responseCode == 200;
  if ((code == CURLE_OK || cutOnPurpose) && responseCode >= 200 && responseCode <= 299) {
    if (cutOnPurpose) {
      logObjectStoreStatement("DEBUG", kLogTag,
                              "HTTP 200 with the whole object, the Range ignored: kept its first " +
                                  std::to_string(transfer.written) + " bytes and stopped the transfer");
    }
    GetObjectResult result;
    result.responseCode = static_cast<int>(responseCode);
    result.contentLength = transfer.written;
    result.contentRange = header(transfer.headers, "content-range");
    result.etag = header(transfer.headers, "etag");
    return GetObjectOutcome(std::move(result));
  }

  S3Error error;
  error.responseCode = responseCode > 0 ? static_cast<int>(responseCode) : S3Error::kNoResponse;
  error.remoteHostIpAddress = remoteAddress;
  error.responseHeaders = std::move(transfer.headers);
  error.requestId = header(error.responseHeaders, "x-amz-request-id");
  if (error.requestId.empty()) {
    error.requestId = header(error.responseHeaders, "x-amzn-requestid");
  }
  const Timeout* deadline = transfer.deadline;
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.cancelled != nullptr && transfer.cancelled->load()) {
    error.message = "the request was cancelled";
    return GetObjectOutcome(std::move(error));
  }
  if (code != CURLE_OK && deadline != nullptr && (code == CURLE_ABORTED_BY_CALLBACK || deadline->expired())) {
    return GetObjectOutcome(deadlineError(std::move(error), code));
  }
  if (code != CURLE_OK) {
    error.message = "curlCode: " + std::to_string(static_cast<int>(code)) + ", " + ::curl_easy_strerror(code);
    if (transfer.failureDetail[0] != '\0') error.message += std::string(": ") + transfer.failureDetail;
    if (transfer.overflow) {
      error.message += " (response body longer than the " + std::to_string(transfer.capacity) + " bytes asked for)";
    }
    const CurlFailure failure = classifyCurlFailure(code);
    error.retryable = failure.retryable;
    if (failure.permanent()) {
      error.permanent = true;
      error.exceptionName = failure.permanentName;
      error.message += "; " + failure.permanentText + ", which asking again cannot change";
    }
  } else {
    std::string requestIdFromHeader = error.requestId;
    parseS3ErrorBody(transfer.errorBody, error);
    if (!requestIdFromHeader.empty()) {
      error.requestId = requestIdFromHeader;
    }
    error.retryable = responseCode >= 500 || responseCode == 429;
  }
  return GetObjectOutcome(std::move(error));
}

}  // namespace

S3Client::S3Client(AwsTemporaryCredentials credentials, ClientConfiguration configuration, bool usePathStyle,
                   std::shared_ptr<CurlShare> handles)
    : credentials_(std::move(credentials)),
      configuration_(std::move(configuration)),
      usePathStyle_(usePathStyle),
      handles_(std::move(handles)) {
  massert(handles_ != nullptr);
}

GetObjectOutcome S3Client::GetObject(const GetObjectRequest& request, uint8_t* buffer, uint64_t capacity,
                                     const Timeout* deadline, const std::atomic<bool>* cancelled) const {
  const std::string url = s3ObjectUrl(configuration_, usePathStyle_, request.bucket, request.key);
  const DefaultRetryStrategy& strategy = *configuration_.retryStrategy;
  for (uint32_t retries = 0;; ++retries) {
    if (deadline != nullptr && deadline->expired()) {
      return GetObjectOutcome(deadlineError(S3Error{}, CURLE_OPERATION_TIMEDOUT));
    }
    logObjectStoreStatement("DEBUG", kLogTag,
                            "GET " + url + " Range=" + request.range + " attempt " + std::to_string(retries + 1));
    GetObjectOutcome outcome = attempt(url, request, buffer, capacity, deadline, cancelled);
    if (outcome.IsSuccess()) {
      logObjectStoreStatement("DEBUG", kLogTag,
                              "HTTP " + std::to_string(outcome.GetResult().responseCode) + ", " +
                                  std::to_string(outcome.GetResult().contentLength) + " bytes");
      return outcome;
    }
    const S3Error& error = outcome.GetError();
    if (!strategy.ShouldRetry(error, retries)) {
      logObjectStoreStatement("ERROR", kLogTag,
                              "HTTP " + std::to_string(error.responseCode) + ", " + error.exceptionName + ": " +
                                  error.message + "; not retrying");
      return outcome;
    }
    const std::chrono::milliseconds delay = strategy.CalculateDelayBeforeNextRetry(retries);
    if (deadline != nullptr && deadline->remainingTime() <= delay) {
      // The retry could not start before the deadline: the store's own answer is the outcome.
      logObjectStoreStatement("ERROR", kLogTag,
                              "HTTP " + std::to_string(error.responseCode) + ", " + error.exceptionName + ": " +
                                  error.message + "; no time left to retry");
      return outcome;
    }
    logObjectStoreStatement("WARN", kLogTag,
                            "HTTP " + std::to_string(error.responseCode) + ", " + error.exceptionName + ": " +
                                error.message + "; retrying in " + std::to_string(delay.count()) + " ms");
    configuration_.clock->sleepFor(delay);
  }
}

GetObjectOutcome S3Client::attempt(const std::string& url, const GetObjectRequest& request, uint8_t* buffer,
                                   uint64_t capacity, const Timeout* deadline,
                                   const std::atomic<bool>* cancelled) const {
  Transfer transfer;
  transfer.handle = static_cast<CURL*>(handles_->takeHandle());
  transfer.buffer = buffer;
  transfer.capacity = capacity;
  transfer.deadline = deadline;
  transfer.cancelled = cancelled;
  CURL* h = transfer.handle;
  // The handle goes back to the idle ones however the attempt ends.
  struct HandleReturn {
    CurlShare& handles;
    CURL* handle;
    ~HandleReturn() { handles.giveBack(handle); }
  } handleReturn{*handles_, h};
  // Resetting keeps the handle's open connections; only the last request's options go.
  ::curl_easy_reset(h);
  ::curl_easy_setopt(h, CURLOPT_SHARE, handles_->share());

  curl_slist* headers = nullptr;
  if (!request.range.empty()) {
    appendHeader(headers, "Range: " + request.range);
  }
  appendHeader(headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!credentials_.sessionToken.empty()) {
    appendHeader(headers, "x-amz-security-token: " + credentials_.sessionToken);
  }
  const std::string sigv4 = "aws:amz:" + signingRegion(configuration_.region) + ":s3";
  const long noProgressSeconds =
      std::max<long>(1, static_cast<long>((configuration_.requestTimeoutMs.count() + 999) / 1000));

  ::curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(configuration_.connectTimeoutMs.count()));
  // No byte for the time-out's length fails the request; a long transfer that keeps moving does not.
  ::curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  ::curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, noProgressSeconds);
  ::curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  ::curl_easy_setopt(h, CURLOPT_USERNAME, credentials_.accessKeyId.c_str());
  ::curl_easy_setopt(h, CURLOPT_PASSWORD, credentials_.secretAccessKey.c_str());
  ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Ranges run to tens of MiB: libcurl's default of 16 KiB a receive would cost a wake-up and a
  // callback for every 16 KiB.
  ::curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  ::curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  ::curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.failureDetail);
  if (!configuration_.caFile.empty()) {
    ::curl_easy_setopt(h, CURLOPT_CAINFO, configuration_.caFile.c_str());
  }
  if (deadline != nullptr || cancelled != nullptr) {
    ::curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    ::curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    ::curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  if (deadline != nullptr) {
    // The progress check ends the attempt when the deadline's own clock says so; the total limit
    // ends it in real time, between two progress reports.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline->remainingTime());
    ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(remaining.count())));
  }

  const CURLcode code = ::curl_easy_perform(h);
  // The buffer goes with this attempt; the handle stays with the share.
  ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  ::curl_slist_free_all(headers);
  return outcomeOf(code, transfer);
}

}  // namespace S3

}  // namespace qar
