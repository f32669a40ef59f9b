// The command line of the qar-testbed executable.
#ifndef QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_
#define QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "testbed/master/test_cluster.h"

namespace qar::testbed {

// What the command line asks for: one master (masters == 1) or a cluster.
struct TestbedCommandLine {
  size_t masters = 1;
  bool advertiser = true;  // clusters only
  bool help = false;
  std::string kerberosKeytab;  // non-empty: accept Kerberos logins with this keytab's keys
  std::string tlsCaOut;  // non-empty: accept TLS logins and write the CA certificate here
  TestMasterOptions server;
};

// Parses the arguments after the program name. Throws std::invalid_argument with a message that
// names the bad argument.
TestbedCommandLine parseTestbedCommandLine(const std::vector<std::string>& args);
std::string testbedUsage();

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_TESTBED_COMMAND_LINE_H_
