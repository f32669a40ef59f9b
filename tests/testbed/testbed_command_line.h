// The command line of the qar-testbed executable.
#ifndef QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_
#define QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "testbed/local_cluster.h"
#include "testbed/test_world.h"

namespace qar::testbed {

// A chunk every chunkserver holds (all its parts): `length` bytes of `seed`.
struct TestbedChunk {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  uint32_t length = 0;
  uint64_t seed = 0;
};

// A file in the root directory: `length` bytes (at most 1 GiB) of `seed`, as standard copies on
// every chunkserver of the world (dataParts 0) or as a stripe of dataParts + parityParts parts on
// the first servers.
struct TestbedFile {
  std::string name;
  uint64_t length = 0;
  uint64_t seed = 0;
  uint8_t dataParts = 0;
  uint8_t parityParts = 0;
};

// What the command line asks for: the world to run (or one chunkserver alone), or the usage.
struct TestbedCommandLine {
  bool help = false;
  bool chunkserverOnly = false;  // one chunkserver with world.chunkserver's knobs, nothing else
  // Non-empty: the whole seeded world of a LocalCluster, its files in this directory.
  std::string clusterDir;
  // --cluster: each chunkserver a process of its own.
  bool processes = false;
  // --chunkserver-only under a cluster's process: it ends when its standard input closes, as it
  // does when that process ends.
  bool supervised = false;
  // --master-side P0,P1,...: with --cluster, only a cluster's master side, its chunkservers on these
  // ports (what a cluster started with --processes runs as its master's process).
  std::vector<uint16_t> masterSidePorts;
  // --master-index I: which of the cluster's --masters this master side is; --shadow: it starts
  // as a shadow (another is the active master).
  size_t masterIndex = 0;
  bool shadow = false;
  // --hold-replication: with --master-side, it starts with replication held.
  bool holdReplication = false;
  // Whether --chunk-size-bits and --version were given (a cluster has its own default chunk size).
  bool chunkSizeBitsGiven = false;
  bool versionGiven = false;
  // --cluster: the length of the seeded big files (0: the cluster's default).
  uint64_t bigFileLength = 0;
  // --cluster: the length of /s3/big.bin in the fast object store (0: none is seeded).
  uint64_t s3BigFileLength = uint64_t{256} << 20;
  // Non-empty: send the control command `controlWords` to the cluster running in this directory.
  std::string controlDir;
  std::vector<std::string> controlWords;
  TestWorldOptions world;
  std::vector<TestbedChunk> chunks;
  std::vector<TestbedFile> files;
};

// Parses the arguments after the program name. Throws std::invalid_argument with a message that
// names the bad argument.
TestbedCommandLine parseTestbedCommandLine(const std::vector<std::string>& args);
std::string testbedUsage();
// What --cluster runs: the cluster's own defaults (6 chunkservers, chunks of 1 MiB) where the
// command line says nothing.
LocalClusterOptions clusterOptionsOf(const TestbedCommandLine& commandLine);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_
