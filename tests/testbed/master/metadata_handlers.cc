#include "testbed/master/metadata_handlers.h"

#include <map>
#include <vector>

namespace qar::testbed {

namespace {

// Request and reply types of the master operations.
namespace op {
constexpr uint32_t kFsStats = 402;
constexpr uint32_t kAccess = 404;
constexpr uint32_t kSetattr = 410;
constexpr uint32_t kReadlink = 412;
constexpr uint32_t kSymlink = 414;
constexpr uint32_t kUnlinkLegacy = 420;
constexpr uint32_t kRmdirLegacy = 422;
constexpr uint32_t kRenameLegacy = 424;
constexpr uint32_t kLink = 426;
constexpr uint32_t kGetDir = 428;
constexpr uint32_t kOpen = 430;
constexpr uint32_t kMakeSnapshot = 468;
constexpr uint32_t kGetxattr = 478;
constexpr uint32_t kSetxattr = 480;
constexpr uint32_t kMknod = 1416;
constexpr uint32_t kMkdir = 1418;
constexpr uint32_t kReadChunk = 1432;
constexpr uint32_t kWriteChunk = 1434;
constexpr uint32_t kWriteChunkEnd = 1436;
constexpr uint32_t kTruncate = 1464;
constexpr uint32_t kTruncateEnd = 1497;
constexpr uint32_t kIolimit = 1529;
constexpr uint32_t kSetAcl = 1531;
constexpr uint32_t kGetAcl = 1533;
constexpr uint32_t kDeleteAcl = 1535;
constexpr uint32_t kGetQuota = 1541;
constexpr uint32_t kLookupPath = 4407;
constexpr uint32_t kCanUnlink = 4420;
constexpr uint32_t kCanRmdir = 4422;
constexpr uint32_t kUnlink = 4424;
constexpr uint32_t kRmdir = 4426;
constexpr uint32_t kRename = 4428;
constexpr uint32_t kSharingOpen = 4430;
constexpr uint32_t kExchangeData = 4484;
constexpr uint32_t kSubscribe = 4554;
constexpr uint32_t kUnsubscribe = 4556;
constexpr uint32_t kLockFile = 4570;
constexpr uint32_t kUnlockFile = 4572;
constexpr uint32_t kListLocks = 4576;
constexpr uint32_t kListOpenFiles = 4578;
constexpr uint32_t kUpdateRangeLocks = 4590;
constexpr uint32_t kCanLockFileRange = 4593;
constexpr uint32_t kSubtreeSetSpecialIds = 4596;
constexpr uint32_t kSubtreeGetSpecialIds = 4598;
constexpr uint32_t kRelease = 4600;
constexpr uint32_t kUpdateAccess = 4602;
constexpr uint32_t kSetPermissions = 4620;
constexpr uint32_t kGetPermissions = 4622;
constexpr uint32_t kCreateObjectStorageLink = 4624;
constexpr uint32_t kGetObjectStorageLink = 4626;
constexpr uint32_t kDeleteObjectStorageLink = 4628;
constexpr uint32_t kFindObjectStorageLinks = 4630;
constexpr uint32_t kMakeObjectStorageStub = 4632;
constexpr uint32_t kGetObjectStorageLinkAccess = 4634;
constexpr uint32_t kReadObject = 4636;
constexpr uint32_t kSubtreeSetFlags = 4638;
constexpr uint32_t kSubtreeGetFlags = 4640;
}  // namespace op

constexpr uint8_t kAmazonS3Provider = 1;
constexpr uint64_t kVolumeSize = 1ULL << 40;

// A one-byte-length name (legacy requests).
std::string shortName(WireReader& in) {
  const uint8_t length = in.u8();
  std::string name;
  for (uint8_t i = 0; i < length; ++i) name.push_back(static_cast<char>(in.u8()));
  return name;
}

// A four-byte-length value without terminator (legacy xattr values).
std::string longValue(WireReader& in) {
  const uint32_t length = in.u32();
  if (length > 1000000) throw WireFormatError("value length above 1,000,000");
  std::string value;
  value.reserve(length);
  for (uint32_t i = 0; i < length; ++i) value.push_back(static_cast<char>(in.u8()));
  return value;
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

NodeRange readRange(WireReader& in) {
  NodeRange range;
  range.flags = in.u32();
  range.start = in.u64();
  range.end = in.u64();
  return range;
}

void writeRange(WireWriter& out, const NodeRange& range) { out.u32(range.flags).u64(range.start).u64(range.end); }

// A reply of the request's type + 1: new style with `version`, or legacy.
TestbedPacket reply(const OperationRequest& request, uint32_t version, const WireWriter& fields) {
  WireWriter body;
  body.u32(request.messageId).raw(fields.bytes());
  const uint32_t type = request.packet.type + 1;
  return type > TestbedPacket::kLastLegacyType ? TestbedPacket::make(type, version, body)
                                                : TestbedPacket::legacy(type, body);
}

// The detailed status form of the object-storage link replies (version 0).
TestbedPacket detailedStatus(const OperationRequest& request, uint8_t status) {
  WireWriter fields;
  fields.u8(status).string(status == 0 ? "" : "test master").string(status == 0 ? "" : "refused");
  return reply(request, 0, fields);
}

void writeLinkDetails(WireWriter& out, const NodeObjectLink& link) {
  out.string(link.name).string(link.key).u8(kAmazonS3Provider);
  for (size_t i = 0; i < 5; ++i) out.string(i < link.metadata.size() ? link.metadata[i] : std::string());
  out.u64(link.value).u64(0);
}

}  // namespace

MetadataHandlers::MetadataHandlers(std::shared_ptr<TestNamespace> model) : model_(std::move(model)) {}

MetadataReplyForms MetadataHandlers::forms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forms_;
}

void MetadataHandlers::setForms(const MetadataReplyForms& forms) {
  std::lock_guard<std::mutex> lock(mutex_);
  forms_ = forms;
}

void MetadataHandlers::writeAttributes(WireWriter& out, const NodeAttributes& a) {
  out.u8(a.type).u16(a.mode).u32(a.uid).u32(a.gid).u32(a.atime).u32(a.mtime).u32(a.ctime).u32(a.nlink).u64(a.length);
}

TestbedPacket MetadataHandlers::status(const OperationRequest& request, uint8_t status) {
  return TestbedPacket::statusReply(request.packet.type, request.messageId, status);
}

void MetadataHandlers::install(OperationTable& table) {
  std::shared_ptr<MetadataHandlers> self = shared_from_this();
  for (uint32_t type : OperationTable::operationRequestTypes()) {
    table.set(type, [self](const OperationRequest& request) { return self->handle(request); });
  }
}

std::shared_ptr<MetadataHandlers> installMetadataHandlers(OperationTable& table,
                                                          std::shared_ptr<TestNamespace> model) {
  if (!model) model = std::make_shared<TestNamespace>();
  auto handlers = std::make_shared<MetadataHandlers>(std::move(model));
  handlers->install(table);
  return handlers;
}

std::vector<TestbedPacket> MetadataHandlers::handle(const OperationRequest& request) {
  TestNamespace& ns = *model_;
  const MetadataReplyForms forms = this->forms();
  const uint32_t session = request.sessionId;
  WireReader in = request.packet.fields();
  in.u32();  // message id
  WireWriter out;
  auto done = [&](const std::string& what) { in.expectEnd(what); };
  auto statusOnly = [&](uint8_t status) { return std::vector<TestbedPacket>{MetadataHandlers::status(request, status)}; };
  auto nodeInfo = [&](uint32_t inode) {
    NodeAttributes attributes;
    ns.attributes(inode, attributes);
    out.u32(inode);
    writeAttributes(out, attributes);
  };
  auto attributesOf = [&](uint32_t inode) {
    NodeAttributes attributes;
    ns.attributes(inode, attributes);
    writeAttributes(out, attributes);
  };

  switch (request.packet.type) {
    case op::kFsStats: {
      done("fsStats");
      const uint64_t used = ns.usedBytes();
      out.u64(kVolumeSize).u64(kVolumeSize - used).u64(0).u64(0).u32(ns.inodeCount());
      return {reply(request, 0, out)};
    }
    case op::kGetQuota: {
      in.u32();
      in.u32();
      const uint32_t ownerId = in.u32();
      const uint8_t ownerType = in.u8();
      done("getQuota");
      const NodeQuota quota = ns.quota(ownerType, ownerId);
      out.u32(1).u8(quota.ownerType).u32(quota.ownerId);
      for (uint64_t value : quota.values) out.u64(value);
      return {reply(request, 1, out)};
    }
    case op::kGetDir: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      in.u8();
      done("getDir");
      std::vector<std::pair<std::string, uint32_t>> entries;
      const uint8_t status = ns.readDir(inode, entries);
      if (status != ns_status::kOk) return statusOnly(status);
      // A listing starts with the directory itself and its parent, so it is never empty.
      uint32_t parent = inode;
      ns.lookup(inode, "..", false, parent);
      entries.insert(entries.begin(), {{".", inode}, {"..", parent}});
      for (const auto& [name, child] : entries) {
        out.u8(static_cast<uint8_t>(name.size()));
        out.raw(std::vector<uint8_t>(name.begin(), name.end()));
        nodeInfo(child);
      }
      return {reply(request, 0, out)};
    }
    case op::kAccess: {
      const uint32_t inode = in.u32();
      const uint32_t uid = in.u32();
      const uint32_t gid = in.u32();
      const uint8_t mask = in.u8();
      done("access");
      return statusOnly(ns.access(inode, uid, gid, mask));
    }
    case op::kLookupPath: {
      const uint32_t parent = in.u32();
      const std::string path = in.string();
      const uint8_t flags = in.u8();
      in.u32();
      in.u32();
      done("lookupPath");
      uint32_t inode = 0;
      const uint8_t status = ns.lookup(parent, path, (flags & 0x02) != 0, inode);
      if (status != ns_status::kOk) return statusOnly(status);
      nodeInfo(inode);
      if (forms.lookupVersion == 2) out.string(lastComponent(path));
      return {reply(request, forms.lookupVersion, out)};
    }
    case op::kSubscribe: {
      NodeSubscription subscription;
      subscription.sessionId = session;
      subscription.inode = in.u32();
      subscription.events = in.u16();
      subscription.flags = in.u16();
      done("metadataChangeSubscribe");
      return statusOnly(ns.subscribe(subscription));
    }
    case op::kUnsubscribe: {
      const uint32_t inode = in.u32();
      done("metadataChangeUnsubscribe");
      return statusOnly(ns.unsubscribe(session, inode));
    }
    case op::kMakeSnapshot: {
      const uint32_t source = in.u32();
      const uint32_t parent = in.u32();
      const std::string name = shortName(in);
      in.u32();
      in.u32();
      const uint8_t canOverwrite = in.u8();
      done("makeSnapshot");
      return statusOnly(ns.snapshot(source, parent, name, canOverwrite != 0));
    }
    case op::kLockFile: {
      const uint32_t inode = in.u32();
      const uint32_t flags = in.u32();
      done("lockFile");
      return statusOnly(ns.lockFile(session, inode, (flags & 1) != 0));
    }
    case op::kUnlockFile: {
      const uint32_t inode = in.u32();
      done("unlockFile");
      return statusOnly(ns.unlockFile(session, inode));
    }
    case op::kUpdateRangeLocks: {
      const uint32_t inode = in.u32();
      in.u32();
      const uint32_t count = in.u32();
      if (count > 1000000) throw WireFormatError("updateRangeLocks: too many ranges");
      std::vector<NodeRange> ranges;
      for (uint32_t i = 0; i < count; ++i) ranges.push_back(readRange(in));
      done("updateRangeLocks");
      return statusOnly(ns.updateRangeLocks(session, inode, ranges));
    }
    case op::kCanLockFileRange: {
      const uint32_t inode = in.u32();
      const NodeRange range = readRange(in);
      done("canLockFileRange");
      std::optional<NodeRange> conflict = ns.conflictingRange(session, inode, range);
      if (!conflict) return statusOnly(ns_status::kOk);
      writeRange(out, *conflict);
      return {reply(request, 1, out)};
    }
    case op::kListLocks: {
      const uint32_t inode = in.u32();
      done("listLocks");
      const std::vector<NodeLock> locks = ns.locks(inode);
      out.u32(static_cast<uint32_t>(locks.size()));
      for (const NodeLock& lock : locks) {
        out.u32(lock.inode).string("session " + std::to_string(lock.sessionId)).u32(lock.sessionId);
        writeRange(out, lock.range);
      }
      return {reply(request, 1, out)};
    }
    case op::kListOpenFiles: {
      const uint32_t inode = in.u32();
      done("listOpenFiles");
      const std::vector<uint32_t> sessions = ns.openers(inode);
      out.u32(static_cast<uint32_t>(sessions.size()));
      for (uint32_t opener : sessions) {
        out.u32(opener).string("session " + std::to_string(opener)).u32(inode).u32(0).u32(0);
      }
      return {reply(request, 1, out)};
    }
    case op::kSetattr: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint8_t mask = in.u8();
      const uint16_t mode = in.u16();
      const uint32_t uid = in.u32();
      const uint32_t gid = in.u32();
      const uint32_t atime = in.u32();
      const uint32_t mtime = in.u32();
      in.u8();
      done("setattr");
      const uint8_t status = ns.setattr(inode, mask, mode, uid, gid, atime, mtime);
      if (status != ns_status::kOk) return statusOnly(status);
      attributesOf(inode);
      return {reply(request, 0, out)};
    }
    case op::kOpen:
    case op::kSharingOpen: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      in.u8();
      if (request.packet.type == op::kSharingOpen) {
        in.u32();
        in.u32();
      }
      done("open");
      const uint8_t status = ns.open(session, inode);
      if (status != ns_status::kOk) return statusOnly(status);
      attributesOf(inode);
      if (request.packet.type == op::kOpen) return {reply(request, 0, out)};
      if (forms.sharingOpenVersion == 2) out.string(forms.mediaLabel);
      return {reply(request, forms.sharingOpenVersion, out)};
    }
    case op::kRelease: {
      const uint32_t inode = in.u32();
      done("release");
      return statusOnly(ns.release(session, inode));
    }
    case op::kUpdateAccess: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      done("updateAccess");
      NodeAttributes attributes;
      return statusOnly(ns.attributes(inode, attributes));
    }
    case op::kReadlink: {
      const uint32_t inode = in.u32();
      done("readlink");
      std::string target;
      const uint8_t status = ns.readlink(inode, target);
      if (status != ns_status::kOk) return statusOnly(status);
      out.string(target);
      return {reply(request, 0, out)};
    }
    case op::kSymlink: {
      const uint32_t parent = in.u32();
      const std::string name = shortName(in);
      const std::string target = in.string();
      const uint32_t uid = in.u32();
      const uint32_t gid = in.u32();
      done("symlink");
      uint32_t inode = 0;
      const uint8_t status = ns.symlink(parent, name, target, uid, gid, inode);
      if (status != ns_status::kOk) return statusOnly(status);
      nodeInfo(inode);
      return {reply(request, 0, out)};
    }
    case op::kLink: {
      const uint32_t inode = in.u32();
      const uint32_t parent = in.u32();
      const std::string name = shortName(in);
      in.u32();
      in.u32();
      done("link");
      const uint8_t status = ns.link(inode, parent, name);
      if (status != ns_status::kOk) return statusOnly(status);
      nodeInfo(inode);
      return {reply(request, 0, out)};
    }
    case op::kMknod:
    case op::kMkdir: {
      const bool isMknod = request.packet.type == op::kMknod;
      const uint32_t parent = in.u32();
      const std::string name = shortName(in);
      const uint8_t type = isMknod ? in.u8() : uint8_t{'d'};
      const uint16_t mode = in.u16();
      const uint16_t umask = in.u16();
      const uint32_t uid = in.u32();
      const uint32_t gid = in.u32();
      if (isMknod) {
        in.u32();  // rdev
      } else {
        in.u8();  // copySetGid
      }
      done(isMknod ? "mknod" : "mkdir");
      uint32_t inode = 0;
      const uint8_t status = ns.create(parent, name, type, mode & ~umask, uid, gid, inode);
      if (status != ns_status::kOk) return statusOnly(status);
      nodeInfo(inode);
      return {reply(request, 1, out)};
    }
    case op::kRenameLegacy:
    case op::kRename: {
      const bool legacy = request.packet.type == op::kRenameLegacy;
      const uint32_t sourceParent = in.u32();
      const std::string sourceName = legacy ? shortName(in) : in.string();
      const uint32_t destinationParent = in.u32();
      const std::string destinationName = legacy ? shortName(in) : in.string();
      in.u32();
      in.u32();
      done("rename");
      uint32_t inode = 0;
      const uint8_t status = ns.rename(sourceParent, sourceName, destinationParent, destinationName, inode);
      if (status != ns_status::kOk) return statusOnly(status);
      nodeInfo(inode);
      if (legacy) return {reply(request, 0, out)};
      attributesOf(sourceParent);
      attributesOf(destinationParent);
      return {reply(request, 1, out)};
    }
    case op::kUnlinkLegacy:
    case op::kRmdirLegacy:
    case op::kUnlink:
    case op::kRmdir:
    case op::kCanUnlink:
    case op::kCanRmdir: {
      const uint32_t type = request.packet.type;
      const bool legacy = type == op::kUnlinkLegacy || type == op::kRmdirLegacy;
      const uint32_t parent = in.u32();
      const std::string name = legacy ? shortName(in) : in.string();
      in.u32();
      in.u32();
      done("unlink");
      const bool directory = type == op::kRmdirLegacy || type == op::kRmdir || type == op::kCanRmdir;
      const bool dryRun = type == op::kCanUnlink || type == op::kCanRmdir;
      const uint8_t status = directory ? ns.rmdir(parent, name, dryRun) : ns.unlink(parent, name, dryRun);
      if (status != ns_status::kOk || legacy || dryRun || !forms.unlinkWithAttributes) return statusOnly(status);
      attributesOf(parent);
      return {reply(request, 1, out)};
    }
    case op::kSetAcl: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint8_t type = in.u8();
      const std::string value = in.string();
      done("setAcl");
      return statusOnly(ns.setAcl(inode, type, value));
    }
    case op::kGetAcl: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint8_t type = in.u8();
      in.u8();
      done("getAcl");
      std::string value;
      const uint8_t status = ns.getAcl(inode, type, value);
      if (status != ns_status::kOk) return statusOnly(status);
      out.string(value);
      return {reply(request, 2, out)};
    }
    case op::kDeleteAcl: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint8_t type = in.u8();
      done("deleteAcl");
      return statusOnly(ns.deleteAcl(inode, type));
    }
    case op::kGetPermissions: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      in.u64();
      done("getPermissions");
      NodeAttributes attributes;
      if (ns.attributes(inode, attributes) != ns_status::kOk) {
        // No status form exists for this reply; a missing node gets empty permissions.
        attributes = NodeAttributes{};
      }
      uint64_t flags = 0;
      if (ns.hasAcl(inode, 0)) flags |= 1;
      if (ns.hasAcl(inode, 1)) flags |= 2;
      out.u64(flags);
      writeAttributes(out, attributes);
      // Two minimal lists: the access list from the mode bits, an empty default list.
      out.u8(1).u16((attributes.mode >> 6) & 7).u16((attributes.mode >> 3) & 7).u16(attributes.mode & 7).u16(0);
      out.u8(1).u16(0).u16(0).u16(0).u16(0);
      return {reply(request, 1, out)};
    }
    case op::kSetPermissions: {
      const uint32_t inode = in.u32();
      const uint32_t uid = in.u32();
      const uint32_t groups = in.u32();
      for (uint32_t i = 0; i < groups; ++i) in.u32();
      in.u64();
      in.u8();
      const uint32_t mode = in.u32();
      in.u32();
      in.u32();
      const uint32_t changed = in.u32();
      for (uint32_t i = 0; i < changed; ++i) {
        in.u64();
        in.u8();
        in.u32();
        in.u32();
      }
      const uint32_t removed = in.u32();
      for (uint32_t i = 0; i < removed; ++i) {
        in.u64();
        in.u8();
        in.u32();
      }
      done("setPermissions");
      uint32_t counts[3] = {0, 0, 0};
      const uint8_t status = ns.setModeRecursively(inode, uid, static_cast<uint16_t>(mode), counts);
      if (status != ns_status::kOk) return statusOnly(status);
      out.u32(counts[0]).u32(counts[1]).u32(counts[2]);
      return {reply(request, 1, out)};
    }
    case op::kReadChunk: {
      const uint32_t inode = in.u32();
      const uint32_t index = in.u32();
      done("readChunk");
      uint64_t length = 0;
      NodeChunk chunk;
      const uint8_t status = ns.readChunk(inode, index, length, chunk);
      if (status != ns_status::kOk) return statusOnly(status);
      out.u64(length).u64(chunk.chunkId).u32(chunk.version);
      const std::vector<NodeChunkLocation> locations =
          chunk.chunkId == 0 ? std::vector<NodeChunkLocation>{} : ns.chunkLocations();
      out.u32(static_cast<uint32_t>(locations.size()));
      for (const NodeChunkLocation& l : locations) out.u32(l.ip).u16(l.port).u8(static_cast<uint8_t>(l.part));
      return {reply(request, 1, out)};
    }
    case op::kWriteChunk: {
      const uint32_t inode = in.u32();
      const uint32_t index = in.u32();
      const uint32_t lockId = in.u32();
      if (request.packet.packetVersion() == 1) in.u8();
      done("writeChunk");
      uint64_t length = 0;
      NodeChunk chunk;
      const uint8_t status = ns.writeChunk(inode, index, lockId, length, chunk);
      if (status != ns_status::kOk) return statusOnly(status);
      out.u64(length).u64(chunk.chunkId).u32(chunk.version).u32(chunk.lockId);
      const std::vector<NodeChunkLocation> locations = ns.chunkLocations();
      out.u32(static_cast<uint32_t>(locations.size()));
      for (const NodeChunkLocation& l : locations) out.u32(l.ip).u16(l.port).u8(static_cast<uint8_t>(l.part));
      return {reply(request, 1, out)};
    }
    case op::kWriteChunkEnd: {
      const uint64_t chunkId = in.u64();
      const uint32_t inode = in.u32();
      const uint32_t lockId = in.u32();
      const uint64_t length = in.u64();
      if (request.packet.packetVersion() == 1) in.u8();
      done("writeChunkEnd");
      return statusOnly(ns.writeChunkEnd(chunkId, inode, lockId, length));
    }
    case op::kTruncate: {
      const uint32_t inode = in.u32();
      in.u8();
      in.u32();
      in.u32();
      const uint64_t length = in.u64();
      done("truncate");
      uint64_t oldLength = 0;
      uint32_t lockId = 0;
      const uint8_t status = ns.truncate(inode, length, oldLength, lockId);
      if (status != ns_status::kOk) return statusOnly(status);
      if (lockId != 0) {
        out.u64(oldLength).u32(lockId);
        return {reply(request, 2, out)};
      }
      attributesOf(inode);
      return {reply(request, 1, out)};
    }
    case op::kTruncateEnd: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint64_t length = in.u64();
      const uint32_t lockId = in.u32();
      done("truncateEnd");
      const uint8_t status = ns.truncateEnd(inode, length, lockId);
      if (status != ns_status::kOk) return statusOnly(status);
      attributesOf(inode);
      return {reply(request, 1, out)};
    }
    case op::kGetxattr: {
      const uint32_t inode = in.u32();
      in.u8();
      in.u32();
      in.u32();
      const std::string name = shortName(in);
      const uint8_t mode = in.u8();
      done("getxattr");
      std::string value;
      const uint8_t status = name.empty() ? ns.listxattr(inode, value) : ns.getxattr(inode, name, value);
      if (status != ns_status::kOk) return statusOnly(status);
      out.u32(static_cast<uint32_t>(value.size()));
      if (mode == 0) out.raw(std::vector<uint8_t>(value.begin(), value.end()));
      return {reply(request, 0, out)};
    }
    case op::kSetxattr: {
      const uint32_t inode = in.u32();
      in.u8();
      in.u32();
      in.u32();
      const std::string name = shortName(in);
      const std::string value = longValue(in);
      const uint8_t mode = in.u8();
      done("setxattr");
      return statusOnly(ns.setxattr(inode, name, value, mode));
    }
    case op::kExchangeData: {
      const uint32_t lhs = in.u32();
      const uint32_t rhs = in.u32();
      in.u32();
      in.u32();
      done("exchangeData");
      return statusOnly(ns.exchangeData(lhs, rhs));
    }
    case op::kSubtreeSetSpecialIds: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint32_t value = in.u32();
      if (in.u8() != 0) return statusOnly(ns_status::kInvalidArgument);
      const uint32_t count = in.u32();
      if (count > 1000000) throw WireFormatError("subtreeSetSpecialIds: too many ids");
      std::vector<uint32_t> ids;
      for (uint32_t i = 0; i < count; ++i) ids.push_back(in.u32());
      done("subtreeSetSpecialIds");
      return statusOnly(ns.setSpecialIds(inode, value, std::move(ids)));
    }
    case op::kSubtreeGetSpecialIds: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint32_t value = in.u32();
      in.u8();
      done("subtreeGetSpecialIds");
      std::vector<uint32_t> ids;
      const uint8_t status = ns.specialIds(inode, value, ids);
      if (status != ns_status::kOk) return statusOnly(status);
      out.u32(static_cast<uint32_t>(ids.size()));
      for (uint32_t id : ids) out.u32(id);
      return {reply(request, 1, out)};
    }
    case op::kSubtreeSetFlags: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint64_t first = in.u64();
      const uint64_t second = in.u64();
      done("subtreeSetFlags");
      return statusOnly(ns.setSubtreeFlags(inode, first, second));
    }
    case op::kSubtreeGetFlags: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      done("subtreeGetFlags");
      uint64_t flags = 0;
      const uint8_t status = ns.subtreeFlags(inode, flags);
      if (status != ns_status::kOk) return statusOnly(status);
      out.u64(flags);
      return {reply(request, 1, out)};
    }
    case op::kCreateObjectStorageLink: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      const uint64_t value = in.u64();
      std::vector<std::string> metadata;
      for (int i = 0; i < 5; ++i) metadata.push_back(in.string());
      done("createObjectStorageLink");
      NodeObjectLink link;
      const uint8_t status = ns.createObjectLink(inode, value, std::move(metadata), link);
      if (status != ns_status::kOk) return {detailedStatus(request, status)};
      writeLinkDetails(out, link);
      return {reply(request, 1, out)};
    }
    case op::kGetObjectStorageLink: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      done("getObjectStorageLink");
      NodeObjectLink link;
      const uint8_t status = ns.objectLink(inode, link);
      if (status != ns_status::kOk) return {detailedStatus(request, status)};
      writeLinkDetails(out, link);
      return {reply(request, 1, out)};
    }
    case op::kDeleteObjectStorageLink: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      in.u64();
      done("deleteObjectStorageLink");
      return {detailedStatus(request, ns.deleteObjectLink(inode))};
    }
    case op::kFindObjectStorageLinks: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      in.u64();
      const uint32_t entries = in.u32();
      std::map<std::string, std::string> filter;
      for (uint32_t i = 0; i < entries; ++i) {
        std::string key = in.string();
        filter[key] = in.string();
      }
      done("findObjectStorageLinks");
      NodeAttributes attributes;
      const uint8_t status = ns.attributes(inode, attributes);
      if (status != ns_status::kOk) return {detailedStatus(request, status)};
      const std::vector<NodeObjectLink> links = ns.objectLinksBelow(inode);
      out.u32(static_cast<uint32_t>(links.size()));
      for (const NodeObjectLink& link : links) writeLinkDetails(out, link);
      return {reply(request, 1, out)};
    }
    case op::kMakeObjectStorageStub: {
      const uint32_t inode = in.u32();
      in.u32();
      in.u32();
      in.u64();
      done("makeObjectStorageStub");
      return statusOnly(ns.makeStub(inode));
    }
    case op::kGetObjectStorageLinkAccess: {
      const std::string name = in.string();
      done("getObjectStorageLinkAccess");
      if (name.empty()) return {detailedStatus(request, ns_status::kNoSuchFile)};
      out.string(forms.bucket).string(forms.region).string("key-" + name).string("secret-" + name)
          .string("token-" + name).u64(forms.credentialsExpiry);
      return {reply(request, 1, out)};
    }
    case op::kReadObject: {
      const uint32_t inode = in.u32();
      done("readObject");
      NodeObjectLink link;
      uint8_t status = ns.objectLink(inode, link);
      if (status != ns_status::kOk) return statusOnly(status);
      NodeAttributes attributes;
      ns.attributes(inode, attributes);
      out.u64(attributes.length).string(link.key).string(link.name);
      return {reply(request, 1, out)};
    }
    case op::kIolimit: {
      in.u32();
      in.u32();
      in.u64();
      in.string();
      const uint64_t size = in.u64();
      done("iolimit");
      out.u64(0).u64(size).u64(1000000).u64(1000000).u64(0);
      return {reply(request, 1, out)};
    }
    default:
      break;
  }
  return statusOnly(ns_status::kNotSupported);
}

}  // namespace qar::testbed
