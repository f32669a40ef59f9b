/*
 * Checks the log through its three outlets: the in-memory tail, the control file that exposes it
 * and the copy on disk. Expected sizes and offsets are worked out from the fixed length of the
 * timestamp, while regular expressions stand in for its changing digits. The tests cover when
 * lines are kept, how they are escaped, what remains once the ring wraps, who may open the control
 * file and how file logging starts, switches, fails and stops.
 */
#include "diagnostics/oplog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "diagnostics/diagnostics_test_util.h"
#include "qar_common/core/exceptions.h"

namespace qar {
namespace {

using diagnostics_test::CapturedProcessLog;
using diagnostics_test::contentOf;
using diagnostics_test::readAll;
using diagnostics_test::TemporaryDirectory;

// Matches 27 characters: 10 for the date, a blank, 8 for the time, a dot, 6 digits and the closing
// blank. The length sums below rely on that 27.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )";

TEST(OplogTest, LinesAreKeptOnlyOnceTheTailExists) {
  Oplog<char> log(64);
  EXPECT_FALSE(log.isActive());
  log.addEntry("dropped");
  EXPECT_EQ(log.inMemoryTail(), "");
  log.enableInMemoryOplog();
  EXPECT_TRUE(log.isActive());
  log.addEntry("12 CD /a/b");
  // The trailing blanks must survive, since the pattern below expects both of them before the line
  // end.
  log.addEntry("13  ");
  const std::regex twoLines(kStamp + "12 CD /a/b\n" + kStamp + "13  \n");
  EXPECT_TRUE(std::regex_match(log.inMemoryTail(), twoLines)) << log.inMemoryTail();
}

// Lines name paths any user chose: a line break in one must not make a line that passes for
// another caller's, in the tail or in the file.
TEST(OplogTest, ALineBreakInAnEntryStaysInsideItsLine) {
  TemporaryDirectory directory;
  Oplog<char> log(1 << 10);
  log.enableInMemoryOplog();
  log.startLoggingToFile(directory.file("oplog"));
  // The entry holds one real line break and one real backslash, followed by text shaped like a
  // complete line of another caller.
  log.addEntry("65534 65534 7 1 getattr(path=/nothere\n2026-12-17 02:50:01.000000 0 0 1 1 unlink(path=secret)\\x)");
  // In the pattern the break has become a backslash and an n, and the backslash has been doubled,
  // so the two cannot be confused. Only the final \n stands for a real line end.
  const std::string line = R"(65534 65534 7 1 getattr\(path=/nothere\\n2026-12-17 02:50:01\.000000 0 0 1 1 unlink\(path=secret\)\\\\x\)\n)";
  EXPECT_TRUE(std::regex_match(log.inMemoryTail(), std::regex(kStamp + line))) << log.inMemoryTail();
  EXPECT_TRUE(std::regex_match(contentOf(directory.file("oplog")),
                               std::regex(R"(----- NEW SESSION \([^)]*\) -----\n)" + kStamp + line)))
      << contentOf(directory.file("oplog"));
}

TEST(OplogTest, TheTailKeepsTwiceTheCapacity) {
  Oplog<char> log(32);
  log.enableInMemoryOplog();
  // Each line takes 27 + 6 + 1 = 34 bytes, 340 in all, so the 64-byte ring ends up with the whole
  // last line and the final 30 bytes of the one before it.
  for (int i = 0; i < 10; ++i) log.addEntry("line " + std::to_string(i));
  const std::string tail = log.inMemoryTail();
  EXPECT_EQ(tail.size(), 64u);
  EXPECT_EQ(tail.substr(tail.size() - 7), "line 9\n");
}

TEST(OplogTest, TheTailFileIsEmptyUntilItsFirstOpenAndThenGrowsWithEveryLine) {
  Oplog<char> log(Oplog<char>::kOperationLogCapacity);
  Oplog<char>::OplogFile file(log);
  // Dropped, because no tail exists yet; the contents read back at the end of the test start with
  // "first".
  log.addEntry("before");
  EXPECT_EQ(file.getattr().length, 0u);
  EXPECT_EQ(file.getattr().mode, 0444);
  EXPECT_FALSE(log.isActive());

  auto descriptor = file.open();
  EXPECT_TRUE(log.isActive());
  EXPECT_EQ(file.getattr().length, 0u);
  log.addEntry("first");
  const uint64_t afterFirst = file.getattr().length;
  EXPECT_EQ(afterFirst, 27u + 5 + 1);
  descriptor.reset();  // closing keeps the tail
  log.addEntry("second");
  EXPECT_EQ(file.getattr().length, afterFirst + 27 + 6 + 1);
  EXPECT_TRUE(std::regex_match(readAll(*file.open()), std::regex(kStamp + "first\n" + kStamp + "second\n")));

  // This check comes first because the try block below would pass silently if nothing were thrown;
  // that block adds the check of the status.
  EXPECT_THROW(file.open()->pwrite(Caller{}, "x", 0, 1), QarError);
  try {
    file.open()->pwrite(Caller{}, "x", 0, 1);
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), kPermissionDenied);
  }
}

