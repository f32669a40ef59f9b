/*
 * Checks the date tag conversion and the layout of the long and short version texts. Facts that
 * vary between builds are matched by patterns, while protocol version 5.13.1 and platform Linux
 * are spelt out, so changing either means updating the expectations here.
 */
#include "qar_common/core/version_information.h"

#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

TEST(VersionInformationTest, DateTag) {
  EXPECT_EQ(dateTagOf("2021-03-09 08:05:59 +0100"), "2021_03_09-08_05_59");
  EXPECT_EQ(dateTagOf("2021-03"), "2021_03");
  EXPECT_EQ(dateTagOf(""), "");
  EXPECT_TRUE(std::regex_match(getDateTag(), std::regex(R"(\d{4}_\d\d_\d\d-\d\d_\d\d_\d\d)")))
      << getDateTag();
}

TEST(VersionInformationTest, SixLinesInOrder) {
  std::string text = getVersionInformation();
  // Must stop the test on failure, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline yields no extra empty line after the final "\n", so six ended lines count as six.
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  // ASSERT protects the indexing of lines[0] to lines[5] below.
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "QAR_CLIENT_PROTOCOL = 5.13.1");
  EXPECT_EQ(lines[1], "QAR_CLIENT_PLATFORM = Linux");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("QAR_CLIENT_BUILD = (Debug|Release|RelWithDebInfo|MinSizeRel)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("QAR_CLIENT_HASH  = [0-9a-f]{10}"))) << lines[3];
  EXPECT_EQ(lines[4], "QAR_CLIENT_TAG = " + getDateTag());
  EXPECT_TRUE(std::regex_match(
      lines[5], std::regex(R"(QAR_CLIENT_DATE = \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
      << lines[5];
}

TEST(VersionInformationTest, ShortTextCarriesTheTagNotTheDate) {
  std::string text = getShortVersionInformation();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(PLATFORM=Linux, PROTOCOL=5\.13\.1, HASH=[0-9a-f]{10}, DATE=\d{4}_\d\d_\d\d-\d\d_\d\d_\d\d)")))
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace qar
