// Whole-file and range locks, open-file lists and change subscriptions.
#include <optional>

#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

// The session comes from the connection, not from the packet, so a client can subscribe only for
// itself; the lock requests below work the same way.
std::vector<TestbedPacket> subscribe(MetadataCall& c) {
  NodeSubscription subscription;
  subscription.sessionId = c.session();
  subscription.inode = c.in.u32();
  subscription.events = c.in.u16();
  subscription.flags = c.in.u16();
  c.done("metadataChangeSubscribe");
  return c.statusOnly(c.ns.subscribe(subscription));
}

std::vector<TestbedPacket> unsubscribe(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.done("metadataChangeUnsubscribe");
  return c.statusOnly(c.ns.unsubscribe(c.session(), inode));
}

std::vector<TestbedPacket> lockFile(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const uint32_t flags = c.in.u32();
  c.done("lockFile");
  // Bit 0 asks for a shared lock: flags 1 pass true, while 0 and 4 pass false.
  return c.statusOnly(c.ns.lockFile(c.session(), inode, (flags & 1) != 0));
}

std::vector<TestbedPacket> unlockFile(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.done("unlockFile");
  return c.statusOnly(c.ns.unlockFile(c.session(), inode));
}

// The ranges sent replace the session's whole set on the inode. With 0-200 held, sending 0-40 and
// 60-200 frees the gap between them, and an empty list frees everything.
std::vector<TestbedPacket> updateRangeLocks(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  // Read to step over the field; it is not used.
  c.in.u32();
  const uint32_t count = c.in.u32();
  // Refused before any range is read or any lock changed; exactly 1,000,000 still passes.
  if (count > 1000000) throw WireFormatError("updateRangeLocks: too many ranges");
  std::vector<NodeRange> ranges;
  for (uint32_t i = 0; i < count; ++i) ranges.push_back(readRange(c.in));
  c.done("updateRangeLocks");
  return c.statusOnly(c.ns.updateRangeLocks(c.session(), inode, ranges));
}

// The answer takes one of two forms: a bare OK status when the range is free, or a version 1 reply
// with the range that stands in the way.
std::vector<TestbedPacket> canLockFileRange(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const NodeRange range = readRange(c.in);
  c.done("canLockFileRange");
  std::optional<NodeRange> conflict = c.ns.conflictingRange(c.session(), inode, range);
  if (!conflict) return c.statusOnly(ns_status::kOk);
  writeRange(c.out, *conflict);
  return {c.reply(1)};
}

// Whole-file locks are listed too, with start and end 0. An inode without locks gets a count of 0,
// not an error status.
std::vector<TestbedPacket> listLocks(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.done("listLocks");
  const std::vector<NodeLock> locks = c.ns.locks(inode);
  c.out.u32(static_cast<uint32_t>(locks.size()));
  for (const NodeLock& lock : locks) {
    // The owner's text is made up from the session id in decimal: session 0x0707 is named "session
    // 1799", followed by the id itself.
    c.out.u32(lock.inode).string("session " + std::to_string(lock.sessionId)).u32(lock.sessionId);
    writeRange(c.out, lock.range);
  }
  return {c.reply(1)};
}

std::vector<TestbedPacket> listOpenFiles(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.done("listOpenFiles");
  const std::vector<uint32_t> sessions = c.ns.openers(inode);
  c.out.u32(static_cast<uint32_t>(sessions.size()));
  for (uint32_t opener : sessions) {
    // Here the id comes before the text, the reverse of the lock list. The inode repeats the one
    // asked about, and the last two fields are always 0.
    c.out.u32(opener).string("session " + std::to_string(opener)).u32(inode).u32(0).u32(0);
  }
  return {c.reply(1)};
}

}  // namespace

// Each type has a handler of its own, so none of these needs to look at the packet type.
void addLockHandlers(MetadataHandlerTable& table) {
  table[op::kSubscribe] = subscribe;
  table[op::kUnsubscribe] = unsubscribe;
  table[op::kLockFile] = lockFile;
  table[op::kUnlockFile] = unlockFile;
  table[op::kUpdateRangeLocks] = updateRangeLocks;
  table[op::kCanLockFileRange] = canLockFileRange;
  table[op::kListLocks] = listLocks;
  table[op::kListOpenFiles] = listOpenFiles;
}

}  // namespace qar::testbed
