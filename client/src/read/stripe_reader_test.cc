/*
 * Builds real StripeReader objects against a loopback socket that listens but never answers, so a
 * connect can start while no block ever arrives. Time comes from a manual clock that moves only
 * when a test advances it, which makes ages and time-outs exact to the microsecond. The tests
 * check the constructor's refusal, the range kept by enqueueStripeRequests, a send that runs out
 * of time, and the ages behind isIdle and isStale.
 */
#include "read/stripe_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"
#include "read/read_exceptions.h"
#include "read/read_resources_test_util.h"
#include "transport/listen_socket.h"
#include "transport/transport_test_util.h"

// What the stripe reader does before any byte is read: refusing a chunk, the requested range, the
// ages of its readers. Reading against chunkservers is tested with the test chunkserver in
// tests/integration/stripe_reader_test.cc.

namespace qar {
namespace {

class StripeReaderRangeTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so test runs side by side do not collide; boundPort()
  // gives the real one.
  StripeReaderRangeTest() : listener_("127.0.0.1", 0), connections_(0, 0, clock_) {}

  ChunkInfo standardChunk() const {
    NetworkAddress address(0x7F000001, listener_.boundPort());
    return ChunkInfo{77, 3, {ChunkPartWithAddress(address, ChunkPart::getStandardChunkPart())}};
  }

  // The test client's block pool with chunkserver connections whose limiter grants no extra connection.
  ReadResources resources() {
    return ReadResources{shared_.blocks, connections_.connections, &shared_.checkReadCrc};
  }

  ListenSocketTCP listener_;
  // Declared before connections_, whose constructor takes it: members are built in declaration
  // order.
  ManualClock clock_;
  transport_test::TestChunkserverConnections connections_;
  read_test::TestReadResources shared_;
};

TEST_F(StripeReaderRangeTest, ChunkWithoutEnoughPartsIsRefused) {
  NetworkAddress address(0x7F000001, listener_.boundPort());
  // Two of three data parts and no parity: nothing to rebuild the third from.
  ChunkInfo chunk{77, 3, {ChunkPartWithAddress(address, ChunkPart::getDataChunkPart(3, 0)), ChunkPartWithAddress(address, ChunkPart::getDataChunkPart(3, 1))}};
  // The second chunk has no location at all. Elements of an initializer list are const, so `info`
  // is a copy and the move below empties only that copy.
  for (ChunkInfo info : {chunk, ChunkInfo{77, 3, {}}}) {
    try {
      StripeReader reader(std::move(info), StripeReader::Options{}, resources(), clock_);
      FAIL() << "a chunk without enough parts was accepted";
    } catch (const StripeReaderException& e) {
      EXPECT_STREQ(e.what(), "cannot read chunk - not enough parts available");
      EXPECT_EQ(e.status(), kIoError);
    }
  }
}

TEST_F(StripeReaderRangeTest, RangeGrowsAtItsEndAndRestartsWhenEmpty) {
  StripeReader reader(standardChunk(), StripeReader::Options{}, resources(), clock_);
  EXPECT_EQ(reader.requestedStripeRange(), std::make_pair(0u, 0u));
  // A count of 0 still moves the range, to [3, 3). It stays empty, so the next call may restart at
  // 5 instead of continuing at 3.
  reader.enqueueStripeRequests(3, 0);
  EXPECT_EQ(reader.requestedStripeRange(), std::make_pair(3u, 3u));
  reader.enqueueStripeRequests(5, 2);
  EXPECT_EQ(reader.requestedStripeRange(), std::make_pair(5u, 7u));
  // The range [5, 7) is not empty now, so only index 7 is accepted, and three more stripes make it
  // [5, 10).
  reader.enqueueStripeRequests(7, 3);
  EXPECT_EQ(reader.requestedStripeRange(), std::make_pair(5u, 10u));
  // Index 8 lies inside [5, 10) and is not its end. The call dies in a child process, so this
  // reader keeps its range and can end its session normally.
  EXPECT_DEATH(reader.enqueueStripeRequests(8, 1), "firstStripeIndex == requestedStripeIndexEnd_");
  reader.endSession();
}

TEST_F(StripeReaderRangeTest, ReadingOutsideTheRangeIsAFailedAssertion) {
  StripeReader reader(standardChunk(), StripeReader::Options{}, resources(), clock_);
  Timeout timeout(std::chrono::seconds(1), clock_);
  // Nothing was enqueued, so the range is [0, 0) and has no first stripe.
  EXPECT_DEATH(reader.readNextStripe(timeout), "requestedStripeIndexEnd_ > requestedStripeIndexBegin_");
}

TEST_F(StripeReaderRangeTest, RequestsNotSentInTimeFailThePrefetch) {
  StripeReader reader(standardChunk(), StripeReader::Options{}, resources(), clock_);
  reader.enqueueStripeRequests(0, 4);
  // Expired at once: the connect, started but never polled, is still pending.
  try {
    reader.sendStripeRequests(Timeout(std::chrono::microseconds(0), clock_));
    FAIL() << "unsent requests passed for sent";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "failed to prefetch data for chunk #77");
    EXPECT_EQ(e.status(), kIoError);
  }
  reader.endSession();
}

TEST_F(StripeReaderRangeTest, IdleAfterOneSecondAndStaleAfterThreeWithoutActivity) {
  StripeReader reader(standardChunk(), StripeReader::Options{}, resources(), clock_);
  struct Row {
    std::chrono::microseconds age;
    bool idle;
    bool stale;
  };
  std::chrono::microseconds now{0};
  // Both limits are exclusive: at exactly 1 s the reader is not yet idle, and one microsecond
  // later it is.
  for (Row row : {Row{std::chrono::microseconds(1'000'000), false, false},
                  Row{std::chrono::microseconds(1'000'001), true, false},
                  Row{std::chrono::microseconds(3'000'000), true, false},
                  Row{std::chrono::microseconds(3'000'001), true, true}}) {
    // Each row gives an age since the reader was made, so the clock advances by the difference:
    // 1,000,000, then 1, then 1,999,999, then 1.
    clock_.advance(row.age - now);
    now = row.age;
    EXPECT_EQ(reader.isIdle(), row.idle) << row.age.count();
    EXPECT_EQ(reader.isStale(), row.stale) << row.age.count();
  }
  reader.endSession();
  // The age is still above 3 s, but without readers there is nothing to be idle or stale.
  EXPECT_FALSE(reader.isIdle());
  EXPECT_FALSE(reader.isStale());
}

}  // namespace
}  // namespace qar
