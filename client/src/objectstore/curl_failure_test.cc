#include "objectstore/curl_failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "objectstore/s3_error.h"

namespace qar {

namespace {

// Each libcurl result the S3 layer meets, with what another attempt may bring, and how a reader
// then takes the error: a refusal fails the read at once.
TEST(CurlFailureTest, CertificateAndSetUpFailuresArePermanentAndResetsArePassing) {
  const struct {
    CURLcode code;
    bool retryable;
    const char* permanentName;  // empty: not permanent
  } cases[] = {
      {CURLE_PEER_FAILED_VERIFICATION, false, "UntrustedCertificate"},
      {CURLE_SSL_CACERT_BADFILE, false, "UnreadableCaCertificates"},
      {CURLE_SSL_CERTPROBLEM, false, "UnusableClientCertificate"},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, false, "PinnedKeyMismatch"},
      {CURLE_SSL_ISSUER_ERROR, false, "UntrustedCertificateIssuer"},
      {CURLE_SSL_CRL_BADFILE, false, "UnreadableRevocationList"},
      {CURLE_SSL_INVALIDCERTSTATUS, false, "InvalidCertificateStatus"},
      {CURLE_SSL_CIPHER, false, "UnusableCipherSettings"},
      {CURLE_SSL_ENGINE_INITFAILED, false, "UnusableTlsEngine"},
      {CURLE_UNSUPPORTED_PROTOCOL, false, "UnsupportedProtocol"},
      {CURLE_URL_MALFORMAT, false, "MalformedUrl"},
      {CURLE_NOT_BUILT_IN, false, "NotBuiltIn"},
      // A reset or a refusal during the handshake: the store may be restarting.
      {CURLE_SSL_CONNECT_ERROR, true, ""},
      {CURLE_COULDNT_CONNECT, true, ""},
      {CURLE_COULDNT_RESOLVE_HOST, true, ""},
      {CURLE_OPERATION_TIMEDOUT, true, ""},
      {CURLE_PARTIAL_FILE, true, ""},
      {CURLE_SEND_ERROR, true, ""},
      {CURLE_RECV_ERROR, true, ""},
      {CURLE_GOT_NOTHING, true, ""},
      {CURLE_HTTP2, true, ""},
      {CURLE_HTTP2_STREAM, true, ""},
      // Neither: the reader asks again after its pause.
      {CURLE_WEIRD_SERVER_REPLY, false, ""},
      {CURLE_OUT_OF_MEMORY, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::curl_easy_strerror(c.code));
    const CurlFailure failure = classifyCurlFailure(c.code);
    EXPECT_EQ(failure.retryable, c.retryable);
    EXPECT_EQ(failure.permanentName, c.permanentName);
    EXPECT_EQ(failure.permanent(), failure.permanentName != "");
    EXPECT_EQ(failure.permanentText.empty(), !failure.permanent());

    S3Error error;
    error.retryable = failure.retryable;
    error.permanent = failure.permanent();
    EXPECT_EQ(isRefusal(error), failure.permanent());
  }
}

}  // namespace

}  // namespace qar
