/*
 * Moves bytes, stats files and exchanges lookups with plain blocking calls, so that a bench can
 * time one call as a whole. The file functions and the lookups give all or nothing: a partial run
 * returns 0, so a short count cannot pass for a fast one. The loopback transfer instead returns
 * the bytes that arrived. Where threads are used, they are joined before the result is read.
 */
#include "harness/mount_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/operation_table.h"

namespace qar::bench {

namespace {
constexpr size_t kIoSize = size_t{1} << 20;
}  // namespace

size_t readRange(const std::string& path, size_t begin, size_t end, bool dropAfter,
                 const std::vector<uint8_t>* expected) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buffer(kIoSize);
  size_t total = 0;
  for (size_t offset = begin; offset < end;) {
    // The offset advances by what was returned, so a short read is continued, not failed. The last
    // request is trimmed: 2.5 MiB is read as 1, 1 and 0.5.
    const ssize_t n = ::pread(fd, buffer.data(), std::min(kIoSize, end - offset), static_cast<off_t>(offset));
    if (n <= 0) break;
    // The length test must come first, since it keeps memcmp within `expected`; a file that runs
    // past those bytes fails here.
    if (expected != nullptr &&
        (offset + static_cast<size_t>(n) > expected->size() ||
         std::memcmp(buffer.data(), expected->data() + offset, static_cast<size_t>(n)) != 0)) {
      break;
    }
    offset += static_cast<size_t>(n);
    total += static_cast<size_t>(n);
  }
  // Only the range read: the other readers of the file may still be reading theirs, pages read ahead
  // for them included.
  if (dropAfter) ::posix_fadvise(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin), POSIX_FADV_DONTNEED);
  ::close(fd);
  // An empty range also gives 0, which a caller cannot tell from a failure.
  return total == end - begin ? total : 0;
}

size_t writeInMiB(const std::string& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  std::vector<char> buffer(kIoSize, 'w');
  size_t done = 0;
  while (done < bytes) {
    const size_t size = std::min(kIoSize, bytes - done);
    // A short write ends the loop like an error, and the function then returns 0.
    if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) break;
    done += size;
  }
  // The close counts as part of the write, because a file system may report a delayed write error
  // only there.
  return ::close(fd) == 0 && done == bytes ? done : 0;
}

size_t statRepeatedly(const std::string& path, size_t count, size_t threads) {
  // Shared by the workers: after one failed stat the others stop at their next check.
  std::atomic<bool> ok{true};
  const auto stats = [&] {
    struct stat status {};
    for (size_t i = 0; i < count && ok; ++i) {
      if (::stat(path.c_str(), &status) != 0) ok = false;
    }
  };
  // One thread: the caller's own, so that no thread's start is in the time.
  if (threads == 1) stats();
  std::vector<std::thread> workers;
  // The test on `threads` keeps the single-thread case, already run above, from running twice.
  for (size_t t = 0; t < threads && threads > 1; ++t) workers.emplace_back(stats);
  for (std::thread& worker : workers) worker.join();
  return ok ? count * threads : 0;
}

size_t loopbackTcp(size_t bytes, size_t streams) {
  uint16_t port = 0;
  const int listener = listenOnLoopback(static_cast<int>(streams), port);
  // Rounded down, so a remainder is not sent: 10 bytes over 3 streams are 3 each, 9 in all.
  // `streams` must not be 0.
  const size_t part = bytes / streams;
  std::vector<std::thread> senders;
  for (size_t s = 0; s < streams; ++s) {
    senders.emplace_back([listener, part] {
      // Accept order decides which sender serves which receiver; with equal parts it makes no
      // difference.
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
      const sockaddr_in address = loopbackAddress(port);
      if (::connect(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
      std::vector<char> buffer(kIoSize);
      // The loop ends when the sender closes its side and recv returns 0. Each receiver adds only
      // to its own slot, so no lock is needed, and the slots are summed after the joins.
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

size_t masterLookups(uint16_t port, size_t count) {
  testbed::RawClient raw(port);
  testbed::WireWriter body;
  body.u32(1).u32(1).string("plain").u8(0).u32(0).u32(0);
  const testbed::TestbedPacket request = testbed::TestbedPacket::make(testbed::op::kLookupPath, 0, body);
  for (size_t i = 0; i < count; ++i) {
    // The same request is sent each time, one at a time; the first exchange that yields nothing
    // turns the whole result into 0, whatever was done before.
    if (!raw.exchange(request, std::chrono::milliseconds(5000))) return 0;
  }
  return count;
}

}  // namespace qar::bench
