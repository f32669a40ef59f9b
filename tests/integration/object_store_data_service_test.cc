// Object-store files read through the file data service, which tries a failed read again until the
// read's time-out: the fast test S3 server behind the fault shim counts every GET, and the service's
// pauses between attempts run on a manual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/data_service_fixture.h"
#include "integration/object_store_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "testbed/master/test_certificates.h"
#include "testbed/master/test_namespace.h"
#include "testbed/objectstore/fast_s3_server.h"
#include "testbed/objectstore/s3_fault_shim.h"
#include "testbed/objectstore/tls_s3_front.h"

namespace qar {
namespace data_service_test {
namespace {

using object_store_test::patternBytes;
using testbed::FastS3Server;
using testbed::FastS3ServerOptions;
using testbed::S3FaultShim;

constexpr uint64_t kLength = 10000;
// Every fault below lasts longer than any read.
constexpr uint32_t kAlways = 100000;

class ObjectStoreDataServiceTest : public DataServiceFixture {
 protected:
  void SetUp() override {
    DataServiceFixture::SetUp();
    // Object-store files are known by the flags word of their attributes, as a cluster sends it.
    testbed::MetadataReplyForms forms = handlers_->forms();
    forms.attributeFlags = true;
    handlers_->setForms(forms);
    FastS3ServerOptions options;
    // The credentials the test master hands out for a link.
    options.derivedKeyPrefix = "key-";
    options.derivedSecretPrefix = "secret-";
    store_ = std::make_unique<FastS3Server>(options);
    // On the test's clock, so that each request's time is the read's.
    shim_ = std::make_unique<S3FaultShim>(store_->port(), clock_);
    // The service's S3 clients read these at their first fetch.
    ::setenv("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", shim_->endpoint().c_str(), 1);
    ::setenv("QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "http", 1);
    ::setenv("QAR_AWS_USE_PATH_STYLE_S3", "true", 1);
    // Only the service's pauses between attempts sleep on it, and they move it on.
    clock_.setAutoAdvance(true);
  }

  void TearDown() override {
    service_.reset();
    if (shim_) shim_->stop();
    DataServiceFixture::TearDown();
  }

  // The product's pause between attempts and a time-out of 5 s, on the manual clock; the service's
  // maintenance (which releases what its readers hold unused) every `maintenancePeriod` of it.
  DataService& makeObjectStoreService(std::chrono::nanoseconds maintenancePeriod = serviceOptions().maintenancePeriod) {
    DataService::Options o = serviceOptions();
    o.clock = &clock_;
    o.requestTimeout = std::chrono::seconds(5);
    o.readRetryPause = DataService::Options().readRetryPause;
    o.maintenancePeriod = maintenancePeriod;
    return makeService(o);
  }

  // A new object-store file of kLength bytes whose object holds the first `stored` of them.
  uint32_t makeFile(const std::string& name, uint64_t stored) {
    testbed::TestNamespace& files = ns();
    uint32_t inode = 0;
    uint64_t oldLength = 0;
    uint32_t lockId = 0;
    testbed::NodeObjectLink link;
    const bool made = files.create(testbed::TestNamespace::kRootInode, name, 'f', 0644, master_client_test::kUid,
                                   master_client_test::kGid, inode) == testbed::ns_status::kOk &&
                      files.truncate(inode, kLength, oldLength, lockId) == testbed::ns_status::kOk &&
                      files.createObjectLink(inode, 0, {}, link) == testbed::ns_status::kOk &&
                      files.makeStub(inode) == testbed::ns_status::kOk;
    EXPECT_TRUE(made) << name;
    if (stored > 0) store_->putObject("bucket", link.key, patternBytes(stored, inode));
    return inode;
  }

  ManualClock clock_;  // outlives the service
  std::unique_ptr<FastS3Server> store_;
  std::unique_ptr<S3FaultShim> shim_;
};

// The pauses of a 5 s read whose every fetch the store fails in passing, from its first failure on:
// 200 ms, doubling after each failure, then to its last chance half a second before the deadline
// (the next pause would end past it), then to the deadline: six fetches.
const std::vector<std::chrono::nanoseconds> kPausesOfAFailedRead = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
    std::chrono::milliseconds(1600), std::chrono::milliseconds(1500), std::chrono::milliseconds(500)};

// A permanent answer fails the read at its first GET; a passing trouble is tried again (by the S3
// client four times a fetch, by the reader after the pauses above) until the read's 5 s are over: six
// fetches of four GETs, or of one for a temporary redirect, which the S3 client leaves to the reader.
TEST_F(ObjectStoreDataServiceTest, PermanentAnswersFailAtOnceAndPassingTroubleIsTriedUntilTheTimeOut) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  const std::vector<nanoseconds>& backedOff = kPausesOfAFailedRead;
  const struct {
    std::string name;
    uint64_t stored;  // bytes of the object
    std::function<void(S3FaultShim&)> fault;
    uint64_t offset;
    size_t gets;
    std::vector<nanoseconds> pauses;  // between the fetches, and to the deadline
  } cases[] = {
      {"403, refused", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 403); }, 1000, 1, {}},
      {"404, no such key", 0, [](S3FaultShim&) {}, 1000, 1, {}},
      {"416, a range after the object's end", 6000, [](S3FaultShim&) {}, 7000, 1, {}},
      {"416 for a range the object holds", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 416); }, 1000, 1, {}},
      {"301, a permanent redirect", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 301); }, 1000, 1, {}},
      {"308, a permanent redirect", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 308); }, 1000, 1, {}},
      {"a 206 whose object ends before the file's length", 6000, [](S3FaultShim&) {}, 5950, 1, {}},
      {"a 206 of another range", kLength, [](S3FaultShim& s) { s.replaceRangeNext(kAlways, "bytes=900-999"); }, 1000, 1, {}},
      {"a 206 longer than the range", kLength, [](S3FaultShim& s) { s.replaceRangeNext(kAlways, "bytes=1000-1999"); }, 1000, 1, {}},
      {"a 200 for a range not from 0", kLength, [](S3FaultShim& s) { s.answerAsWholeNext(kAlways); }, 1000, 1, {}},
      {"503", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 503); }, 1000, 24, backedOff},
      {"500", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 500); }, 1000, 24, backedOff},
      {"307, a temporary redirect", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 307); }, 1000, 6, backedOff},
      {"a connection closed unanswered", kLength, [](S3FaultShim& s) { s.closeNext(kAlways); }, 1000, 24, backedOff},
      {"a body cut short of its length", kLength, [](S3FaultShim& s) { s.cutBodyNext(kAlways, 40); }, 1000, 24, backedOff},
  };
  DataService& service = makeObjectStoreService();
  std::vector<uint8_t> buffer(100);
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "faulted-" + std::string(1, static_cast<char>('a' + number++));
    const uint32_t inode = makeFile(name, c.stored);
    const uint64_t d = service.open(kCaller, inode, "/" + name, 1, SharingInfo()).descriptor;
    shim_->clearRecords();
    c.fault(*shim_);
    const size_t sleepsBefore = clock_.sleeps().size();
    EXPECT_NE(errorOf([&] { service.pread(kCaller, d, c.offset, buffer.size(), buffer.data()); }), "");
    shim_->clearFaults();
    EXPECT_EQ(shim_->requestCount(), c.gets);
    const std::vector<nanoseconds> all = clock_.sleeps();
    EXPECT_EQ(std::vector<nanoseconds>(all.begin() + static_cast<long>(sleepsBefore), all.end()), c.pauses);
    service.release(kCaller, d);
  }
}

