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
#include "testbed/master/test_namespace.h"
#include "testbed/objectstore/fast_s3_server.h"
#include "testbed/objectstore/s3_fault_shim.h"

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
    shim_ = std::make_unique<S3FaultShim>(store_->port());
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

  // The product's pause between attempts and a time-out of 5 s, on the manual clock.
  DataService& makeObjectStoreService() {
    DataService::Options o = serviceOptions();
    o.clock = &clock_;
    o.requestTimeout = std::chrono::seconds(5);
    o.readRetryPause = DataService::Options().readRetryPause;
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

// A permanent answer fails the read at its first GET; a passing trouble is tried again (by the S3
// client four times a read, by the service at once three times, then after a pause of a second each)
// until the read's 5 s are over: eight reads of four GETs, or of one for a temporary redirect, which
// the S3 client leaves to the service.
TEST_F(ObjectStoreDataServiceTest, PermanentAnswersFailAtOnceAndPassingTroubleIsTriedUntilTheTimeOut) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  const struct {
    std::string name;
    uint64_t stored;  // bytes of the object
    std::function<void(S3FaultShim&)> fault;
    uint64_t offset;
    size_t gets;
    std::vector<nanoseconds> pauses;  // the service's, between its attempts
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
      {"503", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 503); }, 1000, 32, {1s, 1s, 1s, 1s, 1s}},
      {"500", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 500); }, 1000, 32, {1s, 1s, 1s, 1s, 1s}},
      {"307, a temporary redirect", kLength, [](S3FaultShim& s) { s.answerStatusNext(kAlways, 307); }, 1000, 8, {1s, 1s, 1s, 1s, 1s}},
      {"a connection closed unanswered", kLength, [](S3FaultShim& s) { s.closeNext(kAlways); }, 1000, 32, {1s, 1s, 1s, 1s, 1s}},
      {"a body cut short of its length", kLength, [](S3FaultShim& s) { s.cutBodyNext(kAlways, 40); }, 1000, 32, {1s, 1s, 1s, 1s, 1s}},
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

}  // namespace
}  // namespace data_service_test
}  // namespace qar
