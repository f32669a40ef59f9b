// Extended attributes and access control lists.
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

// An empty name asks for the list of attribute names instead of one value. The reply starts with
// the size; the bytes follow only in mode 0, so a five-byte value gives 5 and the bytes in mode 0,
// but just 5 in any other mode.
std::vector<TestbedPacket> getxattr(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u8();
  const NodeCaller caller = c.caller();
  const std::string name = c.in.shortString();
  const uint8_t mode = c.in.u8();
  c.done("getxattr");
  std::string value;
  const uint8_t status =
      name.empty() ? c.ns.listxattr(inode, value, caller) : c.ns.getxattr(inode, name, value, caller);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.u32(static_cast<uint32_t>(value.size()));
  if (mode == 0) c.out.raw(std::vector<uint8_t>(value.begin(), value.end()));
  return {c.reply(0)};
}

// The value is copied by its length, so zero bytes inside it survive. `mode` goes to the namespace
// unchecked here, and its status is the whole answer.
std::vector<TestbedPacket> setxattr(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u8();
  const NodeCaller caller = c.caller();
  const std::string name = c.in.shortString();
  const std::vector<uint8_t> valueBytes = c.in.byteVector();  // four-byte length, no terminator
  const std::string value(valueBytes.begin(), valueBytes.end());
  const uint8_t mode = c.in.u8();
  c.done("setxattr");
  return c.statusOnly(c.ns.setxattr(inode, name, value, mode, caller));
}

// The caller follows the inode directly, without the extra byte that the attribute requests carry
// between them; reads must keep the wire order.
std::vector<TestbedPacket> setAcl(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const NodeCaller caller = c.caller();
  const uint8_t type = c.in.u8();
  const std::string value = c.in.string();
  c.done("setAcl");
  return c.statusOnly(c.ns.setAcl(inode, type, value, caller));
}

// The fields read without a name keep the reader in step; the lookup takes no caller. Success is
// answered with version 2, a failure with the status alone.
std::vector<TestbedPacket> getAcl(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  const uint8_t type = c.in.u8();
  c.in.u8();
  c.done("getAcl");
  std::string value;
  const uint8_t status = c.ns.getAcl(inode, type, value);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.string(value);
  return {c.reply(2)};
}

std::vector<TestbedPacket> deleteAcl(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const NodeCaller caller = c.caller();
  const uint8_t type = c.in.u8();
  c.done("deleteAcl");
  return c.statusOnly(c.ns.deleteAcl(inode, type, caller));
}

}  // namespace

// The handlers are local to this file, so this table is how a dispatcher reaches them.
void addXattrAclHandlers(MetadataHandlerTable& table) {
  table[op::kGetxattr] = getxattr;
  table[op::kSetxattr] = setxattr;
  table[op::kSetAcl] = setAcl;
  table[op::kGetAcl] = getAcl;
  table[op::kDeleteAcl] = deleteAcl;
}

}  // namespace qar::testbed
