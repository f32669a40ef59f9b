#include "transport/qar_credentials_manager.h"

#include <botan/x509path.h>

#include <set>

#include "qar_common/core/exceptions.h"
#include "transport/transport_exceptions.h"

namespace qar {

namespace {

constexpr const char* kUntrustedAuthority = "TLS certificate chain results in unknown/untrusted CA";
const std::string kValidationFailure = "TLS certificate validation failure: ";

// Path building stops with one of these when the chain does not reach a certificate of the
// trusted stores: no issuer could be found, or the chain ends in a self-signed root that nobody
// trusts. The library then never gets as far as naming a trust root, so these verdicts are where an
// unknown or untrusted authority shows. The chain is refused either way; only the reason differs.
bool pathEndsOutsideTrustedStores(Botan::Certificate_Status_Code code) {
  return code == Botan::Certificate_Status_Code::CERT_ISSUER_NOT_FOUND ||
         code == Botan::Certificate_Status_Code::CANNOT_ESTABLISH_TRUST;
}

Botan::Certificate_Store_In_Memory loadTrustedStore(const std::string& path, bool pathIsDirectory) {
  if (pathIsDirectory) {
    return Botan::Certificate_Store_In_Memory(path);
  }
  return Botan::Certificate_Store_In_Memory(Botan::X509_Certificate(path));
}

}  // namespace

QarCredentialsManager::QarCredentialsManager(const std::string& path, bool pathIsDirectory)
    : trustedStore_(loadTrustedStore(path, pathIsDirectory)) {}

QarCredentialsManager::~QarCredentialsManager() = default;

std::vector<Botan::Certificate_Store*> QarCredentialsManager::trusted_certificate_authorities(
    const std::string& /*type*/, const std::string& /*context*/) {
  return {&trustedStore_};
}

void QarCredentialsManager::verify_certificate_chain(
    const std::string& type, const std::string& hostname,
    const std::vector<Botan::X509_Certificate>& chain) {
  if (chain.empty()) {
    throw TlsException("TLS certificate chain is empty");
  }
  std::vector<Botan::Certificate_Store*> trustedStores =
      trusted_certificate_authorities(type, hostname);

  static const std::set<std::string> kAcceptedHashes = {"MD5", "SHA-1", "SHA-160", "SHA-224",
                                                        "SHA-256", "SHA-384", "SHA-512"};
  Botan::Path_Validation_Restrictions restrictions(/*require_rev=*/false,
                                                   /*minimum_key_strength=*/80,
                                                   /*ocsp_all_intermediates=*/false,
                                                   kAcceptedHashes);
  bool trusted = false;
  try {
    Botan::Path_Validation_Result result =
        Botan::x509_path_validate(chain, restrictions, trustedStores, hostname,
                                  Botan::Usage_Type::TLS_SERVER_AUTH);
    if (!result.successful_validation()) {
      if (pathEndsOutsideTrustedStores(result.result())) {
        throw TlsException(kUntrustedAuthority);
      }
      throw TlsException(kValidationFailure + result.result_string());
    }
    const Botan::X509_Certificate& root = result.trust_root();
    for (Botan::Certificate_Store* store : trustedStores) {
      trusted = trusted || store->certificate_known(root);
    }
  } catch (const TlsException&) {
    throw;
  } catch (...) {
    // The chain comes from a server that has not proved anything yet: whatever the library throws
    // while it picks the chain apart (a key it cannot decode, say) refuses the chain like any
    // failed check.
    throw TlsException(kValidationFailure + exceptionMessage(std::current_exception()));
  }
  if (!trusted) {
    throw TlsException(kUntrustedAuthority);
  }
}

}  // namespace qar
