/*
 * Pins down the three behaviours callers of S3Error rely on: the exact text of an error, what is
 * taken from an XML body, and which failures count as refusals. The errors are built by hand, so
 * no request is made. The refusal cases run from one table, where a row sets the code and the
 * three flags and states the expected answer.
 */
#include "objectstore/s3_error.h"

#include <gtest/gtest.h>

namespace qar {

namespace {

TEST(S3ErrorTest, TextListsEveryFieldAndTheHeadersInOrder) {
  S3Error error;
  error.responseCode = 404;
  error.remoteHostIpAddress = "127.0.0.7";
  error.requestId = "REQ-1";
  error.exceptionName = "NoSuchKey";
  error.message = "The specified key does not exist.";
  // Given out of order on purpose: the map sorts by name, so content-length is printed first. The
  // expected text also ends without a newline.
  error.responseHeaders = {{"x-amz-request-id", "REQ-1"}, {"content-length", "312"}};
  EXPECT_EQ(error.toString(),
            "HTTP response code: 404\n"
            "Resolved remote host IP address: 127.0.0.7\n"
            "Request ID: REQ-1\n"
            "Exception name: NoSuchKey\n"
            "Error message: The specified key does not exist.\n"
            "2 response headers:\n"
            "content-length : 312\n"
            "x-amz-request-id : REQ-1");
}

TEST(S3ErrorTest, XmlBodyGivesCodeMessageAndRequestId) {
  S3Error error;
  // The message carries three entities, so this covers decoding as well as finding the elements.
  parseS3ErrorBody(
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Key &amp; token &lt;expired&gt;</Message>"
      "<RequestId>4442587FB7D0A2F9</RequestId></Error>",
      error);
  EXPECT_EQ(error.exceptionName, "AccessDenied");
  EXPECT_EQ(error.message, "Key & token <expired>");
  EXPECT_EQ(error.requestId, "4442587FB7D0A2F9");

  // A body without the elements must leave earlier values alone, here a message set beforehand and
  // a name still empty.
  S3Error untouched;
  untouched.message = "kept";
  parseS3ErrorBody("not xml at all", untouched);
  EXPECT_EQ(untouched.message, "kept");
  EXPECT_EQ(untouched.exceptionName, "");
}

// Which failures a reader takes as the store's last word (failing the read at once) rather than
// as passing trouble.
TEST(S3ErrorTest, RefusalsAreAnswersAndFailuresThatAskingAgainWouldRepeat) {
  // Rows worth noting: 408 is no refusal even with retryable false, so the code alone must exclude
  // it. The last row sets both timedOut and permanent and expects false, which fixes the order of
  // the checks in isRefusal.
  const struct {
    const char* name;
    int code;
    bool retryable;
    bool timedOut;
    bool permanent;
    bool refusal;
  } cases[] = {
      {"403", 403, false, false, false, true},
      {"404", 404, false, false, false, true},
      {"416", 416, false, false, false, true},
      {"400", 400, false, false, false, true},
      {"301", 301, false, false, false, true},
      {"308", 308, false, false, false, true},
      {"a 2xx stopped as longer than the range", 206, false, false, false, true},
      {"408", 408, false, false, false, false},
      {"429", 429, true, false, false, false},
      {"500", 500, true, false, false, false},
      {"503", 503, true, false, false, false},
      {"307", 307, false, false, false, false},
      {"no answer", S3Error::kNoResponse, false, false, false, false},
      {"a reset", S3Error::kNoResponse, true, false, false, false},
      {"an untrusted certificate", S3Error::kNoResponse, false, false, true, true},
      {"the deadline during a handshake", S3Error::kNoResponse, false, true, true, false},
  };
  for (const auto& c : cases) {
    S3Error error;
    error.responseCode = c.code;
    error.retryable = c.retryable;
    error.timedOut = c.timedOut;
    error.permanent = c.permanent;
    // The row's name is printed on failure, as the loop shares one line for the whole table.
    EXPECT_EQ(isRefusal(error), c.refusal) << c.name;
  }
}

}  // namespace

}  // namespace qar
