#pragma once

// Master messages of chunk data control: where a chunk (or an object-storage file) lives, taking
// and giving back the master's write lock on a chunk, and truncations; and the records they carry.
//
// All are new-style packets whose replies carry a status in version 0 and data in the higher
// versions. Requests are written with kMessageIdPlaceholder as their message id.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException (also for chunk-part ids that name no part).

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "qar_common/core/message.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/status_reply.h"

namespace qar {

// One location of one part of a chunk: the chunkserver's address (6 bytes), then the part in its
// one- or two-byte form. A list may name several locations of one part, and parts of stripes of
// different widths.
struct ChunkPartWithAddress {
  ChunkPartWithAddress() = default;
  ChunkPartWithAddress(const NetworkAddress& partAddress, const ChunkPart& part)
      : address(partAddress), chunkPart(part) {}

  NetworkAddress address;
  ChunkPart chunkPart;

  QAR_SERIALIZABLE_FIELDS(address, chunkPart)
  bool operator==(const ChunkPartWithAddress&) const = default;
};

// The data of a readChunk reply.
struct QarReadChunkResponse {
  uint64_t fileLength = 0;
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  std::vector<ChunkPartWithAddress> locations;

  QAR_SERIALIZABLE_FIELDS(fileLength, chunkId, chunkVersion, locations)
  bool operator==(const QarReadChunkResponse&) const = default;
};

// The data of a readObject reply: reads are clipped to fileLength; linkName is what the client
// asks the master's getObjectStorageLinkAccess with.
struct QarReadObjectResponse {
  uint64_t fileLength = 0;
  std::string objectKey;
  std::string linkName;

  QAR_SERIALIZABLE_FIELDS(fileLength, objectKey, linkName)
  bool operator==(const QarReadObjectResponse&) const = default;
};

// The data of a truncate reply of version 2: the client must zero the chunk that the new length
// falls in, from the new length on, under lockId, and then send truncateEnd.
struct QarTruncateResponse {
  uint64_t oldLength = 0;
  uint32_t lockId = 0;

  QAR_SERIALIZABLE_FIELDS(oldLength, lockId)
  bool operator==(const QarTruncateResponse&) const = default;
};

// How a chunk write affects the file's modification time. Only written.
enum class MtimeUpdateMode : uint8_t {
  kUpdateMtime = 0,
  // Set for a file whose times were set explicitly while it still had data waiting to be written.
  kKeepMtime = 1,
};

namespace cltoma {

using readChunk = MessageVersion<"cltoma", "readChunk", 1432, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                 uint32_t /*chunkIndex*/>;

using readObject = MessageVersion<"cltoma", "readObject", 4636, 0, uint32_t /*messageId*/, uint32_t /*inode*/>;

// lockId is 0 when the client holds no lock on the chunk yet. Version 1 adds the mtime mode.
struct writeChunk
    : Message<MessageVersion<"cltoma", "writeChunk", 1434, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                             uint32_t /*chunkIndex*/, uint32_t /*lockId*/>,
              MessageVersion<"cltoma", "writeChunk", 1434, 1, uint32_t /*messageId*/, uint32_t /*inode*/,
                             uint32_t /*chunkIndex*/, uint32_t /*lockId*/, MtimeUpdateMode /*mode*/>> {};

// The lock id comes before the inode here, unlike in writeChunk. fileLength is the largest end
// offset written. Version 1 adds the mtime mode.
struct writeChunkEnd
    : Message<MessageVersion<"cltoma", "writeChunkEnd", 1436, 0, uint32_t /*messageId*/, uint64_t /*chunkId*/,
                             uint32_t /*lockId*/, uint32_t /*inode*/, uint64_t /*fileLength*/>,
              MessageVersion<"cltoma", "writeChunkEnd", 1436, 1, uint32_t /*messageId*/, uint64_t /*chunkId*/,
                             uint32_t /*lockId*/, uint32_t /*inode*/, uint64_t /*fileLength*/,
                             MtimeUpdateMode /*mode*/>> {};

// opened is true when the truncation comes through an open file (the only form the client sends).
using truncate = MessageVersion<"cltoma", "truncate", 1464, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                bool /*opened*/, uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*length*/>;

using truncateEnd = MessageVersion<"cltoma", "truncateEnd", 1497, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                   uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*length*/, uint32_t /*lockId*/>;

}  // namespace cltoma

namespace matocl {

struct readChunk : Message<StatusReply<"matocl", "readChunk", 1433>,
                           MessageVersion<"matocl", "readChunk", 1433, 1, uint32_t /*messageId*/,
                                          QarReadChunkResponse>> {};

struct readObject : Message<StatusReply<"matocl", "readObject", 4637>,
                            MessageVersion<"matocl", "readObject", 4637, 1, uint32_t /*messageId*/,
                                           QarReadObjectResponse>> {};

// Version 1: file length, chunk id, chunk version, the lock id the client now holds, locations.
struct writeChunk
    : Message<StatusReply<"matocl", "writeChunk", 1435>,
              MessageVersion<"matocl", "writeChunk", 1435, 1, uint32_t /*messageId*/, uint64_t /*fileLength*/,
                             uint64_t /*chunkId*/, uint32_t /*chunkVersion*/, uint32_t /*lockId*/,
                             std::vector<ChunkPartWithAddress> /*locations*/>> {};

using writeChunkEnd = StatusReply<"matocl", "writeChunkEnd", 1437>;

// Version 1: the master completed the truncation. Version 2: the client must complete it.
struct truncate
    : Message<StatusReply<"matocl", "truncate", 1465>,
              MessageVersion<"matocl", "truncate", 1465, 1, uint32_t /*messageId*/, QarFileAttributes>,
              MessageVersion<"matocl", "truncate", 1465, 2, uint32_t /*messageId*/, QarTruncateResponse>> {};

struct truncateEnd
    : Message<StatusReply<"matocl", "truncateEnd", 1498>,
              MessageVersion<"matocl", "truncateEnd", 1498, 1, uint32_t /*messageId*/, QarFileAttributes>> {};

}  // namespace matocl

}  // namespace qar
