#include "objectstore/curl_failure.h"

#include <curl/curl.h>

namespace qar {

namespace {

struct PermanentFailure {
  CURLcode code;
  const char* name;
  const char* text;
};

// Failures of the TLS set-up or of the peer's identity, and requests libcurl cannot send: the next
// attempt meets the same certificate, the same file and the same URL. A reset or a refusal during
// the handshake is CURLE_SSL_CONNECT_ERROR, which an untrusted peer never gives (OpenSSL reports a
// failed verification as CURLE_PEER_FAILED_VERIFICATION): it stays passing trouble.
constexpr PermanentFailure kPermanent[] = {
    {CURLE_PEER_FAILED_VERIFICATION, "UntrustedCertificate",
     "the object store's TLS certificate is not trusted or does not name the store's host"},
    {CURLE_SSL_CACERT_BADFILE, "UnreadableCaCertificates",
     "the CA certificates that the object store's certificate is checked against cannot be read"},
    {CURLE_SSL_CERTPROBLEM, "UnusableClientCertificate", "the client's own TLS certificate cannot be used"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "PinnedKeyMismatch",
     "the object store's public key is not the one pinned"},
    {CURLE_SSL_ISSUER_ERROR, "UntrustedCertificateIssuer", "the object store's certificate has another issuer"},
    {CURLE_SSL_CRL_BADFILE, "UnreadableRevocationList", "the certificate revocation list cannot be read"},
    {CURLE_SSL_INVALIDCERTSTATUS, "InvalidCertificateStatus", "the object store's certificate status is invalid"},
    {CURLE_SSL_CIPHER, "UnusableCipherSettings", "the TLS cipher settings cannot be used"},
    {CURLE_SSL_ENGINE_NOTFOUND, "UnusableTlsEngine", "the TLS engine cannot be used"},
    {CURLE_SSL_ENGINE_SETFAILED, "UnusableTlsEngine", "the TLS engine cannot be used"},
    {CURLE_SSL_ENGINE_INITFAILED, "UnusableTlsEngine", "the TLS engine cannot be used"},
    {CURLE_UNSUPPORTED_PROTOCOL, "UnsupportedProtocol", "the object store's URL names a protocol libcurl lacks"},
    {CURLE_URL_MALFORMAT, "MalformedUrl", "the object store's URL is malformed"},
    {CURLE_NOT_BUILT_IN, "NotBuiltIn", "libcurl lacks what the request needs"},
};

bool isPassing(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

CurlFailure classifyCurlFailure(int code) {
  CurlFailure failure;
  const auto curlCode = static_cast<CURLcode>(code);
  failure.retryable = isPassing(curlCode);
  for (const PermanentFailure& known : kPermanent) {
    if (known.code == curlCode) {
      failure.permanentName = known.name;
      failure.permanentText = known.text;
    }
  }
  return failure;
}

}  // namespace qar
