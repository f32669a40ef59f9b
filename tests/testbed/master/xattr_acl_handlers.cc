// Extended attributes and access control lists.
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

// A four-byte-length value without terminator (legacy xattr values).
std::string longValue(WireReader& in) {
  const uint32_t length = in.u32();
  if (length > 1000000) throw WireFormatError("value length above 1,000,000");
  std::string value;
  value.reserve(length);
  for (uint32_t i = 0; i < length; ++i) value.push_back(static_cast<char>(in.u8()));
  return value;
}

std::vector<TestbedPacket> getxattr(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u8();
  c.in.u32();
  c.in.u32();
  const std::string name = shortName(c.in);
  const uint8_t mode = c.in.u8();
  c.done("getxattr");
  std::string value;
  const uint8_t status = name.empty() ? c.ns.listxattr(inode, value) : c.ns.getxattr(inode, name, value);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.u32(static_cast<uint32_t>(value.size()));
  if (mode == 0) c.out.raw(std::vector<uint8_t>(value.begin(), value.end()));
  return {c.reply(0)};
}

std::vector<TestbedPacket> setxattr(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u8();
  c.in.u32();
  c.in.u32();
  const std::string name = shortName(c.in);
  const std::string value = longValue(c.in);
  const uint8_t mode = c.in.u8();
  c.done("setxattr");
  return c.statusOnly(c.ns.setxattr(inode, name, value, mode));
}

std::vector<TestbedPacket> setAcl(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  const uint8_t type = c.in.u8();
  const std::string value = c.in.string();
  c.done("setAcl");
  return c.statusOnly(c.ns.setAcl(inode, type, value));
}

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
  c.in.u32();
  c.in.u32();
  const uint8_t type = c.in.u8();
  c.done("deleteAcl");
  return c.statusOnly(c.ns.deleteAcl(inode, type));
}

}  // namespace

void addXattrAclHandlers(MetadataHandlerTable& table) {
  table[op::kGetxattr] = getxattr;
  table[op::kSetxattr] = setxattr;
  table[op::kSetAcl] = setAcl;
  table[op::kGetAcl] = getAcl;
  table[op::kDeleteAcl] = deleteAcl;
}

}  // namespace qar::testbed
