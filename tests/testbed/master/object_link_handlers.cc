// Object-storage links.
#include <map>

#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

constexpr uint8_t kAmazonS3Provider = 1;

// No count is written for the metadata, so exactly five strings must go out: a link with two
// entries yields those two and three empty strings, and entries beyond the fifth are dropped.
void writeLinkDetails(WireWriter& out, const NodeObjectLink& link) {
  out.string(link.name).string(link.key).u8(kAmazonS3Provider);
  for (size_t i = 0; i < 5; ++i) out.string(i < link.metadata.size() ? link.metadata[i] : std::string());
  out.u64(link.value).u64(0);
}

// All fields are read before the model is called, so a request that ends early throws without
// having created a link. Fields read without being stored must still be consumed, or the later
// ones would be read from the wrong offset.
std::vector<TestbedPacket> createObjectStorageLink(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  const uint64_t value = c.in.u64();
  std::vector<std::string> metadata;
  for (int i = 0; i < 5; ++i) metadata.push_back(c.in.string());
  c.done("createObjectStorageLink");
  NodeObjectLink link;
  const uint8_t status = c.ns.createObjectLink(inode, value, std::move(metadata), link);
  // On failure the link's contents are not used; the reply carries only the detailed status.
  if (status != ns_status::kOk) return {c.detailedStatus(status)};
  writeLinkDetails(c.out, link);
  return {c.reply(1)};
}

std::vector<TestbedPacket> getObjectStorageLink(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  c.done("getObjectStorageLink");
  NodeObjectLink link;
  const uint8_t status = c.ns.objectLink(inode, link);
  if (status != ns_status::kOk) return {c.detailedStatus(status)};
  writeLinkDetails(c.out, link);
  return {c.reply(1)};
}

std::vector<TestbedPacket> deleteObjectStorageLink(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  c.in.u64();
  c.done("deleteObjectStorageLink");
  // Success takes the same path: the detailed status is the reply whatever the model returns.
  return {c.detailedStatus(c.ns.deleteObjectLink(inode))};
}

std::vector<TestbedPacket> findObjectStorageLinks(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  c.in.u64();
  const uint32_t entries = c.in.u32();
  std::map<std::string, std::string> filter;
  for (uint32_t i = 0; i < entries; ++i) {
    // The key is read in a statement of its own because in a single assignment the right side, the
    // value, would be read first.
    std::string key = c.in.string();
    filter[key] = c.in.string();
  }
  c.done("findObjectStorageLinks");
  NodeAttributes attributes;
  // Only the status matters here: it tells an inode the model refuses from one that merely has no
  // links below it, which gets a normal reply with a count of 0.
  const uint8_t status = c.ns.attributes(inode, attributes);
  if (status != ns_status::kOk) return {c.detailedStatus(status)};
  const std::vector<NodeObjectLink> links = c.ns.objectLinksBelow(inode);
  // The count must match the entries that follow, so both come from the same vector rather than
  // from two calls to the model.
  c.out.u32(static_cast<uint32_t>(links.size()));
  for (const NodeObjectLink& link : links) writeLinkDetails(c.out, link);
  return {c.reply(1)};
}

std::vector<TestbedPacket> makeObjectStorageStub(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  c.in.u64();
  c.done("makeObjectStorageStub");
  return c.statusOnly(c.ns.makeStub(inode));
}

// The model is not asked: every non-empty name gets credentials derived from it, so repeated
// requests give the same answer while the forms stay the same. For the name "a" the three strings
// are "key-a", "secret-a" and "token-a", and the expiry is the fixed one from the forms.
std::vector<TestbedPacket> getObjectStorageLinkAccess(MetadataCall& c) {
  const std::string name = c.in.string();
  c.done("getObjectStorageLinkAccess");
  if (name.empty()) return {c.detailedStatus(ns_status::kNoSuchFile)};
  c.out.string(c.forms.bucket).string(c.forms.region).string("key-" + name).string("secret-" + name).string("token-" + name).u64(c.forms.credentialsExpiry);
  return {c.reply(1)};
}

}  // namespace

// The handlers above are local to this source file and reach the table only through here. An entry
// already present for one of these types is overwritten.
void addObjectLinkHandlers(MetadataHandlerTable& table) {
  table[op::kCreateObjectStorageLink] = createObjectStorageLink;
  table[op::kGetObjectStorageLink] = getObjectStorageLink;
  table[op::kDeleteObjectStorageLink] = deleteObjectStorageLink;
  table[op::kFindObjectStorageLinks] = findObjectStorageLinks;
  table[op::kMakeObjectStorageStub] = makeObjectStorageStub;
  table[op::kGetObjectStorageLinkAccess] = getObjectStorageLinkAccess;
}

}  // namespace qar::testbed
