// A copy of the process log for the life of a test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qar_common/core/logging.h"

namespace qar {

// Copies the process log's lines (INFO and above) into a temporary file for the life of the object;
// teeing is safe while other threads log. One at a time.
class CapturedLog {
 public:
  CapturedLog() {
    char name[] = "/tmp/qar-captured-log-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    LoggerProvider::providerInstance().startTeeing(path_, TimePrecision::kSeconds);
  }
  ~CapturedLog() {
    LoggerProvider::providerInstance().stopTeeing();
    std::remove(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // How many lines contain `piece`.
  size_t count(const std::string& piece) const {
    std::stringstream lines(text());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(piece) != std::string::npos;
    return n;
  }

 private:
  std::string path_;
};

}  // namespace qar
