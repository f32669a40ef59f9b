// The dump of a TestNamespace: a master's volume and what its sessions hold in it, as it is kept
// across a restart of its process and handed to the shadow that takes over. Fields in the order
// written, integers big-endian (the testbed's wire cursor), a magic and a format number in front so
// that a file of another kind is refused rather than misread.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "testbed/engine/wire_cursor.h"
#include "testbed/master/test_namespace.h"

namespace qar::testbed {

namespace {

constexpr uint32_t kDumpMagic = 0x514E5331;  // "QNS1"
// Format 2 added what the sessions hold (open files, locks, subscriptions) and the whole chunk
// record; format 3 the version each chunkserver holds of each chunk; format 4 each session's last
// create. A dump of format 2 still loads, its chunks untracked (every location counts as a holder
// until the chunk's next version), and so does one of format 3, with no create to answer again.
constexpr uint32_t kDumpFormat = 4;
constexpr uint32_t kDumpFormatWithoutCreates = 3;
constexpr uint32_t kDumpFormatWithoutCopies = 2;

void writePart(WireWriter& out, const ChunkPart& part) {
  const uint8_t kind = part.isErasureParity() ? 2 : part.isErasureData() ? 1
                                                                         : 0;
  out.u8(kind).u8(part.blocksInStripe());
  out.u8(kind == 2 ? part.parityPartNumber() : kind == 1 ? part.dataPartNumber()
                                                         : 0);
}

ChunkPart readPart(WireReader& in) {
  const uint8_t kind = in.u8();
  const uint8_t blocks = in.u8();
  const uint8_t number = in.u8();
  if (kind == 0) return ChunkPart();
  if (kind > 2 || blocks < 2) throw WireFormatError("dump: chunk part kind " + std::to_string(kind));
  return ChunkPart(blocks, kind == 2, number);
}

void writeLocations(WireWriter& out, const std::vector<NodeChunkLocation>& locations) {
  out.u32(static_cast<uint32_t>(locations.size()));
  for (const NodeChunkLocation& location : locations) {
    out.u32(location.ip).u16(location.port);
    writePart(out, location.part);
  }
}

std::vector<NodeChunkLocation> readLocations(WireReader& in) {
  std::vector<NodeChunkLocation> locations(in.u32());
  for (NodeChunkLocation& location : locations) {
    location.ip = in.u32();
    location.port = in.u16();
    location.part = readPart(in);
  }
  return locations;
}

// The whole chunk record, in one place, so that a field added to it is kept with the rest. A lock's
// expiry goes as the time it has left, since the clock that reads it may be another process's.
constexpr size_t kChunkRecordBytes = 40;

void writeChunkRecord(WireWriter& out, const NodeChunk& chunk, Clock::TimePoint now) {
  const auto left = chunk.lockId == 0 ? std::chrono::nanoseconds(0)
                                      : std::max(std::chrono::nanoseconds(0), chunk.lockExpiry - now);
  out.u64(chunk.chunkId).u32(chunk.version).u32(chunk.lockId).u32(chunk.endedLockId).u32(chunk.lockSession);
  out.u64(chunk.lockLink).u64(static_cast<uint64_t>(left.count()));
}

NodeChunk readChunkRecord(WireReader& in, Clock::TimePoint now) {
  NodeChunk chunk;
  chunk.chunkId = in.u64();
  chunk.version = in.u32();
  chunk.lockId = in.u32();
  chunk.endedLockId = in.u32();
  chunk.lockSession = in.u32();
  chunk.lockLink = in.u64();
  const uint64_t left = in.u64();
  if (left > static_cast<uint64_t>(std::chrono::nanoseconds(std::chrono::hours(24 * 365)).count())) {
    throw WireFormatError("dump: a chunk lock of more than a year");
  }
  chunk.lockExpiry = now + std::chrono::nanoseconds(left);
  return chunk;
}

// A count read from the dump, bounded by what its remaining bytes can hold (each item takes at
// least `itemBytes`), so that a corrupt count fails rather than allocates without end.
uint32_t countOf(WireReader& in, size_t itemBytes) {
  const uint32_t count = in.u32();
  if (static_cast<uint64_t>(count) * itemBytes > in.remaining()) throw WireFormatError("dump: count past its end");
  return count;
}

}  // namespace

std::vector<uint8_t> TestNamespace::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::TimePoint now = lockClock_->now();
  WireWriter out;
  out.u32(kDumpMagic).u32(kDumpFormat);
  out.u32(nextInode_).u64(nextChunkId_).u32(nextLockId_).u8(chunkSizeBits_);
  out.u32(static_cast<uint32_t>(nodes_.size()));
  for (const auto& [inode, node] : nodes_) {
    const NodeAttributes& a = node.attributes;
    out.u32(inode).u8(a.type).u16(a.mode).u32(a.uid).u32(a.gid).u32(a.atime).u32(a.mtime).u32(a.ctime);
    out.u32(a.nlink).u64(a.length).u32(node.parent).string(node.target);
    out.u32(static_cast<uint32_t>(node.children.size()));
    for (const auto& [name, child] : node.children) out.string(name).u32(child);
    out.u32(static_cast<uint32_t>(node.xattrs.size()));
    for (const auto& [name, value] : node.xattrs) out.string(name).string(value);
    out.u32(static_cast<uint32_t>(node.acls.size()));
    for (const auto& [type, acl] : node.acls) out.u8(type).string(acl);
    out.u32(static_cast<uint32_t>(node.chunks.size()));
    for (const auto& [index, chunk] : node.chunks) {
      out.u32(index);
      writeChunkRecord(out, chunk, now);
    }
    out.u32(static_cast<uint32_t>(node.specialIds.size()));
    for (const auto& [value, ids] : node.specialIds) {
      out.u32(value).u32(static_cast<uint32_t>(ids.size()));
      for (uint32_t id : ids) out.u32(id);
    }
    out.u64(node.subtreeFlags).u8(node.stub ? 1 : 0).u8(node.objectLink ? 1 : 0);
    if (node.objectLink) {
      out.string(node.objectLink->name).string(node.objectLink->key).u64(node.objectLink->value);
      out.u32(static_cast<uint32_t>(node.objectLink->metadata.size()));
      for (const std::string& text : node.objectLink->metadata) out.string(text);
    }
    writeLocations(out, node.goal);
    // What the sessions hold: open files, whole-file and range locks.
    out.u32(static_cast<uint32_t>(node.openers.size()));
    for (uint32_t session : node.openers) out.u32(session);
    out.u32(static_cast<uint32_t>(node.fileLocks.size()));
    for (const auto& [session, shared] : node.fileLocks) out.u32(session).u8(shared ? 1 : 0);
    out.u32(static_cast<uint32_t>(node.rangeLocks.size()));
    for (const auto& [session, ranges] : node.rangeLocks) {
      out.u32(session).u32(static_cast<uint32_t>(ranges.size()));
      for (const NodeRange& range : ranges) out.u32(range.flags).u64(range.start).u64(range.end);
    }
    out.u64(node.mandatoryChangeId);
  }
  out.u32(static_cast<uint32_t>(ownLocations_.size()));
  for (const auto& [chunkId, locations] : ownLocations_) {
    out.u64(chunkId);
    writeLocations(out, locations);
  }
  out.u32(static_cast<uint32_t>(quotas_.size()));
  for (const auto& [key, quota] : quotas_) {
    out.u8(quota.ownerType).u32(quota.ownerId);
    for (uint64_t value : quota.values) out.u64(value);
  }
  out.u32(static_cast<uint32_t>(subscriptions_.size()));
  for (const NodeSubscription& subscription : subscriptions_) {
    out.u32(subscription.sessionId).u32(subscription.inode).u16(subscription.events).u16(subscription.flags);
  }
  out.u32(static_cast<uint32_t>(copies_.size()));
  for (const auto& [chunkId, copies] : copies_) {
    out.u64(chunkId).u32(copies.version).u32(static_cast<uint32_t>(copies.held.size()));
    for (const auto& [server, version] : copies.held) out.u32(server.first).u16(server.second).u32(version);
  }
  out.u32(static_cast<uint32_t>(lastCreates_.size()));
  for (const auto& [session, last] : lastCreates_) out.u32(session).u32(last.parent).string(last.name).u32(last.inode);
  return out.take();
}

