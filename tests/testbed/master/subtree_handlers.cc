// Subtree settings: special ids and flags.
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

std::vector<TestbedPacket> subtreeSetSpecialIds(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  // These two words are not used, but the fields have no tags, so they must be read to reach the
  // next one.
  c.in.u32();
  c.in.u32();
  const uint32_t value = c.in.u32();
  // A nonzero byte is answered with a status at once, leaving the count and the ids unread.
  if (c.in.u8() != 0) return c.statusOnly(ns_status::kInvalidArgument);
  const uint32_t count = c.in.u32();
  // Checked before the loop, so a bogus count cannot make the list grow without limit; exactly
  // 1000000 still passes.
  if (count > 1000000) throw WireFormatError("subtreeSetSpecialIds: too many ids");
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) ids.push_back(c.in.u32());
  c.done("subtreeSetSpecialIds");
  // The namespace is changed only after the whole request has been read.
  return c.statusOnly(c.ns.setSpecialIds(inode, value, std::move(ids)));
}

std::vector<TestbedPacket> subtreeGetSpecialIds(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  const uint32_t value = c.in.u32();
  // Consumed without a check, unlike in subtreeSetSpecialIds().
  c.in.u8();
  c.done("subtreeGetSpecialIds");
  std::vector<uint32_t> ids;
  const uint8_t status = c.ns.specialIds(inode, value, ids);
  // A failure carries only the status; the count and the ids are written only on success.
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.u32(static_cast<uint32_t>(ids.size()));
  for (uint32_t id : ids) c.out.u32(id);
  return {c.reply(1)};
}

std::vector<TestbedPacket> subtreeSetFlags(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  const uint64_t first = c.in.u64();
  const uint64_t second = c.in.u64();
  c.done("subtreeSetFlags");
  return c.statusOnly(c.ns.setSubtreeFlags(inode, first, second));
}

std::vector<TestbedPacket> subtreeGetFlags(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  c.done("subtreeGetFlags");
  uint64_t flags = 0;
  // As with the ids, the flags go out only when the status is kOk.
  const uint8_t status = c.ns.subtreeFlags(inode, flags);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.u64(flags);
  return {c.reply(1)};
}

}  // namespace

// The handlers are local to this file and are reached only through these entries.
void addSubtreeHandlers(MetadataHandlerTable& table) {
  table[op::kSubtreeSetSpecialIds] = subtreeSetSpecialIds;
  table[op::kSubtreeGetSpecialIds] = subtreeGetSpecialIds;
  table[op::kSubtreeSetFlags] = subtreeSetFlags;
  table[op::kSubtreeGetFlags] = subtreeGetFlags;
}

}  // namespace qar::testbed
