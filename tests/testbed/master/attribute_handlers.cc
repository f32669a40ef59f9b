// Attributes, permissions, open files, space figures and I/O limits.
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

// The free figure is derived here rather than stored: with a volumeSize of 1000 and 300 bytes
// used, the reply carries 1000 and 700. The subtraction is unsigned, so used must not exceed
// volumeSize.
std::vector<TestbedPacket> fsStats(MetadataCall& c) {
  c.done("fsStats");
  const uint64_t used = c.ns.usedBytes();
  c.out.u64(c.forms.volumeSize).u64(c.forms.volumeSize - used).u64(0).u64(0).u32(c.ns.inodeCount());
  return {c.reply(0)};
}

// The request gives the owner's id before its type, while the reply writes type before id. The
// leading 1 announces a single entry, whose values follow in the order the namespace holds them.
std::vector<TestbedPacket> getQuota(MetadataCall& c) {
  c.in.u32();
  c.in.u32();
  const uint32_t ownerId = c.in.u32();
  const uint8_t ownerType = c.in.u8();
  c.done("getQuota");
  const NodeQuota quota = c.ns.quota(ownerType, ownerId);
  c.out.u32(1).u8(quota.ownerType).u32(quota.ownerId);
  for (uint64_t value : quota.values) c.out.u64(value);
  return {c.reply(1)};
}

std::vector<TestbedPacket> access(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const uint32_t uid = c.in.u32();
  const uint32_t gid = c.in.u32();
  const uint8_t mask = c.in.u8();
  c.done("access");
  return c.statusOnly(c.ns.access(inode, uid, gid, mask));
}

// The attributes are read again after the change, so a successful reply shows the node as it now
// stands; a refused change is answered with its status alone.
std::vector<TestbedPacket> setattr(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const NodeCaller caller = c.caller();
  const uint8_t mask = c.in.u8();
  const uint16_t mode = c.in.u16();
  const uint32_t uid = c.in.u32();
  const uint32_t gid = c.in.u32();
  const uint32_t atime = c.in.u32();
  const uint32_t mtime = c.in.u32();
  c.in.u8();
  c.done("setattr");
  const uint8_t status = c.ns.setattr(inode, mask, mode, uid, gid, atime, mtime, caller);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.attributesOf(inode);
  return {c.reply(0)};
}

// Serves two packet types that differ in request length and reply form, so the type is tested once
// while reading and again while answering.
std::vector<TestbedPacket> open(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const NodeCaller caller = c.caller();
  const uint8_t flags = c.in.u8();
  // The sharing form carries two more fields; they are read, though unused, so that the whole
  // request is consumed before done.
  if (c.request.packet.type == op::kSharingOpen) {
    c.in.u32();
    c.in.u32();
  }
  c.done("open");
  const uint8_t status = c.ns.open(c.session(), inode, flags, caller);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.attributesOf(inode);
  if (c.request.packet.type == op::kOpen) return {c.reply(0)};
  // The label belongs to version 2 of the sharing reply only, so the field and the version passed
  // to reply must change together.
  if (c.forms.sharingOpenVersion == 2) c.out.string(c.forms.mediaLabel);
  return {c.reply(c.forms.sharingOpenVersion)};
}

std::vector<TestbedPacket> release(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.done("release");
  return c.statusOnly(c.ns.release(c.session(), inode));
}

// Changes no times: the attributes are looked up only for the status, which tells the client
// whether the inode can be found.
std::vector<TestbedPacket> updateAccess(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  c.done("updateAccess");
  NodeAttributes attributes;
  return c.statusOnly(c.ns.attributes(inode, attributes));
}

std::vector<TestbedPacket> getPermissions(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  c.in.u64();
  c.done("getPermissions");
  NodeAttributes attributes;
  if (c.ns.attributes(inode, attributes) != ns_status::kOk) {
    // No status form exists for this reply; a missing node gets empty permissions.
    attributes = NodeAttributes{};
  }
  // Bit 0 stands for an ACL of type 0 and bit 1 for type 1, so a node with both yields 3.
  uint64_t flags = 0;
  if (c.ns.hasAcl(inode, 0)) flags |= 1;
  if (c.ns.hasAcl(inode, 1)) flags |= 2;
  c.out.u64(flags);
  MetadataHandlers::writeAttributes(c.out, attributes, c.forms.attributeFlags);
  // Two minimal lists: the access list from the mode bits, an empty default list.
  c.out.u8(1).u16((attributes.mode >> 6) & 7).u16((attributes.mode >> 3) & 7).u16(attributes.mode & 7).u16(0);
  // Has the same layout as the list before it, which for mode 0640 holds 6, 4, 0 and 0.
  c.out.u8(1).u16(0).u16(0).u16(0).u16(0);
  return {c.reply(1)};
}

// Only the mode takes effect, cut to 16 bits; group ids and list entries are read and dropped.
// They still have to be stepped over field by field, because each count sits behind the entries of
// the previous list.
std::vector<TestbedPacket> setPermissions(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const uint32_t uid = c.in.u32();
  const uint32_t groups = c.in.u32();
  for (uint32_t i = 0; i < groups; ++i) c.in.u32();
  c.in.u64();
  c.in.u8();
  const uint32_t mode = c.in.u32();
  c.in.u32();
  c.in.u32();
  const uint32_t changed = c.in.u32();
  // A changed entry is 17 bytes and a removed one below is 13, lacking the last field, so the two
  // loops can't share a body.
  for (uint32_t i = 0; i < changed; ++i) {
    c.in.u64();
    c.in.u8();
    c.in.u32();
    c.in.u32();
  }
  const uint32_t removed = c.in.u32();
  for (uint32_t i = 0; i < removed; ++i) {
    c.in.u64();
    c.in.u8();
    c.in.u32();
  }
  c.done("setPermissions");
  uint32_t counts[3] = {0, 0, 0};
  const uint8_t status = c.ns.setModeRecursively(inode, uid, static_cast<uint16_t>(mode), counts);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.u32(counts[0]).u32(counts[1]).u32(counts[2]);
  return {c.reply(1)};
}

// Grants whatever size was asked for: a request for 65536 gets 65536 back, with fixed figures
// around it.
std::vector<TestbedPacket> iolimit(MetadataCall& c) {
  c.in.u32();
  c.in.u32();
  c.in.u64();
  c.in.string();
  const uint64_t size = c.in.u64();
  c.done("iolimit");
  c.out.u64(0).u64(size).u64(1000000).u64(1000000).u64(0);
  return {c.reply(1)};
}

}  // namespace

// Both open types map to one function, which tells them apart by the packet's type.
void addAttributeHandlers(MetadataHandlerTable& table) {
  table[op::kFsStats] = fsStats;
  table[op::kGetQuota] = getQuota;
  table[op::kAccess] = access;
  table[op::kSetattr] = setattr;
  table[op::kOpen] = open;
  table[op::kSharingOpen] = open;
  table[op::kRelease] = release;
  table[op::kUpdateAccess] = updateAccess;
  table[op::kGetPermissions] = getPermissions;
  table[op::kSetPermissions] = setPermissions;
  table[op::kIolimit] = iolimit;
}

}  // namespace qar::testbed
