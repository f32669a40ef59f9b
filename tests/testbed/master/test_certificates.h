// Certificate authorities and server certificates made at test time, so that no private key is
// ever kept in the repository.
#ifndef QAR_TESTS_TESTBED_MASTER_TEST_CERTIFICATES_H_
#define QAR_TESTS_TESTBED_MASTER_TEST_CERTIFICATES_H_

#include <memory>
#include <string>

namespace qar::testbed {

// A server's certificate and private key, both PEM, and the certificates it presents after its
// own (PEM, in order; usually none), so that a server can show any chain.
struct TestServerCredentials {
  std::string certificatePem;
  std::string privateKeyPem;
  std::string chainPem;
};

// A self-signed certificate authority with a fresh RSA key. Issues server certificates signed with
// the digest asked for ("SHA256", "SHA1", "MD5", ...), so that chains the client must accept or
// refuse can be built. Immutable after construction; any thread. Throws std::runtime_error when
// OpenSSL fails.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  std::string certificatePem() const;
  TestServerCredentials issueServerCertificate(const std::string& commonName,
                                               const std::string& digest = "SHA256") const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// A private temporary directory, removed with everything in it on destruction.
class TestTemporaryDirectory {
 public:
  TestTemporaryDirectory();
  ~TestTemporaryDirectory();
  TestTemporaryDirectory(const TestTemporaryDirectory&) = delete;
  TestTemporaryDirectory& operator=(const TestTemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // Writes `contents` to `relativePath` (creating its folders) and returns the full path.
  std::string writeFile(const std::string& relativePath, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_TEST_CERTIFICATES_H_
