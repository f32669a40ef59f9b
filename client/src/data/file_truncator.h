// The master's side of a truncation, and the zeroed tail of the stripe that holds the new end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "data/data_service.h"
#include "qar_common/caller.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/timeout.h"
#include "qar_common/log_rate_limiter.h"
#include "write/chunk_writer.h"
#include "write/write_resources.h"

namespace qar {

// Truncates a file at the master, trying again by the request's deadline while the master's failures
// are recoverable; when the master's reply names a chunk lock, rewrites with zeros what readers of the
// stripe that holds the new end may still hold past it, then ends the truncation at the master.
//
// Owns nothing but its settings. Any thread may call it, one truncation of an inode at a time: the
// caller holds the inode's lock, has barred its reads and told the write cache. Throws QarError with
// an unrecoverable status as the master gave it, DataServiceException when time runs out or the end
// of the truncation fails. The client, the resources, the warnings and the clock must outlive it.
class FileTruncator {
 public:
  // Takes the pauses between attempts, the chunk writer's options and the clock from `options`.
  FileTruncator(MasterClient& client, const DataService::Options& options, const WriteResources& resources,
                LogRateLimiter& retryWarnings);
  FileTruncator(const FileTruncator&) = delete;
  FileTruncator& operator=(const FileTruncator&) = delete;

  // Truncates the file at `path` (named in warnings and failures) to `length`, for `caller`.
  void truncate(const Caller& caller, uint32_t inode, const std::string& path, uint64_t length,
                const Timeout& timeout);

 private:
  QarTruncateResponse truncateAtMaster(const Caller& caller, uint32_t inode, const std::string& path,
                                       uint64_t length, const Timeout& timeout);
  void endTruncationAtMaster(const Caller& caller, uint32_t inode, const std::string& path, uint64_t length,
                             uint32_t lockId, const Timeout& timeout);
  // Rewrites with zeros the tail of the stripe that holds the new end of the file, under the chunk
  // lock the master's truncate reply names.
  void prepareStripesToTruncate(uint32_t inode, const QarTruncateResponse& response, uint64_t newLength,
                                const Timeout& timeout);

  MasterClient& client_;
  // Between the master's attempts, from the third on.
  const std::chrono::nanoseconds masterRetryPause_;
  // Between the tail's rewrites, from the fourth on.
  const std::chrono::nanoseconds truncateRetryPause_;
  const ChunkWriter::Options chunkWriterOptions_;
  const WriteResources resources_;
  // Shared with the other requests of the data service: a server that stays down fails them all.
  LogRateLimiter& retryWarnings_;
  Clock& clock_;
};

}  // namespace qar
