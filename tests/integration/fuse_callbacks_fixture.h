// The FUSE callbacks called directly over a real QarClient, whose session is on a test master that
// hands out 1 MiB chunks on test chunkservers. The requests' caller is fixed and their time is a
// manual clock; the operation log's lines are read back without their timestamps.
#ifndef QAR_TESTS_INTEGRATION_FUSE_CALLBACKS_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_FUSE_CALLBACKS_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/qar_client_fixture.h"
#include "mount/fuse_callbacks.h"
#include "mount/fuse_file_contexts.h"
#include "mount/fuse_mount_context.h"
#include "mount/fuse_request.h"
#include "mount/fuse_request_test_util.h"
#include "mount/qar_client.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace fuse_callbacks_test {

using namespace qar_client_test;

constexpr uint32_t kCallerUid = 2001;
constexpr uint32_t kCallerGid = 2002;
constexpr int64_t kCallerPid = 2003;
constexpr uint32_t kCallerUmask = 027;

inline FuseCaller testCaller() { return FuseCaller{kCallerUid, kCallerGid, kCallerPid, kCallerUmask}; }

class FuseCallbacksFixture : public qar_client_test::QarClientFixture {
 protected:
  void SetUp() override {
    QarClientFixture::SetUp();
    ns().setChunkLocations({at(0, ChunkPart())});  // where new chunks go
    savedEnvironment_ = gFuseRequestEnvironment;
    gFuseRequestEnvironment = FuseRequestEnvironment{&testCaller, &clock_};
    gFuseRequestEnvironment.mount = &mount_;
  }

  void TearDown() override {
    mount_.destroyClient();
    gFuseRequestEnvironment = savedEnvironment_;
    QarClientFixture::TearDown();
  }

  // A client on the product's defaults changed by `tune`, the client of the callbacks' mount.
  QarClient& startClient(const std::function<void(UnixConfiguration&)>& tune = {}) {
    configure(tune);
    mount_.client = std::make_unique<QarClient>([] {}, servicesOptions(), KernelCacheTimeouts{});
    // As the mount does: requests are timed into the client's histogram and paths follow the record.
    gFuseRequestEnvironment.requestHistogram = &mount_.client->services().environment().histograms().requests;
    gFuseRequestEnvironment.decomposePaths = configuration_->decomposePaths;
    return *mount_.client;
  }

  // Starts keeping operation-log lines in memory: from now on requests write lines.
  void startOplog() { mount_.client->oplog().enableInMemoryOplog(); }

  // The operation-log lines so far, without timestamps.
  std::vector<std::string> oplogLines() const { return fuse_request_test::oplogEntries(mount_.client->oplog()); }
  // The lines with the caller and the master request count taken off: "text  <N us>".
  std::vector<std::string> oplogTexts() const {
    std::vector<std::string> result;
    const std::string caller =
        std::to_string(kCallerUid) + " " + std::to_string(kCallerGid) + " " + std::to_string(kCallerPid) + " ";
    for (const std::string& line : oplogLines()) {
      EXPECT_EQ(line.rfind(caller, 0), 0u) << line;
      const std::string rest = line.substr(caller.size());
      result.push_back(rest.substr(rest.find(' ') + 1));
    }
    return result;
  }

  // Creates `path` through the create callback; returns its handle.
  uint64_t createThroughCallback(const char* path, int flags = O_RDWR | O_CREAT) {
    fuse_file_info fi{};
    fi.flags = flags;
    EXPECT_EQ(qar_fuse::create(path, S_IFREG | 0644, &fi), 0) << path;
    return fi.fh;
  }
  uint64_t openThroughCallback(const char* path, int flags = O_RDWR) {
    fuse_file_info fi{};
    fi.flags = flags;
    EXPECT_EQ(qar_fuse::open(path, &fi), 0) << path;
    return fi.fh;
  }
  static fuse_file_info handle(uint64_t fh) {
    fuse_file_info fi{};
    fi.fh = fh;
    return fi;
  }

  // The mount the callbacks serve; its client exists between startClient() and the tear-down.
  FuseMountContext& mount() { return mount_; }

  ManualClock clock_;

 private:
  FuseMountContext mount_;
  FuseRequestEnvironment savedEnvironment_;
};

}  // namespace fuse_callbacks_test
}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_FUSE_CALLBACKS_FIXTURE_H_
