// The proxy's answers to tool requests, against a test master, over loopback TCP.
#include <gtest/gtest.h>

#include "integration/master_proxy_fixture.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace master_proxy_test {
namespace {

// The master sees this caller as uid 1000 and gid 1000, which the permission tests rely on. The
// third number differs from the pid 31337 used in the listing test, so that test can tell the
// lock's holder from the tool asking.
const ToolIdentity kCaller{1000, 1000, 4242};

class MasterProxyRequestsTest : public MasterProxyFixture {};

// A keep-alive is answered whatever its body holds. The reply is eight zero bytes, a four-byte
// type 0 and a four-byte length 0, so the three body bytes of the second round are not echoed.
TEST_F(MasterProxyRequestsTest, KeepAliveOfAnyLengthIsTheHeaderAlone) {
  startProxy();
  ToolClient t = tool();
  // The counter is compared as a difference, so requests counted before this point do not matter.
  const unsigned long long before = counter("MasterProxy.requests");
  for (const std::vector<uint8_t>& body : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}}) {
    std::optional<testbed::TestbedPacket> reply = t.exchange(tool_request::keepAlive(body), kReplyLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(counter("MasterProxy.requests") - before, 2u);
}

TEST_F(MasterProxyRequestsTest, RepliesOfTheRequestTable) {
  make("a");
  // The inode is kept as text because its digits take part in the link's name and key, and so in
  // the reply length. Each text costs five bytes beyond its letters. With a one-digit inode the
  // sum below is 4 + 11 + 14 + 1 + 30 + 16 = 76.
  const std::string b = std::to_string(make("b"));
  make("d", 'd');
  // Version, the link's name and key as the test master makes them, provider, five one-letter
  // texts, two u64.
  const uint32_t linkLength = 4 + (5 + 5 + b.size()) + (5 + 8 + b.size()) + 1 + 5 * 6 + 16;
  startProxy();
  ToolClient t = tool();

  // One request with the reply expected for it. A reply that carries only a status has length 5, a
  // four-byte version 0 and the status byte. An empty list has length 8, the version and a
  // four-byte count. The object storage link replies of length 15 are a version, a status and two
  // empty texts of five bytes each.
  struct Case {
    std::string name;
    testbed::TestbedPacket request;
    uint32_t type;
    uint32_t length;
    uint32_t version;
    // Empty when the reply carries data in place of a status. Those are the rows expecting version
    // 1.
    std::optional<uint8_t> status;
  };
  // The rows run in this order on one connection and some build on earlier ones: the link on /b
  // must be created before it can be deleted, and the flags and the snapshot made here are checked
  // after the loop.
  const std::vector<Case> cases = {
      {"exchangeData", tool_request::exchangeData("/a", "/b", kCaller), 14485, 5, 0, 0},
      {"createObjectStorageLink", tool_request::createObjectStorageLink(kCaller, "/b", 9, {"1", "2", "3", "4", "5"}),
       14583, linkLength, 1, std::nullopt},
      {"deleteObjectStorageLink", tool_request::deleteObjectStorageLink(kCaller, "/b", 9), 14587, 15, 0, 0},
      {"listLocks, none", tool_request::listLocks(kCaller, "/a"), 14571, 8, 1, std::nullopt},
      {"subtreeGetSpecialIds, none", tool_request::subtreeGetSpecialIds(kCaller, "/d", 1, 0), 14579, 8, 1,
       std::nullopt},
      {"openFile of a missing path", tool_request::openFile(kCaller, "/missing", 1, 1, 7), 14575, 5, 0, 3},
      {"subtreeSetSpecialIds role 5", tool_request::subtreeSetSpecialIds(kCaller, "/d", 1, 5, {7}), 14577, 5, 0,
       39},
      {"subtreeGetSpecialIds role 1", tool_request::subtreeGetSpecialIds(kCaller, "/d", 1, 1), 14579, 5, 0, 39},
      {"createObjectStorageLink version 1",
       tool_request::createObjectStorageLink(kCaller, "/a", 1, {"1", "2", "3", "4", "5"}, 1), 14583, 15, 0, 39},
      {"subtreeSetFlags", tool_request::subtreeSetFlags(kCaller, "/d", 0x33, 0x21), 14591, 5, 0, 0},
      {"snapshot", tool_request::snapshot("/snap", "/d", kCaller, 0), 10469, 5, 0, 0},
      {"snapshot to a 256-byte name", tool_request::snapshot("/" + std::string(256, 'n'), "/d", kCaller, 0), 10469,
       5, 0, 53},
  };
  const unsigned long long before = counter("MasterProxy.requests");
  for (const Case& c : cases) {
    const ToolReply reply = ask(t, c.request);
    EXPECT_EQ(reply.type, c.type) << c.name;
    EXPECT_EQ(reply.length, c.length) << c.name;
    EXPECT_EQ(reply.version, c.version) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Holds for the 15-byte replies too, whose two texts are present but empty.
    EXPECT_EQ(reply.first + reply.second, "") << c.name;
  }
  // The connection stayed through every status; each request counted once.
  EXPECT_EQ(counter("MasterProxy.requests") - before, cases.size());
  // Reads the flags back through the proxy, so the set request is proved by its effect on /d and
  // not just by its status 0.
  const ToolReply flags = ask(t, tool_request::subtreeGetFlags(kCaller, "/d"));
  EXPECT_EQ(flags.type, 14593u);
  EXPECT_EQ(flags.flags, std::optional<uint64_t>(0x21));
  uint32_t snapshot = 0;
  // The snapshot is looked for directly in the test master's namespace, as an entry of the root
  // directory, inode 1.
  EXPECT_EQ(ns().lookup(1, "snap", false, snapshot), testbed::ns_status::kOk);
  // The master's refusal with its two texts comes back in the detailed form, texts and all.
  const ToolReply refused = ask(t, tool_request::getObjectStorageLink(kCaller, "/a"));
  EXPECT_EQ(refused.type, 14585u);
  EXPECT_EQ(refused.version, 0u);
  EXPECT_TRUE(refused.detailed);
  EXPECT_EQ(refused.status, std::optional<uint8_t>(3));
  EXPECT_EQ(refused.first, "test master");
  EXPECT_EQ(refused.second, "refused");
}

// The file is opened and locked directly on the metadata service, while the lists are asked for
// through the proxy. Both use the same client session, which is why the session id in the replies
// must be this client's own.
TEST_F(MasterProxyRequestsTest, ListingsShowThisClientsLockWithItsPidAndTheSession) {
  const uint32_t inode = make("locked");
  startProxy();
  // The holder's pid is given here and has to come back in the lock list, although the request for
  // that list is made by another caller.
  const uint64_t descriptor = service_->open(Caller{kUid, kGid, 31337}, inode, "/locked", 3, SharingInfo()).descriptor;
  service_->lockFile(Caller{kUid, kGid, 31337}, descriptor, FileLockMode::kShared, BlockingMode::kNonBlocking);
  ToolClient t = tool();
  const ToolReply locks = ask(t, tool_request::listLocks(kCaller, "/locked"));
  EXPECT_EQ(locks.type, 14571u);
  // A failed request would come back as version 0 with a status and no list, so this must hold
  // before the entries are read.
  ASSERT_EQ(locks.version, 1u);
  ASSERT_EQ(locks.locks.size(), 1u);
  EXPECT_EQ(locks.locks[0].inode, inode);
  EXPECT_EQ(locks.locks[0].sessionId, client_->currentSessionId());
  EXPECT_EQ(locks.locks[0].pid, 31337u);
  EXPECT_EQ(locks.locks[0].flags, 1u);
  // The lock was taken without a range and is listed with start and end both 0.
  EXPECT_EQ(locks.locks[0].start + locks.locks[0].end, 0u);

  const ToolReply files = ask(t, tool_request::listOpenFiles(kCaller, "/locked"));
  EXPECT_EQ(files.type, 14573u);
  EXPECT_EQ(files.version, 1u);
  EXPECT_EQ(files.sessionId, client_->currentSessionId());
  EXPECT_EQ(ask(t, tool_request::listLocks(kCaller, "/missing")).status, std::optional<uint8_t>(3));
  // Undone in the reverse order of the set-up: the lock goes while its descriptor is still open,
  // and the descriptor is released last.
  service_->unlockFile(Caller{kUid, kGid, 31337}, descriptor);
  service_->close(Caller{kUid, kGid, 31337}, descriptor);
  service_->release(Caller{kUid, kGid, 31337}, descriptor);
}

TEST_F(MasterProxyRequestsTest, MissingFileOpensNothingToCleanUp) {
  startProxy();
  {
    // The tool lives in an inner scope so that its connection ends there. The worker serving it
    // can then finish, and the wait below can reach zero workers.
    ToolClient t = tool();
    EXPECT_EQ(ask(t, tool_request::openFile(kCaller, "/missing", 1, 1, 7)).status, std::optional<uint8_t>(3));
  }
  // Workers end on their own threads after the disconnect. Waiting for them first gives the checks
  // below their meaning: a leaked open file or a cleanup warning would otherwise merely not have
  // appeared yet.
  EXPECT_TRUE(proxy_->waitForWorkers(0, test_deadline::kPatience));
  EXPECT_EQ(counter("objects.MasterProxy::ProxyWorker"), 0u);
  EXPECT_TRUE(service_->describeOpenFiles().empty());
  EXPECT_EQ(warningsStartingWith("Failed to execute master proxy cleanup routine"), 0u);
}

TEST_F(MasterProxyRequestsTest, SetPermissionsSendsTheContextGidAfterTheTools) {
  make("p");
  startProxy();
  ToolClient t = tool();
  // The groups the tool names, and the list the master should get: the tool's groups in their
  // order, then the gid 1000. Without groups the gid is sent alone; 20 and 30 become 20, 30, 1000.
  struct Case {
    std::vector<uint32_t> groups;
    std::vector<uint32_t> sent;
  };
  for (const Case& c : {Case{{}, {1000}}, Case{{20, 30}, {20, 30, 1000}}}) {
    const ToolReply reply = ask(t, tool_request::setPermissions("/p", kCaller, c.groups, {}));
    EXPECT_EQ(reply.type, 14581u);
    ASSERT_EQ(reply.version, 1u);
    EXPECT_EQ(reply.counters.size(), 3u);
    // The groups do not show in the reply, so they are read from the request that the test master
    // logged.
    const std::optional<testbed::CallerIdentity> seen = testbed::callerOf(lastRequest(testbed::op::kSetPermissions));
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (testbed::CallerIdentity{1000, c.sent}));
  }
}

