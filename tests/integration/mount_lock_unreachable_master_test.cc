// Lock calls through a mount whose master stops answering: a holder's unlock that cannot reach the
// master fails, but a process that waits for the lock on the same mount waits on and gets it once the
// master answers again; and a lock whose unlock never reached the master does not keep other
// clients out for the rest of the session: the mount's next reports of held locks give it back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "integration/cluster_process.h"
#include "integration/mount_harness.h"
#include "integration/mount_lock_calls.h"
#include "integration/mount_lock_waiter.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

// Mount G: a holder and a waiter of one file, and the holder of another. The master is paused; a
// lookup that times out drops G's session. Both holders let go meanwhile: their unlocks fail. Once
// the master answers again, G's waiter has the first file, and mount B, which then waits for the
// second, gets it after G's next reports, which no longer list it.
TEST(MountLockUnreachableMasterTest, AWaiterOutlivesAFailedUnlockAndTheUnreachedUnlockIsTakenBack) {
  QAR_REQUIRE_FUSE();
  ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes"}, in(60s));
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  // A failing run waits out each deadline of both kinds, longer than the usual watchdog.
  const std::chrono::seconds watchdog(300);
  ClientMount g(cluster.endpoint(),
                ClientMount::Options{.arguments = {"--request-timeout", "2s", "--locks-held-interval", "2s"},
                                     .watchdog = watchdog});
  ASSERT_TRUE(g.mount()) << g.log();
  ClientMount b(cluster.endpoint(), ClientMount::Options{.watchdog = watchdog});
  ASSERT_TRUE(b.mount()) << b.log();

  for (const MountLockKind& kind : kMountLockKinds) {
    SCOPED_TRACE(kind.what);
    const std::string prefix = std::string("/plain/unreachable-") + (kind.lock == &flockWhole ? "flock" : "fcntl");
    const std::string waited = prefix + "-waited", kept = prefix + "-kept";
    const int holder = ::open(g.path(waited).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    const int keeper = ::open(g.path(kept).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(keeper, 0) << std::strerror(errno);
    ASSERT_EQ(kind.lock(holder, true), 0) << std::strerror(errno);
    ASSERT_EQ(kind.lock(keeper, true), 0) << std::strerror(errno);
    // Opened before the pause, which an open would wait out; its lock may reach G's client before
    // the holder's unlock or after: either way no master hears of it before the resume.
    Waiter waiter(g.path(waited), kind.lock, {.reportOpen = true}, g.mountPoint());
    ASSERT_EQ(waiter.result(in(30s)), std::optional<int>(0));

    ASSERT_EQ(cluster.control({"pause-master"}), "ok master paused");
    struct stat status {};
    EXPECT_NE(::stat(g.path(prefix + "-never-looked-up").c_str(), &status), 0);
    EXPECT_EQ(kind.unlock(holder), -1);
    EXPECT_EQ(kind.unlock(keeper), -1);
    EXPECT_EQ(::close(keeper), 0);
    ASSERT_EQ(cluster.control({"resume-master"}), "ok master resumed");

    EXPECT_EQ(waiter.result(in(60s)), std::optional<int>(0)) << g.log();
    Waiter other(b.path(kept), kind.lock, {.reportOpen = true}, b.mountPoint());
    ASSERT_EQ(other.result(in(30s)), std::optional<int>(0));
    EXPECT_EQ(other.result(in(60s)), std::optional<int>(0)) << b.log() << g.log();
    EXPECT_EQ(::close(holder), 0);
  }
}

}  // namespace
}  // namespace qar::mount_test
