// The instance counters of the whole client exist as soon as static initialisation is over, at 0
// but for the objects of static storage, in a program that links every layer: no list in the core
// names them, each owning file registers its own.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

#include "integration/instance_counter_names.h"
#include "qar_common/core/usage_stats.h"

namespace qar::instance_counters_test {
namespace {

// Taken when the tests start: after every static initialiser of the program, before any test made an
// object.
std::map<std::string, unsigned long long> gSnapshotAtStart;

class SnapshotAtStart : public ::testing::Environment {
 public:
  void SetUp() override { gSnapshotAtStart = UsageStats::getInstance().getMap(); }
};

[[maybe_unused]] ::testing::Environment* const gSnapshotEnvironment =
    ::testing::AddGlobalTestEnvironment(new SnapshotAtStart);

TEST(InstanceCountersTest, AllExistBeforeAnyObjectIsMade) {
  ASSERT_EQ(std::size(kInstanceCounterNames), 30u);
  ASSERT_FALSE(gSnapshotAtStart.empty());
  const auto now = UsageStats::getInstance().getMap();
  for (const char* name : kInstanceCounterNames) {
    SCOPED_TRACE(name);
    ASSERT_EQ(gSnapshotAtStart.count(name), 1u);
    // The one counted object of static storage is the erasure coder's block of zeros.
    const unsigned long long madeDuringStaticInitialisation = std::string(name) == "objects.BlockBuffer" ? 1 : 0;
    EXPECT_EQ(gSnapshotAtStart.at(name), madeDuringStaticInitialisation);
    EXPECT_EQ(now.count(name), 1u);
  }
}

}  // namespace
}  // namespace qar::instance_counters_test
