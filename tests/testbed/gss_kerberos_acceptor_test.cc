#include "testbed/gss_kerberos_acceptor.h"

#include <gtest/gtest.h>

#include "testbed/raw_client.h"
#include "testbed/test_master.h"

namespace {

// Without a KDC only the refusals can be exercised: a token that is no Kerberos token at all is
// refused by GSSAPI, and the test master answers the login with status 50 and GSSAPI's text.
TEST(GssKerberosAcceptorTest, GarbageTokenIsRefusedWithGssapiText) {
  GssKerberosAcceptor acceptor;
  try {
    acceptor.accept({0x60, 0x01, 0x00});
    FAIL() << "a garbage token was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("gss_accept_sec_context"), std::string::npos);
  }

  TestMasterOptions options;
  options.heartbeatPeriod = std::chrono::milliseconds(0);
  TestMaster master(options);
  master.setKerberosAcceptor(std::make_shared<GssKerberosAcceptor>());
  master.start();
  RawClient client(master.port());
  WireWriter body;
  body.version(kTestbedProtocolVersion).string("/mnt").string("/").byteVector({1, 2, 3});
  auto reply = client.exchange(TestbedPacket::make(testbed_type::kRegisterClient, 4, body),
                               std::chrono::milliseconds(5000));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->packetVersion(), 0u);
  WireReader in = reply->fields();
  EXPECT_EQ(in.u8(), testbed_status::kExternalAuthenticationError);
  EXPECT_NE(in.string().find("gss_accept_sec_context"), std::string::npos);
  EXPECT_TRUE(master.sessions().all().empty());
}

}  // namespace
