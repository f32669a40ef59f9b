// Entry point of every test binary.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A peer closing a socket must show up as an error from write(), as it does in the client.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
