#include "mount/fuse_request_loop.h"

#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "qar_common/core/deadline_test_util.h"

namespace qar {
namespace {

fuse_in_header headerWith(uint32_t opcode, uint64_t node, uint64_t unique, uint32_t pid) {
  fuse_in_header in{};
  in.len = sizeof(in);
  in.opcode = opcode;
  in.nodeid = node;
  in.unique = unique;
  in.uid = 0x51;
  in.gid = 0x52;
  in.pid = pid;
  return in;
}

TEST(FuseRequestLoopTest, ReadsTheKernelsHeaderOnlyFromABufferInMemory) {
  const fuse_in_header in = headerWith(FUSE_SETLKW, 0x1122334455667788, 0x0a0b0c0d0e0f1011, 0x7f01);
  std::vector<char> bytes(sizeof(in) + 24, 'x');
  std::memcpy(bytes.data(), &in, sizeof(in));
  fuse_buf buffer{};
  buffer.mem = bytes.data();
  buffer.size = bytes.size();
  const std::optional<FuseRequestHeader> header = FuseRequestLoop::headerOf(buffer);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->opcode, static_cast<uint32_t>(FUSE_SETLKW));
  EXPECT_EQ(header->node, 0x1122334455667788u);
  EXPECT_EQ(header->unique, 0x0a0b0c0d0e0f1011u);
  EXPECT_EQ(header->pid, 0x7f01u);

  fuse_buf spliced = buffer;
  spliced.flags = FUSE_BUF_IS_FD;
  spliced.fd = 0;
  EXPECT_FALSE(FuseRequestLoop::headerOf(spliced).has_value());
  fuse_buf cut = buffer;
  cut.size = sizeof(in) - 1;
  EXPECT_FALSE(FuseRequestLoop::headerOf(cut).has_value());
}

// A device of the test's own under the library's low-level session: each message on a packet
// socket is one request; a one-byte message is a receive that fails with the errno it names ('i'
// EINTR, 'a' EAGAIN, 'x' EIO), and the end of the socket a mount that is gone.
struct Device {
  int sockets[2] = {-1, -1};
  std::mutex mutex;
  std::condition_variable changed;
  int serving = 0;
  // Requests kept in process until this many are served at once.
  int together = 0;
  bool allTogether = false;
  // What each request's callback read from the loop, and the node and process the library gave it.
  std::vector<std::optional<FuseRequestHeader>> current;
  std::vector<std::pair<uint64_t, uint32_t>> given;
  // The node whose request exits the session, as the library's signal handler does, and what its
  // callback heard of the loop's end before and after.
  uint64_t exitAt = 0;
  std::vector<std::pair<bool, bool>> ending;
  fuse_session* session = nullptr;

  void send(const fuse_in_header& header) {
    // The body of the requests sent here (fuse_getattr_in, fuse_forget_in) fits in 16 bytes.
    char request[sizeof(fuse_in_header) + 16] = {};
    fuse_in_header in = header;
    in.len = sizeof(request);
    std::memcpy(request, &in, sizeof(in));
    ASSERT_EQ(::send(sockets[0], request, sizeof(request), 0), ssize_t(sizeof(request)));
  }
  void send(char failure) { ASSERT_EQ(::send(sockets[0], &failure, 1, 0), 1); }

  void served(fuse_req_t request, fuse_ino_t node, bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    current.push_back(FuseRequestLoop::currentRequest());
    given.emplace_back(node, static_cast<uint32_t>(fuse_req_ctx(request)->pid));
    if (!wait) return;
    ++serving;
    if (serving >= together) allTogether = true;
    changed.notify_all();
    changed.wait_for(lock, test_deadline::kPatience, [&] { return allTogether; });
    --serving;
    if (node == exitAt) {
      const bool before = FuseRequestLoop::servingLoopEnding();
      fuse_session_exit(session);
      ending.emplace_back(before, FuseRequestLoop::servingLoopEnding());
    }
  }
};

int receive(fuse_chan** channel, char* buffer, size_t size) {
  auto* device = static_cast<Device*>(fuse_chan_data(*channel));
  const ssize_t got = ::recv(device->sockets[1], buffer, size, 0);
  if (got < 0) return -errno;
  if (got != 1) return static_cast<int>(got);
  if (buffer[0] == 'i') return -EINTR;
  return buffer[0] == 'a' ? -EAGAIN : -EIO;
}

int send(fuse_chan*, const iovec[], size_t) { return 0; }

void getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info*) {
  static_cast<Device*>(fuse_req_userdata(request))->served(request, node, true);
  fuse_reply_err(request, ENOENT);
}

void forget(fuse_req_t request, fuse_ino_t node, unsigned long) {
  static_cast<Device*>(fuse_req_userdata(request))->served(request, node, false);
  fuse_reply_none(request);
}

class FuseRequestLoopServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, device_.sockets), 0) << std::strerror(errno);
    fuse_lowlevel_ops operations{};
    operations.getattr = &getattr;
    operations.forget = &forget;
    fuse_args none = FUSE_ARGS_INIT(0, nullptr);
    device_.session = fuse_lowlevel_new(&none, &operations, sizeof(operations), &device_);
    ASSERT_NE(device_.session, nullptr);
    fuse_chan_ops channelOps{};
    channelOps.receive = &receive;
    channelOps.send = &send;
    fuse_chan* channel = fuse_chan_new(&channelOps, device_.sockets[1], 1 << 17, &device_);
    ASSERT_NE(channel, nullptr);
    fuse_session_add_chan(device_.session, channel);
    // The kernel's first request, served before the loop runs: the session refuses others before it.
    struct {
      fuse_in_header header;
      fuse_init_in body;
    } init{};
    init.header = headerWith(FUSE_INIT, 0, 1, 1);
    init.header.len = sizeof(init);
    init.body.major = 7;
    init.body.minor = 19;
    fuse_buf buffer{};
    buffer.mem = &init;
    buffer.size = sizeof(init);
    fuse_session_process_buf(device_.session, &buffer, channel);
  }
  void TearDown() override {
    if (device_.session != nullptr) fuse_session_destroy(device_.session);
    for (const int socket : device_.sockets) ::close(socket);
  }

  // Runs the loop to its end; false when it did not end in time.
  bool run(int* result) {
    return test_deadline::finishesInTime([&] { *result = FuseRequestLoop(device_.session).run(); });
  }

  Device device_;
};

// Four requests that each wait for the others are served only when a worker starts for each; the
// failed receives in between are tried again, a forget is served on its own, and the end of the
// device ends the loop.
TEST_F(FuseRequestLoopServeTest, StartsAWorkerWhenNoneIsIdleAndEndsWhenTheDeviceDoes) {
  device_.together = 4;
  device_.send('i');
  device_.send(headerWith(FUSE_FORGET, 0x3001, 0x4001, 0x5001));
  for (uint32_t i = 0; i < 4; ++i) {
    device_.send(headerWith(FUSE_GETATTR, 0x100 + i, 0x200 + i, 0x300 + i));
    device_.send('a');
  }
  ::shutdown(device_.sockets[0], SHUT_WR);
  int result = 1;
  ASSERT_TRUE(run(&result)) << "the loop did not end";
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(device_.allTogether) << "the requests were not served at once";
  ASSERT_EQ(device_.current.size(), 5u);
  for (size_t i = 0; i < device_.current.size(); ++i) {
    const auto [node, pid] = device_.given[i];
    ASSERT_TRUE(device_.current[i].has_value()) << i;
    EXPECT_EQ(device_.current[i]->node, node);
    EXPECT_EQ(device_.current[i]->pid, pid);
    if (node == 0x3001) {
      EXPECT_EQ(device_.current[i]->opcode, static_cast<uint32_t>(FUSE_FORGET));
      EXPECT_EQ(device_.current[i]->unique, 0x4001u);
      EXPECT_EQ(pid, 0x5001u);
      continue;
    }
    EXPECT_EQ(device_.current[i]->opcode, static_cast<uint32_t>(FUSE_GETATTR));
    EXPECT_EQ(device_.current[i]->unique, node - 0x100 + 0x200);
    EXPECT_EQ(pid, node - 0x100 + 0x300);
  }
  EXPECT_FALSE(FuseRequestLoop::currentRequest().has_value());
}

// An exit of the session (a stop signal) ends the loop although its other workers wait for the
// device; an error of the device ends it as a failure.
TEST_F(FuseRequestLoopServeTest, EndsOnAnExitOfTheSessionAndFailsOnADeviceError) {
  device_.together = 1;
  device_.exitAt = 0x702;
  for (uint64_t node : {0x701, 0x702}) device_.send(headerWith(FUSE_GETATTR, node, node + 0x100, 0x900));
  int result = 1;
  ASSERT_TRUE(run(&result)) << "the loop did not end at the exit";
  EXPECT_EQ(result, 0);
  // The first may be dropped unserved when the exit comes before its worker takes it up.
  EXPECT_NE(std::find(device_.given.begin(), device_.given.end(), std::pair<uint64_t, uint32_t>(0x702, 0x900)),
            device_.given.end());

  fuse_session_reset(device_.session);
  device_.send('x');
  ASSERT_TRUE(run(&result)) << "the loop did not end at the error";
  EXPECT_EQ(result, -1);
}

// A callback learns that the loop serving it ends (a stop signal exited the session), so that a wait
// in it ends instead of keeping the loop from joining its worker; no other thread hears of it.
TEST_F(FuseRequestLoopServeTest, ACallbackLearnsThatItsLoopEnds) {
  device_.together = 1;
  device_.exitAt = 0x751;
  device_.send(headerWith(FUSE_GETATTR, 0x751, 0x851, 0x951));
  int result = 1;
  ASSERT_TRUE(run(&result)) << "the loop did not end at the exit";
  EXPECT_EQ(result, 0);
  ASSERT_EQ(device_.ending.size(), 1u);
  EXPECT_FALSE(device_.ending[0].first) << "before the exit";
  EXPECT_TRUE(device_.ending[0].second) << "after the exit";
  EXPECT_FALSE(FuseRequestLoop::servingLoopEnding()) << "on the test's own thread";
}

}  // namespace
}  // namespace qar