void TestNamespace::load(const std::vector<uint8_t>& bytes) {
  WireReader in(bytes);
  if (in.u32() != kDumpMagic) throw WireFormatError("not a namespace dump");
  const uint32_t format = in.u32();
  if (format != kDumpFormat && format != kDumpFormatWithoutCreates && format != kDumpFormatWithoutCopies) {
    throw WireFormatError("namespace dump format " + std::to_string(format));
  }
  // Everything is read before anything changes, so that a bad dump leaves the model alone.
  const Clock::TimePoint now = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return lockClock_->now();
  }();
  const uint32_t nextInode = in.u32();
  const uint64_t nextChunkId = in.u64();
  const uint32_t nextLockId = in.u32();
  const uint8_t chunkSizeBits = in.u8();
  std::map<uint32_t, Node> nodes;
  for (uint32_t n = countOf(in, 40); n > 0; --n) {
    const uint32_t inode = in.u32();
    Node node;
    NodeAttributes& a = node.attributes;
    a.type = in.u8();
    a.mode = in.u16();
    a.uid = in.u32();
    a.gid = in.u32();
    a.atime = in.u32();
    a.mtime = in.u32();
    a.ctime = in.u32();
    a.nlink = in.u32();
    a.length = in.u64();
    node.parent = in.u32();
    node.target = in.string();
    for (uint32_t i = countOf(in, 9); i > 0; --i) {
      std::string name = in.string();
      putEntry(node, name, in.u32());
    }
    for (uint32_t i = countOf(in, 10); i > 0; --i) {
      std::string name = in.string();
      node.xattrs[name] = in.string();
    }
    for (uint32_t i = countOf(in, 6); i > 0; --i) {
      const uint8_t type = in.u8();
      node.acls[type] = in.string();
    }
    for (uint32_t i = countOf(in, 4 + kChunkRecordBytes); i > 0; --i) {
      const uint32_t index = in.u32();
      NodeChunk chunk = readChunkRecord(in, now);
      // The links its grant went out on died with the process that dumped it.
      chunk.lockLink = 0;
      node.chunks[index] = chunk;
    }
    for (uint32_t i = countOf(in, 8); i > 0; --i) {
      std::vector<uint32_t>& ids = node.specialIds[in.u32()];
      ids.resize(countOf(in, 4));
      for (uint32_t& id : ids) id = in.u32();
    }
    node.subtreeFlags = in.u64();
    node.stub = in.u8() != 0;
    if (in.u8() != 0) {
      NodeObjectLink link;
      link.name = in.string();
      link.key = in.string();
      link.value = in.u64();
      for (uint32_t i = countOf(in, 5); i > 0; --i) link.metadata.push_back(in.string());
      node.objectLink = std::move(link);
    }
    node.goal = readLocations(in);
    for (uint32_t i = countOf(in, 4); i > 0; --i) node.openers.insert(in.u32());
    for (uint32_t i = countOf(in, 5); i > 0; --i) {
      const uint32_t session = in.u32();
      node.fileLocks[session] = in.u8() != 0;
    }
    for (uint32_t i = countOf(in, 8); i > 0; --i) {
      std::vector<NodeRange>& ranges = node.rangeLocks[in.u32()];
      ranges.resize(countOf(in, 20));
      for (NodeRange& range : ranges) {
        range.flags = in.u32();
        range.start = in.u64();
        range.end = in.u64();
      }
    }
    node.mandatoryChangeId = in.u64();
    nodes[inode] = std::move(node);
  }
  std::map<uint64_t, std::vector<NodeChunkLocation>> ownLocations;
  for (uint32_t n = countOf(in, 12); n > 0; --n) {
    const uint64_t chunkId = in.u64();
    ownLocations[chunkId] = readLocations(in);
  }
  std::map<std::pair<uint8_t, uint32_t>, NodeQuota> quotas;
  for (uint32_t n = countOf(in, 53); n > 0; --n) {
    NodeQuota quota;
    quota.ownerType = in.u8();
    quota.ownerId = in.u32();
    for (uint64_t& value : quota.values) value = in.u64();
    quotas[{quota.ownerType, quota.ownerId}] = quota;
  }
  std::vector<NodeSubscription> subscriptions(countOf(in, 12));
  for (NodeSubscription& subscription : subscriptions) {
    subscription.sessionId = in.u32();
    subscription.inode = in.u32();
    subscription.events = in.u16();
    subscription.flags = in.u16();
  }
  std::map<uint64_t, NodeChunkCopies> copies;
  for (uint32_t n = format == kDumpFormatWithoutCopies ? 0 : countOf(in, 16); n > 0; --n) {
    NodeChunkCopies& chunk = copies[in.u64()];
    chunk.version = in.u32();
    for (uint32_t i = countOf(in, 10); i > 0; --i) {
      const uint32_t ip = in.u32();
      const uint16_t port = in.u16();
      chunk.held[{ip, port}] = in.u32();
    }
  }
  std::map<uint32_t, SessionCreate> lastCreates;
  for (uint32_t n = format != kDumpFormat ? 0 : countOf(in, 17); n > 0; --n) {
    SessionCreate& last = lastCreates[in.u32()];
    last.parent = in.u32();
    last.name = in.string();
    last.inode = in.u32();
    // Its link died with the process that dumped it: any link the session asks on is another.
    last.link = 0;
  }
  in.expectEnd("namespace dump");
  if (nodes.count(kRootInode) == 0) throw WireFormatError("namespace dump without a root");

  std::lock_guard<std::mutex> lock(mutex_);
  nodes_ = std::move(nodes);
  nextInode_ = nextInode;
  nextChunkId_ = nextChunkId;
  nextLockId_ = nextLockId;
  chunkSizeBits_ = chunkSizeBits;
  ownLocations_ = std::move(ownLocations);
  quotas_ = std::move(quotas);
  subscriptions_ = std::move(subscriptions);
  copies_ = std::move(copies);
  lastCreates_ = std::move(lastCreates);
  chunkReferences_.clear();
  for (const auto& [inode, node] : nodes_) {
    for (const auto& [index, chunk] : node.chunks) holdChunkLocked(chunk);
  }
  // A file removed while open lives on for its openers; one that none holds open is gone.
  std::vector<uint32_t> orphans;
  for (const auto& [inode, node] : nodes_) {
    if (node.attributes.type != 'd' && node.attributes.nlink == 0 && node.openers.empty()) orphans.push_back(inode);
  }
  for (uint32_t inode : orphans) eraseNodeLocked(inode);
}

}  // namespace qar::testbed
