// MasterClient's version gates on both sides, its reply rules (status forms, unlisted versions) and
// the wrapping of failures, against a test master.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "master/master_exceptions.h"
#include "qar_common/core/scoped_logger.h"

#include "integration/master_client_fixture.h"

namespace qar {

namespace master_client_test {
namespace {

// Drives a MasterClient against an in-process test master and checks two things: how the master's
// version changes what the client sends or refuses, and how replies become results, thrown
// statuses or wrapped messages. Gate tests usually loop over versions on both sides of a
// threshold, starting a new master per round, reading its packet log and calling stopAll() before
// the next round. Reply tests share the session made in SetUp() and bend single replies through
// the master's script or answerWith(). After a reply the client cannot decode, they wait for the
// link to be dropped, because a request sent too early would meet the dying connection.
class MasterClientGateTest : public MasterClientFixture {
 protected:
  // Creates the file straight in the master's model, below inode 1, so that no client request
  // enters the log the tests count. If the model refuses, the expectation fails and the caller
  // gets inode 0.
  uint32_t file(const std::string& name = "f") {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, name, 'f', 0644, kUid, kGid, inode), ns_status::kOk);
    return inode;
  }
};

TEST_F(MasterClientGateTest, OldMastersAreRefusedBeforeRegistration) {
  struct Case {
    TestbedVersion version;
    std::function<void(Configuration&)> tune;
    std::string refusal;  // empty: the session is established
  } cases[] = {
      {{2, 9, 9}, {}, "master server version 2.9.9 is not supported; the required version of the master server is >= 2.9.10"},
      {{2, 9, 10}, {}, ""},
      {{2, 9, 10}, [](Configuration& c) { c.allowChangingPermissions = true; },
       "master server version 2.9.10 doesn't support ACL requests required by this client; the version of the "
       "master server required for getting and setting ACLs is >= 2.9.11"},
      {{2, 9, 11}, [](Configuration& c) { c.allowChangingPermissions = true; }, ""},
      {{2, 9, 23}, [](Configuration& c) { c.useKerberos = true; },
       "master server version 2.9.23 doesn't support GSSAPI authentication required by this client; the version "
       "of the master server required for GSSAPI authentication is >= 2.9.24"},
      {{2, 10, 1}, [](Configuration& c) { c.metawatchEnabled = true; }, ""},
      {{3, 0, 0}, [](Configuration& c) { c.allowChangingPermissions = true; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    startMaster(c.version, [&](Configuration& configuration) {
      configuration.masterConnectTimeout = milliseconds(1000);
      // Runs after the shorter timeout is set, so a case could still override it. Cases without
      // special settings hold an empty function, and calling that would throw
      // std::bad_function_call.
      if (c.tune) c.tune(configuration);
    });
    // The client is built by hand instead of through connect(), which calls initializeSession()
    // itself; here that call has to happen inside the expectation below.
    clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
    MasterClient& client = *clients_.back();
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(client.initializeSession());
      EXPECT_NE(client.currentSessionId(), 0u);
    } else {
      const std::string message = messageThrownBy([&] { client.initializeSession(); });
      // rfind() with start position 0 can match at index 0 or not at all, so this is a starts-with
      // test. The refusal itself is then looked for anywhere in the text, which leaves room for
      // the wrapping between the two.
      EXPECT_EQ(message.rfind("MasterClient::initializeSession failed", 0), 0u) << message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      // Request 4400 is the registration, so an empty count shows that the version check came
      // before it.
      EXPECT_EQ(count(4400), 0u);
    }
    // Closes the client while its master still exists; the next startMaster() replaces master_ and
    // with it the packet log, so the counts begin at zero again.
    stopAll();
  }
}

TEST_F(MasterClientGateTest, KerberosNeeds2924BeforeAnyLoginIsTried) {
  // Without a ticket the login itself fails either way; what differs is whether the version checks
  // let the session set-up go on to ask for the chunkserver list.
  const char* savedCache = std::getenv("KRB5CCNAME");
  // Copies the value because setenv() may invalidate the pointer that getenv() returned. Later the
  // pointer is compared with null and not read through.
  const std::string saved = savedCache != nullptr ? savedCache : "";
  // Points at a cache that cannot exist, so a ticket held by whoever runs the test does not let
  // the login succeed.
  setenv("KRB5CCNAME", "FILE:/nonexistent/qar-no-ticket", 1);
  for (TestbedVersion version : {TestbedVersion(2, 9, 23), TestbedVersion(2, 9, 24)}) {
    SCOPED_TRACE(version.toString());
    startMaster(version, [](Configuration& c) {
      c.masterConnectTimeout = milliseconds(1000);
      c.useKerberos = true;
    });
    clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
    const std::string message = messageThrownBy([&] { clients_.back()->initializeSession(); });
    const bool refused = version < TestbedVersion(2, 9, 24);
    // Both versions are expected to throw, so the text has to tell them apart: 2.9.23 must name
    // the missing GSSAPI support and 2.9.24 must fail for another reason.
    EXPECT_EQ(message.find("doesn't support GSSAPI authentication") != std::string::npos, refused) << message;
    // Tests for presence and not for an exact number: what matters is that set-up got past the
    // version check, however often it asked.
    EXPECT_EQ(count(1549) > 0, !refused);
    stopAll();
  }
  // The environment belongs to the whole process, so later tests would inherit the bogus cache. An
  // unset variable is restored by unsetting it, as an empty value is not the same thing. The
  // checks above are EXPECTs, which do not return early and so cannot skip this step.
  if (savedCache != nullptr) {
    setenv("KRB5CCNAME", saved.c_str(), 1);
  } else {
    unsetenv("KRB5CCNAME");
  }
}

// The usable exponents run from 16 to 31 inclusive. Both ends and their outer neighbours 15 and 32
// are tried, so an off-by-one at either limit shows.
TEST_F(MasterClientGateTest, ChunkSizeOutsideTheUsableRangeIsRefused) {
  struct Case {
    uint8_t bits;
    bool accepted;
  } cases[] = {{15, false}, {16, true}, {31, true}, {32, false}, {40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.bits));
    startMaster(kTestbedProtocolVersion, [](Configuration& c) { c.masterConnectTimeout = milliseconds(1000); });
    // Set after the master has started but before the client connects, so the session set-up
    // already meets this size. The lambda here sees the loop's case, whereas the parameter c of
    // the lambda above hides it.
    master_->updateOptions([&](TestMasterOptions& o) { o.chunkSizeBits = c.bits; });
    clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
    MasterClient& client = *clients_.back();
    if (c.accepted) {
      EXPECT_NO_THROW(client.initializeSession());
      EXPECT_EQ(client.chunkSizeBits(), c.bits);
      EXPECT_EQ(client.chunkSize(), uint64_t{1} << c.bits);
      // A file has 2^32 chunk positions, so 16 bits give an end of 2^48 and 31 bits give 2^63.
      // With 32 bits the end would be 2^64, which no longer fits in 64 bits.
      EXPECT_EQ(client.addressableEnd(), uint64_t{1} << (c.bits + 32));
    } else {
      const std::string message = messageThrownBy([&] { client.initializeSession(); });
      EXPECT_NE(message.find("unusable chunk size of 2^" + std::to_string(c.bits) + " bytes"), std::string::npos)
          << message;
      // A refused size must not be stored. The client keeps an exponent of 0, which makes a chunk
      // 2^0 = 1 byte and the addressable end 2^(0 + 32).
      EXPECT_EQ(client.chunkSize(), 1u);
      EXPECT_EQ(client.addressableEnd(), uint64_t{1} << 32) << "one byte per chunk until a size is announced";
      EXPECT_EQ(count(4400), 0u);
    }
    stopAll();
  }
}

TEST_F(MasterClientGateTest, SessionSetUpLogsTheChunkSizeAndWarnsOfMastersWithoutNotifications) {
  for (TestbedVersion version : {TestbedVersion(2, 10, 1), TestbedVersion(2, 10, 2)}) {
    SCOPED_TRACE(version.toString());
    // Declared outside the capturing block because the logger writes to it through a raw pointer
    // and must be gone before the stream is.
    auto log = std::make_unique<std::ostringstream>();
    {
      ScopedLogger captured(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kInfo, TimePrecision::kSeconds));
      start(version, [](Configuration& c) { c.metawatchEnabled = true; });
      // Ends the session while the capture is still in place, so that messages of the shutdown
      // land in the stream too and the client no longer writes when the text is read below.
      stopAll();
    }
    const std::string text = log->str();
    // The test sets no chunk size, so this is the test master's default, 2^26 bytes.
    EXPECT_NE(text.find("The chunk size is 64 MiB"), std::string::npos) << text;
    const std::string warning =
        "Notifications on metadata changes were requested for the mounted subtree, but the master server (version "
        "2.10.1) does not support them; notifications will not be provided.";
    EXPECT_EQ(text.find(warning) != std::string::npos, version < TestbedVersion(2, 10, 2)) << text;
  }
}