// Its lines name every local user's calls: another user's open is refused before it makes the tail.
TEST(OplogTest, TheTailFileIsRefusedToOtherUsersWithoutMakingTheTail) {
  Oplog<char> log(Oplog<char>::kOperationLogCapacity);
  Oplog<char>::OplogFile file(log);
  const uint32_t own = static_cast<uint32_t>(geteuid());
  // Picks a uid that differs from the process's own even when the test itself runs as 65534.
  const Caller stranger{own == 65534 ? 65533u : 65534u, 100, 200};
  try {
    file.openFor(stranger);
    ADD_FAILURE() << "another user opened the tail";
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), kPermissionDenied);
  }
  // Still inactive, which shows that the refusal came before open() could make the tail.
  EXPECT_FALSE(log.isActive());
  log.addEntry("after the refusal");
  EXPECT_EQ(file.getattr().length, 0u);
  auto descriptor = file.openFor(Caller{own, 100, 200});
  EXPECT_TRUE(log.isActive());
}

TEST(OplogTest, AReaderFromTheStattedLengthGetsExactlyTheLaterLines) {
  Oplog<char> log(1 << 10);
  Oplog<char>::OplogFile file(log);
  auto descriptor = file.open();
  log.addEntry("old one");
  log.addEntry("old two");
  // The descriptor was opened on an empty tail, so its start offset is 0 and this length is also
  // the offset of the next line to be written.
  const uint64_t length = file.getattr().length;
  log.addEntry("new one");
  log.addEntry("new two");
  EXPECT_TRUE(std::regex_match(readAll(*descriptor, length), std::regex(kStamp + "new one\n" + kStamp + "new two\n")))
      << readAll(*descriptor, length);
  EXPECT_EQ(readAll(*descriptor, file.getattr().length), "");
}

TEST(OplogTest, BytesPastTheRingAreReadAsZerosWithAWarning) {
  Oplog<char> log(Oplog<char>::kOperationLogCapacity);
  Oplog<char>::OplogFile file(log);
  auto descriptor = file.open();
  const std::string line(1000, 'a');
  while (file.getattr().length <= (uint64_t{4} << 20) + 4096) log.addEntry(line);
  const uint64_t total = file.getattr().length;
  // The ring holds twice the 2 MiB capacity. Lines of 27 + 1000 + 1 = 1028 bytes pass the loop's
  // bound of 4198400 at the 4085th, giving a total of 4199380 and 5076 lost bytes.
  const uint64_t lost = total - (uint64_t{4} << 20);

  CapturedProcessLog captured;
  // Asks for the whole lost range and 30 bytes more, so that the result spans the border between
  // zero filling and real data.
  const std::string head = readAll(*descriptor, 0, lost + 30);
  ASSERT_EQ(head.size(), lost + 30);
  EXPECT_EQ(head.substr(0, lost), std::string(lost, '\0'));
  EXPECT_NE(head.substr(lost), std::string(30, '\0'));
  EXPECT_EQ(captured.entries(), "[WARNING] TailBuffer overflow: lost " + std::to_string(lost) + " bytes\n");
  // The last line is held whole.
  const std::string tail = readAll(*descriptor, total - 1001, 4096);
  EXPECT_EQ(tail, line + "\n");
}

