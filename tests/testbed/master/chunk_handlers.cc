// Chunk data control: where chunks live, chunk write locks, truncation, object reads.
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

// Writes a u32 count, then ip, port and part id for each location. Entries vary in size, so a
// reader has to decode them in turn: two locations with one-byte part ids take 4 + 2 * (4 + 2 + 1)
// = 18 bytes, with two-byte ids 20. An empty list is just the zero count.
void writeLocations(WireWriter& out, const std::vector<NodeChunkLocation>& locations) {
  out.u32(static_cast<uint32_t>(locations.size()));
  for (const NodeChunkLocation& l : locations) {
    out.u32(l.ip).u16(l.port);
    // One byte where the legacy id says it, else the two-byte form.
    uint8_t part[2];
    // serialize() moves this pointer past what it wrote, so the distance from part tells whether
    // one or two bytes go out.
    uint8_t* end = part;
    l.part.serialize(&end);
    for (uint8_t* b = part; b != end; ++b) out.u8(*b);
  }
}

std::vector<TestbedPacket> readChunk(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const uint32_t index = c.in.u32();
  c.done("readChunk");
  uint64_t length = 0;
  NodeChunk chunk;
  const uint8_t status = c.ns.readChunk(inode, index, length, chunk);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.u64(length).u64(chunk.chunkId).u32(chunk.version);
  // Chunk id 0 means there is no chunk at this index; the reply is still a success, with the file
  // length and zero locations.
  writeLocations(c.out, chunk.chunkId == 0 ? std::vector<NodeChunkLocation>{} : c.ns.chunkLocations(chunk.chunkId));
  return {c.reply(1)};
}

std::vector<TestbedPacket> writeChunk(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const uint32_t index = c.in.u32();
  const uint32_t lockId = c.in.u32();
  // Version 1 requests carry one more byte, which is read to get past it and has no effect here.
  if (c.request.packet.packetVersion() == 1) c.in.u8();
  c.done("writeChunk");
  uint64_t length = 0;
  NodeChunk chunk;
  const uint8_t status = c.ns.writeChunk(inode, index, lockId, length, chunk, c.session(),
                                         c.link());
  if (status != ns_status::kOk) return c.statusOnly(status);
  // The lock id sent here is the one the model chose, which the client hands back in
  // writeChunkEnd.
  c.out.u64(length).u64(chunk.chunkId).u32(chunk.version).u32(chunk.lockId);
  // When the model withholds locations, the client still gets the chunk and lock ids, but an empty
  // list.
  writeLocations(c.out, c.ns.takeWithheldWriteLocations() ? std::vector<NodeChunkLocation>{}
                                                          : c.ns.chunkLocations(chunk.chunkId));
  return {c.reply(1)};
}

std::vector<TestbedPacket> writeChunkEnd(MetadataCall& c) {
  const uint64_t chunkId = c.in.u64();
  // Unlike writeChunk, the lock id comes before the inode here.
  const uint32_t lockId = c.in.u32();
  const uint32_t inode = c.in.u32();
  const uint64_t length = c.in.u64();
  // Version 0 has no mode byte and counts as 0. Only the value 1 keeps the modification time; any
  // other lets the write's end update it.
  const uint8_t mtimeMode = c.request.packet.packetVersion() == 1 ? c.in.u8() : 0;
  c.done("writeChunkEnd");
  return c.statusOnly(c.ns.writeChunkEnd(chunkId, inode, lockId, length, mtimeMode == 1));
}

std::vector<TestbedPacket> truncate(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u8();
  c.in.u32();
  c.in.u32();
  const uint64_t length = c.in.u64();
  c.done("truncate");
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  const uint8_t status = c.ns.truncate(inode, length, oldLength, lockId, c.session(),
                                       c.link());
  if (status != ns_status::kOk) return c.statusOnly(status);
  // A nonzero lock id means the truncation is not finished: the client gets the old length and the
  // lock in a version 2 reply, and completes it through truncateEnd with that id. With lock id 0
  // it is already done, and the version 1 reply carries the attributes.
  if (lockId != 0) {
    c.out.u64(oldLength).u32(lockId);
    return {c.reply(2)};
  }
  c.attributesOf(inode);
  return {c.reply(1)};
}

std::vector<TestbedPacket> truncateEnd(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.in.u32();
  c.in.u32();
  const uint64_t length = c.in.u64();
  const uint32_t lockId = c.in.u32();
  c.done("truncateEnd");
  const uint8_t status = c.ns.truncateEnd(inode, length, lockId);
  if (status != ns_status::kOk) return c.statusOnly(status);
  // Fetched after the model has applied the new length, so the reply shows the final attributes.
  c.attributesOf(inode);
  return {c.reply(1)};
}

std::vector<TestbedPacket> readObject(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.done("readObject");
  NodeObjectLink link;
  uint8_t status = c.ns.objectLink(inode, link);
  if (status != ns_status::kOk) return c.statusOnly(status);
  NodeAttributes attributes;
  c.ns.attributes(inode, attributes);
  c.out.u64(attributes.length).string(link.key).string(link.name);
  return {c.reply(1)};
}

}  // namespace

void addChunkHandlers(MetadataHandlerTable& table) {
  table[op::kReadChunk] = readChunk;
  table[op::kWriteChunk] = writeChunk;
  table[op::kWriteChunkEnd] = writeChunkEnd;
  table[op::kTruncate] = truncate;
  table[op::kTruncateEnd] = truncateEnd;
  table[op::kReadObject] = readObject;
}

}  // namespace qar::testbed