// The registration packet has form 0 up to 2.14.0, form 5 from 2.14.1 and form 8 from 5.13.0. The
// fixture configures the flags 0xA; with form 0 the master ends up with 0 for them, with the later
// forms it keeps 0xA.
TEST_F(MasterClientGateTest, PasswordRegistrationFormFollowsTheMasterVersion) {
  struct Case {
    TestbedVersion version;
    uint32_t form;
    uint64_t flags;  // what the master keeps for the session
  } cases[] = {
      {{2, 14, 0}, 0, 0},
      {{2, 14, 1}, 5, 0xA},
      {{5, 12, 9}, 5, 0xA},
      {{5, 13, 0}, 8, 0xA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    start(c.version);
    const std::vector<LoggedPacket> logins = master_->log().ofType(4400);
    // Has to be an ASSERT, since front() on an empty vector is undefined. Exactly one login also
    // shows that the client did not try one form after another.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins.front().packet.packetVersion(), c.form);
    // Read from the master's session table under the client's own id, so this checks what arrived
    // and not what the client believes it sent.
    EXPECT_EQ(master_->sessions().find(client_->currentSessionId())->flags, c.flags);
    stopAll();
  }
}

TEST_F(MasterClientGateTest, SessionRefreshNeeds5111) {
  for (TestbedVersion version : {TestbedVersion(5, 11, 1), TestbedVersion(5, 11, 0)}) {
    SCOPED_TRACE(version.toString());
    start(version);
    const uint32_t sessionId = client_->currentSessionId();
    // Changes the record that the client's options were mapped from while the session is running.
    // Going from 0xA to 0x1A adds one bit, and that difference is what should make the client
    // refresh its session.
    configuration_->registrationFlags = 0x1A;
    // A refresh goes out in the dispatcher's next round, which a request of a caller that reads
    // its own reply need not bring about: the master is watched for it. Two requests that follow
    // give a refresh that should not go out every chance to be seen.
    const bool refreshed = master_->sessions().waitFor(
        [sessionId](const std::vector<TestbedSession>& sessions) {
          // Matches on the session id as well as the refresh count. The limit is ten seconds where
          // a refresh is due and zero where none is expected, so the old version costs no waiting
          // here.
          return std::any_of(sessions.begin(), sessions.end(),
                             [sessionId](const TestbedSession& s) { return s.id == sessionId && s.refreshes > 0; });
        },
        version >= TestbedVersion(5, 11, 1) ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(0));
    for (int i = 0; i < 2; ++i) {
      client_->getStatistics();
    }
    if (version >= TestbedVersion(5, 11, 1)) {
      EXPECT_TRUE(refreshed);
      // Exactly one refresh, although two more requests followed: once the new flags have been
      // sent, an unchanged value does not cause another.
      EXPECT_EQ(master_->sessions().find(sessionId)->refreshes, 1);
      EXPECT_EQ(master_->sessions().find(sessionId)->flags, 0x1Au);
    } else {
      EXPECT_EQ(master_->sessions().find(sessionId)->refreshes, 0);
      // Without a refresh the master goes on with the flags of the registration, even though the
      // client's record has changed.
      EXPECT_EQ(master_->sessions().find(sessionId)->flags, 0xAu);
    }
    stopAll();
  }
}

// The two requests have separate thresholds: close() sends 4600 from 2.11.3 and
// updateInodeAccess() sends 4602 from 2.12.1. Version 2.12.0 lies between them and must send the
// first but not the second. Below its threshold a call returns without sending or throwing, so
// callers need no version check of their own.
TEST_F(MasterClientGateTest, ReleaseAndAccessUpdatesNeedTheirMasterVersions) {
  for (TestbedVersion version : {TestbedVersion(2, 11, 2), TestbedVersion(2, 11, 3), TestbedVersion(2, 12, 0),
                                 TestbedVersion(2, 12, 1)}) {
    SCOPED_TRACE(version.toString());
    start(version);
    // Made anew in each round, because each master comes with its own namespace.
    const uint32_t inode = file();
    client_->close(inode);
    client_->updateInodeAccess(inode, SharingInfo{});
    EXPECT_EQ(count(4600), version >= TestbedVersion(2, 11, 3) ? 1u : 0u);
    EXPECT_EQ(count(4602), version >= TestbedVersion(2, 12, 1) ? 1u : 0u);
    stopAll();
  }
}

TEST_F(MasterClientGateTest, OpenWithSharingFallsBackToTheLegacyOpen) {
  for (TestbedVersion version : {TestbedVersion(2, 12, 0), TestbedVersion(2, 12, 1)}) {
    SCOPED_TRACE(version.toString());
    start(version);
    const uint32_t inode = file();
    // The lambda is called on the spot to build a default set of forms with one field changed: the
    // label the master reports when a file is opened.
    handlers_->setForms([] {
      MetadataReplyForms forms;
      forms.mediaLabel = "ssd";
      return forms;
    }());
    std::string label;
    client_->open(kCaller, inode, 0xFF, SharingInfo{}, label);
    if (version < TestbedVersion(2, 12, 1)) {
      EXPECT_EQ(count(4430), 0u);
      // The legacy request carries the open flags in its last byte and keeps the bits of 0x87: the
      // given 0xFF goes out as 0x87, without the bits of 0x78. The newer request below passes 0xFF
      // on unchanged.
      EXPECT_EQ(lastRequest(430).data.back(), 0x87);
      // The legacy reply has no label, so the client fills in "_", although the model holds "ssd".
      EXPECT_EQ(label, "_");
    } else {
      EXPECT_EQ(count(430), 0u);
      const TestbedPacket request = lastRequest(4430);
      EXPECT_EQ(request.data.size(), 29u);
      // The flags stand at byte 20 of 29, which leaves eight bytes behind them; the legacy form
      // has the flags last.
      EXPECT_EQ(request.data[20], 0xFF);
      EXPECT_EQ(label, "ssd");
    }
    stopAll();
  }
}

// The refusal is remembered for the whole process and not per client. This works in any test order
// because the fixture's SetUp() resets that memory; without the reset, an earlier refusal
// elsewhere would make the first call here return quietly.
TEST_F(MasterClientGateTest, BroadcastRefusalIsRaisedOncePerProcess) {
  start(TestbedVersion(2, 14, 3));
  EXPECT_EQ(messageThrownBy([&] { client_->broadcastMetadataChange(7, 0x40); }),
            "MasterClient::broadcastMetadataChange failed\n  caused by: master server (version 2.14.3) does not "
            "support broadcasting metadata changes; required master version is 2.14.4");
  // The same call again on the same master: the refusal was raised once, so now the change is
  // dropped without an error.
  EXPECT_NO_THROW(client_->broadcastMetadataChange(7, 0x40));
  stopAll();
  start(TestbedVersion(2, 14, 4));
  client_->broadcastMetadataChange(7, 0x40);
  client_->broadcastMetadataChange(8, 0x40);
  // Both changes must arrive, which shows that the remembered refusal does not silence a client
  // whose master does support broadcasts. The log is waited for, so the test does not depend on
  // the packets having arrived when the calls return.
  EXPECT_TRUE(master_->log().waitForCount(4559, 2, milliseconds(5000)));
}

// Read together, the cases give the bits. 0x02 asks for case-insensitive lookup and is sent from
// 2.14.5. 0x04 accompanies a configured symlink mode, and 0x01 is added for kNever, giving 0x05
// against 0x04 for kAlways. At 5.11.0 the configured mode is no longer sent, so kNever yields 0x00
// there.
TEST_F(MasterClientGateTest, LookupFlagsFollowTheMasterVersion) {
  struct Case {
    TestbedVersion version;
    FollowSymlinksMode configured;
    bool caseInsensitive;
    uint8_t flags;
  } cases[] = {
      {{2, 14, 4}, FollowSymlinksMode::kServerDefault, true, 0x00},
      {{2, 14, 5}, FollowSymlinksMode::kServerDefault, true, 0x02},
      {{5, 10, 9}, FollowSymlinksMode::kNever, false, 0x05},
      {{5, 10, 9}, FollowSymlinksMode::kAlways, false, 0x04},
      {{5, 11, 0}, FollowSymlinksMode::kNever, false, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    start(c.version, [&](Configuration& configuration) {
      configuration.clientSymlinks = c.configured;
      configuration.caseInsensitiveLookup = c.caseInsensitive;
    });
    file("F");
    client_->lookupAbsolutePath(kCaller, "F");
    const std::vector<uint8_t> fields = fieldsAfterId(lastRequest(4407));
    ASSERT_EQ(fields.size(), 4u + 4u + 2u + 1u + 8u);
    // Index 10 is the byte after the first 4 + 4 + 2. It holds for a path of one letter; a longer
    // path would move the flags.
    EXPECT_EQ(fields[10], c.flags);
    // The given mode is used whatever the master's version.
    client_->lookupAbsolutePath(kCaller, "F", FollowSymlinksMode::kNever);
    // The mask leaves out 0x02, which is also set where case-insensitive lookup applies: 0x07 &
    // 0x05 is still 0x05. Unlike the configured mode, a mode given as an argument is sent by the
    // oldest and the newest version in the table alike.
    EXPECT_EQ(fieldsAfterId(lastRequest(4407))[10] & 0x05, 0x05);
    stopAll();
  }
}

TEST_F(MasterClientGateTest, UnlinkAndRmdirUseTheirLegacyFormsBefore501) {
  for (TestbedVersion version : {TestbedVersion(5, 0, 0), TestbedVersion(5, 0, 1)}) {
    SCOPED_TRACE(version.toString());
    start(version);
    file("f");
    uint32_t dir = 0;
    ns().create(1, "d", 'd', 0755, 0, 0, dir);
    QarFileAttributes parent;
    // Starts as true so that the legacy path has to clear it: those replies bring no attributes of
    // the parent, and a caller must not use the untouched structure.
    bool haveParent = true;
    const bool legacy = version < TestbedVersion(5, 0, 1);
    client_->unlink(kCaller, 1, "f", parent, haveParent);
    EXPECT_EQ(haveParent, !legacy);
    client_->rmdir(kCaller, 1, "d", parent, haveParent);
    EXPECT_EQ(haveParent, !legacy);
    EXPECT_EQ(count(420), legacy ? 1u : 0u);
    EXPECT_EQ(count(422), legacy ? 1u : 0u);
    EXPECT_EQ(count(4424), legacy ? 0u : 1u);
    EXPECT_EQ(count(4426), legacy ? 0u : 1u);
    if (legacy) {
      // The first 1 is the one-letter name, the rest is the fixed part of the request: 17 bytes in
      // the legacy form, 25 in the newer one.
      EXPECT_EQ(lastRequest(420).data.size(), 1u + 17u);
      // Under the legacy form a name of 300 bytes ends as kNameTooLong. The newer rename form,
      // tested further down, sends an overlong name and leaves the answer to the master.
      EXPECT_EQ(statusThrownBy([&] { client_->unlink(kCaller, 1, std::string(300, 'x'), parent, haveParent); }),
                kNameTooLong);
    } else {
      EXPECT_EQ(lastRequest(4424).data.size(), 1u + 25u);
    }
    stopAll();
  }
}

// Against a master below 5.1.0 a project quota reads as an empty record, without a request and
// without an error. Callers therefore see "no limits" and not a failure.
TEST_F(MasterClientGateTest, ProjectQuotasNeed510) {
  for (TestbedVersion version : {TestbedVersion(5, 0, 9), TestbedVersion(5, 1, 0)}) {
    SCOPED_TRACE(version.toString());
    start(version);
    NodeQuota quota;
    quota.ownerType = 2;
    quota.ownerId = 1;
    // The fifth value of the model's quota is the one the client returns as sizeLimit; 77 is
    // merely easy to recognise.
    quota.values[4] = 77;
    ns().setQuota(quota);
    const QuotaInformation result = client_->getQuota(kCaller, 1, QuotaOwnerType::kProject);
    if (version < TestbedVersion(5, 1, 0)) {
      EXPECT_EQ(result, QuotaInformation{});
      EXPECT_EQ(count(1541), 0u);
    } else {
      EXPECT_EQ(result.sizeLimit, 77u);
      EXPECT_EQ(count(1541), 1u);
    }
    stopAll();
  }
}

TEST_F(MasterClientGateTest, GetPermissionsNeeds544) {
  start(TestbedVersion(5, 4, 3));
  // Unlike project quotas, a missing permissions request is reported to the caller, as
  // kOperationNotSupported. The count below shows that the client decided this itself without
  // asking the master.
  EXPECT_EQ(statusThrownBy([&] { client_->getPermissions(kCaller, 1); }), kOperationNotSupported);
  EXPECT_EQ(count(4622), 0u);
  stopAll();
  start(TestbedVersion(5, 4, 4));
  client_->getPermissions(kCaller, 1);
  const std::vector<uint8_t> fields = fieldsAfterId(lastRequest(4622));
  ASSERT_EQ(fields.size(), 20u);
  // Of the 20 bytes after the message id, the last 8 must go out as zeros. The size is asserted
  // first because begin() + 12 must not run past the end.
  EXPECT_EQ(std::vector<uint8_t>(fields.begin() + 12, fields.end()), std::vector<uint8_t>(8, 0));
}

TEST_F(MasterClientGateTest, RenameUsesTheLegacyFormBefore546) {
  for (TestbedVersion version : {TestbedVersion(5, 4, 5), TestbedVersion(5, 4, 6)}) {
    SCOPED_TRACE(version.toString());
    start(version);
    const uint32_t inode = file("a");
    QarFileAttributes source;
    QarFileAttributes destination;
    // Starts as false, so the newer form has to set it once the attributes of both parents have
    // been read; with the legacy form it stays false.
    bool have = false;
    const QarNodeInfo moved = client_->rename(kCaller, 1, "a", 1, "b", source, destination, have);
    EXPECT_EQ(moved.inode, inode);
    const bool legacy = version < TestbedVersion(5, 4, 6);
    EXPECT_EQ(have, !legacy);
    EXPECT_EQ(count(424), legacy ? 1u : 0u);
    EXPECT_EQ(count(4428), legacy ? 0u : 1u);
    if (!legacy) {
      // The two single bytes are the one-letter names "a" and "b"; the remaining 34 bytes do not
      // depend on the names.
      EXPECT_EQ(lastRequest(4428).data.size(), 1u + 1u + 34u);
      // A long source name goes to a new master unchecked; the master refuses the missing entry.
      EXPECT_EQ(statusThrownBy(
                    [&] { client_->rename(kCaller, 1, std::string(256, 's'), 1, "c", source, destination, have); }),
                kNoSuchFileOrDirectory);
    }
    stopAll();
  }
}

// From 5.4.9 both requests go out as version 1 with one more byte at the end, the mtime mode: 21
// bytes in place of 20 for the start of a write and 33 in place of 32 for its end. An older master
// gets version 0, so the wish to keep the mtime is not transmitted to it.
TEST_F(MasterClientGateTest, ChunkWritesCarryTheMtimeModeFrom549) {
  for (TestbedVersion version : {TestbedVersion(5, 4, 8), TestbedVersion(5, 4, 9)}) {
    SCOPED_TRACE(version.toString());
    start(version);
    const uint32_t inode = file();
    const WriteChunkResult lock = client_->writeChunk(inode, 0, 0, MtimeUpdateMode::kKeepMtime);
    // Uses the chunk and lock ids that the master just handed out, because the model checks the
    // lock and may refuse a made-up one.
    client_->writeChunkEnd(lock.chunkId, inode, lock.lockId, 10, MtimeUpdateMode::kKeepMtime);
    const bool withMode = version >= TestbedVersion(5, 4, 9);
    const TestbedPacket write = lastRequest(1434);
    const TestbedPacket end = lastRequest(1436);
    EXPECT_EQ(write.packetVersion(), withMode ? 1u : 0u);
    EXPECT_EQ(write.data.size(), withMode ? 21u : 20u);
    EXPECT_EQ(end.packetVersion(), withMode ? 1u : 0u);
    EXPECT_EQ(end.data.size(), withMode ? 33u : 32u);
    if (withMode) {
      EXPECT_EQ(write.data.back(), 1);
      EXPECT_EQ(end.data.back(), 1);
    }
    stopAll();
  }
}

// ---- Reply rules and failure wrapping. ----

class MasterClientReplyTest : public MasterClientFixture {
 protected:
  // The base SetUp() must run first: it initialises APR, which the session needs. The entries come
  // after start(), because the namespace exists once the master has been created. A test that
  // calls stopAll() and starts another master gets an empty namespace, so inode_ and dir_ mean
  // nothing there.
  void SetUp() override {
    MasterClientFixture::SetUp();
    start();
    ns().create(1, "f", 'f', 0644, kUid, kGid, inode_);
    ns().create(1, "d", 'd', 0755, kUid, kGid, dir_);
  }

  // Expects a wrapped decoding failure, reported as a protocol error of the answering master.
  void expectProtocolError(uint32_t requestType, const std::function<void()>& call, const std::string& expected) {
    // The whole text is compared, so both the operation's name and the cause are fixed. The wait
    // follows at once because waitForDroppedConnection() looks up the connection of the last
    // request of this type; another such request in between would make it watch the wrong link.
    EXPECT_EQ(messageThrownBy(call), expected);
    EXPECT_TRUE(waitForDroppedConnection(requestType)) << "the faulty link was not dropped";
  }

  uint32_t inode_ = 0;
  uint32_t dir_ = 0;
};

// These operations return data when they succeed, so a bare status in place of the data is thrown
// even if it is 0: the caller sees a QarError whose status is kOk. Treating 0 as success would
// hand back a result that was never filled in.
TEST_F(MasterClientReplyTest, StatusInPlaceOfDataIsThrownEvenWhenZero) {
  struct Case {
    const char* what;
    uint32_t requestType;
    std::function<void()> call;
  } cases[] = {
      {"setattr", 410, [&] { client_->setattr(kCaller, inode_, 0, 0, 0, 0, 0, 0, kClientSugidClearMode); }},
      {"readlink", 412, [&] { client_->readlink(inode_); }},
      {"symlink", 414, [&] { client_->symlink(kCaller, 1, "s", "t"); }},
      {"readDir", 428, [&] { client_->readDir(kCaller, 1); }},
      {"open", 430, [&] { client_->open(kCaller, inode_, 1); }},
      {"getxattr", 478, [&] { client_->getxattr(kCaller, inode_, "user.a"); }},
      {"xattrLength", 478, [&] { client_->xattrLength(kCaller, inode_, "user.a"); }},
      {"mkdir", 1418, [&] { client_->mkdir(kCaller, 1, "x", 0755, 0, false); }},
      {"readChunk", 1432, [&] { client_->readChunk(inode_, 0); }},
      {"writeChunk", 1434, [&] { client_->writeChunk(inode_, 0, 0, MtimeUpdateMode::kUpdateMtime); }},
      {"truncate", 1464, [&] { client_->truncate(kCaller, inode_, true, 0); }},
      {"truncateEnd", 1497, [&] { client_->truncateEnd(kCaller, inode_, 0, 1); }},
      {"getAclXattr", 1533, [&] { client_->getAclXattr(kCaller, inode_, AclType::kAccess); }},
      {"lookup", 4407, [&] { client_->lookupAbsolutePath(kCaller, "f"); }},
      {"sharingOpen", 4430,
       [&] {
         std::string label;
         client_->open(kCaller, inode_, 1, SharingInfo{}, label);
       }},
      {"listLocks", 4576, [&] { client_->listLocks(inode_); }},
      {"setPermissions", 4620, [&] { client_->setPermissions(kCaller, dir_, SetPermissionsRequest{}); }},
      {"subtreeGetFlags", 4640, [&] { client_->subtreeGetFlags(kCaller, dir_); }},
      {"readObject", 4636, [&] { client_->readObject(inode_); }},
  };
  for (const Case& c : cases) {
    // Each scripted action serves one request, so it is added directly before its call. A bare
    // status is a well-formed reply, which is why no wait for a dropped link is needed between the
    // cases.
    master_->script().add(c.requestType, ScriptAction::withStatus(0));
    EXPECT_EQ(statusThrownBy(c.call), kOk) << c.what;
    // A non-zero status reaches the caller unchanged and as a QarError, without the
    // "MasterClient::... failed" wrapping that decoding failures get.
    master_->script().add(c.requestType, ScriptAction::withStatus(kNotMaster));
    EXPECT_EQ(statusThrownBy(c.call), kNotMaster) << c.what;
  }
}

// The counterpart of the test above: these replies carry nothing but a status, so 0 is their
// success and must not throw.
TEST_F(MasterClientReplyTest, StatusOnlyRepliesSucceedOnZero) {
  struct Case {
    const char* what;
    uint32_t requestType;
    std::function<void()> call;
  } cases[] = {
      {"access", 404, [&] { client_->access(kCaller, inode_, 4); }},
      {"setxattr", 480, [&] { client_->setxattr(kCaller, inode_, "user.a", "1", SetxattrMode::kCreateOrReplace); }},
      {"writeChunkEnd", 1436, [&] { client_->writeChunkEnd(1, inode_, 1, 0, MtimeUpdateMode::kUpdateMtime); }},
      {"setAcl", 1531, [&] { client_->setAcl(kCaller, inode_, AclType::kAccess, "x"); }},
      {"exchangeData", 4484, [&] { client_->exchangeData(kCaller, inode_, inode_); }},
      {"subscribe", 4554, [&] { client_->subscribeForChanges(1, 1, 1); }},
      {"lockFile", 4570, [&] { client_->lockFile(inode_, FileLockMode::kShared, BlockingMode::kBlocking); }},
      {"subtreeSetFlags", 4638, [&] { client_->subtreeSetFlags(kCaller, dir_, 1, 1); }},
      {"makeObjectStorageStub", 4632, [&] { client_->makeObjectStorageStub(kCaller, inode_, 0); }},
  };
  for (const Case& c : cases) {
    master_->script().add(c.requestType, ScriptAction::withStatus(0));
    EXPECT_NO_THROW(c.call()) << c.what;
    master_->script().add(c.requestType, ScriptAction::withStatus(kPermissionDenied));
    EXPECT_EQ(statusThrownBy(c.call), kPermissionDenied) << c.what;
  }
}

// A reply version the client does not list is a decoding failure, so it is wrapped with the
// operation's name and costs the link. The name comes from the method that decodes the reply:
// lookupAbsolutePath() reports itself as lookupRelativePath.
TEST_F(MasterClientReplyTest, UnlistedVersionsAreDecodingFailures) {
  struct Case {
    const char* what;
    uint32_t requestType;
    uint32_t version;
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {"readChunk", 1432, 2, [&] { client_->readChunk(inode_, 0); },
       "MasterClient::readChunk failed\n  caused by: expected packet version 1, got 2"},
      {"truncate", 1464, 3, [&] { client_->truncate(kCaller, inode_, true, 0); },
       "MasterClient::truncate failed\n  caused by: expected packet version 0, got 3"},
      {"truncateEnd", 1497, 2, [&] { client_->truncateEnd(kCaller, inode_, 0, 1); },
       "MasterClient::truncateEnd failed\n  caused by: expected packet version 0, got 2"},
      {"lookup", 4407, 3, [&] { client_->lookupAbsolutePath(kCaller, "f"); },
       "MasterClient::lookupRelativePath failed\n  caused by: expected packet version 0, got 3"},
      {"listLocks", 4576, 2, [&] { client_->listLocks(inode_); },
       "MasterClient::listLocks failed\n  caused by: expected packet version 1, got 2"},
      {"sharingOpen", 4430, 3,
       [&] {
         std::string label;
         client_->open(kCaller, inode_, 1, SharingInfo{}, label);
       },
       "MasterClient::open (with sharing info) failed\n  caused by: expected packet version 0, got 3"},
      {"mkdir", 1418, 2, [&] { client_->mkdir(kCaller, 1, "y", 0755, 0, false); },
       "MasterClient::mkdir failed\n  caused by: expected packet version 0, got 2"},
      {"getPermissions", 4622, 0, [&] { client_->getPermissions(kCaller, inode_); },
       "MasterClient::getPermissions failed\n  caused by: expected packet version 1, got 0"},
      {"iolimit", 1529, 0, [&] { client_->iolimit(kCaller, "g", 1); },
       "MasterClient::iolimit failed\n  caused by: expected packet version 1, got 0"},
      {"getAclXattr", 1533, 3, [&] { client_->getAclXattr(kCaller, inode_, AclType::kAccess); },
       "MasterClient::getAclXattr failed\n  caused by: expected packet version 0, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One faulty reply is scripted per case. The helper then waits for the link to go before the
    // next case sends its request.
    master_->script().add(c.requestType, ScriptAction::wrongVersion(c.version));
    expectProtocolError(c.requestType, c.call, c.expected);
  }
}

// The name in each case must equal the one in the client's message, which makes the table a check
// against names copied from a neighbouring method. Version 9 is listed by none of these replies,
// so one fault serves them all.
TEST_F(MasterClientReplyTest, EveryNewStyleOperationNamesItselfInItsFailures) {
  uint32_t sub = 0;
  // Gives the rmdir case an entry of its own inside dir_, apart from the ones the other cases use.
  ns().create(dir_, "sub", 'd', 0755, kUid, kGid, sub);
  QarFileAttributes a;
  QarFileAttributes b;
  bool have = false;
  std::string label;
  struct Case {
    const char* name;
    uint32_t type;
    std::function<void()> call;
  } cases[] = {
      {"getQuota", 1541, [&] { client_->getQuota(kCaller, 1, QuotaOwnerType::kGroup); }},
      {"lookupRelativePath", 4407,
       [&] {
         client_->lookupRelativePath(kCaller, 1, "f", FollowSymlinksMode::kServerDefault,
                                     CaseSensitivity::kCaseSensitive);
       }},
      {"subscribeForChanges", 4554, [&] { client_->subscribeForChanges(1, 1, 1); }},
      {"unsubscribeFromChanges", 4556, [&] { client_->unsubscribeFromChanges(1); }},
      {"lockFile", 4570, [&] { client_->lockFile(inode_, FileLockMode::kShared, BlockingMode::kBlocking); }},
      {"unlockFile", 4572, [&] { client_->unlockFile(inode_); }},
      {"updateRangeLocks", 4590, [&] { client_->updateRangeLocks(inode_, BlockingMode::kBlocking, {}); }},
      {"canLockFileRange", 4593, [&] { client_->canLockFileRange(inode_, LockedRange{}); }},
      {"listOpenFiles", 4578, [&] { client_->listOpenFiles(inode_); }},
      {"close", 4600, [&] { client_->close(inode_); }},
      {"updateInodeAccess", 4602, [&] { client_->updateInodeAccess(inode_, SharingInfo{}); }},
      {"mknod", 1416, [&] { client_->mknod(kCaller, 1, "n", 0644, 0, QarFileType::kFile, 0); }},
      {"rename", 4428, [&] { client_->rename(kCaller, 1, "f", 1, "g", a, b, have); }},
      {"unlink", 4424, [&] { client_->unlink(kCaller, 1, "f", a, have); }},
      {"rmdir", 4426, [&] { client_->rmdir(kCaller, dir_, "sub", a, have); }},
      {"canUnlink", 4420, [&] { client_->canUnlink(kCaller, 1, "f"); }},
      {"canRmdir", 4422, [&] { client_->canRmdir(kCaller, 1, "d"); }},
      {"setAcl", 1531, [&] { client_->setAcl(kCaller, inode_, AclType::kAccess, "x"); }},
      {"deleteAcl", 1535, [&] { client_->deleteAcl(kCaller, inode_, AclType::kAccess); }},
      {"setPermissions", 4620, [&] { client_->setPermissions(kCaller, dir_, SetPermissionsRequest{}); }},
      {"readObject", 4636, [&] { client_->readObject(inode_); }},
      {"writeChunk", 1434, [&] { client_->writeChunk(inode_, 0, 0, MtimeUpdateMode::kUpdateMtime); }},
      {"writeChunkEnd", 1436, [&] { client_->writeChunkEnd(1, inode_, 1, 0, MtimeUpdateMode::kUpdateMtime); }},
      {"exchangeData", 4484, [&] { client_->exchangeData(kCaller, inode_, inode_); }},
      {"subtreeSetSpecialIds", 4596, [&] { client_->subtreeSetSpecialIds(kCaller, dir_, 1, SpecialIdRole{}, {}); }},
      {"subtreeGetSpecialIds", 4598, [&] { client_->subtreeGetSpecialIds(kCaller, dir_, 1, SpecialIdRole{}); }},
      {"subtreeSetFlags", 4638, [&] { client_->subtreeSetFlags(kCaller, dir_, 1, 1); }},
      {"subtreeGetFlags", 4640, [&] { client_->subtreeGetFlags(kCaller, dir_); }},
      {"createObjectStorageLink", 4624,
       [&] { client_->createObjectStorageLink(kCaller, inode_, 0, ObjectStorageLink::AmazonS3Metadata{}); }},
      {"getObjectStorageLink", 4626, [&] { client_->getObjectStorageLink(kCaller, inode_); }},
      {"deleteObjectStorageLink", 4628, [&] { client_->deleteObjectStorageLink(kCaller, inode_, 0); }},
      {"findObjectStorageLinks", 4630, [&] { client_->findObjectStorageLinks(kCaller, dir_, 0, {}); }},
      {"makeObjectStorageStub", 4632, [&] { client_->makeObjectStorageStub(kCaller, inode_, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    master_->script().add(c.type, ScriptAction::wrongVersion(9));
    const std::string message = messageThrownBy(c.call);
    // Stops before the expected version, since that number differs between operations; the
    // received one, 9, is checked separately.
    const std::string prefix = std::string("MasterClient::") + c.name + " failed\n  caused by: expected packet version ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find(", got 9"), std::string::npos) << message;
    // The next request must not meet the link being dropped, or it would be sent again elsewhere.
    EXPECT_TRUE(waitForDroppedConnection(c.type));
  }
}

// Legacy replies have no version that could be wrong, so a bad length provokes the failure. The
// extended attribute calls share helpers, and the helper's name is what appears: xattrListLength()
// fails as doGetXattrLength, listxattr() as doGetXattr and removexattr() as doSetOrRemoveXattr.
TEST_F(MasterClientReplyTest, EveryLegacyOperationNamesItselfInItsFailures) {
  struct Case {
    const char* name;
    uint32_t type;
    std::function<void()> call;
  } cases[] = {
      {"getStatistics", 402, [&] { client_->getStatistics(); }},
      {"readDir", 428, [&] { client_->readDir(kCaller, 1); }},
      {"access", 404, [&] { client_->access(kCaller, inode_, 4); }},
      {"makeSnapshot", 468, [&] { client_->makeSnapshot(kCaller, 1, "s", dir_, false); }},
      {"setattr", 410, [&] { client_->setattr(kCaller, inode_, 0, 0, 0, 0, 0, 0, kClientSugidClearMode); }},
      {"open", 430, [&] { client_->open(kCaller, inode_, 1); }},
      {"readlink", 412, [&] { client_->readlink(inode_); }},
      {"symlink", 414, [&] { client_->symlink(kCaller, 1, "s", "t"); }},
      {"link", 426, [&] { client_->link(kCaller, 1, "l", inode_); }},
      {"doGetXattrLength", 478, [&] { client_->xattrListLength(kCaller, inode_); }},
      {"doGetXattr", 478, [&] { client_->listxattr(kCaller, inode_); }},
      {"doSetOrRemoveXattr", 480, [&] { client_->removexattr(kCaller, inode_, "user.a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Six data bytes: one too many for a status, too few for any data form.
    WireWriter fields;
    fields.u8(0).u8(0);
    // A reply's type is its request's type plus one, as in 402 and 403. The message id written by
    // legacyReply() is a placeholder that answerWith() replaces with the request's.
    answerWith(c.type, legacyReply(c.type + 1, fields));
    const std::string message = messageThrownBy(c.call);
    EXPECT_EQ(message.rfind(std::string("MasterClient::") + c.name + " failed\n  caused by: ", 0), 0u) << message;
    EXPECT_TRUE(waitForDroppedConnection(c.type));
    // The fixed answer would otherwise stay in place for later requests of this type.
    master_->operations().remove(c.type);
  }
}

// An exception to the rule for unlisted versions: here the reply becomes the plain status
// kOperationNotSupported, and the link is kept.
TEST_F(MasterClientReplyTest, ObjectStorageAccessAnswersUnknownVersionsWithUnsupported) {
  master_->script().add(4634, ScriptAction::wrongVersion(2));
  EXPECT_EQ(statusThrownBy([&] { client_->getObjectStorageLinkAccess("0123456789"); }), kOperationNotSupported);
  // Ten bytes of link text and 13 bytes around them.
  EXPECT_EQ(lastRequest(4634).data.size(), 23u);
  EXPECT_TRUE(connectionOfLastRequestOpen(4634));
}

TEST_F(MasterClientReplyTest, DetailedStatusesOfObjectStorageLinks) {
  try {
    // The model has no link for this file. The failure arrives as a QarDetailedError, which
    // carries two texts besides the status.
    client_->getObjectStorageLink(kCaller, inode_);
    FAIL();
  } catch (const QarDetailedError& e) {
    EXPECT_EQ(e.status(), kNoSuchFileOrDirectory);
  }
  WireWriter fields;
  // Status 0 with two empty texts is still the status form and not a link, so it is thrown as kOk,
  // in line with the plain statuses above.
  fields.u8(0).string("").string("");
  answerWith(4626, newStyleReply(4627, 0, fields));
  try {
    client_->getObjectStorageLink(kCaller, inode_);
    FAIL();
  } catch (const QarDetailedError& e) {
    EXPECT_EQ(e.status(), kOk);
  }
  WireWriter refusal;
  // Status 3 is kNoSuchFileOrDirectory. The two texts differ so that swapping first() and second()
  // would be noticed.
  refusal.u8(3).string("x").string("y");
  answerWith(4628, newStyleReply(4629, 0, refusal));
  try {
    client_->deleteObjectStorageLink(kCaller, inode_, 0);
    FAIL();
  } catch (const QarDetailedError& e) {
    EXPECT_EQ(e.status(), kNoSuchFileOrDirectory);
    EXPECT_EQ(e.first(), "x");
    EXPECT_EQ(e.second(), "y");
  }
}

TEST_F(MasterClientReplyTest, SpecialStatusesAndShapes) {
  // getAclXattr: 38 is an empty value, 0 an error.
  master_->script().add(1533, ScriptAction::withStatus(kAttributeNotFound));
  // A missing ACL is an ordinary answer for this call, so the caller gets an empty string and
  // needs no handler.
  EXPECT_EQ(client_->getAclXattr(kCaller, inode_, AclType::kAccess), "");
  // canLockFileRange: status 0 no conflict, 60 thrown.
  EXPECT_EQ(client_->canLockFileRange(inode_, LockedRange{}), nullptr);
  master_->script().add(4593, ScriptAction::withStatus(kResourceAlreadyLocked));
  EXPECT_EQ(statusThrownBy([&] { client_->canLockFileRange(inode_, LockedRange{}); }), kResourceAlreadyLocked);
  // canUnlink returns the status.
  master_->script().add(4420, ScriptAction::withStatus(kDirectoryNotEmpty));
  // The one call here that hands a non-zero status back as its result, so its callers must look at
  // the return value.
  EXPECT_EQ(client_->canUnlink(kCaller, 1, "f"), kDirectoryNotEmpty);
  // unlink: a version-0 status 0 succeeds without the parent's attributes, status 3 is thrown.
  MetadataReplyForms forms;
  forms.unlinkWithAttributes = false;
  handlers_->setForms(forms);
  QarFileAttributes parent;
  bool haveParent = true;
  // The master is new enough for the newer request but answers in the form without attributes, so
  // the flag depends on the reply as well as on the master's version.
  client_->unlink(kCaller, 1, "f", parent, haveParent);
  EXPECT_FALSE(haveParent);
  // The same call a second time: the first one removed "f" from the model, so the entry is now
  // missing.
  EXPECT_EQ(statusThrownBy([&] { client_->unlink(kCaller, 1, "f", parent, haveParent); }), kNoSuchFileOrDirectory);
}

// The finding lookups answer "no such entry" as a status and leave the result alone; every other
// status is thrown as by the throwing lookups, which still throw "no such entry" too; a bad reply,
// even a status form carrying "no such entry", fails in the throwing lookup's words and drops the
// link.
TEST_F(MasterClientReplyTest, FindingLookupsReturnOnlyNoSuchEntry) {
  // A value no entry of this small namespace has, so a result that was written to by mistake is
  // recognised.
  constexpr uint32_t kUntouched = 0x5eed;
  QarLookupResult out;
  auto findAbsolute = [&](const std::string& path) {
    // Set again before each lookup, as a successful one leaves a real inode behind.
    out.inode = kUntouched;
    return client_->findAbsolutePath(kCaller, path, out);
  };
  auto findRelative = [&](const std::string& path) {
    out.inode = kUntouched;
    return client_->findRelativePath(kCaller, 1, path, FollowSymlinksMode::kServerDefault,
                                     CaseSensitivity::kCaseSensitive, out);
  };
  // The two lambdas have different types; wrapping them in the same std::function type lets one
  // loop run both. The relative one starts at inode 1, so both find the same "f".
  for (const auto& find : {std::function<QarStatus(const std::string&)>(findAbsolute),
                           std::function<QarStatus(const std::string&)>(findRelative)}) {
    EXPECT_EQ(find("f"), kOk);
    EXPECT_EQ(out.inode, inode_);
    EXPECT_EQ(find("absent"), kNoSuchFileOrDirectory);
    EXPECT_EQ(out.inode, kUntouched);
    for (uint8_t status : {uint8_t{0}, uint8_t{kPermissionDenied}, uint8_t{kNotMaster}}) {
      SCOPED_TRACE(int(status));
      master_->script().add(4407, ScriptAction::withStatus(status));
      EXPECT_EQ(statusThrownBy([&] { find("f"); }), status);
      EXPECT_EQ(out.inode, kUntouched);
    }
    master_->script().add(4407, ScriptAction::wrongVersion(3));
    // Both lookups end in the same decoder, so the message is the same for each of them.
    EXPECT_EQ(messageThrownBy([&] { find("f"); }),
              "MasterClient::lookupRelativePath failed\n  caused by: expected packet version 0, got 3");
    EXPECT_TRUE(waitForDroppedConnection(4407));
    EXPECT_EQ(out.inode, kUntouched);
  }
  EXPECT_EQ(statusThrownBy([&] { client_->lookupAbsolutePath(kCaller, "absent"); }), kNoSuchFileOrDirectory);
  EXPECT_EQ(statusThrownBy([&] {
              client_->lookupRelativePath(kCaller, 1, "absent", FollowSymlinksMode::kServerDefault,
                                          CaseSensitivity::kCaseSensitive);
            }),
            kNoSuchFileOrDirectory);
  // A status form one byte too long, whose status is "no such entry".
  answerWith(4407, newStyleReply(4408, 0, WireWriter().u8(kNoSuchFileOrDirectory).u8(0)));
  const std::string message = messageThrownBy([&] { findAbsolute("f"); });
  EXPECT_EQ(message.rfind("MasterClient::lookupRelativePath failed\n  caused by: ", 0), 0u) << message;
  EXPECT_NE(message.find("buffer longer than expected"), std::string::npos) << message;
  EXPECT_TRUE(waitForDroppedConnection(4407));
  EXPECT_EQ(out.inode, kUntouched);
}

// Inode 0 and the root can never be a named entry of a directory, so replies claiming that are
// treated like undecodable ones. The replies are canned, so names such as "e" or "d/e" need not
// exist in the model.
TEST_F(MasterClientReplyTest, EntryRepliesNamingInodeZeroOrTheRootAreProtocolErrors) {
  // The reply of each kind carrying `inode` where the new or found entry stands.
  auto nodeInfo = [](uint32_t inode) {
    WireWriter fields;
    fields.u32(inode);
    MetadataHandlers::writeAttributes(fields, NodeAttributes{});
    return fields;
  };
  // A listing of the root whose entry "e" carries `inode`; its "." and ".." are the root itself.
  auto rootListing = [](uint32_t inode) {
    WireWriter fields;
    // "." and ".." may name the root, so both rightly carry inode 1. The client has to judge by
    // the entry's name and not refuse inode 1 throughout the listing.
    for (const auto& [name, entryInode] : {std::pair<std::string, uint32_t>{".", 1}, {"..", 1}, {"e", inode}}) {
      fields.shortString(name).u32(entryInode);
      MetadataHandlers::writeAttributes(fields, NodeAttributes{});
    }
    return fields;
  };
  struct Case {
    // Becomes part of the expected message, so it must be the name the client reports for the
    // call.
    const char* what;
    uint32_t requestType;
    std::function<TestbedPacket(uint32_t inode)> reply;
    std::function<uint32_t()> call;
  } cases[] = {
      {"lookupRelativePath", 4407, [&](uint32_t inode) { return newStyleReply(4408, 2, nodeInfo(inode).string("e")); },
       [&] {
         return client_
             ->lookupRelativePath(kCaller, 1, "e", FollowSymlinksMode::kNever, CaseSensitivity::kCaseSensitive)
             .inode;
       }},
      {"lookupRelativePath", 4407, [&](uint32_t inode) { return newStyleReply(4408, 1, nodeInfo(inode)); },
       [&] {
         return client_
             ->lookupRelativePath(kCaller, 1, "d/e", FollowSymlinksMode::kNever, CaseSensitivity::kCaseSensitive)
             .inode;
       }},
      {"symlink", 414, [&](uint32_t inode) { return legacyReply(415, nodeInfo(inode)); },
       [&] { return client_->symlink(kCaller, 1, "s", "t").inode; }},
      {"link", 426, [&](uint32_t inode) { return legacyReply(427, nodeInfo(inode)); },
       [&] { return client_->link(kCaller, 1, "l", inode_).inode; }},
      {"mknod", 1416, [&](uint32_t inode) { return newStyleReply(1417, 1, nodeInfo(inode)); },
       [&] { return client_->mknod(kCaller, 1, "n", 0644, 0, QarFileType::kFile, 0).inode; }},
      {"mkdir", 1418, [&](uint32_t inode) { return newStyleReply(1419, 1, nodeInfo(inode)); },
       [&] { return client_->mkdir(kCaller, 1, "x", 0755, 0, false).inode; }},
      {"rename", 4428,
       [&](uint32_t inode) {
         // A rename reply has three parts: the moved node, followed by two further blocks of
         // attributes, one for each parent directory.
         WireWriter fields = nodeInfo(inode);
         MetadataHandlers::writeAttributes(fields, NodeAttributes{});
         MetadataHandlers::writeAttributes(fields, NodeAttributes{});
         return newStyleReply(4429, 1, fields);
       },
       [&] {
         QarFileAttributes source;
         QarFileAttributes destination;
         bool have = false;
         return client_->rename(kCaller, 1, "f", 1, "g", source, destination, have).inode;
       }},
      {"readDir", 428, [&](uint32_t inode) { return legacyReply(429, rootListing(inode)); },
       [&] { return client_->readDir(kCaller, 1).back().inode; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t refused : {0u, 1u}) {
      answerWith(c.requestType, c.reply(refused));
      expectProtocolError(c.requestType, c.call,
                          std::string("MasterClient::") + c.what + " failed\n  caused by: the master named inode " +
                              std::to_string(refused) + " as an entry of a directory");
    }
    // The same reply with inode 2 is accepted, which shows that the refusals above come from the
    // inode and not from the shape of the reply.
    answerWith(c.requestType, c.reply(2));
    EXPECT_EQ(c.call(), 2u);
  }
  // A path that may resolve to the root takes it; inode 0 stays refused.
  answerWith(4407, newStyleReply(4408, 2, nodeInfo(1).string("")));
  // The last component is "..", which can lead to the root, so inode 1 is a correct answer here
  // although it was refused for a plain name.
  EXPECT_EQ(client_->lookupRelativePath(kCaller, 1, "d/..", FollowSymlinksMode::kNever, CaseSensitivity::kCaseSensitive)
                .inode,
            1u);
  EXPECT_EQ(client_->lookupAbsolutePath(kCaller, "/").inode, 1u);
  // The same name "e" that was refused with kNever: when symlinks are followed, the entry may be a
  // link to the root.
  EXPECT_EQ(
      client_->lookupRelativePath(kCaller, 1, "e", FollowSymlinksMode::kAlways, CaseSensitivity::kCaseSensitive).inode,
      1u);
  answerWith(4407, newStyleReply(4408, 2, nodeInfo(0).string("")));
  expectProtocolError(
      4407, [&] { client_->lookupAbsolutePath(kCaller, "/"); },
      "MasterClient::lookupRelativePath failed\n  caused by: the master named inode 0 as an entry of a "
      "directory");
}

TEST_F(MasterClientReplyTest, DataVersionsWithoutOptionalFields) {
  MetadataReplyForms forms;
  forms.lookupVersion = 1;
  forms.sharingOpenVersion = 1;
  handlers_->setForms(forms);
  const QarLookupResult result = client_->lookupAbsolutePath(kCaller, "f");
  EXPECT_EQ(result.inode, inode_);
  // Lookup replies of version 1 carry no name, so the field is left empty.
  EXPECT_EQ(result.name, "");
  std::string label = "x";
  client_->open(kCaller, inode_, 1, SharingInfo{}, label);
  // Shows the difference between no label and an empty one: version 1 has no such field and yields
  // "_", while version 2 with an empty label yields an empty string further down. Starting from
  // "x" proves that the client wrote the value in both cases.
  EXPECT_EQ(label, "_");
  forms.sharingOpenVersion = 2;
  forms.mediaLabel = "";
  handlers_->setForms(forms);
  label = "x";
  client_->open(kCaller, inode_, 1, SharingInfo{}, label);
  EXPECT_EQ(label, "");
}

TEST_F(MasterClientReplyTest, WriteChunkResultTakesTheLockIdFromTheFourthField) {
  WireWriter fields;
  // The order is file length 7, chunk id 5, chunk version 3, lock id 9 and the number of
  // locations, 2. The values differ, so reading a neighbouring field shows at once. A readChunk
  // reply has no lock id, and its count stands where the lock id is here.
  fields.u64(7).u64(5).u32(3).u32(9).u32(2);
  fields.u32(0x0A000001).u16(9422).u8(0);
  fields.u32(0x0A000002).u16(9423).u8(0);
  answerWith(1434, newStyleReply(1435, 1, fields));
  const WriteChunkResult result = client_->writeChunk(inode_, 0, 0, MtimeUpdateMode::kUpdateMtime);
  EXPECT_EQ(result.fileLength, 7u);
  EXPECT_EQ(result.chunkId, 5u);
  EXPECT_EQ(result.chunkVersion, 3u);
  EXPECT_EQ(result.lockId, 9u);
  // Asserted because the next check indexes the second location. Its port also shows that the byte
  // at the end of the first location was consumed; otherwise the second would be read shifted.
  ASSERT_EQ(result.locations.size(), 2u);
  EXPECT_EQ(result.locations[1].address.port, 9423);
}

TEST_F(MasterClientReplyTest, QuotaReplyMustHoldExactlyOneEntry) {
  WireWriter fields;
  fields.u32(2);
  for (int i = 0; i < 2; ++i) {
    // One entry is an owner type, an owner id and six 64-bit values. Both entries are complete, so
    // decoding succeeds and the failure comes from the count alone.
    fields.u8(1).u32(1);
    for (int j = 0; j < 6; ++j) fields.u64(0);
  }
  answerWith(1541, newStyleReply(1542, 1, fields));
  EXPECT_EQ(messageThrownBy([&] { client_->getQuota(kCaller, 1, QuotaOwnerType::kGroup); }),
            "MasterClient::getQuota failed\n  caused by: Expected exactly one QuotaInformation entry, but got 2");
  // The reply was well formed: the link stays.
  EXPECT_TRUE(connectionOfLastRequestOpen(1541));
}

TEST_F(MasterClientReplyTest, StatisticsHaveNoStatusForm) {
  // A single status byte is read as the beginning of the statistics and runs out at once, so even
  // status 0 is a protocol error here and not a thrown kOk.
  master_->script().add(402, ScriptAction::withStatus(0));
  expectProtocolError(
      402, [&] { client_->getStatistics(); },
      "MasterClient::getStatistics failed\n  caused by: can't deserialize, unexpected end of buffer");
}

TEST_F(MasterClientReplyTest, GetxattrValueRunningPastThePacketIsReported) {
  WireWriter fields;
  // Announces a value of 100 bytes but supplies one.
  fields.u32(100).u8('a');
  answerWith(478, legacyReply(479, fields));
  expectProtocolError(
      478, [&] { client_->getxattr(kCaller, inode_, "user.a"); },
      "MasterClient::doGetXattr failed\n  caused by: Buffer too short to deserialize string");
}

TEST_F(MasterClientReplyTest, UntrustworthyVectorSizesAreDecodingFailures) {
  WireWriter fields;
  // No elements follow the count. The expected message is about the size and not about the end of
  // the buffer, so the count must be refused before the client reserves room or reads elements for
  // it.
  fields.u64(7).u64(5).u32(3).u32(1000001);
  answerWith(1432, newStyleReply(1433, 1, fields));
  expectProtocolError(
      1432, [&] { client_->readChunk(inode_, 0); },
      "MasterClient::readChunk failed\n  caused by: can't deserialize, untrustworthy vector size");
  master_->operations().remove(1432);
  WireWriter ids;
  ids.u32(1000001);
  answerWith(4598, newStyleReply(4599, 1, ids));
  expectProtocolError(
      4598, [&] { client_->subtreeGetSpecialIds(kCaller, dir_, 1, SpecialIdRole{}); },
      "MasterClient::subtreeGetSpecialIds failed\n  caused by: can't deserialize, untrustworthy "
      "vector size");
}

TEST_F(MasterClientReplyTest, ObjectStorageAccessThrowsItsDetailedStatusWhateverItsValue) {
  for (uint8_t status : {uint8_t{0}, uint8_t{kPermissionDenied}}) {
    WireWriter fields;
    fields.u8(status).string("denied").string("no such link");
    answerWith(4634, newStyleReply(4635, 0, fields));
    try {
      client_->getObjectStorageLinkAccess("link");
      // ADD_FAILURE records the failure and lets the loop go on to the other status, while FAIL
      // would leave the test.
      ADD_FAILURE() << "a detailed status was taken for access information";
    } catch (const QarDetailedError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.first(), "denied");
      EXPECT_EQ(e.second(), "no such link");
    }
  }
  EXPECT_TRUE(connectionOfLastRequestOpen(4634));
}

TEST_F(MasterClientReplyTest, SynchronousSubscriptionWrapsItsFailuresWithoutDroppingTheLink) {
  // Ends the session from SetUp(), because this test needs a different subfolder and a routine
  // that is registered before its client's session starts.
  stopAll();
  startMaster(kTestbedProtocolVersion, [](Configuration& c) { c.subfolder = "/d"; });
  uint32_t d = 0;
  // The mounted subfolder has to exist in the new master's model before initializeSession(), which
  // looks it up as the root of the session.
  ns().create(1, "d", 'd', 0755, 0, 0, d);
  master_->script().add(4554, ScriptAction::wrongVersion(3));
  clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
  MasterClient& client = *clients_.back();
  std::string failure;
  // Runs during session set-up, on the socket handed to it. The exception is caught inside the
  // routine so that it does not reach the set-up code; the text is kept for the check below. The
  // routine refers to client and failure, so both must live at least as long as the session.
  client.addRoutine(MasterConnection::kPostRegister, [&](Socket& socket, QarVersion) {
          try {
            client.subscribeForChangesInRoot(socket, 0x1F, 9);
          } catch (const MasterClientException& e) {
            failure = e.what();
          }
        })
      .keepForever();
  client.initializeSession();
  // Two layers of wrapping: the outer method names itself around the message of the synchronous
  // subscription it calls.
  EXPECT_EQ(failure,
            "MasterClient::subscribeForChangesInRoot failed\n  caused by: MasterClient::subscribeForChanges (sync) "
            "failed\n  caused by: expected packet version 0, got 3");
  // Nothing was reported: the session goes on over the same link.
  EXPECT_TRUE(connectionOfLastRequestOpen(4554));
  EXPECT_EQ(client.getRootDirectoryInode(), d);
}

// Compares raw bytes, because two swapped fields of equal width would otherwise go unnoticed. Most
// arguments are distinct numbers for that reason, such as 0x31, 0x41, 0x51 and 0x61 in the chunk
// calls.
TEST_F(MasterClientReplyTest, FieldOrderOfDataControlAndGrantRequests) {
  // Builds the expected bytes with the writer that the test master's replies use, so the cases
  // list fields and not byte values.
  auto fields = [](const std::function<void(WireWriter&)>& write) {
    WireWriter w;
    write(w);
    return w.take();
  };
  struct Case {
    const char* what;
    uint32_t type;
    std::function<void()> call;
    std::vector<uint8_t> expected;  // the first fields after the message id
  } cases[] = {
      {"readChunk: no caller identity", 1432, [&] { client_->readChunk(inode_, 0x31); },
       fields([&](WireWriter& w) { w.u32(inode_).u32(0x31); })},
      {"writeChunk: the mode last", 1434, [&] { client_->writeChunk(inode_, 0x31, 0x41, MtimeUpdateMode::kKeepMtime); },
       fields([&](WireWriter& w) { w.u32(inode_).u32(0x31).u32(0x41).u8(1); })},
      {"writeChunkEnd: the lock id before the inode", 1436,
       [&] { client_->writeChunkEnd(0x51, inode_, 0x41, 0x61, MtimeUpdateMode::kKeepMtime); },
       fields([&](WireWriter& w) { w.u64(0x51).u32(0x41).u32(inode_).u64(0x61).u8(1); })},
      {"truncate: flag before the caller", 1464, [&] { client_->truncate(kCaller, inode_, true, 20); },
       fields([&](WireWriter& w) { w.u32(inode_).u8(1).u32(kUid).u32(kGid).u64(20); })},
      {"truncateEnd: caller before the length", 1497, [&] { client_->truncateEnd(kCaller, inode_, 400, 77); },
       fields([&](WireWriter& w) { w.u32(inode_).u32(kUid).u32(kGid).u64(400).u32(77); })},
      {"exchangeData: left before right", 4484, [&] { client_->exchangeData(kCaller, 5, 9); },
       fields([&](WireWriter& w) { w.u32(5).u32(9).u32(kUid).u32(kGid); })},
      {"iolimit: zero before the group", 1529, [&] { client_->iolimit(kCaller, "abc", 65536); },
       fields([&](WireWriter& w) { w.u32(kUid).u32(kGid).u64(0).string("abc").u64(65536); })},
      {"setPermissions: groups in place of the gid", 4620,
       [&] {
         // With the groups 7 and 8 the request holds the uid, the count 2 and then both groups;
         // the gid 100 does not appear.
         client_->setPermissions(Caller{kUid, kGid, 0, {7, 8}}, dir_, SetPermissionsRequest{});
       },
       fields([&](WireWriter& w) { w.u32(dir_).u32(kUid).u32(2).u32(7).u32(8); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
    } catch (const QarError&) {
      // The model may refuse (a wrong lock id, a missing inode); only the request matters here.
    }
    const std::vector<uint8_t> sent = fieldsAfterId(lastRequest(c.type));
    ASSERT_GE(sent.size(), c.expected.size());
    // Compares the beginning alone, as a request may go on after the listed fields. The size
    // assertion before it keeps the iterator inside the vector.
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + c.expected.size()), c.expected);
  }
}

TEST_F(MasterClientReplyTest, LostRepliesFailAsWrappedTimeouts) {
  stopAll();
  start(kTestbedProtocolVersion, [](Configuration& c) { c.requestTimeout = milliseconds(400); });
  // Dropped for good and not just once, so that a repeated request is not answered either. The
  // timeout of 400 ms replaces the fixture's five seconds to keep the test short.
  master_->script().add(404, ScriptAction::drop(), FaultScript::kForever);
  // Uses inode 1, the root, because inode_ belongs to the namespace of the master that was stopped
  // above. The failure must be a MasterClientException: no status arrived, so there is none to
  // throw as a QarError.
  const std::string message = messageThrownBy([&] { client_->access(kCaller, 1, 4); });
  EXPECT_EQ(message.rfind("MasterClient::access failed\n  caused by: ", 0), 0u) << message;
}

}  // namespace
}  // namespace master_client_test

}  // namespace qar