// A permission change drops the client's cached attributes of the node, or of its whole subtree
// when the change was recursive (bit 0 of its flags word), so the next look-up asks the master.
TEST_F(MasterProxyRequestsTest, SetPermissionsDropsTheCachedNodeOrSubtree) {
  const uint32_t d = make("d", 'd');
  uint32_t c = 0;
  ASSERT_EQ(ns().create(d, "c", 'f', 0644, master_client_test::kUid, master_client_test::kGid, c),
            testbed::ns_status::kOk);
  startProxy();
  ToolClient t = tool();
  // Gives the number of look-ups of the path that got as far as the master. Zero means the
  // client's caches answered. A look-up also fills the cache again, so asking twice in a row gives
  // different results.
  auto asksMaster = [&](const std::string& path) { return lookupsReachingTheMaster(path); };
  ASSERT_GE(asksMaster("/d"), 1u);
  ASSERT_GE(asksMaster("/d/c"), 1u);
  // Both nodes must be cached at this point, or a later look-up reaching the master would prove
  // nothing about the permission change.
  ASSERT_EQ(asksMaster("/d") + asksMaster("/d/c"), 0u) << "both are cached";

  struct Case {
    uint64_t flags;
    bool childAsked;
  };
  // The plain change runs first and must leave the child cached. The recursive one then has to
  // drop it.
  for (const Case& k : {Case{0, false}, Case{1, true}}) {
    testbed::ToolPermissionChange change;
    change.flags = k.flags;
    ASSERT_EQ(ask(t, tool_request::setPermissions("/d", kCaller, {}, change)).version, 1u) << k.flags;
    // Compared with the expectation in both directions: with flags 0 the child must cost no
    // look-up at all, with flags 1 at least one.
    EXPECT_EQ(asksMaster("/d/c") >= 1, k.childAsked) << k.flags;
    // The node itself is dropped in both cases. This look-up also caches it again, so the next
    // case starts with both nodes cached.
    EXPECT_GE(asksMaster("/d"), 1u) << k.flags;
  }
}

