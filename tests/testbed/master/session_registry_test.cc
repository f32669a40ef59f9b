#include "testbed/master/session_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {
namespace {

// Two masters in processes of their own share sessions as the cluster's master sides do: the
// active one keeps a dump wherever it changes, the shadow reads it when a session is new to it.
class SharedSessionsTest : public ::testing::Test {
 protected:
  SharedSessionsTest() {
    active_.setChangeListener([this] {
      ++dumps_;
      shared_ = active_.dump();
    });
    shadow_.setSource([this] {
      ++reads_;
      return shared_;
    });
  }

  SessionRegistry active_;
  SessionRegistry shadow_;
  std::vector<uint8_t> shared_;
  int dumps_ = 0;
  int reads_ = 0;
};

TEST_F(SharedSessionsTest, AShadowFindsASessionTheActiveMasterMadeAfterItStarted) {
  const TestbedSession first = active_.create("alice", 0x15, 5, true);
  const TestbedSession second = active_.create("bob", 0x26, 8, true);
  EXPECT_EQ(dumps_, 2);
  ASSERT_NE(first.token, second.token);

  struct Case {
    const char* what;
    uint32_t id;
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"the first session", first.id, first.token, true},
      {"the second session", second.id, second.token, true},
      {"another session's token", first.id, second.token, false},
      {"no such session", second.id + 7, second.token, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shadow_.matches(c.id, c.token), c.accepted);
  }
  const std::optional<TestbedSession> known = shadow_.find(second.id);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->user, "bob");
  EXPECT_EQ(known->flags, 0x26u);
  // Known sessions are not looked for again; each miss is.
  const int readsBefore = reads_;
  EXPECT_TRUE(shadow_.matches(first.id, first.token));
  EXPECT_EQ(reads_, readsBefore);
  EXPECT_FALSE(shadow_.matches(second.id + 7, second.token));
  EXPECT_EQ(reads_, readsBefore + 1);
}

TEST_F(SharedSessionsTest, ClosingASessionReachesTheDumpTheShadowsLoad) {
  const TestbedSession session = active_.create("carol", 0, 0, true);
  ASSERT_TRUE(shadow_.matches(session.id, session.token));
  active_.markClosed(session.id);
  EXPECT_EQ(dumps_, 2);
  // The shadow holds the session as open until it looks again; a promoted shadow loads the dump.
  shadow_.load(shared_);
  EXPECT_FALSE(shadow_.matches(session.id, session.token));
}

TEST_F(SharedSessionsTest, BytesThatAreNoDumpLeaveTheShadowAsItWas) {
  const TestbedSession session = active_.create("dave", 0, 0, true);
  ASSERT_TRUE(shadow_.matches(session.id, session.token));
  const TestbedSession later = active_.create("erin", 0, 0, true);
  shared_.resize(shared_.size() / 2);
  EXPECT_FALSE(shadow_.matches(later.id, later.token));
  EXPECT_TRUE(shadow_.matches(session.id, session.token));
  shared_.clear();
  EXPECT_FALSE(shadow_.matches(later.id, later.token));
  EXPECT_EQ(shadow_.all().size(), 1u);
}

}  // namespace
}  // namespace qar::testbed
