#include "mount_read/readers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench_setup.h"

namespace qar::bench::mount_read {

// `readers` threads, each on a descriptor of its own, read one part of the file each.
size_t readInParts(const ReadKnobs& knobs, const std::string& path, size_t readers) {
  std::vector<size_t> done(readers);
  std::vector<std::thread> threads;
  const size_t part = knobs.fileSize / readers;
  for (size_t r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] { done[r] = readRange(path, r * part, r == readers - 1 ? knobs.fileSize : (r + 1) * part, knobs.dropAfter); });
  }
  for (std::thread& t : threads) t.join();
  size_t total = 0;
  for (size_t d : done) {
    if (d == 0) return 0;
    total += d;
  }
  return total;
}

// `jobs` threads each do knobs.randomReads direct 4 KiB reads at random aligned offsets. The offsets follow
// from `seed`, the job count and the job: every subject of a turn reads the same ones (they compare),
// and each turn others (a block read in every turn would be read again and again, which the cluster
// serves differently from a block read once).
size_t randomReads(const ReadKnobs& knobs, const std::string& path, size_t jobs, uint64_t seed) {
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (size_t j = 0; j < jobs; ++j) {
    threads.emplace_back([&, j] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
      if (fd < 0) {
        failed = true;
        return;
      }
      void* buffer = nullptr;
      if (::posix_memalign(&buffer, kRandomIoSize, kRandomIoSize) != 0) {
        failed = true;
        ::close(fd);
        return;
      }
      std::mt19937_64 random(seed ^ uint64_t{jobs} << 56 ^ uint64_t{j} << 48);
      const size_t slots = knobs.fileSize / kRandomIoSize;
      for (size_t i = 0; i < knobs.randomReads; ++i) {
        const off_t offset = static_cast<off_t>(random() % slots * kRandomIoSize);
        if (::pread(fd, buffer, kRandomIoSize, offset) != static_cast<ssize_t>(kRandomIoSize)) {
          failed = true;
          break;
        }
        ++done;
      }
      std::free(buffer);
      ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  return failed ? 0 : done.load();
}

}  // namespace qar::bench::mount_read
