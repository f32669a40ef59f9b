#pragma once

// Helpers shared by the diagnostics tests (test code only).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "control/special_file.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {
namespace diagnostics_test {

// Puts a logger on a string stream in place of the process logger for the life of the object, so that
// a test sees the lines (without their timestamps: "[<SEVERITY>] <text>\n" each). Only while no other
// thread logs.
class CapturedProcessLog {
 public:
  explicit CapturedProcessLog(int minSeverity = LogSeverity::kDebug)
      : saved_(std::move(LoggerProvider::internalInstance())) {
    LoggerProvider::internalInstance() =
        std::make_unique<LevelAwareLogger>(&stream_, minSeverity, TimePrecision::kSeconds);
  }
  ~CapturedProcessLog() { LoggerProvider::internalInstance() = std::move(saved_); }
  CapturedProcessLog(const CapturedProcessLog&) = delete;
  CapturedProcessLog& operator=(const CapturedProcessLog&) = delete;

  // Every entry with its timestamp cut ("2026-01-02 03:04:05 " is 20 characters).
  std::string entries() const {
    std::string result;
    std::istringstream lines(stream_.str());
    for (std::string line; std::getline(lines, line);) {
      result += (line.size() > 20 && line[4] == '-' ? line.substr(20) : line) + "\n";
    }
    return result;
  }

 private:
  std::ostringstream stream_;
  std::unique_ptr<AbstractLevelAwareLogger> saved_;
};

// A directory of its own, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qar-diagnostics-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryDirectory() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string readAll(SpecialFile::Descriptor& descriptor, uint64_t offset = 0, uint64_t size = 1 << 16) {
  std::string buffer(size, '\0');
  buffer.resize(descriptor.pread(buffer.data(), offset, size));
  return buffer;
}

// What a command written to a fresh descriptor of `file` at offset 0 gives: "" when it is taken, the
// exception's message otherwise, or "status <n>" for a QarError without its own message. Root
// writes unless another caller is named.
inline std::string commandResult(SpecialFile& file, const std::string& command, const Caller& caller = Caller{}) {
  try {
    file.open()->pwrite(caller, command.data(), 0, command.size());
    return "";
  } catch (const QarError& e) {
    return "status " + std::to_string(e.status());
  } catch (const Exception& e) {
    return e.message();
  }
}

}  // namespace diagnostics_test
}  // namespace qar
