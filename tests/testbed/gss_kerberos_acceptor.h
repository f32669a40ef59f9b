// The server side of the Kerberos login (4400 forms 4, 6 and 9) over GSSAPI, with the process's
// default acceptor credentials (the keytab named by KRB5_KTNAME, or the system's).
#ifndef QAR_TESTS_TESTBED_GSS_KERBEROS_ACCEPTOR_H_
#define QAR_TESTS_TESTBED_GSS_KERBEROS_ACCEPTOR_H_

#include <cstdint>
#include <vector>

#include "testbed/login_security.h"

// Stateless between calls: each accept() runs one gss_accept_sec_context on a fresh context, so
// any connection thread may call it. accept() throws std::runtime_error with GSSAPI's texts when
// the token is refused or the exchange would need another round.
class GssKerberosAcceptor : public KerberosAcceptor {
 public:
  std::vector<uint8_t> accept(const std::vector<uint8_t>& clientToken) override;
};

#endif  // QAR_TESTS_TESTBED_GSS_KERBEROS_ACCEPTOR_H_
