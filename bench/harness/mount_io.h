// What the mount benches do through a mount or beside it, each returning what it did (bytes,
// stats, round trips) or 0 on failure, so that a subject's run can be one of them: sequential reads
// and writes in 1 MiB requests, stats in threads, loopback TCP and raw lookups to a master. Any
// thread may call these; nothing here throws.
#ifndef QAR_BENCH_HARNESS_MOUNT_IO_H_
#define QAR_BENCH_HARNESS_MOUNT_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qar::bench {

// Reads [begin, end) of `path` in 1 MiB requests, its pages dropped first (and after, if asked), so
// that every byte comes from the file system's daemon. With `expected` (the whole file's bytes),
// a byte that differs fails the read.
size_t readRange(const std::string& path, size_t begin, size_t end, bool dropAfter,
                 const std::vector<uint8_t>* expected = nullptr);
// Writes `bytes` into `path` (created or truncated) in 1 MiB requests and closes it, which for a
// client waits for its data to reach the chunkservers.
size_t writeInMiB(const std::string& path, size_t bytes);
// `count` stats of `path` in each of `threads` threads: count * threads, or 0 when one failed.
size_t statRepeatedly(const std::string& path, size_t count, size_t threads);
// Loopback TCP: `streams` senders, `bytes` in all, received in 1 MiB reads.
size_t loopbackTcp(size_t bytes, size_t streams);
// `count` blocking lookup round trips to the master at `port` on a connection of the bench's own.
size_t masterLookups(uint16_t port, size_t count);

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_MOUNT_IO_H_
