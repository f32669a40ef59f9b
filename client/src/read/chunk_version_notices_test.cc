/*
 * Uses listeners that record what they are told to check who hears of a move and with which
 * values. Everything runs on the test's own thread, so the recording vectors need no lock.
 */
#include "read/chunk_version_notices.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace qar {
namespace {

class RecordingListener : public ChunkVersionNotices::Listener {
 public:
  void chunkVersionMoved(const ChunkVersionNotices::NewVersion& notice) override {
    moved.push_back(notice.chunkIndex);
    ids.push_back(notice.chunkId);
    versions.push_back(notice.version);
  }
  std::vector<uint32_t> moved;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> versions;
};

TEST(ChunkVersionNoticesTest, TellsEveryListenerOfTheFileAndNoOther) {
  ChunkVersionNotices notices;
  RecordingListener first;
  RecordingListener second;
  RecordingListener otherFile;
  notices.add(7, first);
  notices.add(7, second);
  notices.add(8, otherFile);

  notices.versionMoved(7, {3, 301, 31});
  // Nobody was added under inode 9, so the range is empty and chunk 4 must appear in no record.
  notices.versionMoved(9, {4, 401, 41});
  notices.versionMoved(7, {5, 501, 51});

  EXPECT_EQ(first.moved, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(second.moved, (std::vector<uint32_t>{3, 5}));
  EXPECT_TRUE(otherFile.moved.empty());
  // The chunk's id and version come along, so that a reader can tell an answer given after the move.
  EXPECT_EQ(first.ids, (std::vector<uint64_t>{301, 501}));
  EXPECT_EQ(first.versions, (std::vector<uint32_t>{31, 51}));
}

TEST(ChunkVersionNoticesTest, AListenerRemovedIsNotToldAndTheOthersStillAre) {
  ChunkVersionNotices notices;
  RecordingListener staying;
  RecordingListener leaving;
  notices.add(7, staying);
  notices.add(7, leaving);
  notices.remove(7, leaving);
  // Removing from another file, or twice, changes nothing.
  notices.remove(8, staying);
  // The entries of inode 7 now hold only staying, whose address differs, so the search ends
  // without erasing.
  notices.remove(7, leaving);

  notices.versionMoved(7, {2, 201, 21});

  // One entry for chunk 2 shows that neither the removal under inode 8 nor the repeated one under
  // 7 took staying out.
  EXPECT_EQ(staying.moved, (std::vector<uint32_t>{2}));
  EXPECT_TRUE(leaving.moved.empty());
}

}  // namespace
}  // namespace qar
