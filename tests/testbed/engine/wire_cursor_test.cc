/*
 * Checks the wire cursor's string format and its refusals, and the parsing, ordering and printing
 * of versions.
 */
#include "testbed/engine/wire_cursor.h"

#include <gtest/gtest.h>

#include "testbed/engine/testbed_version.h"

namespace qar::testbed {

namespace {

TEST(WireCursorTest, StringsAndBoundsChecks) {
  WireWriter out;
  out.string("abc").string("");
  // The length counts the NUL, so "abc" is written with 4 and the empty string with 1.
  EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{0, 0, 0, 4, 'a', 'b', 'c', 0, 0, 0, 0, 1, 0}));
  // The reader borrows the writer's bytes, so out must stay alive and unchanged while it reads.
  WireReader in(out.bytes());
  EXPECT_EQ(in.string(), "abc");
  EXPECT_EQ(in.string(), "");
  EXPECT_THROW(in.u8(), WireFormatError);

  const std::vector<std::vector<uint8_t>> bad = {
      {0, 0, 0, 0},              // length 0
      {0, 0, 0, 2, 'a', 'b'},    // no NUL
      {0, 0, 0, 5, 'a', 0},      // short
      {0, 0x0f, 0x42, 0x41, 0},  // above 1,000,000
  };
  for (const auto& bytes : bad) {
    WireReader reader(bytes);
    EXPECT_THROW(reader.string(), WireFormatError);
  }
}

TEST(TestbedVersionTest, ParseAndOrder) {
  EXPECT_EQ(TestbedVersion::parse("2.11.0"), TestbedVersion(2, 11, 0));
  EXPECT_FALSE(TestbedVersion::parse("2.11"));
  EXPECT_FALSE(TestbedVersion::parse("2.256.0"));
  EXPECT_FALSE(TestbedVersion::parse("2.1.0x"));
  // Parts compare as numbers, 9 before 10; compared as text, these two would come out the other
  // way round.
  EXPECT_LT(TestbedVersion(2, 9, 24), TestbedVersion(2, 10, 2));
  EXPECT_LT(TestbedVersion(2, 14, 5), TestbedVersion(5, 0, 1));
  EXPECT_EQ(TestbedVersion(5, 13, 1).toString(), "5.13.1");
}

}  // namespace

}  // namespace qar::testbed
