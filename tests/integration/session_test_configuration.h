// The configuration record that the master-session tests log in with (test code only).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/configuration.h"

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

}  // namespace session_test