// A store that keeps asking to slow down for a whole minute gets a fetch (of four GETs) after 200 ms,
// 400 ms, ... from the last failed one, the pauses growing to 8 s: no more than two GETs a second
// after the first, where trying again at once and every second sent four. The read right after the
// timed-out one has 200 ms and asks the store all the same; and once the store answers, the next
// read gets its bytes with its first GET.
TEST_F(ObjectStoreDataServiceTest, AStoreThatKeepsAskingToSlowDownGetsAFewRequestsAndEveryReadAsksIt) {
  using namespace std::chrono_literals;
  DataService::Options o = serviceOptions();
  o.clock = &clock_;
  o.requestTimeout = 60s;
  o.readRetryPause = DataService::Options().readRetryPause;
  DataService& service = makeService(o);
  const uint32_t inode = makeFile("throttled", kLength);
  const uint64_t d = service.open(kCaller, inode, "/throttled", 1, SharingInfo()).descriptor;
  shim_->clearRecords();
  shim_->answerStatusNext(kAlways, 503);
  const Clock::TimePoint start = clock_.now();
  std::vector<uint8_t> buffer(100);
  EXPECT_NE(errorOf([&] { service.pread(kCaller, d, 1000, buffer.size(), buffer.data()); }), "");
  EXPECT_EQ(clock_.now() - start, 60s);
  size_t afterTheFirstSecond = 0;
  for (const testbed::RecordedS3Request& request : shim_->requests()) {
    if (request.at - start >= 1s) ++afterTheFirstSecond;
    EXPECT_LT(request.at - start, 60s);
  }
  EXPECT_LE(afterTheFirstSecond, 2u * 59u);
  EXPECT_GE(afterTheFirstSecond, 4u) << "the store is asked again after the first second";
  const size_t bySlowRead = shim_->requestCount();

  shim_->clearRecords();
  const Clock::TimePoint shortStart = clock_.now();
  EXPECT_NE(errorOf([&] { service.pread(kCaller, d, 1000, buffer.size(), buffer.data()); }), "");
  EXPECT_EQ(clock_.now() - shortStart, 200ms) << "a short try";
  EXPECT_EQ(shim_->requestCount(), 4u) << "one fetch, retried by the S3 client";

  shim_->clearFaults();
  shim_->clearRecords();
  const Clock::TimePoint recoveredStart = clock_.now();
  EXPECT_EQ(service.pread(kCaller, d, 1000, buffer.size(), buffer.data()), buffer.size());
  const std::string stored = patternBytes(kLength, inode);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), stored.substr(1000, buffer.size()));
  EXPECT_EQ(shim_->requestCount(), 1u);
  EXPECT_EQ(clock_.now(), recoveredStart) << "no pause before the first try";
  EXPECT_LE(bySlowRead, 60u);
  service.release(kCaller, d);
}

