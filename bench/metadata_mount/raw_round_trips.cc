#include "metadata_mount/raw_round_trips.h"

#include <unistd.h>

#include <optional>

#include "harness/mount_io.h"
#include "metadata_mount/metadata_ops.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/operation_table.h"

namespace qar::bench::metadata_mount {

// Seconds of one raw blocking lookup round trip to the master at `port`, over `count` exchanges.
// `servers`' threads, per round trip, go to `schedule` when it is given.
double rawRoundTrip(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers,
                    ThreadSchedule* schedule) {
  const ProcessSchedule before = processSchedule(servers);
  const double seconds = timed([&] { return masterLookups(port, count) == count; }, ok);
  if (schedule != nullptr) {
    *schedule = perStep(scheduleSince(before, processSchedule(servers)), count);
  }
  return seconds / static_cast<double>(count);
}

namespace {

// Numbered requests on one raw connection.
class RawSession {
 public:
  explicit RawSession(uint16_t port) : raw_(port) {}
  std::optional<testbed::TestbedPacket> exchange(uint32_t type, const testbed::WireWriter& fields) {
    testbed::WireWriter body;
    body.u32(++messageId_).raw(fields.bytes());
    return raw_.exchange(testbed::TestbedPacket::make(type, 0, body), std::chrono::milliseconds(5000));
  }

 private:
  testbed::RawClient raw_;
  uint32_t messageId_ = 0;
};

// The inode in a reply that carries one after the message id; 0 for a status reply or none.
uint32_t inodeOf(const std::optional<testbed::TestbedPacket>& reply) {
  if (!reply) return 0;
  testbed::WireReader in = reply->fields();
  if (in.remaining() < 8) return 0;
  in.u32();
  return in.u32();
}

}  // namespace

// Seconds of one raw blocking creation (mknod) and of one removal (unlink) round trip to the master
// at `port`, each over `count` exchanges on names of a fresh directory under "/plain" (after an
// untimed pass of the same), which goes again afterwards. The connection is the bench's own, with no
// change subscription, so that what the master spends on a mutation beyond a lookup shows; the
// mounts' subscriptions still get notices. The threads of `servers` (none: not read) are read from
// the scheduler's accounting around each timed pass.
RawMutations rawMutationRoundTrips(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers) {
  RawSession session(port);
  const auto exchange = [&session](uint32_t type, const testbed::WireWriter& fields) {
    return session.exchange(type, fields);
  };
  namespace op = testbed::op;
  testbed::WireWriter lookup;
  lookup.u32(/*parent=*/1).string("plain").u8(/*followSymlinks=*/0).u32(/*uid=*/0).u32(/*gid=*/0);
  const uint32_t plain = inodeOf(exchange(op::kLookupPath, lookup));
  const std::string directoryName = "raw-mutations-" + std::to_string(::getpid());
  testbed::WireWriter mkdir;
  mkdir.u32(/*parent=*/plain).shortString(directoryName).u16(/*mode=*/0755).u16(/*umask=*/0);
  mkdir.u32(/*uid=*/0).u32(/*gid=*/0).u8(/*copySetGid=*/0);
  const uint32_t directory = plain == 0 ? 0 : inodeOf(exchange(op::kMkdir, mkdir));
  if (directory == 0) {
    ok = false;
    return {};
  }
  const auto create = [&] {
    for (size_t i = 0; i < count; ++i) {
      testbed::WireWriter fields;
      fields.u32(/*parent=*/directory).shortString("f" + std::to_string(i));
      fields.u8(/*type=*/'f').u16(/*mode=*/0644).u16(/*umask=*/0);
      fields.u32(/*uid=*/0).u32(/*gid=*/0).u32(/*rdev=*/0);
      if (inodeOf(exchange(op::kMknod, fields)) == 0) return false;
    }
    return true;
  };
  const auto remove = [&] {
    for (size_t i = 0; i < count; ++i) {
      testbed::WireWriter fields;
      fields.u32(/*parent=*/directory).string("f" + std::to_string(i));
      fields.u32(/*uid=*/0).u32(/*gid=*/0);
      if (!exchange(op::kUnlink, fields)) return false;
    }
    return true;
  };
  // A first pass untimed: the master's thread for this connection is new, and its first creations
  // fault in the memory their nodes take (a fresh master: 383 page faults in 2,000 creates through a
  // mount, and 1.3 to 1.8 times the master CPU of later turns, which fault none), which a client's
  // long-lived connection pays once, in its first turn.
  ok = create() && remove() && ok;
  RawMutations result;
  const ProcessSchedule beforeCreation = processSchedule(servers);
  result.creation = timed(create, ok) / static_cast<double>(count);
  const ProcessSchedule afterCreation = processSchedule(servers);
  result.removal = timed(remove, ok) / static_cast<double>(count);
  result.creationServers = perStep(scheduleSince(beforeCreation, afterCreation), count);
  result.removalServers = perStep(scheduleSince(afterCreation, processSchedule(servers)), count);
  testbed::WireWriter rmdir;
  rmdir.u32(/*parent=*/plain).string(directoryName).u32(/*uid=*/0).u32(/*gid=*/0);
  if (!exchange(op::kRmdir, rmdir)) ok = false;
  return result;
}

}  // namespace qar::bench::metadata_mount
