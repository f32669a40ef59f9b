#include "data/benchmark_special_file.h"

#include <sstream>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// The rest of the line after the command word, without a final carriage return.
std::string fileNameArgument(std::istringstream& stream) {
  std::string argument;
  std::getline(stream, argument, '\n');
  if (!argument.empty() && argument.back() == '\r') argument.pop_back();
  if (argument.empty()) throw Exception("no filename given");
  return argument;
}

}  // namespace

BenchmarkSpecialFile::BenchmarkSpecialFile(BenchmarkService& service, const Clock& clock)
    : CachedReadSpecialFile(clock), service_(&service) {
  service_->setCallback([this](const std::string& text) { addResult(text); });
}

BenchmarkSpecialFile::~BenchmarkSpecialFile() {
  // A benchmark finishing later must not reach a file that is gone.
  service_->setCallback(nullptr);
}

bool BenchmarkSpecialFile::parseCommand(const std::string& command) {
  std::istringstream stream(command);
  std::string word;
  stream >> word >> std::ws;
  if (word == "read_stripes" || word == "write_chunk") {
    try {
      const std::string path = fileNameArgument(stream);
      if (word == "read_stripes") {
        service_->benchmarkReadStripes(path);
      } else {
        service_->benchmarkWriteChunk(path);
      }
    } catch (const Exception& e) {
      throw Exception("failed to write to benchmark control file", e);
    }
    return true;
  }
  if (word == "reset") {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.clear();
    return true;
  }
  if (word == "cancel") {
    service_->cancelPendingRequests();
    return true;
  }
  return false;
}

std::string BenchmarkSpecialFile::getDataString() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const std::string& line : results_) text += line + "\n";
  return text;
}

void BenchmarkSpecialFile::addResult(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_.push_back(text);
}

}  // namespace qar
