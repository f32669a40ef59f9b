// The replay log as the metadata service writes it: whole lines in the file, numbers in decimal and
// attribute values escaped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "integration/metadata_service_fixture.h"

namespace qar {

namespace metadata_service_test {

class ReplayLogMetadataTest : public MetadataServiceFixture {
 protected:
  void TearDown() override {
    MetadataServiceFixture::TearDown();
    std::filesystem::remove_all(directory_);
  }

  // Logs into a file of a directory of its own instead of the fixture's sink.
  std::string startLogging() {
    std::string pattern = (std::filesystem::temp_directory_path() / "replay-XXXXXX").string();
    directory_ = mkdtemp(pattern.data());
    replayLog_.setSink(nullptr);
    const std::string path = directory_ + "/replay.log";
    replayLog_.startLoggingToFile(path);
    return path;
  }

  static std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string directory_;
};

TEST_F(ReplayLogMetadataTest, ModesAreDecimalAndValuesEscaped) {
  startService();
  make("/f");
  const std::string path = startLogging();
  service_->mkdir(Caller{1234, 567, 8910}, "/d", 0755, 022, true);
  service_->setxattr(Caller{1234, 567, 8910}, "/f", "user.note", "line one\nkey=value", SetxattrMode::kCreateOrReplace);
  replayLog_.stopLoggingToFile();
  const std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = R"(thr=0x[0-9a-f]+ begts=\d+ uid=1234 gid=567 pid=8910: )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + R"(mkdir\(path=/d, mode=493, umask=18, copySetGid=true\) -> OK)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(head + R"(setxattr\(path=/f, attr=user.note, data=line%20one%0Akey%3Dvalue, mode=0\) -> OK)")))
      << lines[1];
}

}  // namespace metadata_service_test

}  // namespace qar
