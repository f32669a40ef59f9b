// The whole world a person or a test mounts against: a test master (or an HA cluster), test
// chunkservers and the object-store test server, seeded with one directory per kind of file and
// described in an environment file. `qar-testbed --cluster DIR` runs one; the end-to-end tests run
// one in-process.
#ifndef QAR_TESTS_TESTBED_LOCAL_CLUSTER_H_
#define QAR_TESTS_TESTBED_LOCAL_CLUSTER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/objectstore/moto_s3.h"
#include "testbed/test_world.h"

namespace qar::testbed {

struct LocalClusterOptions {
  // Where the cluster keeps its files: cluster.env, the password file, the object store's state.
  std::string dir;
  size_t masters = 1;       // more: an HA cluster behind an advertiser
  size_t chunkservers = 6;  // at least 6, for the 4+2 stripes of /ec
  uint16_t port = 0;        // first master port; 0: any free port
  std::string user = "qar";
  std::string password = "qar-password";
  // Chunks of 2^20 bytes (16 blocks), so that small files span chunks.
  uint8_t chunkSizeBits = 20;
  // The object-store test server: the one the environment names (QAR_TEST_S3_ENDPOINT), else
  // one started with this script; empty: none, and /s3 stays empty.
  std::string motoScript;
  std::string bucket = "qar-cluster";
  // Seeded file lengths: /plain/big.bin and /ec/big.bin span several chunks.
  uint64_t bigFileLength = (uint64_t{5} << 20) / 2;
  // Whether the servers keep every packet they receive (off for long benchmarks).
  bool logPackets = true;
  // What statfs reports: 100 TiB.
  uint64_t volumeSize = uint64_t{100} << 40;
  // How often the master tries a connect to each chunkserver (TestWorldOptions): a stopped one is
  // named in no new location once a round finds it gone. 0: never.
  std::chrono::milliseconds chunkserverProbePeriod{1000};
};

// Owns the world, the object-store test server it started and the files in `dir`. start() and
// stop() from one thread; the accessors from any thread while it runs. start() throws
// std::runtime_error (with the cause) when a server, a seed file or an environment file fails, and
// std::invalid_argument for fewer than 6 chunkservers.
class LocalCluster {
 public:
  // Seeded directories: /plain (2 standard copies on chunkservers 0 and 1), /ec (4+2 stripes on
  // chunkservers 0 to 5) and /s3 (files whose data lies in the object store). New files take their
  // directory's goal.
  static constexpr const char* kPlain = "plain";
  static constexpr const char* kErasureCoded = "ec";
  static constexpr const char* kObjectStore = "s3";

  explicit LocalCluster(LocalClusterOptions options);
  ~LocalCluster();
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  // Starts the object store (when there is one), the world, seeds the directories and writes
  // cluster.env and the password file (mode 0600).
  void start();
  // Stops the world and the object store it started; idempotent.
  void stop();

  TestWorld& world() { return *world_; }
  const LocalClusterOptions& options() const { return options_; }
  uint16_t masterPort() const { return world_->entryPort(); }
  std::string envPath() const { return options_.dir + "/cluster.env"; }
  std::string passwordPath() const { return options_.dir + "/password"; }
  // Whether /s3 holds object-store files (an object-store server was found or started).
  bool hasObjectStore() const { return moto_.has_value(); }
  // The variables of cluster.env, in the order written.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The bytes of every seeded file, by path ("/plain/hello.txt").
  const std::map<std::string, std::vector<uint8_t>>& seeded() const { return seeded_; }
  // The one line that says the cluster is up.
  std::string readyLine() const;

 private:
  void startObjectStore();
  void stopObjectStore();
  void seed();
  uint32_t mkdir(const std::string& name);
  void writeFiles();

  LocalClusterOptions options_;
  std::unique_ptr<TestWorld> world_;
  std::optional<MotoS3> moto_;
  std::string motoStop_;  // the stop script of a server this cluster started
  std::map<std::string, std::vector<uint8_t>> seeded_;
  bool started_ = false;
};

// Runs a command (argv[0] looked up on PATH) with every signal unblocked and at its default, so
// that a server it leaves behind can be stopped even when the caller blocks its stop signals, and
// its standard output on the caller's standard error, which keeps the caller's own output to
// itself; returns its exit status, or -1 when it could not run.
int runUnblocked(const std::vector<std::string>& argv);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_LOCAL_CLUSTER_H_