// The pauses follow the failures in a row of the descriptor's reads: a read soon after failed ones
// starts where they left off (its first try at once, then the longest pause, which here is past its
// last chance), while 90 s without failures, or a read the store served, starts them afresh.
TEST_F(ObjectStoreDataServiceTest, ThePausesAfterFailuresGrowAcrossReadsAndFadeWithTimeOrASuccess) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  const struct {
    std::string name;
    nanoseconds quiet;  // since the read before, whose time-out ended it
    bool served;        // the store served a read in between
    std::vector<nanoseconds> pauses;
  } steps[] = {
      {"the first failed read", 0s, false, kPausesOfAFailedRead},
      {"2 s later", 2s, false, {4500ms, 500ms}},
      {"a minute and a half later", 90s, false, kPausesOfAFailedRead},
      {"2 s later again", 2s, false, {4500ms, 500ms}},
      {"after a served read", 2s, true, kPausesOfAFailedRead},
  };
  DataService& service = makeObjectStoreService();
  const uint32_t inode = makeFile("fading", kLength);
  const uint64_t d = service.open(kCaller, inode, "/fading", 1, SharingInfo()).descriptor;
  std::vector<uint8_t> buffer(100);
  uint64_t offset = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.advance(step.quiet);  // past the short tries that follow a timed-out read
    if (step.served) {
      EXPECT_EQ(service.pread(kCaller, d, 9000, buffer.size(), buffer.data()), buffer.size());
    }
    shim_->answerStatusNext(kAlways, 503);
    const size_t sleepsBefore = clock_.sleeps().size();
    // A new offset each time: nothing held serves it.
    EXPECT_NE(errorOf([&] { service.pread(kCaller, d, offset += 1000, buffer.size(), buffer.data()); }), "");
    shim_->clearFaults();
    const std::vector<nanoseconds> all = clock_.sleeps();
    EXPECT_EQ(std::vector<nanoseconds>(all.begin() + static_cast<long>(sleepsBefore), all.end()), step.pauses);
  }
  service.release(kCaller, d);
}

