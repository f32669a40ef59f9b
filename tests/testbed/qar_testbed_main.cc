// qar-testbed: runs a test world (a test master or a test HA cluster, and test chunkservers) on
// loopback, so that a person can mount against it; or one test chunkserver alone, as a process a
// harness can kill. Prints one line per listening server on standard output, then "ready".
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "testbed/cluster_admin.h"
#include "testbed/cluster_control.h"
#include "testbed/local_cluster.h"
#include "testbed/test_world.h"
#include "testbed/testbed_command_line.h"

using namespace qar::testbed;

namespace {

// A value outside the three named roles falls through the switch to "?".
const char* roleName(TestMasterRole role) {
  switch (role) {
    case TestMasterRole::kMaster:
      return "master";
    case TestMasterRole::kShadow:
      return "shadow";
    case TestMasterRole::kAdvertiser:
      return "advertiser";
  }
  return "?";
}

void printServer(TestMaster& server) {
  TestMasterOptions o = server.options();
  std::printf("%s %s 127.0.0.1:%u version %s\n", roleName(o.role), o.uuid.c_str(),
              static_cast<unsigned>(server.port()), o.version.toString().c_str());
}

void printChunkserver(const TestChunkserver& server) {
  std::printf("chunkserver 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
}

// Only id, version, length and seed are handed over, and the store generates the bytes. In a world
// main calls this for each chunkserver, so all of them hold the same chunks.
void putChunks(ChunkStore& store, const std::vector<TestbedChunk>& chunks) {
  for (const TestbedChunk& chunk : chunks) {
    store.putGenerated(chunk.chunkId, chunk.version, chunk.length, chunk.seed);
  }
}

// Places the files of the command line on the world's chunkservers.
void createFiles(TestWorld& world, const std::vector<TestbedFile>& files) {
  // Holds the chunkserver indices 0, 1, 2 and so on, from which the layouts below choose.
  std::vector<size_t> all(world.chunkserverCount());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  for (const TestbedFile& file : files) {
    std::vector<ChunkPlacement> layout;
    // Zero data parts means plain copies, spread over all chunkservers. Otherwise the first
    // dataParts + parityParts servers take one part each: 3 data and 2 parity parts use servers 0
    // to 4, so the world needs at least 5.
    if (file.dataParts == 0) {
      layout = TestWorld::standardCopies(all);
    } else {
      layout = TestWorld::stripe(
          file.dataParts, file.parityParts,
          std::vector<size_t>(all.begin(), all.begin() + file.dataParts + file.parityParts));
    }
    const uint32_t inode = world.createFile(
        file.name, ChunkContents::generateBytes(static_cast<uint32_t>(file.length), file.seed),
        {layout});
    std::printf("file %s inode %u\n", file.name.c_str(), inode);
  }
}

// sigwait takes a pending signal without running a handler. It relies on main having blocked these
// signals before any other thread began; otherwise one could end the process by its default
// action.
int waitForStopSignal(const sigset_t& stopSignals) {
  int received = 0;
  sigwait(&stopSignals, &received);
  return received;
}

// A chunkserver or master side of a cluster's process goes with that process, however that ends: the
// process holds the other end of this one's standard input, which closes with it.
void endWithStandardInput() {
  // Detached because the thread may sit in read() for the whole life of the process, and nobody
  // could join it then.
  std::thread([] {
    for (;;) {
      char byte;
      const ssize_t n = ::read(0, &byte, 1);
      // Bytes that arrive are ignored. End of input, or an error other than an interrupted read,
      // leads to a SIGTERM for the process itself, which the main thread's sigwait picks up, so
      // the shutdown is the same as for a signal from outside.
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

int runCluster(const TestbedCommandLine& commandLine, const sigset_t& stopSignals) {
  // Only on request: with standard input at its end from the start, as with /dev/null, the process
  // would stop at once.
  if (commandLine.supervised) endWithStandardInput();
  try {
    LocalClusterOptions options = clusterOptionsOf(commandLine);
    options.fastS3Script = QAR_SOURCE_DIR "/scripts/test-servers/start-fast-s3.sh";
    // The starter runs the server built beside this executable, whichever build folder that is.
    char self[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    if (const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self)); length > 0) {
      std::string server(self, static_cast<size_t>(length));
      // Keeps the folder with its slash and swaps the file name: "/b/qar-testbed" gives
      // "/b/qar-s3-server". The 0 passed to setenv leaves a QAR_S3_SERVER that is already set in
      // place.
      server = server.substr(0, server.rfind('/') + 1) + "qar-s3-server";
      ::setenv("QAR_S3_SERVER", server.c_str(), 0);
    }
    options.motoScript = QAR_SOURCE_DIR "/scripts/test-servers/start-moto.sh";
    LocalCluster cluster(options);
    // A failed start is reported while `cluster` still exists, so the message comes before its
    // destructor runs. In the outer handler it would come after.
    try {
      cluster.start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qar-testbed: %s\n", e.what());
      return 1;
    }
    // A person can go on without the object store, but when CI is exactly "true" its absence fails
    // the run before the ready line is printed.
    if (!cluster.hasObjectStore()) {
      std::fputs("qar-testbed: no object-store test server; /s3 stays empty\n", stderr);
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") return 1;
    }
    std::puts(cluster.readyLine().c_str());
    // Standard output to a pipe is buffered in full, so without the flush a harness waiting for
    // this line would not see it while the process runs.
    std::fflush(stdout);
    waitForStopSignal(stopSignals);
    cluster.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-testbed: %s\n", e.what());
    return 1;
  }
  return 0;
}

int runControl(const TestbedCommandLine& commandLine) {
  try {
    const std::string answer = sendControlCommand(commandLine.controlDir, commandLine.controlWords);
    std::puts(answer.c_str());
    // The exit status follows the answer's first two characters, so a script can test it without
    // parsing. An answer that does not begin with "ok" still goes to standard output, while an
    // exception goes to standard error; both give 1.
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-testbed: %s\n", e.what());
    return 1;
  }
}

}  // namespace

// Chooses one of four modes, tested in this order: control command, cluster, single chunkserver,
// world. Each serving mode sets up, announces itself, waits for a stop signal and then stops its
// servers.
int main(int argc, char** argv) {
  TestbedCommandLine commandLine;
  try {
    commandLine = parseTestbedCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-testbed: %s\n%s", e.what(), testbedUsage().c_str());
    return 1;
  }
  if (commandLine.help) {
    std::fputs(testbedUsage().c_str(), stdout);
    return 0;
  }
  // Runs before the signals are blocked, so Ctrl-C still ends a control command that is waiting
  // for its answer.
  if (!commandLine.controlDir.empty()) return runControl(commandLine);

  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of ending the whole
  // process.
  signal(SIGPIPE, SIG_IGN);

  if (!commandLine.clusterDir.empty()) return runCluster(commandLine, stopSignals);

  if (commandLine.chunkserverOnly) {
    if (commandLine.supervised) endWithStandardInput();
    TestChunkserver chunkserver(commandLine.world.chunkserver);
    installAdminHandlers(chunkserver);
    try {
      // The chunks go in before start(), so the server has them from its first moment. In a world
      // they are added after the start.
      putChunks(chunkserver.store(), commandLine.chunks);
      chunkserver.start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qar-testbed: %s\n", e.what());
      return 1;
    }
    printChunkserver(chunkserver);
    std::puts("ready");
    std::fflush(stdout);
    waitForStopSignal(stopSignals);
    chunkserver.stop();
    return 0;
  }

  TestWorld world(commandLine.world);
  try {
    world.start();
    for (size_t i = 0; i < world.chunkserverCount(); ++i) {
      putChunks(world.chunkserver(i).store(), commandLine.chunks);
    }
    // The server lines come before the file lines that createFiles prints, and "ready" follows
    // last: whoever waits for it has already been given the ports and inodes.
    for (TestMaster* server : world.masterServers()) printServer(*server);
    for (size_t i = 0; i < world.chunkserverCount(); ++i) printChunkserver(world.chunkserver(i));
    createFiles(world, commandLine.files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-testbed: %s\n", e.what());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  waitForStopSignal(stopSignals);
  world.stop();
  return 0;
}
