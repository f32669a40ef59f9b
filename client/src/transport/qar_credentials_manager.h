#pragma once

#include <botan/certstor.h>
#include <botan/credentials_manager.h>
#include <botan/x509cert.h>

#include <string>
#include <vector>

namespace qar {

// The trust decisions of the client's TLS login: which certificate authorities are trusted, and
// whether the chain a server presents leads to one of them.
//
// Owns the trusted store, loaded once by the constructor: the certificates of every file found
// under a directory (searched recursively; files that hold no certificate are skipped), or the one
// certificate of a file. No client certificate, SRP or pre-shared key is ever offered.
//
// Used by the one thread that runs the TLS client it belongs to. The constructor throws the TLS
// library's exceptions (Botan::Exception) when the file cannot be read or parsed;
// verify_certificate_chain throws TlsException with the reason a chain is refused, and nothing
// else.
class QarCredentialsManager : public Botan::Credentials_Manager {
 public:
  QarCredentialsManager(const std::string& path, bool pathIsDirectory);
  ~QarCredentialsManager() override;

  // Always the one trusted store, whatever is asked for.
  std::vector<Botan::Certificate_Store*> trusted_certificate_authorities(
      const std::string& type, const std::string& context) override;

  // Returns when `chain` (the server's own certificate first) validates up to a trusted authority.
  // The host name is passed on to path validation as received; the TLS client is given none, so no
  // name matching takes place. MD5 and SHA-1 signatures are accepted, as deployed authorities still
  // use them. A chain that reaches no certificate of the trusted store is refused as coming from an
  // unknown or untrusted authority; any other failed check names the library's reason, and so does
  // any exception the library throws on a chain it cannot take apart (a key it cannot decode).
  void verify_certificate_chain(const std::string& type, const std::string& hostname,
                                const std::vector<Botan::X509_Certificate>& chain);

 private:
  Botan::Certificate_Store_In_Memory trustedStore_;
};

}  // namespace qar
