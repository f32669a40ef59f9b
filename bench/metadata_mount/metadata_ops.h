// What the metadata bench does through a mount and reads of a client: files created, stated,
// deleted and listed, stats in threads, the client's statistics counters, and a timer. Any thread
// may call these; failures are returned, nothing throws.
#ifndef QAR_BENCH_METADATA_MOUNT_METADATA_OPS_H_
#define QAR_BENCH_METADATA_MOUNT_METADATA_OPS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "integration/bench_mount_support.h"

namespace qar::bench::metadata_mount {

// A counter of the client's "/.-stats"; 0 when it is not there.
uint64_t clientStatistic(const bench_mount::DaemonMount& client, const std::string& wanted);
// The client's "MasterConn.requests.total".
uint64_t masterRequests(const bench_mount::DaemonMount& client);
// The kernel requests that reached `client` while `body` ran, less those of reading the count itself.
uint64_t kernelRequestsDuring(const bench_mount::DaemonMount& client, const std::function<void()>& body);

// Seconds `body` took; `ok` turns false when it failed.
double timed(const std::function<bool()>& body, bool& ok);

// Files "f0".."f<count-1>" of `directory`: created empty (open O_CREAT + close), stated, deleted.
bool createFiles(const std::string& directory, size_t count);
bool statFiles(const std::string& directory, size_t count);
bool deleteFiles(const std::string& directory, size_t count);
// `ls -l` of `directory`.
bool listLong(const std::string& directory);
// The kernel drops its dentries and inodes, when allowed.
void dropKernelCaches();

// `count` stats of `path` in each of `threads` threads; stats per second over all threads.
double statRate(const std::string& path, size_t count, size_t threads, bool& ok);

}  // namespace qar::bench::metadata_mount

#endif  // QAR_BENCH_METADATA_MOUNT_METADATA_OPS_H_
