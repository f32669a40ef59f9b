#include "read/chunk_version_notices.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace qar {
namespace {

class RecordingListener : public ChunkVersionNotices::Listener {
 public:
  void chunkVersionMoved(uint32_t chunkIndex) override { moved.push_back(chunkIndex); }
  std::vector<uint32_t> moved;
};

TEST(ChunkVersionNoticesTest, TellsEveryListenerOfTheFileAndNoOther) {
  ChunkVersionNotices notices;
  RecordingListener first;
  RecordingListener second;
  RecordingListener otherFile;
  notices.add(7, first);
  notices.add(7, second);
  notices.add(8, otherFile);

  notices.versionMoved(7, 3);
  notices.versionMoved(9, 4);
  notices.versionMoved(7, 5);

  EXPECT_EQ(first.moved, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(second.moved, (std::vector<uint32_t>{3, 5}));
  EXPECT_TRUE(otherFile.moved.empty());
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
  notices.remove(7, leaving);

  notices.versionMoved(7, 2);

  EXPECT_EQ(staying.moved, (std::vector<uint32_t>{2}));
  EXPECT_TRUE(leaving.moved.empty());
}

}  // namespace
}  // namespace qar
