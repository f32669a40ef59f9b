#include "read/chunk_streams.h"

#include <cstdint>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"
#include "qar_common/core/manual_clock.h"
#include "read/file_reader_statistics.h"
#include "read/read_resources_test_util.h"
#include "transport/listen_socket.h"

namespace qar {

namespace {

constexpr uint64_t kChunkSize = 4 * kQarBlockSize;

// Most streams here are of chunks that do not exist: they have no stripe reader, are never busy and
// have nothing requested, which is all the choice of streams looks at besides the chunk index. Those
// of existing chunks (addExisting) have a stripe reader towards a listener that never answers; none
// sends a request.
class ChunkStreamsTest : public ::testing::Test {
 protected:
  ChunkStreamsTest() : listener_("127.0.0.1", 0) {}

  ChunkStreams make(uint32_t maxStreams) { return ChunkStreams(maxStreams, options_, resources_.get(), clock_); }

  // Adds streams of the chunks, in order: the last one ends up at the back.
  static void add(ChunkStreams& streams, const std::vector<uint32_t>& chunks) {
    for (uint32_t chunk : chunks) streams.add(chunk, ChunkInfo{});
  }
  void addExisting(ChunkStreams& streams, const std::vector<uint32_t>& chunks) const {
    const NetworkAddress address(0x7F000001, listener_.boundPort());
    for (uint32_t chunk : chunks) {
      streams.add(chunk, ChunkInfo{100 + chunk, 1, {ChunkPartWithAddress(address, ChunkPart::getStandardChunkPart())}});
    }
  }

  static std::vector<uint32_t> chunks(const ChunkStreams& streams) {
    std::vector<uint32_t> result;
    for (const ChunkStream& s : streams) result.push_back(s.chunkIndex);
    return result;
  }

