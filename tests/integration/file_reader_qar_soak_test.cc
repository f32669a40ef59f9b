// Many chunkserver file readers at once against slowed test chunkservers, one of which stops and
// comes back: sequential and random reads, background read-ahead on the prefetch workers, the
// maintenance sweep and invalidations racing them. Every byte must be right, every call must come
// back by its deadline, and every fetched block must be accounted for.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "integration/file_reader_fixture.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/periodic_operation_thread.h"
#include "testbed/chunkserver/chunk_faults.h"
#include "testbed/engine/fault_script.h"

namespace qar::file_reader_test {
namespace {

// A reader and the mutex that stands for the data service's inode lock: readData and invalidate*
// of one reader never overlap.
struct Opened {
  uint32_t inode = 0;
  std::shared_ptr<FileReaderQar> reader;
  std::mutex inodeLock;
};

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A TCP connection to 127.0.0.1:port. A server that is stopped closes it first, which leaves its side
// in TIME_WAIT: the kernel then gives the port to no other socket bound to port 0 (a test server of
// another process) while the stopped server is down, and the server can bind it again when it
// comes back. Without one, a stopped server whose clients had no connection open frees its port for
// anyone.
class PortKeeper {
 public:
  explicit PortKeeper(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = loopbackAddress(port);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (connected_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      localPort_ = ntohs(local.sin_port);
    }
  }
  ~PortKeeper() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortKeeper(const PortKeeper&) = delete;
  PortKeeper& operator=(const PortKeeper&) = delete;
  bool connected() const { return connected_; }
  // The server's links show it as their peer port.
  uint16_t localPort() const { return localPort_; }

 private:
  int fd_;
  bool connected_ = false;
  uint16_t localPort_ = 0;
};

// A listener on 127.0.0.1:port, as a server of another process that took the port would hold it.
// Throws std::system_error when the port cannot be had.
class PortSquatter {
 public:
  explicit PortSquatter(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in address = loopbackAddress(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 1) != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot take port " + std::to_string(port));
    }
  }
  ~PortSquatter() { ::close(fd_); }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

 private:
  int fd_;
};

// The reader threads of a run. However the test body is left, they are told to give up and joined:
// a step of the body that throws (a server that cannot come back) becomes a failure of the test
// instead of std::terminate for a joinable thread.
class ReaderThreads {
 public:
  ReaderThreads(std::atomic<bool>& abandon, std::condition_variable& progressChanged)
      : abandon_(abandon), progressChanged_(progressChanged) {}
  ~ReaderThreads() { join(); }
  ReaderThreads(const ReaderThreads&) = delete;
  ReaderThreads& operator=(const ReaderThreads&) = delete;

