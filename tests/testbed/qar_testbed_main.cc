// qar-testbed: runs a test world (a test master or a test HA cluster) on loopback, so that a
// person can mount against it. Prints one line per listening server on standard output, then
// "ready".
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "testbed/test_world.h"
#include "testbed/testbed_command_line.h"

using namespace qar::testbed;

namespace {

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

}  // namespace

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

  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TestWorld world(commandLine.world);
  try {
    world.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-testbed: %s\n", e.what());
    return 1;
  }
  for (TestMaster* server : world.masterServers()) printServer(*server);
  std::puts("ready");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  world.stop();
  return 0;
}
