// qar-s3-server: the fast S3 test server as a process of its own, for the test command, the cluster
// and benchmarks. Prints "port <n>" once it listens and serves until SIGTERM or SIGINT.
//
//   qar-s3-server [--port N] [--credential KEY=SECRET]... [--derive KEYPREFIX=SECRETPREFIX]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "testbed/objectstore/fast_s3_server.h"

namespace {

bool splitAt(const std::string& text, std::string& left, std::string& right) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  left = text.substr(0, equals);
  right = text.substr(equals + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qar::testbed::FastS3ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    std::string left;
    std::string right;
    if (argument == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::stoi(value));
    } else if (argument == "--credential" && splitAt(value, left, right)) {
      options.credentials[left] = right;
    } else if (argument == "--derive" && splitAt(value, left, right)) {
      options.derivedKeyPrefix = left;
      options.derivedSecretPrefix = right;
    } else {
      std::fprintf(stderr,
                   "usage: qar-s3-server [--port N] [--credential KEY=SECRET]... [--derive KEYPREFIX=SECRETPREFIX]\n");
      return 2;
    }
    ++i;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before the server's threads start, so that only sigwait receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    qar::testbed::FastS3Server server(options);
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-s3-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
