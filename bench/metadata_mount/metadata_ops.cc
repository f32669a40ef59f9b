/*
 * Drives a mounted directory through plain system calls and reads a client's counters from a file
 * inside its own mount. The file operations work on names f0, f1 and so on, so stating and
 * deleting rely on an earlier creation with at least the same count. They stop at the first
 * failure, and timed folds that result into the caller's flag.
 */
#include "metadata_mount/metadata_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "harness/mount_io.h"

namespace qar::bench::metadata_mount {

// A counter of the client's "/.-stats"; 0 when it is not there.
uint64_t clientStatistic(const bench_mount::DaemonMount& client, const std::string& wanted) {
  std::ifstream in(client.path("/.-stats"));
  std::string count, name;
  while (in >> count >> name) {
    if (name == wanted) return std::stoull(count);
  }
  return 0;
}

uint64_t masterRequests(const bench_mount::DaemonMount& client) {
  return clientStatistic(client, "MasterConn.requests.total");
}

// The kernel requests that reached `client` while `body` ran, less those of reading the count itself.
uint64_t kernelRequestsDuring(const bench_mount::DaemonMount& client, const std::function<void()>& body) {
  // Two reads back to back show what one read of the counter file itself costs. With 100, then
  // 103, then 203 after the body, reading is 3 and the result is 203 - 103 - 3 = 97; a difference
  // smaller than the cost gives 0 instead of wrapping around.
  const uint64_t first = clientStatistic(client, "requests.total");
  const uint64_t before = clientStatistic(client, "requests.total");
  body();
  const uint64_t after = clientStatistic(client, "requests.total");
  const uint64_t reading = before - first;
  return after - before >= reading ? after - before - reading : 0;
}

// Seconds `body` took.
double timed(const std::function<bool()>& body, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  // The body stands first so that it runs even when ok is already false; an earlier failure stays
  // recorded.
  ok = body() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool createFiles(const std::string& directory, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::open((directory + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}
bool statFiles(const std::string& directory, size_t count) {
  struct stat status {};
  for (size_t i = 0; i < count; ++i) {
    if (::stat((directory + "/f" + std::to_string(i)).c_str(), &status) != 0) return false;
  }
  return true;
}
bool deleteFiles(const std::string& directory, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (::unlink((directory + "/f" + std::to_string(i)).c_str()) != 0) return false;
  }
  return true;
}
bool listLong(const std::string& directory) {
  return bench_mount::run({"sh", "-c", "ls -l " + directory + " > /dev/null"}) == 0;
}
void dropKernelCaches() {
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "2\n";
}

// `count` stats of `path` in each of `threads` threads; stats per second over all threads.
double statRate(const std::string& path, size_t count, size_t threads, bool& ok) {
  // A return of 0 counts as failure. The count is per thread: 5000 stats in each of 4 threads over
  // 2 seconds give 10000 per second.
  const double seconds = timed([&] { return statRepeatedly(path, count, threads) != 0; }, ok);
  return static_cast<double>(count * threads) / seconds;
}

}  // namespace qar::bench::metadata_mount