  ListenSocketTCP listener_;
  ManualClock clock_;
  StripeReader::Options options_;
  read_test::TestReadResources resources_{clock_};
};

TEST_F(ChunkStreamsTest, FindReturnsTheStreamOfAChunkThatDoesNotExistForAnyBlock) {
  ChunkStreams streams = make(5);
  add(streams, {3, 7});
  ASSERT_NE(streams.end(), streams.find(7, 2));
  EXPECT_EQ(7u, streams.find(7, 2)->chunkIndex);
  EXPECT_EQ(streams.end(), streams.find(4, 0));
  EXPECT_FALSE(streams.anyBusy());
  EXPECT_FALSE(streams.anyRequested());
  EXPECT_EQ(0u, streams.stripesInFlight());
}

// The front stream (the current read's) stays even with a limit of 0; of the others the least
// recently used go first, each counted as dropped.
TEST_F(ChunkStreamsTest, RemoveExcessKeepsTheFrontAndTheMostRecentlyUsed) {
  struct Case {
    uint32_t maxStreams;
    std::vector<uint32_t> kept;
  };
  for (const Case& c : {Case{0, {4}}, Case{1, {4}}, Case{2, {4, 1}}, Case{3, {4, 1, 2}}, Case{9, {4, 1, 2, 3}}}) {
    ChunkStreams streams = make(c.maxStreams);
    add(streams, {1, 2, 3, 4});
    streams.moveToFront(std::prev(streams.end()));
    const uint64_t droppedBefore = FileReaderStatistics::instance().streamsDropped.load();
    streams.removeExcess();
    EXPECT_EQ(c.kept, chunks(streams)) << c.maxStreams;
    EXPECT_EQ(4 - c.kept.size(), FileReaderStatistics::instance().streamsDropped.load() - droppedBefore);
  }
}

// A sequential reader's idle streams of other chunks go before a new stream, but those the read-ahead
// still reaches, of which the farthest go while the new one would pass the limit; a random reader keeps
// them all.
TEST_F(ChunkStreamsTest, MakeRoomForDropsWhatASequentialReaderLeftBehind) {
  const auto reachesFourToSix = [](uint32_t chunk) { return chunk >= 4 && chunk <= 6; };
  struct Case {
    uint32_t maxStreams;
    bool randomAccess;
    std::vector<uint32_t> kept;
  };
  for (const Case& c : {Case{5, false, {4, 5, 6}}, Case{3, false, {4, 5}}, Case{2, false, {4}},
                        Case{3, true, {1, 4, 5, 6}}}) {
    ChunkStreams streams = make(c.maxStreams);
    add(streams, {1, 4, 5, 6});
    EXPECT_TRUE(streams.makeRoomFor(3, ChunkStreams::Use::kNow, c.randomAccess, reachesFourToSix));
    EXPECT_EQ(c.kept, chunks(streams)) << c.maxStreams << " " << c.randomAccess;
  }
}

// A stream ahead takes the place only of an idle stream of a chunk further ahead: rather than drop one
// of a chunk before it, it is refused and nothing goes.
TEST_F(ChunkStreamsTest, MakeRoomForAStreamAheadNeverDropsOneBeforeIt) {
  const auto reachesAll = [](uint32_t) { return true; };
  ChunkStreams refused = make(2);
  add(refused, {4, 5});
  EXPECT_FALSE(refused.makeRoomFor(6, ChunkStreams::Use::kAhead, false, reachesAll));
  EXPECT_EQ((std::vector<uint32_t>{4, 5}), chunks(refused));

  ChunkStreams replaced = make(2);
  add(replaced, {4, 7});
  EXPECT_TRUE(replaced.makeRoomFor(6, ChunkStreams::Use::kAhead, false, reachesAll));
  EXPECT_EQ((std::vector<uint32_t>{4}), chunks(replaced));
}

// Existing chunks as well as holes: a write into a chunk moves it to a new version, so a stream of
// it would go on asking for the old one.
TEST_F(ChunkStreamsTest, DropOverlappingDropsTheStreamsOfEveryChunkTheRangeTouches) {
  ChunkStreams streams = make(9);
  addExisting(streams, {0});
  add(streams, {1});
  addExisting(streams, {2, 3});
  ASSERT_TRUE(streams.find(0, 0)->exists());
  // From the last byte of chunk 0 to the first byte of chunk 2.
  streams.dropOverlapping(kChunkSize - 1, 2 * kChunkSize + 1, kChunkSize);
  EXPECT_EQ((std::vector<uint32_t>{3}), chunks(streams));
  streams.dropAll();
  EXPECT_TRUE(streams.empty());
}

// The streams of a chunk whose version moved: the idle one goes at once; the busy one, which its
// reader holds, stays but is never found or served ahead again, and goes once it is let go.
TEST_F(ChunkStreamsTest, AStreamOfAChunkWhoseVersionMovedIsNeverUsedAgain) {
  ChunkStreams streams = make(9);
  addExisting(streams, {4, 5, 6});
  auto busy = std::next(streams.begin());
  ASSERT_EQ(5u, busy->chunkIndex);
  busy->setBusy(true);

  streams.dropVersionMoved(4);
  streams.dropVersionMoved(5);
  EXPECT_EQ((std::vector<uint32_t>{5, 6}), chunks(streams));
  EXPECT_EQ(streams.end(), streams.find(4, 0));
  EXPECT_EQ(streams.end(), streams.find(5, 0));
  EXPECT_EQ(6u, streams.find(6, 0)->chunkIndex);
  EXPECT_TRUE(streams.chunkBusy(5));

  busy->setBusy(false);
  EXPECT_EQ(streams.end(), streams.find(5, 0));
  EXPECT_EQ((std::vector<uint32_t>{6}), chunks(streams));
  // A new stream of the chunk, opened with its new version, is found as any other.
  addExisting(streams, {5});
  EXPECT_EQ(5u, streams.find(5, 0)->chunkIndex);
}

}  // namespace

}  // namespace qar
