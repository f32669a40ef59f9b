/*
 * Drives the parameter table through its file interface: a test opens the file for its text or
 * sends it a command, then compares the text or the configuration's atomics with what it expects.
 * The fixture supplies a master client that has had no session, a clock that moves only by hand,
 * and a configuration with known start values. The last test calls the value parser directly,
 * without a file.
 */
#include "diagnostics/params_special_file.h"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/diagnostics_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using diagnostics_test::commandResult;
using diagnostics_test::readAll;

// The master client's connection keeps its sockets in pools of the portable runtime.
const bool gAprInitialized = [] { return apr_initialize() == APR_SUCCESS; }();

// The file is the last member because it refers to the ones above it, which must be built before
// it and destroyed after it. The constructor body sets the two values after the file exists, so
// the expected rows also show that the table reads the atomics when it is asked for, not when it
// is built.
class ParamsSpecialFileTest : public ::testing::Test {
 protected:
  ParamsSpecialFileTest() {
    EXPECT_TRUE(gAprInitialized);
    configuration_.checkReadCrc = true;
    configuration_.registrationFlags = 3;
  }

  Configuration configuration_{};
  MasterClient masterClient_{[] {}};
  ManualClock clock_;
  ParamsSpecialFile file_{masterClient_, configuration_, clock_};
};

TEST_F(ParamsSpecialFileTest, TheTableShowsReadOnlyRowsFirstThenTheSettableOnesByName) {
  // Before the first session: a chunk size of 1 << 0, and the connection has no UUID to show.
  ASSERT_EQ(masterClient_.masterUuid(), "");
  // Each column is as wide as its longest cell plus two blanks: "registration-flags" has 18
  // characters, so names take 20. The last column is padded too, hence the blanks before each
  // newline.
  EXPECT_EQ(readAll(*file_.open()),
            "Name                Writability  Value  \n"
            "chunk-size          ro           1      \n"
            "master-uuid         ro                  \n"
            "check-read-crc      rw           true   \n"
            "registration-flags  rw           3      \n");
  EXPECT_EQ(file_.getattr().mode, 0666);
}

TEST_F(ParamsSpecialFileTest, SetTakesThreeBlankSeparatedWordsNamingASettableParameter) {
  // The rows run in order against one configuration, so a refused row expects the values the last
  // accepted one left: after "on", true and 3 hold until "disabled". Number parsing is lenient:
  // "12abc" gives 12, "none" gives 0 and a number too large for 64 bits gives UINT64_MAX.
  struct Case {
    std::string command;
    bool accepted;
    bool checkReadCrc;
    uint64_t registrationFlags;
  } cases[] = {
      {"set check-read-crc off", true, false, 3},
      {"set  check-read-crc   on\n", true, true, 3},
      {"set check-read-crc Off", false, true, 3},
      {"set\tcheck-read-crc\toff", false, true, 3},
      {"set check-read-crc", false, true, 3},
      {"set check-read-crc off now", false, true, 3},
      {"Set check-read-crc off", false, true, 3},
      {"set chunk-size 1024", false, true, 3},
      {"set master-uuid x", false, true, 3},
      {"set check-read-crc disabled", true, false, 3},
      {"set check-read-crc yes", true, true, 3},
      {"set registration-flags 10", true, true, 10},
      {"set registration-flags 12abc", true, true, 12},
      {"set registration-flags none", true, true, 0},
      {"set registration-flags 99999999999999999999999", true, true, UINT64_MAX},
      {"", false, true, UINT64_MAX},
  };
  for (const Case& c : cases) {
    const std::string result = commandResult(file_, c.command);
    std::string trimmed = c.command;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    EXPECT_EQ(result, c.accepted ? "" : "special file: could not parse '" + trimmed + "'") << c.command;
    EXPECT_EQ(configuration_.checkReadCrc.load(), c.checkReadCrc) << c.command;
    EXPECT_EQ(configuration_.registrationFlags.load(), c.registrationFlags) << c.command;
  }
}

TEST_F(ParamsSpecialFileTest, AnAcceptedSetShowsAtOnce) {
  // The clock is not advanced between the two reads, so the new row cannot be owed to a cached
  // text that merely grew old.
  readAll(*file_.open());
  ASSERT_EQ(commandResult(file_, "set registration-flags 10"), "");
  EXPECT_NE(readAll(*file_.open()).find("registration-flags  rw           10     \n"), std::string::npos);
}

TEST(SettableValueTest, BooleanWordsAndTheirRefusal) {
  for (const char* yes : {"yes", "on", "true", "enabled"}) EXPECT_TRUE(fromString<bool>(yes)) << yes;
  for (const char* no : {"no", "off", "false", "disabled"}) EXPECT_FALSE(fromString<bool>(no)) << no;
  // Written as try and catch so that the message and the status can both be checked; the failure
  // is reported only if the conversion returns.
  try {
    fromString<bool>("1");
    ADD_FAILURE() << "took 1";
  } catch (const ConfigurationException& e) {
    EXPECT_EQ(e.message(), "invalid boolean value: '1'");
    EXPECT_EQ(e.status(), kIoError);
  }
  // Blanks around a number are tolerated.
  EXPECT_EQ(fromString<uint64_t>("  42 "), 42u);
}

}  // namespace
}  // namespace qar
