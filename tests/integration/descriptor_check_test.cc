// The descriptor checker itself, in a program of its own that links nothing of the client: each case
// makes one kind of stray close on purpose and the checker must report it, and the owner's own close
// must not be reported.
#include "integration/descriptor_check.h"

#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_portable.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace qar {
namespace {

int openSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// What the checker reported since a moment: closes that found no open descriptor, closes of a held one.
struct Reported {
  uint64_t notOpen;
  uint64_t inUse;
};

Reported since(const descriptor_check::Counts& before) {
  const descriptor_check::Counts now = descriptor_check::counts();
  return Reported{now.closedNotOpen - before.closedNotOpen, now.closedInUse - before.closedInUse};
}

// The fault of each case acts on `fd`, a socket its test opened (and holds, if the case says so).
// It returns the number of the descriptor the checker must name, or -1 when it must name none.
struct StrayClose {
  const char* what;
  bool held;
  std::function<int(int fd)> fault;
  Reported expected;
};

void PrintTo(const StrayClose& c, std::ostream* out) { *out << c.what; }

class DescriptorCheckTest : public testing::TestWithParam<StrayClose> {};

TEST_P(DescriptorCheckTest, ReportsTheCloseAndNamesItsDescriptor) {
  const StrayClose& c = GetParam();
  const int fd = openSocket();
  ASSERT_GE(fd, 0);
  if (c.held) descriptor_check::hold(fd);
  const descriptor_check::Counts before = descriptor_check::counts();
  const int named = c.fault(fd);
  const Reported reported = since(before);
  EXPECT_EQ(reported.notOpen, c.expected.notOpen);
  EXPECT_EQ(reported.inUse, c.expected.inUse);
  const descriptor_check::Counts now = descriptor_check::counts();
  if (c.expected.notOpen > 0) {
    EXPECT_EQ(now.lastNotOpen, named);
  }
  if (c.expected.inUse > 0) {
    EXPECT_EQ(now.lastInUse, named);
  }
  // Whatever the case left open or held goes without counting against a later case.
  if (c.held) descriptor_check::release(fd);
}

int closeTwice(int fd) {
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  return fd;
}

int closeFromAnotherThread(int fd) {
  std::thread([fd] { EXPECT_EQ(::close(fd), 0); }).join();
  return fd;
}

// The fault class that hits a log, a chunkserver or the master socket: an owner closes its
// descriptor, the number goes to a new owner, and the first owner's second close succeeds, closing
// the new owner's descriptor. Only the new owner's hold makes it visible.
int closeAgainAfterTheNumberWasReused(int fd) {
  EXPECT_EQ(::close(fd), 0);
  const int next = openSocket();
  EXPECT_EQ(next, fd) << "the lowest free number goes to the next descriptor opened";
  descriptor_check::hold(next);
  EXPECT_EQ(::close(fd), 0) << "the stray close succeeds";
  // And the new owner's own close finds nothing to close.
  EXPECT_EQ(descriptor_check::release(next), -1);
  return next;
}

// A library the client calls closes the socket that another owner holds, as APR closes its sockets.
int closeThroughApr(int fd) {
  EXPECT_EQ(apr_initialize(), APR_SUCCESS);
  apr_pool_t* pool = nullptr;
  EXPECT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  apr_socket_t* socket = nullptr;
  apr_os_sock_t native = fd;
  EXPECT_EQ(apr_os_sock_put(&socket, &native, pool), APR_SUCCESS);
  EXPECT_EQ(apr_socket_close(socket), APR_SUCCESS);
  apr_pool_destroy(pool);
  apr_terminate();
  return fd;
}

// The closes that bypass close(). fclose() closes its stream's descriptor within the C library.
int fcloseAStreamOverIt(int fd) {
  FILE* stream = ::fdopen(fd, "r+");
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(::fclose(stream), 0);
  return fd;
}

int fcloseAfterItsDescriptorWasClosed(int fd) {
  FILE* stream = ::fdopen(fd, "r+");
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::fclose(stream), EOF);
  return fd;
}

// A duplicate put onto a held number closes, silently, what the number held.
int dup2OntoIt(int fd) {
  const int other = openSocket();
  EXPECT_EQ(::dup2(other, fd), fd);
  EXPECT_EQ(::close(other), 0);
  return fd;
}

int dup3OntoIt(int fd) {
  const int other = openSocket();
  EXPECT_EQ(::dup3(other, fd, O_CLOEXEC), fd);
  EXPECT_EQ(::close(other), 0);
  return fd;
}

int closeRangeOverIt(int fd) {
  EXPECT_EQ(::close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd) + 2, 0), 0);
  return fd;
}

// Closes every descriptor from the held one up, as a child about to exec does.
int closefromBelowIt(int fd) {
  ::closefrom(fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  return fd;
}

// Neither closes anything.
int dup2OntoItself(int fd) {
  EXPECT_EQ(::dup2(fd, fd), fd);
  return -1;
}

int closeRangeMarkingItCloseOnExec(int fd) {
  EXPECT_EQ(::close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), CLOSE_RANGE_CLOEXEC), 0);
  return -1;
}

int closeByItsHolder(int fd) {
  descriptor_check::hold(fd);
  EXPECT_EQ(descriptor_check::release(fd), 0);
  return -1;
}

int closeByItsOwnerOnce(int fd) {
  EXPECT_EQ(::close(fd), 0);
  return -1;
}

INSTANTIATE_TEST_SUITE_P(
    StrayCloses, DescriptorCheckTest,
    testing::Values(StrayClose{"ClosedTwice", false, closeTwice, {1, 0}},
                    StrayClose{"ClosedByAnotherThreadWhileHeld", true, closeFromAnotherThread, {0, 1}},
                    StrayClose{"ClosedAgainAfterTheNumberWasReused", false, closeAgainAfterTheNumberWasReused, {1, 1}},
                    StrayClose{"ClosedThroughAprWhileHeld", true, closeThroughApr, {0, 1}},
                    StrayClose{"FclosedWhileHeld", true, fcloseAStreamOverIt, {0, 1}},
                    StrayClose{"FclosedAfterItsDescriptorWasClosed", false, fcloseAfterItsDescriptorWasClosed, {1, 0}},
                    StrayClose{"Dup2OntoTheHeldNumber", true, dup2OntoIt, {0, 1}},
                    StrayClose{"Dup3OntoTheHeldNumber", true, dup3OntoIt, {0, 1}},
                    StrayClose{"CloseRangeOverTheHeldNumber", true, closeRangeOverIt, {0, 1}},
                    StrayClose{"ClosefromBelowTheHeldNumber", true, closefromBelowIt, {0, 1}},
                    StrayClose{"Dup2OfTheHeldNumberOntoItself", true, dup2OntoItself, {0, 0}},
                    StrayClose{"CloseRangeOnlyMarkingCloseOnExec", true, closeRangeMarkingItCloseOnExec, {0, 0}},
                    StrayClose{"ReleasedByItsHolder", false, closeByItsHolder, {0, 0}},
                    StrayClose{"ClosedOnceByItsOwner", false, closeByItsOwnerOnce, {0, 0}}),
    [](const testing::TestParamInfo<StrayClose>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qar
