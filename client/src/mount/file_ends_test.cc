#include "mount/file_ends.h"

#include <gtest/gtest.h>

namespace qar {
namespace {

// An open's answer sets the end; an append goes there, wherever the kernel placed it, and moves
// it; a write elsewhere moves it only past its own end; a truncation sets it; a descriptor the
// record does not know keeps the kernel's offset.
TEST(FileEndsTest, AppendsGoToTheEndThatAnswersWritesAndTruncationsLeft) {
  FileEnds ends;
  ends.opened(1, 7, 2000, ends.ticket());
  EXPECT_EQ(ends.appendAt(1, 1000), 2000u);
  ends.written(1, 2010);
  EXPECT_EQ(ends.appendAt(1, 1010), 2010u);
  ends.written(1, 100);  // inside the file
  EXPECT_EQ(ends.appendAt(1, 1020), 2010u);
  ends.truncatedThrough(1, 30);
  EXPECT_EQ(ends.appendAt(1, 2010), 30u);
  ends.truncated(7, 40);
  EXPECT_EQ(ends.appendAt(1, 2010), 40u);
  EXPECT_EQ(ends.appendAt(2, 1234), 1234u);
}

// An answer replaces the end unless a write or truncation of the file finished after it was asked
// for: such an answer may predate it and only moves the end further. Answers about other files, or
// files with no descriptor here, change nothing.
TEST(FileEndsTest, AnAnswerOlderThanAFinishedWriteCannotPullTheEndBack) {
  const struct {
    const char* name;
    bool writeBetween;     // a write of the file finished between the ticket and the answer
    bool otherFileWrites;  // a write of another file did
    uint64_t answered;
    uint64_t end;
  } cases[] = {
      {"shrunk elsewhere", false, false, 10, 10},
      {"grown elsewhere", false, false, 9000, 9000},
      {"another file written meanwhile", false, true, 10, 10},
      {"older than a write", true, false, 10, 3000},
      {"older than a write, yet longer", true, false, 9000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileEnds ends;
    ends.opened(1, 7, 2000, ends.ticket());
    ends.opened(2, 8, 0, ends.ticket());
    const FileEnds::Ticket ticket = ends.ticket();
    if (c.writeBetween) ends.written(1, 3000);
    if (c.otherFileWrites) ends.written(2, 5);
    ends.answered(7, c.answered, ticket);
    ends.answered(9, 1, ticket);
    EXPECT_EQ(ends.appendAt(1, 0), c.end);
    EXPECT_EQ(ends.appendAt(2, 77), c.otherFileWrites ? 5u : 0u);
  }
}

// The end belongs to the file, shared by its descriptors, and goes with the last of them: a file
// opened again starts from its open's answer. A second open's answer older than a write counts as
// any answer does.
TEST(FileEndsTest, TheEndIsTheFilesAndGoesWithItsLastDescriptor) {
  FileEnds ends;
  ends.opened(1, 7, 100, ends.ticket());
  const FileEnds::Ticket before = ends.ticket();
  ends.written(1, 500);
  ends.opened(2, 7, 100, before);
  EXPECT_EQ(ends.appendAt(2, 0), 500u);
  ends.written(2, 600);
  EXPECT_EQ(ends.appendAt(1, 0), 600u);
  ends.released(1);
  EXPECT_EQ(ends.appendAt(2, 0), 600u);
  ends.released(2);
  ends.answered(7, 5, ends.ticket());
  EXPECT_EQ(ends.appendAt(2, 42), 42u);
  ends.opened(3, 7, 80, ends.ticket());
  EXPECT_EQ(ends.appendAt(3, 0), 80u);
}

}  // namespace
}  // namespace qar
