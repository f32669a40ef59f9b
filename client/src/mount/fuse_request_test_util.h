// Reads the FUSE operation log back in tests (test code only).
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/oplog.h"

namespace qar {

namespace fuse_request_test {

// The lines of the in-memory log without their timestamps; a line without one fails the test.
inline std::vector<std::string> oplogEntries(const Oplog<char>& oplog) {
  std::vector<std::string> result;
  std::stringstream text(oplog.inMemoryTail());
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (.*)$)");
  for (std::string line; std::getline(text, line);) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamp)) << line;
    result.push_back(match[1]);
  }
  return result;
}

}  // namespace fuse_request_test

}  // namespace qar
