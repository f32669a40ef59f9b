/*
 * Compares the lookup with gethostname(2), first without a pool and then with one, while APR is
 * initialised.
 */
#include "config/local_hostname.h"

#include <apr_general.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace qar {

TEST(LocalHostnameTest, MatchesThePlatformWithAndWithoutAPool) {
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(expected, sizeof(expected)), 0);

  EXPECT_EQ(localHostname(nullptr), expected);

  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  EXPECT_EQ(localHostname(pool), expected);
  // apr_terminate tears down the pools that are left, so this one goes first.
  apr_pool_destroy(pool);
  apr_terminate();
}

}  // namespace qar