  template <typename F>
  void start(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }
  // Waits for every thread; called on the normal path, where they end by themselves.
  void join() {
    if (std::uncaught_exceptions() > 0) {
      abandon_ = true;
      progressChanged_.notify_all();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool>& abandon_;
  std::condition_variable& progressChanged_;
  std::vector<std::thread> threads_;
};

// How a run brings the stopped chunkserver back; may throw what TestChunkserver::start throws.
using BringBack = std::function<void(TestChunkserver&)>;

struct SoakOutcome {
  // What bringing the server back threw; empty when it came back.
  std::string restartFailure;
  int readsDone = 0;
};

class FileReaderQarSoakTest : public FileReaderFixture {
 protected:
  // Many readers over eight files while chunkserver 1 stops a third of the way through and is
  // brought back by `bringBack` at two thirds. Checks every byte, deadline and block count with
  // gtest expectations; a failure to bring the server back ends the run early.
  SoakOutcome runSoak(int readsPerFile, const BringBack& bringBack);
};

TEST_F(FileReaderQarSoakTest, ReadersPrefetchersMaintenanceAndInvalidationsAgreeOnEveryByte) {
  constexpr int kReadsPerFile = 120;
  const SoakOutcome outcome = runSoak(kReadsPerFile, [](TestChunkserver& server) { server.start(); });
  EXPECT_EQ(outcome.restartFailure, "");
  EXPECT_EQ(outcome.readsDone, 8 * kReadsPerFile);
}

// A server that cannot have its port back (another process listens there now) fails the run, and
// the reader threads still end and are joined: the process does not abort.
TEST_F(FileReaderQarSoakTest, AServerThatCannotComeBackFailsTheRunNotTheProcess) {
  constexpr int kReadsPerFile = 30;
  std::unique_ptr<PortSquatter> squatter;
  const SoakOutcome outcome = runSoak(kReadsPerFile, [&](TestChunkserver& server) {
    squatter = std::make_unique<PortSquatter>(server.port());
    server.start();
  });
  EXPECT_NE(outcome.restartFailure.find("cannot listen on 127.0.0.1:"), std::string::npos) << outcome.restartFailure;
  // It got as far as the restart.
  EXPECT_GE(outcome.readsDone, 2 * 8 * kReadsPerFile / 3);
}

SoakOutcome FileReaderQarSoakTest::runSoak(int kReadsPerFile, const BringBack& bringBack) {
  constexpr int kFiles = 8;
  SoakOutcome outcome;
  constexpr auto kCallTimeout = std::chrono::seconds(10);
  // The data service's read retries.
  constexpr int kImmediateRetries = 3;
  constexpr auto kRetryPause = std::chrono::seconds(1);
  startWorld(5, [](Configuration& c) {
    c.csHardReadTimeout = milliseconds(300);
    c.csReadTimeout = milliseconds(30);
    c.csConnectTimeout = milliseconds(100);
  });
  world_->chunkserver(2).addFault(ChunkFault::slow(milliseconds(2)), nullptr, FaultScript::kForever);
  world_->chunkserver(4).addFault(ChunkFault::slow(milliseconds(1)), nullptr, FaultScript::kForever);

  std::vector<std::unique_ptr<Opened>> files;
  for (int i = 0; i < kFiles; ++i) {
    auto opened = std::make_unique<Opened>();
    opened->inode = createFile("soak" + std::to_string(i), 3 * kChunkSize + 12'345 * (i + 1),
                               i % 2 == 0 ? Layout::kStandard : Layout::kStripe42);
    opened->reader = makeReader(opened->inode);
    files.push_back(std::move(opened));
  }
  const uint64_t fetchedBefore = counter("FileReaderQar.blocks.fetched");
  const uint64_t usedBefore = counter("FileReaderQar.blocks.used");
  const uint64_t unusedBefore = counter("FileReaderQar.blocks.unused");

  std::atomic<int> wrongReads{0};
  std::atomic<int> failedReads{0};
  std::atomic<int> lateCalls{0};
  std::atomic<int> retriedReads{0};
  std::mutex progressMutex;
  std::condition_variable progressChanged;
  int readsDone = 0;
  int serverRestarts = 0;            // guarded by progressMutex, announced through progressChanged
  std::atomic<bool> abandon{false};  // set (then announced) when the run ends early

  auto maintenance = std::make_unique<PeriodicOperationThread>("maintenance", milliseconds(300), [&] {
    for (auto& f : files) f->reader->releaseExpiredResources();
  });
  std::mt19937_64 invalidationRandom(99);
  auto invalidations = std::make_unique<PeriodicOperationThread>("invalidations", milliseconds(15), [&] {
    Opened& f = *files[invalidationRandom() % kFiles];
    std::lock_guard<std::mutex> lock(f.inodeLock);
    const uint64_t length = contents(f.inode).size();
    if (invalidationRandom() % 10 == 0) {
      f.reader->invalidateAll();
    } else {
      f.reader->invalidateRange(invalidationRandom() % length, invalidationRandom() % (3 * kBlock));
    }
  });

  ReaderThreads readers(abandon, progressChanged);
  for (int i = 0; i < kFiles; ++i) {
    readers.start([&, i] {
      Opened& f = *files[i];
      const std::vector<uint8_t>& all = contents(f.inode);
      std::mt19937_64 random(i);
      const bool sequential = i % 4 < 2;
      uint64_t position = 0;
      std::vector<uint8_t> buffer;
      for (int r = 0; r < kReadsPerFile && !abandon; ++r) {
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t readAhead = 0;
        if (sequential) {
          offset = position;
          size = 128 * 1024;
          readAhead = kMiB;
          position = offset + size >= all.size() ? 0 : offset + size;
        } else {
          offset = random() % (all.size() + kBlock);
          size = 1 + random() % (200 * 1024);
          readAhead = random() % 2 == 0 ? 0 : 256 * 1024;
        }
        buffer.assign(size, 0xEE);
        Timeout timeout(kCallTimeout);
        // As the data service does, a failure other than silent servers (which readData retries
        // itself) is retried by the caller until its deadline: at once three times, then after a
        // pause of a second each, cut short when the stopped server comes back (without the pause
        // it would spin on a stopped server that the location choice has not yet learnt to avoid).
        int failedAttempts = 0;
        for (;;) {
          try {
            std::lock_guard<std::mutex> lock(f.inodeLock);
            auto [n, eof] = f.reader->readData(offset, size, readAhead, buffer.data(), timeout);
            const uint64_t expectedSize = offset >= all.size() ? 0 : std::min<uint64_t>(size, all.size() - offset);
            if (n != expectedSize || eof != (offset + n >= all.size()) ||
                !std::equal(buffer.begin(), buffer.begin() + n, all.begin() + std::min<uint64_t>(offset, all.size()))) {
              ++wrongReads;
            }
            break;
          } catch (const Exception& e) {
            if (abandon) break;
            if (!timeout.expired()) {
              ++retriedReads;
              if (++failedAttempts > kImmediateRetries) {
                std::unique_lock<std::mutex> lock(progressMutex);
                const int restartsSeen = serverRestarts;
                realClock().waitFor(progressChanged, lock,
                                    std::min<std::chrono::nanoseconds>(kRetryPause, timeout.remainingTime()),
                                    [&] { return serverRestarts != restartsSeen || abandon; });
              }
              continue;
            }
            ++failedReads;
            ADD_FAILURE() << "read of " << f.reader->path() << " at " << offset << " failed: " << e.what();
            break;
          }
        }
        // A call may overrun its deadline by one stripe read's hard time-out at most.
        if (std::chrono::steady_clock::now() > timeout.deadline() + milliseconds(500)) {
          ++lateCalls;
        }
        {
          std::lock_guard<std::mutex> lock(progressMutex);
          ++readsDone;
        }
        progressChanged.notify_all();
      }
    });
  }

  // Server 1 (a copy of some standard chunks, data part 1 of every stripe) stops a third of the
  // way through and comes back at two thirds.
  auto waitForReads = [&](int n) {
    std::unique_lock<std::mutex> lock(progressMutex);
    return progressChanged.wait_for(lock, std::chrono::seconds(120), [&] { return readsDone >= n; });
  };
  TestChunkserver& stopped = world_->chunkserver(1);
  EXPECT_TRUE(waitForReads(kFiles * kReadsPerFile / 3));
  {
    // Accepted before the stop, so that the stop closes it rather than resetting it from the
    // backlog.
    PortKeeper keeper(stopped.port());
    EXPECT_TRUE(keeper.connected());
    EXPECT_TRUE(stopped.server().waitForLinks(
        [&](const std::vector<LinkSnapshot>& links) {
          return std::any_of(links.begin(), links.end(),
                             [&](const LinkSnapshot& link) { return link.open && link.peerPort == keeper.localPort(); });
        },
        std::chrono::milliseconds(10'000)));
    stopped.stop();
  }
  EXPECT_TRUE(waitForReads(2 * kFiles * kReadsPerFile / 3));
  try {
    bringBack(stopped);
  } catch (const std::system_error& e) {
    outcome.restartFailure = e.what();
    abandon = true;
  }
  {
    std::lock_guard<std::mutex> lock(progressMutex);
    ++serverRestarts;
  }
  progressChanged.notify_all();

  readers.join();
  outcome.readsDone = readsDone;
  invalidations.reset();
  maintenance.reset();
  service_->shutdown();

  EXPECT_EQ(wrongReads.load(), 0);
  EXPECT_EQ(failedReads.load(), 0);
  EXPECT_EQ(lateCalls.load(), 0);
  // Reads that met the stopped server failed and were retried (how often depends on the timing).
  RecordProperty("retriedReads", retriedReads.load());
  uint64_t held = 0;
  for (auto& f : files) held += f->reader->getInfo().readyBlocks;
  const uint64_t fetched = counter("FileReaderQar.blocks.fetched") - fetchedBefore;
  const uint64_t used = counter("FileReaderQar.blocks.used") - usedBefore;
  const uint64_t unused = counter("FileReaderQar.blocks.unused") - unusedBefore;
  EXPECT_GT(fetched, 0u);
  EXPECT_GT(counter("FileReaderQar.stripes.prefetched.total"), 0u);
  EXPECT_EQ(fetched, used + unused + held) << "used " << used << ", unused " << unused << ", held " << held;
  return outcome;
}

}  // namespace
}  // namespace qar::file_reader_test
