// The command line of the qar-testbed executable.
#ifndef QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_
#define QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "testbed/test_world.h"

namespace qar::testbed {

// What the command line asks for: the world to run, or the usage.
struct TestbedCommandLine {
  bool help = false;
  TestWorldOptions world;
};

// Parses the arguments after the program name. Throws std::invalid_argument with a message that
// names the bad argument.
TestbedCommandLine parseTestbedCommandLine(const std::vector<std::string>& args);
std::string testbedUsage();

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_
