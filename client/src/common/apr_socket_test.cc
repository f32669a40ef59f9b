/*
 * Checks the host name lookup against the platform's gethostname, once without a pool and once
 * with the caller's, and checks the texts and status of both SocketException constructors. Only
 * the lookup test starts APR, because it works with pools.
 */
#include "common/apr_socket.h"

#include <apr_general.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

TEST(AprSocketTest, GetHostnameMatchesThePlatformWithAndWithoutAPool) {
  // APR must be initialised before the first pool is created, and the lookup with a null pool
  // creates one too.
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(expected, sizeof(expected)), 0);

  EXPECT_EQ(AprSocket::getHostname(nullptr), expected);

  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  EXPECT_EQ(AprSocket::getHostname(pool), expected);
  apr_pool_destroy(pool);
  apr_terminate();
}

TEST(AprSocketTest, SocketExceptionTexts) {
  const SocketException withStatus("cannot retrieve local hostname", APR_ENOMEM);
  char aprText[1024];
  apr_strerror(APR_ENOMEM, aprText, sizeof(aprText));
  EXPECT_EQ(std::string(withStatus.what()),
            std::string("cannot retrieve local hostname (") + aprText + ") (IO error)");
  EXPECT_EQ(withStatus.status(), kIoError);

  const SocketException plain("connection closed while polling for data to read");
  EXPECT_STREQ(plain.what(), "connection closed while polling for data to read");
  EXPECT_EQ(plain.status(), kIoError);

  // Callers catch it as a member of the family.
  EXPECT_THROW(throw SocketException("x"), OsException);
}