// After a read the store did not answer in time, one that held bytes served heard nothing from the
// store: the next read that needs the store still gets a short try, as the readers the kernel lets in
// behind a failed one do, not the whole time again (each reader of a stopped store would wait it).
// The same rule for chunkserver files is tested in DataServiceReadAfterFailureTest.
TEST_F(ObjectStoreDataServiceTest, AReadServedFromHeldBytesDoesNotEndTheShortTriesAfterATimedOutRead) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  const struct {
    std::string name;
    uint64_t offset;
    std::string error;  // what the message says the read was allowed, or empty when it gets its bytes
    nanoseconds took;
    size_t gets;
  } reads[] = {
      {"a read the store fails until its time-out", 5000, "within 5 s", 5s, 24},
      {"a read of the held bytes", 300, "", 0s, 0},
      {"the next read that needs the store", 7000, "within 200 ms", 200ms, 4},
  };
  // The failed read moves the clock 5 s, past the 2 s after which the maintenance drops a range left
  // unused: a run of it before the read of the held bytes would send that read to the store. It runs
  // once as the service starts, before anything is held, and next only long after the last read.
  constexpr std::chrono::hours kMaintenancePeriod{5};
  DataService& service = makeObjectStoreService(kMaintenancePeriod);
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + kMaintenancePeriod, 1)) << "the first run is over";
  const uint32_t inode = makeFile("held", kLength);
  const uint64_t d = service.open(kCaller, inode, "/held", 1, SharingInfo()).descriptor;
  const std::string stored = patternBytes(kLength, inode);
  std::vector<uint8_t> buffer(1000);
  ASSERT_EQ(service.pread(kCaller, d, 0, buffer.size(), buffer.data()), buffer.size());
  shim_->answerStatusNext(kAlways, 503);
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    shim_->clearRecords();
    std::vector<uint8_t> bytes(100);
    const Clock::TimePoint start = clock_.now();
    if (read.error.empty()) {
      EXPECT_EQ(service.pread(kCaller, d, read.offset, bytes.size(), bytes.data()), bytes.size());
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), stored.substr(read.offset, bytes.size()));
    } else {
      const std::string error = errorOf([&] { service.pread(kCaller, d, read.offset, bytes.size(), bytes.data()); });
      EXPECT_NE(error.find(read.error), std::string::npos) << error;
    }
    EXPECT_EQ(clock_.now() - start, read.took);
    EXPECT_EQ(shim_->requestCount(), read.gets);
  }
  shim_->clearFaults();
  service.release(kCaller, d);
}

// The store over HTTPS, behind a front that shows a certificate of the case's making; the client
// trusts one authority (AWS_CA_BUNDLE). A certificate it cannot trust, or one for another host,
// fails the read at its first handshake, before any pause: asking again meets the same certificate.
// A connection cut in the handshake is passing trouble, tried until the read's time-out.
struct TlsCase {
  enum Certificate {
    kTrusted,
    kUnknownAuthority,
    kOtherHost,
    kCutHandshake,
  };
  const char* name;
  Certificate certificate;
};

