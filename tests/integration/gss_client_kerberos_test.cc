// The client's GSSAPI initiator against the test KDC and the test master's acceptor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/gss_client.h"
#include "integration/kerberos_test_util.h"
#include "master/master_exceptions.h"
#include "qar_common/core/exceptions.h"
#include "testbed/master/gss_acceptor.h"
#include "testbed/master/test_certificates.h"

namespace qar {

using namespace testbed;

namespace {

// Each test holds a ticket for the test user in a private cache.
class GssClientKerberosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QAR_REQUIRE_KERBEROS_REALM(found);
    realm_ = found;
    realm_.obtainTicket(directory_.path() + "/ccache");
  }

  KerberosTestRealm realm_;
  TestTemporaryDirectory directory_;
};

TEST_F(GssClientKerberosTest, MutualAuthenticationWithTheMastersKey) {
  const KerberosTestRealm& realm = realm_;
  GssAcceptor master(realm.keytab);

  UnixGssClient client(realm.serviceHost);
  std::vector<uint8_t> token = client.start();
  ASSERT_FALSE(token.empty());
  std::vector<uint8_t> reply = master.accept(token);
  ASSERT_FALSE(reply.empty());
  client.finish(reply);
  EXPECT_EQ(master.acceptedPrincipals(), std::vector<std::string>{realm.user});
}

TEST_F(GssClientKerberosTest, RefusalsOfEitherSide) {
  const KerberosTestRealm& realm = realm_;

  // A master holding another service's key cannot read the ticket.
  {
    UnixGssClient client(realm.serviceHost);
    GssAcceptor impostor(realm.otherKeytab);
    EXPECT_THROW(impostor.accept(client.start()), std::runtime_error);
  }
  // A reply token that is not the master's leaves the master unverified.
  {
    UnixGssClient client(realm.serviceHost);
    client.start();
    try {
      client.finish(std::vector<uint8_t>(64, 0x5a));
      FAIL() << "a forged reply token was accepted";
    } catch (const GssClientException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("gss_init_sec_context failed: ", 0), 0u) << e.what();
    }
  }
  // A service unknown to the realm cannot be asked for a ticket.
  {
    UnixGssClient client("no-such-master");
    EXPECT_THROW(client.start(), GssClientException);
  }
}

TEST_F(GssClientKerberosTest, NoTicketFailsBeforeAnythingIsSent) {
  const KerberosTestRealm& realm = realm_;
  realm.useEmptyCache(directory_.path() + "/empty-ccache");
  UnixGssClient client(realm.serviceHost);
  try {
    client.start();
    FAIL() << "a context was started without a ticket";
  } catch (const GssClientException& e) {
    std::string message = e.what();
    EXPECT_EQ(message.rfind("gss_init_sec_context failed: ", 0), 0u) << message;
  }
}

}  // namespace

}  // namespace qar
