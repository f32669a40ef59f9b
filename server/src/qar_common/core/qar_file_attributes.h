#pragma once

#include <cstdint>
#include <string>

#include "qar_common/core/pramm_string.h"
#include "qar_common/core/serialization.h"

namespace qar {

// The attribute pack that master replies carry for a node, in either of its two forms:
//
//   older (35 bytes): type u8 (below 0x80), mode u16, uid, gid, atime, mtime, ctime, nlink (u32
//                     each), length u64;
//   newer (47 bytes): type | 0x80, pack version u32 (always 1), the same fields, then flags u64.
//
// The record is kept as the master sent it: for block and character devices `length` holds the
// master's device number in its upper 32 bits, which the mount front end maps to the platform's.
// A plain value; any thread. The reader throws IncorrectDeserializationException.
struct QarFileAttributes {
  // Bit of `flags`: the node has no extended attributes at all.
  static constexpr uint64_t kNoExtendedAttributesFlag = 0x1;
  static constexpr uint8_t kNewFormBit = 0x80;
  static constexpr uint32_t kPackVersion = 1;
  static constexpr uint32_t kMinSerializedSize = 35;

  // 'f' file, 'd' directory, 'l' symbolic link, 'b' block device, 'c' character device,
  // 'q' named pipe, 's' socket, 'X' hidden from listings; anything else has no file type.
  uint8_t type = 'f';
  uint16_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint32_t ctime = 0;
  uint32_t nlink = 0;
  uint64_t length = 0;
  uint64_t flags = 0;

  // The client only reads packs; the writer serves the fake servers and the tests. It writes the
  // older form when `flags` is 0 (which reads back the same) and the newer form otherwise.
  uint32_t serializedSize() const;
  void serialize(uint8_t** destination) const;

  // Reads either form, chosen by the first byte, into this (default-constructed) value.
  void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer);

  bool operator==(const QarFileAttributes&) const = default;
};

// A node as creations and lookups return it.
struct QarNodeInfo {
  uint32_t inode = 0;
  QarFileAttributes attributes;
  QAR_SERIALIZABLE_FIELDS(inode, attributes)
  bool operator==(const QarNodeInfo&) const = default;
};

// A node found by a lookup, with its name as the master returns it; replies that carry no name
// (a version-1 lookup reply) give an empty one.
struct QarLookupResult {
  QarLookupResult() = default;
  QarLookupResult(uint32_t nodeInode, const QarFileAttributes& nodeAttributes, std::string nodeName)
      : inode(nodeInode), attributes(nodeAttributes), name(std::move(nodeName)) {}
  explicit QarLookupResult(const QarNodeInfo& node) : inode(node.inode), attributes(node.attributes) {}

  uint32_t inode = 0;
  QarFileAttributes attributes;
  std::string name;
  QAR_SERIALIZABLE_FIELDS(inode, attributes, name)
  bool operator==(const QarLookupResult&) const = default;
};

// One entry of a directory listing. A listing is a PrammVector<QarDirEntry>: entries to the end of
// the packet, each pack in its own form.
struct QarDirEntry {
  PrammString<uint8_t> name;
  uint32_t inode = 0;
  QarFileAttributes attributes;
  QAR_SERIALIZABLE_FIELDS(name, inode, attributes)
  bool operator==(const QarDirEntry&) const = default;
};

}  // namespace qar
