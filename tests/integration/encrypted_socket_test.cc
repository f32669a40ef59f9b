// The client's TLS socket and its certificate checks, against the OpenSSL server side of the
// test servers over loopback.

#include <botan/data_src.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "transport/qar_credentials_manager.h"
#include "transport/tls_socket.h"
#include "transport/transport_exceptions.h"
#include "transport/transport_test_util.h"
#include "integration/tls_test_util.h"
#include "integration/undecodable_key_chain.h"
#include "qar_common/core/exceptions.h"
#include "testbed/master/test_certificates.h"
#include "testbed/master/tls_endpoint.h"

namespace qar {

using namespace testbed;

namespace {

using namespace std::chrono_literals;
using transport_test::descriptorOf;
using transport_test::LoopbackPair;
using transport_test::makeLoopbackPair;

// Serves as both the single wait and the handshake limit wherever a test is not about time, so it
// only has to be longer than a loopback exchange takes.
constexpr std::chrono::microseconds kWait = 5s;
// Compared as the start of the message, so text the client adds after it does not matter.
const std::string kUntrustedAuthority = "TLS certificate chain results in unknown/untrusted CA";

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

using tls_test::Certificates;
using tls_test::certificates;

// Runs the server's side on its own thread; get() rethrows what the server raised.
class ServerSide {
 public:
  // The body starts at once on a new thread, because std::launch::async rules out deferring it to
  // get(). The client's constructor depends on this: it runs the handshake and needs a peer that
  // is already answering. The bodies capture by reference, so what they use must be declared
  // before the ServerSide.
  template <typename Body>
  explicit ServerSide(Body body) : future_(std::async(std::launch::async, std::move(body))) {}
  // To be called once for each object, as std::future::get() leaves the future without a result to
  // give.
  void get() { future_.get(); }

