#include "diagnostics/replay_log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qar_common/core/master_messages_namespace.h"

namespace qar {

namespace {

struct Line {
  std::string operation;
  std::string parameters;
  std::string result;
  bool operator==(const Line&) const = default;
};

class ReplayLogTest : public ::testing::Test {
 protected:
  void record() {
    log_.setSink([this](const std::string& operation, const std::string& parameters, const std::string& result) {
      lines_.push_back({operation, parameters, result});
    });
  }

  ReplayLog log_;
  std::vector<Line> lines_;
};

TEST_F(ReplayLogTest, MuteUntilASinkIsInstalled) {
  EXPECT_EQ(log_.status(), "not logging");
  { log_.logOperation("getattr", "path", std::string("/a")).resultOk(); }
  EXPECT_TRUE(lines_.empty());
  record();
  EXPECT_TRUE(log_.isLogging());
  { log_.logOperation("getattr", "path", std::string("/a")).resultOk(); }
  EXPECT_EQ(lines_, (std::vector<Line>{{"getattr", "path=/a", "OK"}}));
}

TEST_F(ReplayLogTest, ValuesAreRenderedEscapedAndEachEntryGetsOneResult) {
  record();
  {
    ReplayLogEntry entry = log_.logOperation("setattr", "path", std::string("a b,c=d(%)\n"), "setMask", uint8_t{2},
                                             "newMode", uint16_t{0644}, "newUid", uint32_t{4000000000u}, "length",
                                             uint64_t{1} << 40, "copySetGid", true, "type", QarFileType::kFile);
    entry.resultErr(QarError(kNoSuchFileOrDirectory));
    entry.resultOk();  // a second result is ignored
  }
  { ReplayLogEntry entry = log_.logOperation("open", "path", std::string("")); entry.result("descriptor", 17u); }
  try {
    ReplayLogEntry entry = log_.logOperation("unlink", "path", std::string("/x"));
    throw std::runtime_error("lost");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lines_, (std::vector<Line>{
                        {"setattr",
                         "path=a%20b%2Cc%3Dd%28%25%29%0A, setMask=2, newMode=420, newUid=4000000000, "
                         "length=1099511627776, copySetGid=true, type=102",
                         "ERROR status=3"},
                        {"open", "path=", "descriptor=17"},
                        {"unlink", "path=/x", "EXCEPTION"},
                    }));
}

TEST_F(ReplayLogTest, AMovedEntryEndsOnce) {
  record();
  {
    ReplayLogEntry first = log_.logOperation("readlink", "path", std::string("/l"));
    ReplayLogEntry second(std::move(first));
    second.resultOk();
  }
  EXPECT_EQ(lines_, (std::vector<Line>{{"readlink", "path=/l", "OK"}}));
}

}  // namespace

}  // namespace qar
