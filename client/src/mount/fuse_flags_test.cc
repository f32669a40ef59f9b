/*
 * Checks the exact log text of flag words and attribute values. Sets of bits go through
 * openFlagsToString or flagsToString, which join names with "|", while flagToString looks up one
 * whole value. Bits or values without a name are expected in hexadecimal.
 */
#include "mount/fuse_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/xattr.h>

#include <string>

namespace qar {
namespace {

TEST(FuseFlagsTest, OpenFlagsNameTheAccessModeAndTheNamedBits) {
  struct Case {
    int flags;
    const char* expected;
  };
  // O_CREAT shows in no expected text, as it is masked out before the lookup: O_RDWR | O_CREAT
  // leaves "RDWR".
  const Case cases[] = {
      {O_RDONLY, "RDONLY"},
      {O_WRONLY | O_CREAT | O_TRUNC, "WRONLY|TRUNC"},
      {O_RDONLY | O_NONBLOCK, "RDONLY|NONBLOCK"},
      {O_RDWR | O_APPEND, "RDWR|APPEND"},
      {O_WRONLY | O_SYNC, "WRONLY|SYNC"},  // O_SYNC holds O_DSYNC's bit
      {O_WRONLY | O_DSYNC, "WRONLY|DSYNC"},
      {O_RDONLY | O_EXCL, "RDONLY|0x80"},
      {O_RDONLY | 0x8000, "RDONLY|0x8000"},  // the kernel's O_LARGEFILE
      {O_RDWR | O_CREAT, "RDWR"},
  };
  for (const Case& c : cases) EXPECT_EQ(openFlagsToString(c.flags), c.expected) << std::hex << c.flags;
}

TEST(FuseFlagsTest, FlagSetsAndSingleValues) {
  EXPECT_EQ(flagsToString(LOCK_EX | LOCK_NB, kFlockStringifiedFlags), "LOCK_EX|LOCK_NB");
  EXPECT_EQ(flagsToString(LOCK_SH | 0x10, kFlockStringifiedFlags), "LOCK_SH|0x10");
  EXPECT_EQ(flagsToString(0x20, kFlockStringifiedFlags), "0x20");
  EXPECT_EQ(flagsToString(0, kFlockStringifiedFlags), "0");
  EXPECT_EQ(flagToString(F_SETLKW, kLockCommandStringifiedFlags), "F_SETLKW");
  EXPECT_EQ(flagToString(F_GETLK, kLockCommandStringifiedFlags), "F_GETLK");
  EXPECT_EQ(flagToString(12, kLockCommandStringifiedFlags), "0xc");
  // The cast is needed to compile: F_WRLCK is an int constant, so T would be deduced as int from
  // it but as short from the table.
  EXPECT_EQ(flagToString(static_cast<short>(F_WRLCK), kLockTypeStringifiedFlags), "F_WRLCK");
  EXPECT_EQ(flagToString(static_cast<short>(F_RDLCK), kLockTypeStringifiedFlags), "F_RDLCK");
  EXPECT_EQ(flagToString(static_cast<short>(F_UNLCK), kLockTypeStringifiedFlags), "F_UNLCK");
  // The value's own width sets the digits: four for a short, eight for the int below.
  EXPECT_EQ(flagToString(static_cast<short>(-1), kLockTypeStringifiedFlags), "0xffff");
  EXPECT_EQ(flagToString(-1, kLockCommandStringifiedFlags), "0xffffffff");
  EXPECT_EQ(flagToString(static_cast<int>(XATTR_CREATE), kXattrStringifiedFlags), "CREATE");
  EXPECT_EQ(flagToString(static_cast<int>(XATTR_REPLACE), kXattrStringifiedFlags), "REPLACE");
  // Compared whole, 1 | 2 = 3 equals neither entry, so the names are not joined.
  EXPECT_EQ(flagToString(static_cast<int>(XATTR_CREATE | XATTR_REPLACE), kXattrStringifiedFlags), "0x3");
  EXPECT_EQ(flagToString(0, kXattrStringifiedFlags), "0");
}

TEST(FuseFlagsTest, XattrValuesAreCutAfterThirtyTwoBytesAndBinaryIsNamed) {
  const std::string forty(40, 'v');
  // Exactly 32 bytes, the longest value shown without "...".
  const std::string exact = "0123456789abcdef0123456789ABCDEF";
  // The size is passed along, so the NUL does not end the text but counts as an unprintable byte.
  const char withNul[] = {'a', '\0', 'b'};
  EXPECT_EQ(xattrValueToString(forty.data(), forty.size()), std::string(32, 'v') + "...");
  EXPECT_EQ(xattrValueToString(exact.data(), exact.size()), exact);
  EXPECT_EQ(xattrValueToString(withNul, sizeof(withNul)), "(binary)");
  EXPECT_EQ(xattrValueToString("\x80text", 5), "(binary)");
  EXPECT_EQ(xattrValueToString("", 0), "");
  // Only the shown part counts: a control byte after the 32nd does not make the value binary.
  const std::string tail = exact + "\x01";
  EXPECT_EQ(xattrValueToString(tail.data(), tail.size()), exact + "...");
}

}  // namespace
}  // namespace qar
