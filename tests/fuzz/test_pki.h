// A small certificate hierarchy for the TLS harnesses: an authority, an intermediate it signed and
// a server certificate the intermediate signed, all ECDSA P-256. The keys and signatures come from
// a fixed seed and the validity from fixed dates, so that every run (and every build of the same
// library) makes the same bytes, and the inputs a run keeps still chain to the next run's
// authority.
#pragma once

#include <botan/chacha_rng.h>
#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pkcs10.h>
#include <botan/pkix_types.h>
#include <botan/x509_ca.h>
#include <botan/x509cert.h>
#include <botan/x509self.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qar {
namespace fuzz {

struct TestPki {
  std::vector<uint8_t> authority;  // DER
  std::string authorityPem;
  std::vector<uint8_t> intermediate;  // DER
  std::vector<uint8_t> server;        // DER
  std::string serverPem;
};

inline const TestPki& testPki() {
  static const TestPki pki = [] {
    Botan::ChaCha_RNG rng(Botan::secure_vector<uint8_t>(32, 0x5a));
    const Botan::EC_Group group("secp256r1");
    const Botan::X509_Time notBefore("200101000000Z", Botan::ASN1_Tag::UTC_TIME);
    const Botan::X509_Time notAfter("20991231000000Z", Botan::ASN1_Tag::GENERALIZED_TIME);

    Botan::ECDSA_PrivateKey authorityKey(rng, group);
    Botan::X509_Cert_Options authorityOptions("qar fuzz authority/DE/Example/QA");
    authorityOptions.CA_key(1);
    authorityOptions.start = notBefore;
    authorityOptions.end = notAfter;
    const Botan::X509_Certificate authority =
        Botan::X509::create_self_signed_cert(authorityOptions, authorityKey, "SHA-256", rng);

    Botan::ECDSA_PrivateKey intermediateKey(rng, group);
    Botan::X509_Cert_Options intermediateOptions("qar fuzz intermediate/DE/Example/QA");
    intermediateOptions.CA_key(0);
    const Botan::PKCS10_Request intermediateRequest =
        Botan::X509::create_cert_req(intermediateOptions, intermediateKey, "SHA-256", rng);
    const Botan::X509_CA authoritySigner(authority, authorityKey, "SHA-256", rng);
    const Botan::X509_Certificate intermediate =
        authoritySigner.sign_request(intermediateRequest, rng, notBefore, notAfter);

    Botan::ECDSA_PrivateKey serverKey(rng, group);
    Botan::X509_Cert_Options serverOptions("master.qar.example/DE/Example/QA");
    serverOptions.add_ex_constraint("PKIX.ServerAuth");
    const Botan::PKCS10_Request serverRequest =
        Botan::X509::create_cert_req(serverOptions, serverKey, "SHA-256", rng);
    const Botan::X509_CA intermediateSigner(intermediate, intermediateKey, "SHA-256", rng);
    const Botan::X509_Certificate server = intermediateSigner.sign_request(serverRequest, rng, notBefore, notAfter);

    TestPki result;
    result.authority = authority.BER_encode();
    result.authorityPem = authority.PEM_encode();
    result.intermediate = intermediate.BER_encode();
    result.server = server.BER_encode();
    result.serverPem = server.PEM_encode();
    return result;
  }();
  return pki;
}

}  // namespace fuzz
}  // namespace qar
