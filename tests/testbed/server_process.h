// A test server in a process of its own that a harness starts, waits for and stops like a real
// one: it prints lines on its standard output and "ready" once it serves; it can be stopped
// cleanly, killed, paused and resumed. A cluster's chunkservers run this way
// (`qar-testbed --chunkserver-only --supervised`), and so does a whole cluster a test or a benchmark
// starts (`qar-testbed --cluster`).
#ifndef QAR_TESTS_TESTBED_SERVER_PROCESS_H_
#define QAR_TESTS_TESTBED_SERVER_PROCESS_H_

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qar::testbed {

// Starts `argv` (argv[0] looked up on PATH when `searchPath`) with every signal unblocked and at
// its default, so that it can be stopped even when the caller blocks its stop signals; `actions`
// may be null, `environment` null for the caller's. 0, or the error number.
int spawnWithDefaultSignals(pid_t& pid, const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                            char* const* environment = nullptr, bool searchPath = false);

// Owns the child: it is killed when the ServerProcess goes. The child's standard input is a pipe
// whose other end only this process holds, so a child that watches it (--supervised) ends when
// this process dies, however that happens. One thread at a time.
class ServerProcess {
 public:
  // `logPath` takes the child's standard error.
  ServerProcess(std::vector<std::string> argv, std::string logPath);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The command of the next start.
  void setArguments(std::vector<std::string> argv) { argv_ = std::move(argv); }
  // Starts the child (when it is not running) and returns what it printed up to its ready line.
  // Throws std::runtime_error, naming the log, when it ends or stays silent past `timeout`.
  std::string start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM (SIGKILL when `kill`), then waits for the end (SIGKILL after `timeout`). Idempotent.
  void stop(bool kill = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGSTOP or SIGCONT, waited for: connections stay open and nothing is answered until resumed.
  void pause(bool paused);

  bool running() const { return pid_ > 0; }
  bool paused() const { return paused_; }
  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return logPath_; }

 private:
  // Whether the child ended (reaping it) within `timeout`.
  bool waitForEnd(std::chrono::milliseconds timeout);
  void forget();

  std::vector<std::string> argv_;
  std::string logPath_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int lifeline_ = -1;  // the write end of the child's standard input
  bool paused_ = false;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_SERVER_PROCESS_H_