// Requests that change nodes behind the metadata service's back drop what it cached of them.
TEST_F(MasterProxyRequestsTest, ExchangeAndLinkDeletionDropTheCachedNodes) {
  make("x");
  make("y");
  make("z");
  startProxy();
  ToolClient t = tool();
  // The setup request, if there is one, prepares what the request needs: a link has to exist on /y
  // before it can be deleted. The kept path is one the request does not touch, and shows that the
  // caches were not simply emptied as a whole.
  struct Case {
    std::string name;
    std::optional<testbed::TestbedPacket> setup;
    testbed::TestbedPacket request;
    std::vector<std::string> dropped;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"exchangeData", std::nullopt, tool_request::exchangeData("/x", "/y", kCaller), {"/x", "/y"}, "/z"},
      {"deleteObjectStorageLink", tool_request::createObjectStorageLink(kCaller, "/y", 9, {"1", "2", "3", "4", "5"}), tool_request::deleteObjectStorageLink(kCaller, "/y", 9), {"/y"}, "/x"},
  };
  for (const Case& c : cases) {
    if (c.setup) {
      ASSERT_EQ(ask(t, *c.setup).version, 1u) << c.name;
    }
    // Fills the caches for all three paths after the setup, which may itself have dropped some.
    // The counts are of no interest here.
    for (const std::string& path : {std::string("/x"), std::string("/y"), std::string("/z")}) {
      lookupsReachingTheMaster(path);
    }
    ASSERT_EQ(ask(t, c.request).status, std::optional<uint8_t>(0)) << c.name;
    for (const std::string& path : c.dropped) {
      EXPECT_GE(lookupsReachingTheMaster(path), 1u) << c.name << " " << path;
    }
    EXPECT_EQ(lookupsReachingTheMaster(c.kept), 0u) << c.name << " " << c.kept;
  }
}

