#include "diagnostics/oplog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace qar {

TEST(OplogTest, LinesAreKeptOnlyOnceTheTailExists) {
  Oplog<char> log(64);
  EXPECT_FALSE(log.isActive());
  log.addEntry("dropped");
  EXPECT_EQ(log.inMemoryTail(), "");
  log.enableInMemoryOplog();
  EXPECT_TRUE(log.isActive());
  log.addEntry("12 CD /a/b");
  log.addEntry("13  ");
  const std::regex twoLines(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} 12 CD /a/b\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} 13  \n)");
  EXPECT_TRUE(std::regex_match(log.inMemoryTail(), twoLines)) << log.inMemoryTail();
}

TEST(OplogTest, TheTailKeepsTwiceTheCapacity) {
  Oplog<char> log(32);
  log.enableInMemoryOplog();
  for (int i = 0; i < 10; ++i) log.addEntry("line " + std::to_string(i));
  const std::string tail = log.inMemoryTail();
  EXPECT_EQ(tail.size(), 64u);
  EXPECT_EQ(tail.substr(tail.size() - 7), "line 9\n");
}

}  // namespace qar