 private:
  // A future from std::async waits for its thread when destroyed, so a test that returns before
  // get() still does not leave the body running over dead locals.
  std::future<void> future_;
};

TEST(EncryptedSocketTest, ExchangesDataWithTrustedServerAndWritesNothingWhenDropped) {
  Certificates& c = certificates();
  TlsEndpoint endpoint(c.server);
  LoopbackPair pair = makeLoopbackPair();
  int fd = descriptorOf(*pair.server);
  // Holds the server back from reading the raw socket until the client has dropped TLS and sent
  // its plain bytes.
  std::promise<void> droppedPromise;
  std::future<void> dropped = droppedPromise.get_future();
  std::string plainAfterTls;

  ServerSide server([&] {
    auto stream = endpoint.accept(fd, 10s);
    EXPECT_EQ(stream->protocol(), "TLSv1.2");
    // Sized for the three client buffers together, 12 bytes. The test asks only for the joined
    // bytes in order, not for how they were split into records.
    std::vector<uint8_t> request(3 + 4 + 5);
    stream->readExact(request.data(), request.size());
    EXPECT_EQ(std::string(request.begin(), request.end()), "onetwo!three");
    std::string reply = "0123456789";
    stream->writeAll(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    stream.reset();  // dropped without a close notice, as the client does
    dropped.wait();
    // Reads past the TLS layer, directly from the socket. Had the client sent a close notice when
    // dropped, its record would come first and these five bytes would not be "PLAIN".
    std::vector<uint8_t> plain = transport_test::readExactly(*pair.server, 5);
    plainAfterTls.assign(plain.begin(), plain.end());
  });

  {
    // The constructor performs the whole handshake, which is why refusals and timeouts in the
    // later tests are caught around it.
    EncryptedSocket tls(pair.client, c.authorityFile, false, kWait, kWait);
    std::string one = "one", two = "two!", three = "three";
    // The entries point into the strings above, which must stay alive and unchanged until writev()
    // returns.
    std::vector<Socket::OutgoingData> buffers = {
        {reinterpret_cast<const uint8_t*>(one.data()), 3},
        {reinterpret_cast<const uint8_t*>(two.data()), 4},
        {reinterpret_cast<const uint8_t*>(three.data()), 5}};
    EXPECT_EQ(tls.writev(buffers), 12u);

    uint8_t buffer[4];
    // Takes 4 of the 10 bytes the server sent, which leaves 6 for the checks that follow.
    ASSERT_EQ(tls.read(buffer, sizeof(buffer)), 4u);
    EXPECT_EQ(std::string(buffer, buffer + 4), "0123");
    // The rest of the record is held decrypted: no wait on the wire is needed.
    EXPECT_TRUE(tls.waitForDataToRead(0us));
    std::vector<uint8_t> rest(16);
    // Asks for 16 and gets the 6 that are left: read() returns what it has and does not wait to
    // fill the buffer.
    EXPECT_EQ(tls.read(rest.data(), 16), 6u);
    EXPECT_EQ(std::string(rest.begin(), rest.begin() + 6), "456789");
    // Leaves the connection open for the plain bytes below. The next test leaves this call out and
    // expects the destructor to send a close notice.
    tls.dontCloseSocketAtDestruction();
  }
  // The first byte after the TLS records is plain again.
  transport_test::writeAll(pair.client, bytesOf("PLAIN"));
  droppedPromise.set_value();
  // Must come before plainAfterTls is read: the server thread writes that string, and get() waits
  // until it has finished.
  server.get();
  EXPECT_EQ(plainAfterTls, "PLAIN");
}

// Covers closing from both ends. The server closes first, which the client sees as a read of 0
// bytes and a refused write; then the client's destructor must still send its own notice, which
// the server's last read reports.
TEST(EncryptedSocketTest, DestructionSendsCloseNotifyAndReadSeesServerClose) {
  Certificates& c = certificates();
  TlsEndpoint endpoint(c.server);
  LoopbackPair pair = makeLoopbackPair();
  int fd = descriptorOf(*pair.server);
  std::promise<void> clientClosed;
  std::future<void> closedFuture = clientClosed.get_future();
  std::string serverSaw;

  ServerSide server([&] {
    auto stream = endpoint.accept(fd, 10s);
    uint8_t hello[2];
    stream->readExact(hello, 2);
    stream->writeAll(reinterpret_cast<const uint8_t*>("bye"), 3);
    stream->sendCloseNotify();
    closedFuture.wait();
    uint8_t more;
    // This read is meant to fail. A byte arriving would set "data", and the final check would then
    // print that in place of the expected close.
    try {
      stream->readExact(&more, 1);
      serverSaw = "data";
    } catch (const TlsEndpointError& e) {
      serverSaw = e.what();
    }
  });

  {
    EncryptedSocket tls(pair.client, c.authorityFile, false, kWait, kWait);
    tls.write(reinterpret_cast<const uint8_t*>("hi"), 2);
    uint8_t buffer[8];
    ASSERT_EQ(tls.read(buffer, sizeof(buffer)), 3u);
    // The close notice arrives; nothing is held, so read reports the closed channel.
    EXPECT_EQ(tls.read(buffer, sizeof(buffer)), 0u);
    // The server's close notice ends the channel for writing too, so the write throws and does not
    // pass for a success.
    EXPECT_THROW(tls.write(reinterpret_cast<const uint8_t*>("x"), 1), TlsException);
  }
  // Set after the inner scope, because it is the destructor of `tls` that sends the notice the
  // server is to find.
  clientClosed.set_value();
  server.get();
  EXPECT_NE(serverSaw.find("the peer closed TLS"), std::string::npos) << serverSaw;
}

// The server side of a handshake the client gives up on; its failure does not matter.
void handshakeIgnoringFailure(const TlsEndpoint& endpoint, int fd) {
  try {
    // Limited to two seconds so that get() returns even if the client stops partway. Only
    // TlsEndpointError is swallowed; another exception would still reach the test through
    // ServerSide::get().
    endpoint.accept(fd, 2000ms);
  } catch (const TlsEndpointError&) {
  }
}

// Each case must complete the handshake and echo a byte. The table also fixes that a different
// host name or a SHA-1 or MD5 signature alone does not make the client refuse, so a stricter check
// would fail here.
TEST(EncryptedSocketTest, CertificateChainsAcceptedWithTheirTrustAnchors) {
  Certificates& c = certificates();
  TestTemporaryDirectory tree;
  // Authorities are found anywhere under the directory; other files are skipped.
  tree.writeFile("notes.txt", "not a certificate\n");
  tree.writeFile("a/b/c/authority.pem", c.authority.certificatePem());
  // An authority that did not issue the server's certificate, so the right one has to be picked
  // out of several.
  tree.writeFile("a/other.pem", c.stranger.certificatePem());

  struct Case {
    const char* name;
    TestServerCredentials server;
    std::string caPath;
    bool directory;
  };
  const std::vector<Case> cases = {
      {"directory read recursively", c.server, tree.path(), true},
      {"certificate for another host name", c.authority.issueServerCertificate("elsewhere.example"),
       c.authorityFile, false},
      {"signature with SHA-1", c.authority.issueServerCertificate("testmaster", "SHA1"),
       c.authorityFile, false},
      {"signature with MD5", c.authority.issueServerCertificate("testmaster", "MD5"),
       c.authorityFile, false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    TlsEndpoint endpoint(testCase.server, /*allowWeakDigests=*/true);
    LoopbackPair pair = makeLoopbackPair();
    int fd = descriptorOf(*pair.server);
    ServerSide server([&] {
      auto stream = endpoint.accept(fd, 10s);
      uint8_t byte;
      stream->readExact(&byte, 1);
      stream->writeAll(&byte, 1);
    });
    EncryptedSocket tls(pair.client, testCase.caPath, testCase.directory, kWait, kWait);
    uint8_t byte = 42;
    tls.write(&byte, 1);
    // Cleared so that the 42 checked below can only have come back from the server.
    byte = 0;
    EXPECT_EQ(tls.read(&byte, 1), 1u);
    EXPECT_EQ(byte, 42);
    server.get();
  }
}

TEST(EncryptedSocketTest, RefusedTrustAnchorsAndUnreadableLocations) {
  Certificates& c = certificates();
  TestTemporaryDirectory emptyTree;
  struct Case {
    const char* name;
    std::string caPath;
    bool directory;
    // When false, the server's body returns at once; it would otherwise wait for a hello that
    // never comes until the handshake limit ran out.
    bool reachesServer;    // whether the client gets as far as the handshake
    std::string expected;  // start of the message
  };
  const std::vector<Case> cases = {
      {"unrelated authority", c.strangerFile, false, true, kUntrustedAuthority},
      {"directory without the authority", emptyTree.path(), true, true, kUntrustedAuthority},
      {"no location", "", false, false, "Constructing TLS client failed\n  caused by: "},
      {"missing file", emptyTree.path() + "/absent.pem", false, false,
       "Constructing TLS client failed\n  caused by: "},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    TlsEndpoint endpoint(c.server);
    LoopbackPair pair = makeLoopbackPair();
    int fd = descriptorOf(*pair.server);
    ServerSide server([&] {
      if (testCase.reachesServer) handshakeIgnoringFailure(endpoint, fd);
    });
    try {
      EncryptedSocket tls(pair.client, testCase.caPath, testCase.directory, kWait, kWait);
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const TlsException& e) {
      // rfind() with position 0 can match only at the very start, so this is a prefix test. The
      // cause that follows "caused by: " is left open.
      EXPECT_EQ(std::string(e.what()).rfind(testCase.expected, 0), 0u) << e.what();
      EXPECT_EQ(e.status(), 22);
    }
    server.get();
  }
}

// The library throws its own exceptions while it decodes the key; the client must turn them into
// its refusal of the chain, and nothing else may leave the handshake.
TEST(EncryptedSocketTest, UndecodableKeyInTheServersChainIsARefusedChain) {
  Certificates& c = certificates();
  struct Case {
    const char* name;
    tls_test::UndecodableKey kind;
    std::string libraryText;  // what the library says, somewhere in the refusal
  };
  const std::vector<Case> cases = {
      {"unknown algorithm", tls_test::UndecodableKey::kUnknownAlgorithm,
       "Unknown or unavailable public key algorithm"},
      {"overlong length field", tls_test::UndecodableKey::kOverlongLength,
       "Length field is too large"},
      {"even RSA modulus", tls_test::UndecodableKey::kInvalidRsaParameters,
       "Invalid RSA public key parameters"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The client is given the right authority file, so the refusal has to come from the key in the
    // chain and not from a missing trust anchor.
    TlsEndpoint endpoint(
        tls_test::serverBehindUndecodableKey(c.authority.certificatePem(), testCase.kind),
        /*allowWeakDigests=*/true);
    LoopbackPair pair = makeLoopbackPair();
    int fd = descriptorOf(*pair.server);
    ServerSide server([&] { handshakeIgnoringFailure(endpoint, fd); });
    try {
      EncryptedSocket tls(pair.client, c.authorityFile, false, kWait, kWait);
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const TlsException& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("TLS certificate validation failure: ", 0), 0u) << message;
      EXPECT_NE(message.find(testCase.libraryText), std::string::npos) << message;
      EXPECT_EQ(e.status(), 22);
    } catch (const std::exception& e) {
      // Reached only by exceptions that the TlsException handler above did not take, which turns a
      // leaked library exception into a failure that names the case.
      ADD_FAILURE() << "the library's exception left the handshake: " << e.what();
    }
    server.get();
  }
}

TEST(EncryptedSocketTest, ServerThatRefusesTheHelloLeavesAClosedChannel) {
  Certificates& c = certificates();
  LoopbackPair pair = makeLoopbackPair();
  int fd = descriptorOf(*pair.server);
  ServerSide server([&] {
    // A fatal alert (handshake_failure) in answer to the hello.
    transport_test::readExactly(*pair.server, 5);
    const uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
    ::send(fd, alert, sizeof(alert), MSG_NOSIGNAL);
  });
  // Not expected to throw, although the server refuses the hello: the refusal shows at the first
  // write, and read() reports 0 as for a closed channel.
  EncryptedSocket tls(pair.client, c.authorityFile, false, kWait, kWait);
  server.get();
  try {
    tls.write(reinterpret_cast<const uint8_t*>("x"), 1);
    FAIL() << "wrote into a closed channel";
  } catch (const TlsException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TLS write failed\n  caused by: ", 0), 0u) << e.what();
  }
  uint8_t byte;
  EXPECT_EQ(tls.read(&byte, 1), 0u);
}

TEST(EncryptedSocketTest, PeersThatStallHitTheWaitAndTheHandshakeDeadline) {
  Certificates& c = certificates();
  struct Case {
    const char* name;
    bool trickle;  // one byte of a record every 20 ms, or nothing at all
    std::chrono::microseconds wait;
    std::chrono::microseconds handshake;
    std::string expected;
  };
  // Each case lets just one limit expire. With a silent server the 100 ms wait runs out long
  // before the 10 s handshake limit. With a byte every 20 ms no single wait reaches 1 s, so the
  // 300 ms handshake limit ends it after about 15 bytes.
  const std::vector<Case> cases = {
      {"silent server", false, 100ms, 10s,
       "timeout (100 milliseconds) while receiving encrypted payload"},
      {"trickling server", true, 1s, 300ms,
       "timeout (300 milliseconds) while performing TLS handshake"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    LoopbackPair pair = makeLoopbackPair();
    int fd = descriptorOf(*pair.server);
    std::atomic<bool> stop{false};
    ServerSide server([&] {
      // Returning does not close the connection: `pair` still owns the socket, so the client meets
      // silence and not an end of stream.
      if (!testCase.trickle) return;
      tls_test::trickleHandshakeRecord(fd, stop);
    });
    try {
      EncryptedSocket tls(pair.client, c.authorityFile, false, testCase.wait, testCase.handshake);
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const TimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), testCase.expected);
    }
    // Set before get(), which waits for the trickling thread that watches this flag. It is atomic
    // because both threads use it.
    stop = true;
    server.get();
  }
}

Botan::X509_Certificate botanCertificate(const std::string& pem) {
  Botan::DataSource_Memory source(pem);
  return Botan::X509_Certificate(source);
}

TEST(QarCredentialsManagerTest, VerdictsOnChains) {
  Certificates& c = certificates();
  QarCredentialsManager manager(c.authorityFile, false);
  EXPECT_EQ(manager.trusted_certificate_authorities("tls-client", "").size(), 1u);
  // The type and context passed in make no difference to the answer: the one authority from the
  // file is returned here as well.
  EXPECT_EQ(manager.trusted_certificate_authorities("other", "context").size(), 1u);

  TestServerCredentials foreign = c.stranger.issueServerCertificate("testmaster");
  TestServerCredentials undecodable = tls_test::serverBehindUndecodableKey(
      c.authority.certificatePem(), tls_test::UndecodableKey::kUnknownAlgorithm);
  const std::string validationFailure = "TLS certificate validation failure: ";
  struct Case {
    const char* name;
    // The server's certificate comes first, followed by the issuers it brings along.
    std::vector<std::string> chainPems;
    std::string expected;  // empty: accepted; otherwise the start of the refusal
  };
  const std::vector<Case> cases = {
      {"server of the trusted authority", {c.server.certificatePem}, ""},
      {"signature with SHA-224", {c.authority.issueServerCertificate("t", "SHA224").certificatePem}, ""},
      {"signature with SHA-384", {c.authority.issueServerCertificate("t", "SHA384").certificatePem}, ""},
      {"signature with SHA-512", {c.authority.issueServerCertificate("t", "SHA512").certificatePem}, ""},
      {"empty chain", {}, "TLS certificate chain is empty"},
      {"server of an unrelated authority", {foreign.certificatePem}, kUntrustedAuthority},
      {"chain carrying its own untrusted root",
       {foreign.certificatePem, c.stranger.certificatePem()},
       kUntrustedAuthority},
      {"untrusted self-signed certificate", {c.stranger.certificatePem()}, kUntrustedAuthority},
      // The library cannot decode the intermediate's key it needs for the server's signature.
      {"intermediate with an undecodable key",
       {undecodable.certificatePem, undecodable.chainPem},
       validationFailure},
      // Leads to the trusted authority, but with a hash outside the accepted names.
      {"signature with SHA3-256",
       {c.authority.issueServerCertificate("t", "SHA3-256").certificatePem},
       validationFailure},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::vector<Botan::X509_Certificate> chain;
    // Parsed outside the try block, so a certificate that cannot be read fails the test and is not
    // mistaken for a verdict on the chain.
    for (const std::string& pem : testCase.chainPems) chain.push_back(botanCertificate(pem));
    try {
      // Returns nothing; acceptance is shown only by the absence of an exception.
      manager.verify_certificate_chain("tls-client", "", chain);
      EXPECT_TRUE(testCase.expected.empty()) << "the chain was accepted";
    } catch (const TlsException& e) {
      EXPECT_FALSE(testCase.expected.empty()) << e.what();
      // With an empty `expected` this prefix test always passes, so an unwanted refusal is
      // reported by the check above it.
      EXPECT_EQ(std::string(e.what()).rfind(testCase.expected, 0), 0u) << e.what();
      EXPECT_EQ(e.status(), 22);
    }
  }
}

}  // namespace

}  // namespace qar
