/*
 * Turns commands written to a control file into calls on the benchmark service and keeps the
 * result lines for reading. Results arrive through the callback on the service's worker thread, so
 * the list is shared with readers under mutex_.
 */
#include "data/benchmark_special_file.h"

#include <sstream>

#include "control/command_words.h"
#include "qar_common/core/exceptions.h"

namespace qar {

BenchmarkSpecialFile::BenchmarkSpecialFile(BenchmarkService& service, const Clock& clock)
    : CachedReadSpecialFile(clock), service_(&service) {
  // Registered in the body, when the mutex and the list already exist, because a result may arrive
  // at once.
  service_->setCallback([this](const std::string& text) { addResult(text); });
}

BenchmarkSpecialFile::~BenchmarkSpecialFile() {
  // A benchmark finishing later must not reach a file that is gone.
  service_->setCallback(nullptr);
}

bool BenchmarkSpecialFile::parseCommand(const std::string& command) {
  std::istringstream stream(command);
  const std::string word = firstCommandWord(stream);
  if (word == "read_stripes" || word == "write_chunk") {
    try {
      const std::string path = commandArgument("filename", stream);
      if (word == "read_stripes") {
        // May wait for room in the queue. mutex_ is not held here, so the worker can still add
        // results and make that room.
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
    // Benchmarks queued or running are untouched and add their lines to the emptied list later.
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

// Runs while the service holds its callback mutex, so nothing may call setCallback with mutex_
// held: the two threads could then block each other.
void BenchmarkSpecialFile::addResult(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_.push_back(text);
  resultAdded_.notify_all();
}

bool BenchmarkSpecialFile::waitForResults(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return resultAdded_.wait_for(lock, limit, [&] { return results_.size() >= n; });
}

}  // namespace qar