TEST(OplogTest, ReadsStopAtTheSizeLimitAndAnOpenStartsThatFarBeforeTheEnd) {
  Oplog<char> log(1 << 10);
  Oplog<char>::OplogFile file(log, 40);
  auto early = file.open();
  log.addEntry("0123456789");  // 38 bytes
  log.addEntry("abcdefghij");
  EXPECT_EQ(file.getattr().length, 40u);
  auto late = file.open();  // starts at 76 - 40
  // Offset 40 equals the limit, so nothing is returned although the log has more bytes; offset 39
  // maps to byte 36 + 39 = 75, the final line end.
  EXPECT_EQ(readAll(*late, 40), "");
  EXPECT_EQ(readAll(*late, 39), "\n");
  const std::string all = log.inMemoryTail();
  ASSERT_EQ(all.size(), 76u);
  EXPECT_EQ(readAll(*late, 0, 100), all.substr(36));
  // Byte 36 is the last digit of the first line (27 + 9), and byte 37 is its line end.
  EXPECT_EQ(readAll(*late, 0, 100).substr(0, 2), "9\n");
  // Opened at total 0, this descriptor sees the first 40 bytes: the whole first line and two
  // characters of the next stamp.
  EXPECT_EQ(readAll(*early, 0, 100), all.substr(0, 40));
}

TEST(OplogTest, TheFileCopyFollowsStartAndStop) {
  TemporaryDirectory directory;
  const std::string first = directory.file("first");
  const std::string second = directory.file("second");
  Oplog<char> log(1 << 10);
  EXPECT_EQ(log.status(), "not logging");
  log.stopLoggingToFile();  // nothing to stop
  EXPECT_EQ(log.status(), "not logging");

  {
    std::ofstream existing(first);
    existing << "earlier content\n";
  }
  log.startLoggingToFile(first);
  EXPECT_TRUE(log.isActive());
  EXPECT_EQ(log.status(), "logging to " + first);
  log.addEntry("to first");
  // Switches files without a stop in between; the exact match on the first file below shows that
  // "to second" went only to the new one.
  log.startLoggingToFile(second);
  log.addEntry("to second");
  EXPECT_EQ(log.status(), "logging to " + second);

  const std::string session = R"(----- NEW SESSION \([^)]*\) -----\n)";
  EXPECT_TRUE(std::regex_match(contentOf(first), std::regex("earlier content\n" + session + kStamp + "to first\n")))
      << contentOf(first);
  EXPECT_TRUE(std::regex_match(contentOf(second), std::regex(session + kStamp + "to second\n"))) << contentOf(second);

  try {
    // The open fails before the current logger is replaced, so the status checked afterwards still
    // names the second file.
    log.startLoggingToFile(directory.file("missing/file"));
    ADD_FAILURE() << "opened a file in a missing directory";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "could not open file '" + directory.file("missing/file") + "' for logging");
    EXPECT_EQ(e.status(), kIoError);
  }
  EXPECT_EQ(log.status(), "logging to " + second);
  log.stopLoggingToFile();
  // No tail was ever made in this test, so after the stop the line has nowhere to go.
  log.addEntry("after stop");
  EXPECT_EQ(log.status(), "not logging");
  EXPECT_FALSE(log.isActive());
  EXPECT_EQ(contentOf(second).find("after stop"), std::string::npos);

  log.startLoggingToFile(second);  // a restart appends a new session
  log.addEntry("again");
  EXPECT_TRUE(std::regex_match(contentOf(second), std::regex(session + kStamp + "to second\n" + session + kStamp + "again\n")))
      << contentOf(second);
}

TEST(OplogTest, ALinkPlantedAtTheFileNameFailsTheStart) {
  TemporaryDirectory directory;
  const std::string target = directory.file("target");
  {
    std::ofstream(target) << "kept\n";
  }
  ASSERT_EQ(symlink(target.c_str(), directory.file("log").c_str()), 0);
  Oplog<char> log(1 << 10);
  EXPECT_THROW(log.startLoggingToFile(directory.file("log")), Exception);
  EXPECT_EQ(log.status(), "not logging");
  // Unchanged content shows that not even a session line was written through the link.
  EXPECT_EQ(contentOf(target), "kept\n");
}

}  // namespace
}  // namespace qar
