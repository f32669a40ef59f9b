// The fault side of the fault soak: from its seed, a sequence of control commands for a cluster of
// chunkservers and several masters (kill, stop or pause a chunkserver and bring it back; stop the
// active master and start it again), each step after a random number of the workers' calls or a
// random time, whichever comes first, so that nothing sleeps. At most one chunkserver is down at a
// time (so a chunk of two copies keeps one, and a 4+2 stripe keeps five parts), a paused one is
// resumed within `longestPause` (short of the client's request time-out), and after a chunkserver
// returns the next goes down only once every worker has renewed its files (SoakProgress). Every
// command, its answer, the calls done before it and its time are logged as they happen, for a replay.
// Once the progress says stop, run() brings every server back and returns. run() on one thread, the
// rest after it returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "integration/soak_progress.h"

namespace qar::mount_test {

struct SoakFaultOptions {
  uint64_t seed = 1;
  size_t chunkservers = 6;
  bool masterFaults = true;  // needs two masters or more
  bool pauses = true;        // pause-chunkserver among the ways a chunkserver goes down
  // A step comes after a number of calls in [minCalls, maxCalls] or a time in [minWait, maxWait].
  uint64_t minCalls = 40;
  uint64_t maxCalls = 80;
  std::chrono::milliseconds minWait{3000};
  std::chrono::milliseconds maxWait{6000};
  std::chrono::milliseconds longestPause{4000};
};

struct SoakFault {
  uint64_t calls = 0;   // done by the workers before it
  double seconds = 0;   // since the driver started
  std::string command;  // as given to `qar-testbed --control DIR`
  std::string answer;
};

class SoakFaultDriver {
 public:
  using Control = std::function<std::string(const std::vector<std::string>&)>;

  SoakFaultDriver(SoakFaultOptions options, Control control, SoakProgress& progress)
      : options_(options), control_(std::move(control)), progress_(progress), random_(options.seed) {}

  void run() {
    while (failure_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      auto deadline = now + std::chrono::milliseconds(between(options_.minWait.count(), options_.maxWait.count()));
      if (down_ && down_->paused) deadline = std::min(deadline, down_->since + options_.longestPause);
      const uint64_t target = progress_.operations() + between(options_.minCalls, options_.maxCalls);
      progress_.waitForOperations(target, deadline);
      if (progress_.stopped()) break;
      step();
    }
    // At once, even when a worker failed: another may wait on a paused server.
    if (down_) bringBack();
    if (masterStopped_) command({"restart-master"});
  }

  const std::vector<SoakFault>& faults() const { return faults_; }
  // The first command the cluster refused, or "".
  const std::string& failure() const { return failure_; }
  std::string describe() const {
    std::ostringstream text;
    for (const SoakFault& fault : faults_) {
      text << "  +" << std::fixed << std::setprecision(1) << fault.seconds << " s after " << fault.calls
           << " calls: " << fault.command << " -> " << fault.answer << "\n";
    }
    return text.str();
  }

 private:
  struct Down {
    size_t server;
    bool paused;
    std::chrono::steady_clock::time_point since;
  };

  uint64_t between(uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, std::max(low, high))(random_);
  }

  void step() {
    if (down_ && down_->paused && std::chrono::steady_clock::now() >= down_->since + options_.longestPause) {
      return bringBack();
    }
    // The choices open now, each as often as its weight says.
    std::vector<std::pair<int, std::function<void()>>> choices;
    if (down_) {
      choices.emplace_back(3, [this] { bringBack(); });
    } else if (progress_.waitForRenewal(renewal_, std::chrono::steady_clock::now())) {
      choices.emplace_back(3, [this] { takeDown(); });
    }
    if (masterStopped_) {
      choices.emplace_back(2, [this] { command({"restart-master"}) && (masterStopped_ = false); });
    } else if (options_.masterFaults) {
      choices.emplace_back(1, [this] { command({"stop-master"}) && (masterStopped_ = true); });
    }
    if (choices.empty()) return;
    int total = 0;
    for (const auto& choice : choices) total += choice.first;
    int pick = static_cast<int>(between(0, static_cast<uint64_t>(total - 1)));
    for (const auto& choice : choices) {
      if ((pick -= choice.first) < 0) return choice.second();
    }
  }

  void takeDown() {
    const size_t server = between(0, options_.chunkservers - 1);
    static const char* const kVerbs[] = {"kill-chunkserver", "stop-chunkserver", "pause-chunkserver"};
    const size_t verb = between(0, options_.pauses ? 2 : 1);
    if (command({kVerbs[verb], std::to_string(server)})) {
      down_ = Down{server, verb == 2, std::chrono::steady_clock::now()};
    }
  }

  void bringBack() {
    const Down down = *down_;
    if (command({down.paused ? "resume-chunkserver" : "start-chunkserver", std::to_string(down.server)})) {
      down_.reset();
      // What it missed meanwhile may be missing from it for good: the workers write their files
      // anew before another server goes.
      renewal_ = progress_.requestRenewal();
    }
  }

  // Runs one command, logs it and keeps it; false (and the run ends) when the answer is not "ok".
  bool command(const std::vector<std::string>& words) {
    SoakFault fault;
    fault.calls = progress_.operations();
    fault.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    for (const std::string& word : words) fault.command += (fault.command.empty() ? "" : " ") + word;
    fault.answer = control_(words);
    std::cerr << "fault soak: +" << std::fixed << std::setprecision(1) << fault.seconds << " s, " << fault.calls
              << " calls: " << fault.command << " -> " << fault.answer << std::endl;
    faults_.push_back(fault);
    if (fault.answer.rfind("ok", 0) == 0) return true;
    failure_ = fault.command + " -> " + fault.answer;
    progress_.stop();
    return false;
  }

  SoakFaultOptions options_;
  Control control_;
  SoakProgress& progress_;
  std::mt19937_64 random_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<Down> down_;
  bool masterStopped_ = false;
  uint64_t renewal_ = 0;
  std::vector<SoakFault> faults_;
  std::string failure_;
};

}  // namespace qar::mount_test
