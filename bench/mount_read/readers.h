// The reads the read bench times: sequential reads in 1 MiB requests, 4 KiB random direct reads, and
// loopback TCP as a reference. Each returns bytes (or reads) done, or 0 on failure. Any thread may
// call them; nothing here throws.
#ifndef QAR_BENCH_MOUNT_READ_READERS_H_
#define QAR_BENCH_MOUNT_READ_READERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "harness/mount_io.h"
#include "harness/turns.h"
#include "mount_read/read_knobs.h"

namespace qar::bench::mount_read {

constexpr size_t kRandomIoSize = 4096;

// `readers` threads, each on a descriptor of its own, read one part of the file each.
size_t readInParts(const ReadKnobs& knobs, const std::string& path, size_t readers);
// `jobs` threads each do knobs.randomReads direct 4 KiB reads at random aligned offsets picked by
// `seed`, the job count and the job.
size_t randomReads(const ReadKnobs& knobs, const std::string& path, size_t jobs, uint64_t seed);

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_READERS_H_
