/*
 * Makes a throwaway certificate authority and server certificates in memory with OpenSSL and hands
 * them out as PEM text, and keeps temporary directories for files. Both kinds of certificate start
 * in makeCertificate(), which leaves them without issuer, extensions and signature. The caller
 * adds these in that order and signs last, since the signature covers all the rest. The
 * authority's key and certificate live as long as the authority object, and failed steps that are
 * checked throw std::runtime_error.
 */
#include "testbed/master/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qar::testbed {

namespace {

// ERR_get_error() takes the oldest error off this thread's queue. It returns 0 when the queue is
// empty, and then the default text stays.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "no OpenSSL error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  throw std::runtime_error("test certificates: " + what + ": " + text);
}

// OpenSSL objects have to go back through their own free functions; these deleters let unique_ptr
// do so, also when fail() throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePointer = std::unique_ptr<X509, CertificateFree>;

KeyPointer makeKey() {
  KeyPointer key(EVP_RSA_gen(2048));
  if (!key) fail("cannot generate an RSA key");
  return key;
}

// Gives each certificate of the process its own serial, 1000, 1001 and so on, also across threads.
// Verifiers may tell certificates of one issuer apart by serial.
std::atomic<long> gSerial{1000};

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The subject's key must therefore
// be set before this is called.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) fail("cannot build an extension");
  // X509_add_ext() stores a copy, so the extension built here is still ours to free; -1 appends it
  // at the end.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

CertificatePointer makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey) {
  CertificatePointer certificate(X509_new());
  if (!certificate) fail("cannot allocate a certificate");
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), gSerial++);
  // Starting an hour in the past tolerates clocks that differ a little; the end is seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
  // The certificate takes its own reference, so the caller keeps ownership of the key.
  X509_set_pubkey(certificate.get(), subjectKey);
  // Points into the certificate, which owns it; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("QAR test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return certificate;
}

std::string toPem(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), certificate)) fail("cannot write a certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and goes with it, so the text is copied out first.
  return std::string(data, size);
}

std::string toPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted and needs no passphrase to load.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    fail("cannot write a key");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

}  // namespace

struct TestCertificateAuthority::Keys {
  KeyPointer key;
  CertificatePointer certificate;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = makeKey();
  keys_->certificate = makeCertificate(commonName, keys_->key.get());
  X509* certificate = keys_->certificate.get();
  // The authority is self-signed: its issuer is its own subject, and below it signs with its own
  // key.
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates need this: their "keyid" extension is copied from it.
  addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  if (!X509_sign(certificate, keys_->key.get(), EVP_sha256())) fail("cannot sign the authority");
}

// Defined here because destroying keys_ needs the complete type of Keys.
TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::certificatePem() const {
  return toPem(keys_->certificate.get());
}

// Makes a new key for every certificate and signs with the authority's key. `digest` is an OpenSSL
// name such as "sha256", so tests can choose the signature's hash; an unknown name throws.
TestServerCredentials TestCertificateAuthority::issueServerCertificate(
    const std::string& commonName, const std::string& digest) const {
  KeyPointer key = makeKey();
  CertificatePointer certificate = makeCertificate(commonName, key.get());
  X509* issuer = keys_->certificate.get();
  // Has to equal the authority's subject, or a verifier cannot build the chain.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer));
  addExtension(certificate.get(), issuer, NID_basic_constraints, "CA:FALSE");
  addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid");
  const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
  if (md == nullptr) fail("unknown digest " + digest);
  if (!X509_sign(certificate.get(), keys_->key.get(), md)) fail("cannot sign with " + digest);
  return {toPem(certificate.get()), toPem(key.get()), ""};
}

TestTemporaryDirectory::TestTemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qar-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so it needs a writable buffer, and afterwards
  // `pattern` holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  path_ = pattern;
}

TestTemporaryDirectory::~TestTemporaryDirectory() {
  std::error_code ignored;
  // The overload with an error code does not report failures by throwing, which would end the
  // program in a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TestTemporaryDirectory::writeFile(const std::string& relativePath,
                                              const std::string& contents) const {
  std::filesystem::path full = std::filesystem::path(path_) / relativePath;
  // Lets `relativePath` contain directories: for "a/b.pem" the directory "a" is made first, and
  // one that exists is no error.
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full.string();
}

}  // namespace qar::testbed