// The tool sends an echo with message id 0 and gets the master's reply type, one above the
// request's, with its body intact behind eight zero bytes. The id used between client and master
// must not leak into that reply.
TEST_F(MasterProxyRequestsTest, ForwardedEchoComesBackWithIdZero) {
  startProxy();
  ToolClient t = tool();
  const std::vector<uint8_t> body = {0xA1, 0xB2, 0xC3};
  std::optional<testbed::TestbedPacket> reply =
      t.exchange(tool_request::forwarded(testbed::op::kEcho, 0, body), kReplyLimit);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed::op::kEcho + 1);
  EXPECT_EQ(reply->data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3}));
  // The master saw the client's own message id, not the tool's zero.
  EXPECT_NE(lastRequest(testbed::op::kEcho).messageId(), std::optional<uint32_t>(0));
}

// The path is an e with an acute accent, sent by the tool in its composed form C3 A9. Decomposed,
// it is a plain e, 65, followed by the combining accent CC 81. The file does not exist, so status
// 3 is expected either way and only the bytes sent to the master differ.
TEST_F(MasterProxyRequestsTest, PathsReachTheMasterDecomposedOnlyWhenAsked) {
  struct Case {
    bool decompose;
    std::vector<uint8_t> name;
  };
  for (const Case& c : {Case{true, {0x65, 0xCC, 0x81}}, Case{false, {0xC3, 0xA9}}}) {
    configuration_->decomposePaths = c.decompose;
    // The proxy and then the metadata service are torn down after the setting has changed, so that
    // the new start picks it up.
    proxy_.reset();
    metadata_.reset();
    // Limits the search below to the packets of this case.
    master_->log().clear();
    startProxy();
    ToolClient t = tool();
    EXPECT_EQ(ask(t, tool_request::subtreeGetFlags(kCaller, "/\xC3\xA9")).status, std::optional<uint8_t>(3));
    bool seen = false;
    for (const testbed::LoggedPacket& logged : master_->log().all()) {
      const std::vector<uint8_t>& data = logged.packet.data;
      // Looks for the name's bytes anywhere in a packet's data, so the test does not depend on
      // which request carried the path or at what offset.
      seen = seen || std::search(data.begin(), data.end(), c.name.begin(), c.name.end()) != data.end();
    }
    EXPECT_TRUE(seen) << "decompose " << c.decompose;
  }
}

