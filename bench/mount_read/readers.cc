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

namespace {
constexpr size_t kIoSize = kMiB;
}  // namespace

// Reads [begin, end) of `path` in 1 MiB requests, its pages dropped first so that every byte comes
// from the file system's daemon.
size_t readRange(const std::string& path, size_t begin, size_t end, bool dropAfter) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buffer(kIoSize);
  size_t total = 0;
  for (size_t offset = begin; offset < end;) {
    const ssize_t n = ::pread(fd, buffer.data(), std::min(kIoSize, end - offset), static_cast<off_t>(offset));
    if (n <= 0) break;
    offset += static_cast<size_t>(n);
    total += static_cast<size_t>(n);
  }
  // Only the range read: the other readers of the file may still be reading theirs, pages read ahead
  // for them included.
  if (dropAfter) ::posix_fadvise(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin), POSIX_FADV_DONTNEED);
  ::close(fd);
  return total == end - begin ? total : 0;
}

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

// Loopback TCP: `streams` senders, the file size in all, received in 1 MiB reads.
size_t loopbackTcp(const ReadKnobs& knobs, size_t streams) {
  uint16_t port = 0;
  const int listener = bench::listenOnLoopback(static_cast<int>(streams), port);
  const size_t part = knobs.fileSize / streams;
  std::vector<std::thread> senders;
  for (size_t s = 0; s < streams; ++s) {
    senders.emplace_back([listener, part] {
      const int connection = ::accept(listener, nullptr, nullptr);
      std::vector<char> buffer(kIoSize, 's');
      for (size_t sent = 0; sent < part;) {
        const ssize_t n = ::send(connection, buffer.data(), std::min(kIoSize, part - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(connection);
    });
  }
  std::vector<size_t> received(streams);
  std::vector<std::thread> receivers;
  for (size_t s = 0; s < streams; ++s) {
    receivers.emplace_back([&, s] {
      const int receiver = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = bench::loopbackAddress(port);
      if (::connect(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
      std::vector<char> buffer(kIoSize);
      for (ssize_t n; (n = ::recv(receiver, buffer.data(), buffer.size(), 0)) > 0;) received[s] += static_cast<size_t>(n);
      ::close(receiver);
    });
  }
  for (std::thread& t : receivers) t.join();
  for (std::thread& t : senders) t.join();
  ::close(listener);
  size_t total = 0;
  for (size_t r : received) total += r;
  return total;
}

}  // namespace qar::bench::mount_read
