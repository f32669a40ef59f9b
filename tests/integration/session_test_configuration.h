// The configuration record that the master-session tests log in with, the test master options that
// accept it, and the deadline of a wait for the client's state (test code only).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "config/configuration.h"
#include "testbed/master/test_master.h"

namespace qar {

using namespace testbed;

namespace session_test {

// User "u" with password "p" on 127.0.0.1:`port`, mounted at "/mnt/q" from "/", with short
// time-outs and the registration flags 0xA; plain login unless the caller turns TLS or Kerberos on.
inline std::unique_ptr<Configuration> makeSessionConfiguration(uint16_t port) {
  using namespace std::chrono_literals;
  auto config = std::make_unique<Configuration>();
  config->host = "127.0.0.1";
  config->port = port;
  config->user = "u";
  config->password = "p";
  config->mountPoint = "/mnt/q";
  config->subfolder = "/";
  config->localHostname = "h";
  config->registrationFlags = 0xA;
  config->masterConnectTimeout = 2s;
  config->requestTimeout = 5s;
  config->histogramBucketSize = 1000us;
  config->histogramBucketCount = 100;
  return config;
}

// A test master that accepts the configuration's user "u" with password "p" and sends a heartbeat
// on every link it sent nothing on for `heartbeatPeriod`.
inline TestMasterOptions makeSessionServerOptions(
    std::chrono::milliseconds heartbeatPeriod = TestMasterOptions().heartbeatPeriod) {
  TestMasterOptions o;
  o.user = "u";
  o.password = "p";
  o.heartbeatPeriod = heartbeatPeriod;
  return o;
}

// The real-time deadline of a wait for the client's state: the tests' patience from now.
inline std::chrono::steady_clock::time_point patience(std::chrono::seconds limit = std::chrono::seconds(10)) {
  return std::chrono::steady_clock::now() + limit;
}

}  // namespace session_test

}  // namespace qar
