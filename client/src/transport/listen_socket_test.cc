/*
 * Runs the TCP and Unix listeners against real sockets of this machine: clients connect, accept()
 * hands over the connections, and bytes sent through them show which is which. Refused
 * constructions are checked by the start of their message and, where a socket had been opened, by
 * the number of open descriptors before and after. The Unix cases work in a temporary directory
 * that is removed at the end.
 */
#include "transport/listen_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <thread>

#include "transport/transport_test_util.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The count includes the entries "." and ".." and the descriptor opendir() itself holds, so only
// the difference between two calls means anything.
size_t openDescriptorCount() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) {
      ++count;
    }
    ::closedir(dir);
  }
  return count;
}

TEST(ListenSocketTest, SystemChosenPortOnLocalhost) {
  ListenSocketTCP listener("localhost", 0);
  EXPECT_NE(listener.boundPort(), 0);
  // The address is in host byte order: 0x7f, 0, 0, 1 is 127.0.0.1.
  EXPECT_EQ(listener.boundAddress(), 0x7f000001u);
}

TEST(ListenSocketTest, AcceptTimesOutWithoutConnection) {
  ListenSocketTCP listener("127.0.0.1", 0);
  EXPECT_EQ(listener.accept(milliseconds(20)), nullptr);
  // A zero time-out looks once and does not wait.
  EXPECT_EQ(listener.accept(microseconds(0)), nullptr);
}

TEST(ListenSocketTest, AcceptsPendingConnectionsInTurn) {
  ListenSocketTCP listener("127.0.0.1", 0);
  AprSocket first;
  // The kernel completes both connects into the listener's backlog, so no thread has to be
  // accepting yet.
  first.connect("127.0.0.1", listener.boundPort(), seconds(5));
  AprSocket second;
  second.connect("127.0.0.1", listener.boundPort(), seconds(5));
  transport_test::writeAll(first, {1});
  transport_test::writeAll(second, {2});

  auto a = listener.accept(seconds(5));
  auto b = listener.accept(seconds(5));
  ASSERT_TRUE(a && b);
  for (auto* accepted : {a.get(), b.get()}) {
    EXPECT_TRUE(accepted->isConnected());
    EXPECT_EQ(accepted->getRemoteAddress().toString(':'), "127.0.0.1");
    EXPECT_NE(::fcntl(transport_test::descriptorOf(*accepted), F_GETFL) & O_NONBLOCK, 0);
  }
  // The differing bytes show that connections come out in the order they were made.
  EXPECT_EQ(transport_test::readExactly(*a, 1), std::vector<uint8_t>{1});
  EXPECT_EQ(transport_test::readExactly(*b, 1), std::vector<uint8_t>{2});
}

TEST(ListenSocketTest, InterruptEndsWaitingAcceptOrTheNextOne) {
  ListenSocketTCP listener("127.0.0.1", 0);
  // Before any accept waits: the next accept returns empty at once.
  listener.interruptAccept();
  EXPECT_EQ(listener.accept(seconds(30)), nullptr);

  // While an accept waits without limit on another thread (or, should it not have begun yet, the
  // accept it is about to make).
  auto accepted = std::async(std::launch::async, [&] { return listener.accept(microseconds(-1)); });
  listener.interruptAccept();
  // No client connects and the time-out is negative, so it is the interruption that has to end
  // this accept.
  ASSERT_TRUE(test_deadline::isReadyInTime(accepted));
  EXPECT_EQ(accepted.get(), nullptr);
}

TEST(ListenSocketTest, PortInUseIsRefusedWithoutLeakingDescriptors) {
  ListenSocketTCP first("127.0.0.1", 0);
  const std::string port = std::to_string(first.boundPort());
  // Counted while the first listener is open, so that only what the second one opens can change
  // the number.
  const size_t before = openDescriptorCount();
  try {
    ListenSocketTCP second("127.0.0.1", first.boundPort());
    FAIL() << "binding a used port must fail";
  } catch (const SocketException& e) {
    // rfind() with position 0 tests for a prefix; the system's own error text after the
    // parenthesis is left open.
    EXPECT_EQ(std::string(e.what()).rfind("can't bind a listen socket to 127.0.0.1:" + port + " (", 0), 0u)
        << e.what();
    EXPECT_EQ(e.status(), kIoError);
  }
  // The bind fails after the socket was created, so release() must have closed it.
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ListenSocketTest, UnresolvableHostIsRefused) {
  try {
    // The top-level name "invalid" is reserved and never resolves. Port 0 is left out of the
    // message's address.
    ListenSocketTCP listener("no-such-host.invalid", 0);
    FAIL() << "must fail";
  } catch (const SocketException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("can't get sock address info for address no-such-host.invalid (", 0), 0u)
        << e.what();
  }
}

// A temporary directory of the test's own, removed with what is left in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char name[] = "/tmp/qar-listen-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns a connected descriptor that the caller must close, or -1 after closing its own.
int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenSocketTest, UnixListenerBindsTheModeAcceptsAndRemovesThePath) {
  TemporaryDirectory directory;
  const std::string path = directory.path() + "/l.sock";
  // Every round binds the same path, which succeeds only if the listener before it removed its
  // socket file.
  for (uint16_t mode : {uint16_t{0600}, uint16_t{0666}, uint16_t{0640}}) {
    {
      ListenSocketUnix listener(path, mode);
      EXPECT_EQ(listener.path(), path);
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISSOCK(status.st_mode));
      // The mask drops the file type and keeps the permission bits. They match exactly because
      // chmod(), unlike bind(), ignores the umask: under umask 022, 0666 still stays 0666.
      EXPECT_EQ(status.st_mode & 07777, mode);

      const int fd = connectUnix(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      auto accepted = listener.accept(seconds(5));
      ASSERT_TRUE(accepted);
      EXPECT_EQ(transport_test::readExactly(*accepted, 1), std::vector<uint8_t>{'x'});
      ::close(fd);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(ListenSocketTest, UnixListenerRefusalsKeepTheirTextsAndLeakNothing) {
  TemporaryDirectory directory;
  const std::string taken = directory.path() + "/taken";
  std::ofstream(taken) << "not a socket";
  const size_t before = openDescriptorCount();
  struct Case {
    std::string path;
    std::string prefix;
  };
  // Both paths fail in the bind itself, one for its missing directory and one for the existing
  // file. The undoing step, which unlinks the path, runs only after a successful bind and so must
  // not touch that file.
  for (const Case& c : {Case{directory.path() + "/missing/l.sock", "can't bind a listen socket to "},
                        Case{taken, "can't bind a listen socket to "}}) {
    try {
      ListenSocketUnix listener(c.path, 0600);
      ADD_FAILURE() << c.path << " must be refused";
    } catch (const SocketException& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix + c.path + " (", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(openDescriptorCount(), before);
  // What was there before stays.
  EXPECT_TRUE(std::filesystem::exists(taken));
}

}  // namespace

}  // namespace qar
