// The configuration record that the master-session tests log in with, the test master options that
// accept it, and a polling wait (test code only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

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

// Polls `condition` every 10 ms until it holds or `timeout` has passed; its last value. Only for
// state of the client that nothing signals (the master's UUID, a record's state); what a test
// server sees is waited for with the server's own waits.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace session_test

}  // namespace qar
