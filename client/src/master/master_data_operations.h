#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "master/master_operation_channel.h"
#include "qar_common/caller.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/master_messages_chunk.h"

namespace qar {

// The master's answer to a chunk write lock. On the wire the lock id comes fourth, after the chunk
// version; here it follows the file length.
struct WriteChunkResult {
  uint64_t fileLength = 0;
  uint32_t lockId = 0;
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  std::vector<ChunkPartWithAddress> locations;
};

// The master operations that control a file's data: where a chunk or an object lies for reading,
// the write lock of a chunk and its end, truncation and its end, and the bandwidth grants of a
// group. Where the master's version decides the form of a request, each operation reads it at the
// call.
//
// Borrows the channel, which must outlive it; owns nothing. Any thread, many at once. Throws as
// MasterClient does (master_client.h).
class MasterDataOperations {
 public:
  explicit MasterDataOperations(MasterOperationChannel& channel) : channel_(channel) {}
  MasterDataOperations(const MasterDataOperations&) = delete;
  MasterDataOperations& operator=(const MasterDataOperations&) = delete;

  // Within `allowed` (at most one request time-out, the default), the wait for the session included:
  // a read asks within what is left of its own time.
  static constexpr std::chrono::nanoseconds kWholeTimeOut = MasterOperationChannel::kWholeTimeOut;
  QarReadChunkResponse readChunk(uint32_t inode, uint32_t chunkIndex,
                                 std::chrono::nanoseconds allowed = kWholeTimeOut);
  QarReadObjectResponse readObject(uint32_t inode, std::chrono::nanoseconds allowed = kWholeTimeOut);
  WriteChunkResult writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId, MtimeUpdateMode mode);
  void writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength, MtimeUpdateMode mode);
  QarTruncateResponse truncate(const Caller& caller, uint32_t inode, bool flag, uint64_t length);
  void truncateEnd(const Caller& caller, uint32_t inode, uint64_t length, uint32_t lockId);
  QosBandwidthGrant iolimit(const Caller& caller, const std::string& group, uint64_t size);

 private:
  MasterOperationChannel& channel_;
};

}  // namespace qar
