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
  parseS3ErrorBody(
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Key &amp; token &lt;expired&gt;</Message>"
      "<RequestId>4442587FB7D0A2F9</RequestId></Error>",
      error);
  EXPECT_EQ(error.exceptionName, "AccessDenied");
  EXPECT_EQ(error.message, "Key & token <expired>");
  EXPECT_EQ(error.requestId, "4442587FB7D0A2F9");

  S3Error untouched;
  untouched.message = "kept";
  parseS3ErrorBody("not xml at all", untouched);
  EXPECT_EQ(untouched.message, "kept");
  EXPECT_EQ(untouched.exceptionName, "");
}

}  // namespace

}  // namespace qar
