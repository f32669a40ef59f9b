// A server chain that leads to a trusted authority through an intermediate whose public key cannot
// be decoded, made with OpenSSL at test time: what a hostile or broken master may present before it
// has proved who it is.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/master/test_certificates.h"

namespace qar::tls_test {

// How the intermediate's SubjectPublicKeyInfo is spoilt; each makes the client's TLS library fail
// in another place of its key decoding.
enum class UndecodableKey {
  kUnknownAlgorithm,      // an algorithm identifier no library knows
  kOverlongLength,        // an RSA key whose first length field is longer than any BER allows
  kInvalidRsaParameters,  // a well-formed RSA key with an even modulus
};

namespace undecodable_key_detail {

struct Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("undecodable key chain: cannot ") + what);
}

inline std::string pemOf(X509* certificate) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "write a certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

inline std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write a key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

inline void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "build an extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

inline std::unique_ptr<X509, Free> makeCertificate(const std::string& commonName,
                                                   const X509_NAME* issuer, EVP_PKEY* key,
                                                   long serial) {
  std::unique_ptr<X509, Free> certificate(X509_new());
  check(certificate != nullptr, "allocate a certificate");
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("QAR test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), issuer);
  return certificate;
}

// Replaces the certificate's key by `keyBits` under the algorithm `algorithm`.
inline void spoilKey(X509* certificate, ASN1_OBJECT* algorithm, const std::vector<uint8_t>& keyBits) {
  auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(keyBits.size()));
  check(bits != nullptr, "allocate key bits");
  std::copy(keyBits.begin(), keyBits.end(), bits);
  // The parameters of an RSA key are an explicit NULL; an unknown algorithm gets none.
  const int parameterType = OBJ_obj2nid(algorithm) == NID_rsaEncryption ? V_ASN1_NULL : V_ASN1_UNDEF;
  check(X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(certificate), algorithm, parameterType, nullptr,
                               bits, static_cast<int>(keyBits.size())) == 1,
        "replace the public key");
}

}  // namespace undecodable_key_detail

// A server for "testmaster" with a sound RSA key, issued by the intermediate "Broken Intermediate",
// which names the authority of `authorityPem` as its issuer and carries the spoilt key. Path
// building thus reaches the trusted authority, and checking the server's signature needs the
// intermediate's key. Neither certificate is signed by its named issuer: nothing gets as far as
// checking that. Throws std::runtime_error when OpenSSL fails.
inline testbed::TestServerCredentials serverBehindUndecodableKey(const std::string& authorityPem,
                                                                 UndecodableKey kind) {
  using namespace undecodable_key_detail;
  std::unique_ptr<BIO, Free> authorityBio(
      BIO_new_mem_buf(authorityPem.data(), static_cast<int>(authorityPem.size())));
  std::unique_ptr<X509, Free> authority(
      PEM_read_bio_X509(authorityBio.get(), nullptr, nullptr, nullptr));
  check(authority != nullptr, "read the authority");

  std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(2048));
  check(key != nullptr, "generate an RSA key");

  std::unique_ptr<X509, Free> intermediate =
      makeCertificate("Broken Intermediate", X509_get_subject_name(authority.get()), key.get(), 7001);
  addExtension(intermediate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(intermediate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  switch (kind) {
    case UndecodableKey::kUnknownAlgorithm:
      spoilKey(intermediate.get(), OBJ_txt2obj("1.3.6.1.4.1.55555.7", 1), {0x04, 0x02, 0x01, 0x02});
      break;
    case UndecodableKey::kOverlongLength:
      // SEQUENCE whose length takes six bytes.
      spoilKey(intermediate.get(), OBJ_nid2obj(NID_rsaEncryption),
               {0x30, 0x86, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02, 0x01, 0x03});
      break;
    case UndecodableKey::kInvalidRsaParameters:
      // SEQUENCE { INTEGER 4, INTEGER 3 }: an even modulus.
      spoilKey(intermediate.get(), OBJ_nid2obj(NID_rsaEncryption),
               {0x30, 0x06, 0x02, 0x01, 0x04, 0x02, 0x01, 0x03});
      break;
  }
  check(X509_sign(intermediate.get(), key.get(), EVP_sha256()) > 0, "sign the intermediate");

  std::unique_ptr<X509, Free> server = makeCertificate(
      "testmaster", X509_get_subject_name(intermediate.get()), key.get(), 7002);
  addExtension(server.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(server.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(server.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(server.get(), key.get(), EVP_sha256()) > 0, "sign the server certificate");

  return {pemOf(server.get()), pemOf(key.get()), pemOf(intermediate.get())};
}

}  // namespace qar::tls_test