// Each of these ends the connection without a reply, after one WARNING naming the cause. The proxy
// writes a text once per interval on its clock, and two causes come twice: each case starts an
// interval later.
TEST_F(MasterProxyRequestsTest, UnhandledPacketsEndTheConnection) {
  make("f");
  ManualClock clock;
  // Locals are destroyed in reverse order, so this goes before the clock. The proxy belongs to the
  // fixture and would otherwise outlive the clock it holds a pointer to.
  StopsProxyFirst stop{proxy_};
  startProxy([&](MasterProxy::Options& o) { o.clock = &clock; });
  std::vector<uint8_t> longer = tool_request::openFile(kCaller, "/f", 1, 1, 7).bytes();
  longer.push_back(0);
  // Byte 7 is the lowest byte of the header's big-endian length. It is raised along with the body
  // so that the extra byte is read as part of this packet; otherwise it would be left over as the
  // start of a next one.
  longer[7] += 1;
  std::vector<uint8_t> shorter = tool_request::openFile(kCaller, "/f", 1, 1, 7).bytes();
  shorter.pop_back();
  // Lowered to match the shortened body. With the old length the reader would wait for the missing
  // byte and the parser would never see the packet.
  shorter[7] -= 1;
  std::vector<uint8_t> overwrite2 = tool_request::snapshot("/s", "/f", kCaller, 2).bytes();
  testbed::ToolPermissionChange sugid7;
  sugid7.sugidClearMode = 7;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string cause;
  };
  // The packets are well framed, so each is read whole and fails only when its content is checked.
  // The last one has a two-byte body, too short for the four-byte message id that such a packet
  // begins with.
  const std::vector<Case> cases = {
      {"openFile version 1", tool_request::openFile(kCaller, "/f", 1, 1, 7, 1).bytes(),
       "expected packet version 0, got 1"},
      {"a byte more", longer, "buffer longer than expected"},
      {"a byte less", shorter, "can't deserialize, unexpected end of buffer"},
      {"overwrite byte 2", overwrite2, "can't deserialize, corrupted boolean value"},
      {"getObjectStorageLink version 1", tool_request::getObjectStorageLink(kCaller, "/f", 1).bytes(),
       "expected packet version 0, got 1"},
      {"SugidClearMode 7", tool_request::setPermissions("/f", kCaller, {}, sugid7).bytes(),
       "Bad SugidClearMode value = 7"},
      {"forwarded id 7", tool_request::forwarded(testbed::op::kEcho, 7, {}).bytes(),
       "trying to forward a packet with a non-zero message ID"},
      {"legacy packet without an id", std::vector<uint8_t>{0, 0, 1, 0x92, 0, 0, 0, 2, 9, 9},
       "can't deserialize, unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    clock.advance(LogRateLimiter::kDefaultInterval);
    const size_t before = warningsStartingWith("Failure when handling packet in proxy: ");
    // A new connection for each case, since the one before was closed by the proxy.
    ToolClient t = tool();
    t.sendBytes(c.bytes);
    EXPECT_TRUE(t.waitForClose(kReplyLimit)) << c.name;
    // The warning is waited for because the closed connection alone does not show that the line
    // has been written yet.
    ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Failure when handling packet in proxy: ", before + 1))
        << c.name;
    const std::vector<std::string> lines = log_->lines();
    // Searched from the end, as the warnings of earlier cases are still in the log. The wait above
    // guarantees that a match exists, so the iterator can be dereferenced.
    const auto it = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.rfind("[WARNING] Failure when handling packet in proxy: ", 0) == 0;
    });
    EXPECT_EQ(*it, "[WARNING] Failure when handling packet in proxy: " + c.cause) << c.name;
  }
  // The echo with id 7 was turned down by the proxy itself and never went on to the master.
  EXPECT_EQ(master_->log().count(testbed::op::kEcho), 0u);
}

TEST_F(MasterProxyRequestsTest, ForwardedRequestTheMasterNeverAnswersEndsTheConnection) {
  // Dropped for good, not just once, so that sending the request again could not bring an answer.
  master_->script().add(testbed::op::kEcho, testbed::ScriptAction::drop(), testbed::FaultScript::kForever);
  startProxy();
  ToolClient t = tool();
  t.send(tool_request::forwarded(testbed::op::kEcho, 0, {1}));
  // Within the session's request time-out (5 s here), not the tool's.
  EXPECT_TRUE(t.waitForClose(30s));
  EXPECT_EQ(warningsStartingWith("Failure when handling packet in proxy: "), 1u);
}

// A header claiming more than 512 MiB: the largest length field, and one just past the limit, whose
// body the reader would otherwise wait for until the request time-out.
TEST_F(MasterProxyRequestsTest, OversizedHeaderClosesSilently) {
  startProxy();
  // Only the header is sent, without any body. The second length, 0x20000001, is 536870913, one
  // byte more than 512 MiB, so it tests the limit itself.
  for (const std::vector<uint8_t>& header : {std::vector<uint8_t>{0, 0, 0x39, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF},
                                             std::vector<uint8_t>{0, 0, 0x39, 0x0E, 0x20, 0x00, 0x00, 0x01}}) {
    ToolClient t = tool();
    t.sendBytes(header);
    EXPECT_TRUE(t.waitForClose(kReplyLimit)) << int(header[4]);
    // The worker has to be gone before the next header is tried, so that the object count of zero
    // is checked for each of them.
    EXPECT_TRUE(proxy_->waitForWorkers(0, test_deadline::kPatience));
    EXPECT_EQ(counter("objects.MasterProxy::ProxyWorker"), 0u);
  }
  // Unlike a packet that fails in handling, a header over the limit leaves no warning behind.
  EXPECT_EQ(warningsStartingWith("Failure when handling packet in proxy"), 0u);
}

}  // namespace
}  // namespace master_proxy_test
}  // namespace qar
