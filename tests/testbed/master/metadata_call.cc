/*
 * Carries one request through a handler: fields are read from in, reply fields gather in out, and
 * reply() puts the request's message id in front of them.
 */
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

MetadataCall::MetadataCall(const OperationRequest& r, TestNamespace& model,
                           const MetadataReplyForms& f)
    : request(r), ns(model), forms(f), in(r.packet.fields()) {
  // Skipped so that handlers start at the first field of their own; replies take the id from
  // request.messageId.
  in.u32();  // message id
}

std::vector<TestbedPacket> MetadataCall::statusOnly(uint8_t status) const {
  return {MetadataHandlers::status(request, status)};
}

TestbedPacket MetadataCall::reply(uint32_t version) const {
  WireWriter body;
  body.u32(request.messageId).raw(out.bytes());
  const uint32_t type = request.packet.type + 1;
  // Legacy packets are built without a version, so the argument is dropped for reply types up to
  // kLastLegacyType.
  return type > TestbedPacket::kLastLegacyType ? TestbedPacket::make(type, version, body)
                                               : TestbedPacket::legacy(type, body);
}

// Builds its own fields and ignores out, so anything a handler gathered before refusing isn't
// sent.
TestbedPacket MetadataCall::detailedStatus(uint8_t status) const {
  WireWriter fields;
  fields.u8(status).string(status == 0 ? "" : "test master").string(status == 0 ? "" : "refused");
  WireWriter body;
  body.u32(request.messageId).raw(fields.bytes());
  return TestbedPacket::make(request.packet.type + 1, 0, body);
}

void MetadataCall::nodeInfo(uint32_t inode) {
  out.u32(inode);
  attributesOf(inode);
}

void MetadataCall::attributesOf(uint32_t inode) {
  NodeAttributes attributes;
  ns.attributes(inode, attributes);
  MetadataHandlers::writeAttributes(out, attributes, forms.attributeFlags);
}

NodeRange readRange(WireReader& in) {
  NodeRange range;
  range.flags = in.u32();
  range.start = in.u64();
  range.end = in.u64();
  return range;
}

void writeRange(WireWriter& out, const NodeRange& range) {
  out.u32(range.flags).u64(range.start).u64(range.end);
}

}  // namespace qar::testbed