void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class ObjectStoreTlsTest : public ObjectStoreDataServiceTest, public ::testing::WithParamInterface<TlsCase> {
 protected:
  void SetUp() override {
    ObjectStoreDataServiceTest::SetUp();
    const TlsCase c = GetParam();
    const testbed::TestCertificateAuthority& issuer = c.certificate == TlsCase::kUnknownAuthority ? unknown_ : trusted_;
    const std::string host = c.certificate == TlsCase::kOtherHost ? "other.example" : "localhost";
    front_ = std::make_unique<testbed::TlsS3Front>(shim_->port(), issuer.issueServerCertificate(host));
    front_->cutHandshakes(c.certificate == TlsCase::kCutHandshake);
    ::setenv("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", front_->endpoint().c_str(), 1);
    ::setenv("QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "https", 1);
    ::setenv("AWS_CA_BUNDLE", folder_.writeFile("ca.pem", trusted_.certificatePem()).c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("AWS_CA_BUNDLE");
    ObjectStoreDataServiceTest::TearDown();
    front_.reset();
  }

  const testbed::TestCertificateAuthority trusted_{"Store Test Root"};
  const testbed::TestCertificateAuthority unknown_{"Unknown Test Root"};
  const testbed::TestTemporaryDirectory folder_;
  std::unique_ptr<testbed::TlsS3Front> front_;
};

TEST_P(ObjectStoreTlsTest, AnUntrustedCertificateFailsTheReadAtItsFirstHandshake) {
  const TlsCase c = GetParam();
  DataService& service = makeObjectStoreService();
  const uint32_t inode = makeFile("over-tls", kLength);
  const uint64_t d = service.open(kCaller, inode, "/over-tls", 1, SharingInfo()).descriptor;
  shim_->clearRecords();
  const Clock::TimePoint start = clock_.now();
  const size_t sleepsBefore = clock_.sleeps().size();
  std::vector<uint8_t> buffer(100);
  std::string failure;
  try {
    EXPECT_EQ(service.pread(kCaller, d, 1000, buffer.size(), buffer.data()), buffer.size());
  } catch (const Exception& e) {
    failure = e.what();
  }
  const std::vector<std::chrono::nanoseconds> all = clock_.sleeps();
  const std::vector<std::chrono::nanoseconds> pauses(all.begin() + static_cast<long>(sleepsBefore), all.end());
  switch (c.certificate) {
    case TlsCase::kTrusted:
      EXPECT_EQ(failure, "");
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), patternBytes(kLength, inode).substr(1000, buffer.size()));
      EXPECT_EQ(front_->requests(), 1u);
      EXPECT_EQ(shim_->requestCount(), 1u);
      break;
    case TlsCase::kUnknownAuthority:
    case TlsCase::kOtherHost:
      EXPECT_NE(failure.find("Exception name: UntrustedCertificate"), std::string::npos) << failure;
      EXPECT_NE(failure.find("certificate is not trusted or does not name the store's host"), std::string::npos)
          << failure;
      EXPECT_LE(front_->connections(), 2u);
      EXPECT_GE(front_->connections(), 1u);
      EXPECT_EQ(front_->requests(), 0u);
      EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>{});
      EXPECT_EQ(clock_.now(), start) << "no pause, no wait for the time-out";
      break;
    case TlsCase::kCutHandshake:
      EXPECT_NE(failure, "");
      // Six fetches of four attempts, as for a connection closed unanswered.
      EXPECT_EQ(front_->connections(), 24u);
      EXPECT_EQ(front_->handshakes(), 0u);
      EXPECT_EQ(pauses, kPausesOfAFailedRead);
      break;
  }
  service.release(kCaller, d);
}

INSTANTIATE_TEST_SUITE_P(Certificates, ObjectStoreTlsTest,
                         ::testing::Values(TlsCase{"trusted", TlsCase::kTrusted},
                                           TlsCase{"unknownAuthority", TlsCase::kUnknownAuthority},
                                           TlsCase{"otherHost", TlsCase::kOtherHost},
                                           TlsCase{"cutHandshake", TlsCase::kCutHandshake}),
                         [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace data_service_test
}  // namespace qar
