// What the write cache stores: concurrent writes to standard and erasure-coded files across chunk
// ends, partial stripes completed with zeros or with stored bytes, and the chunk writer's stripes,
// locks and sessions.
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "integration/write_cache_fixture.h"
#include "qar_common/core/manual_clock.h"
#include "read/read_exceptions.h"
#include "read/stripe_reader.h"
#include "write/chunk_writer.h"

namespace qar {
namespace write_cache_test {
namespace {

// The tests of WriteCacheContentTest go through a whole WriteCache: open a handle, write, flush,
// then compare what the chunkservers recorded with the expected bytes, and release the handle. The
// ChunkWriterTest cases drive one ChunkWriter by hand instead: add data, mark flushing, run a
// Session to its end, then unlock the chunk. Both rest on the fixture's 1 MiB chunks, 64 KiB
// blocks and servers started on first use. File bytes come from pattern(), which never yields
// 0xA5, so a poisoned buffer that leaks into a stored block shows up in the comparison.
class WriteCacheContentTest : public WriteCacheFixture {};

// The four regions make 2800 KiB, so chunks 0 to 2 are used, within the four that createFile
// places. Since 700 KiB is no multiple of 64 KiB, neighbouring threads also write into one shared
// block where their regions meet.
TEST_F(WriteCacheContentTest, ConcurrentWritesAcrossChunkEndsAreStoredExactly) {
  poisonReserve();
  WriteCache& cache = makeCache();
  struct File {
    const char* name;
    Geometry geometry;
    uint32_t inode = 0;
    InodeWriteState* state = nullptr;
  };
  // The third number is the first server: the files lie on server 0, servers 1 to 3 and servers 4
  // to 9. They must not overlap, because the read-back below stops one server per erasure-coded
  // file.
  std::vector<File> files = {{"/standard", {1, 0, 0}}, {"/ec21", {2, 1, 1}}, {"/ec42", {4, 2, 4}}};
  for (File& f : files) {
    // The name without its slash goes to the master, as the file is created in the root; the cache
    // handle takes the path with it.
    f.inode = createFile(f.name + 1, f.geometry);
    f.state = cache.createHandle(f.inode, f.name);
  }
  // Each thread owns a 700 KiB region that crosses a chunk end: random pieces, then a sequential
  // run, then overlapping rewrites, all of the same pattern.
  constexpr uint64_t kRegion = 700 * 1024;
  constexpr int kThreads = 4;
  auto work = [&](int t) {
    // Each thread has its own generator with a fixed seed, so the offsets and sizes repeat from
    // run to run and only the interleaving of the threads varies.
    std::mt19937 random(1234 + t);
    const uint64_t base = t * kRegion;
    for (const File& f : files) {
      for (int i = 0; i < 20; ++i) {
        const uint64_t size = 1 + random() % 20'000;
        // The remainder is below kRegion - size, so a piece never runs into the next thread's
        // region.
        const uint64_t offset = base + random() % (kRegion - size);
        write(f.state, offset, size);
      }
      // A failed write is recorded by the fixture and not thrown; stopping here keeps a broken
      // cache from costing a time-out on each further write.
      if (::testing::Test::HasFailure()) return;
      // This run leaves no gap, which the comparison of the whole file needs: 14 pieces of 50,000
      // bytes and a last one of 16,800 make up the 716,800 bytes of a region.
      for (uint64_t offset = base; offset < base + kRegion; offset += 50'000) {
        write(f.state, offset, std::min<uint64_t>(50'000, base + kRegion - offset));
      }
      // The rewrites carry the same bytes as before, so the expected content does not depend on
      // the order in which overlapping writes reach the servers.
      for (int i = 0; i < 10; ++i) {
        const uint64_t offset = base + random() % (kRegion - 100'000);
        write(f.state, offset, 100'000);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& t : threads) t.join();
  for (File& f : files) {
    EXPECT_FALSE(cache.flush(f.inode, WriteCache::SyncMode::kSync)) << f.name;
    EXPECT_EQ(lengthAtMaster(f.inode), kThreads * kRegion) << f.name;
    // stored() looks at data parts only, so this says nothing about parity; the degraded read
    // below covers that.
    EXPECT_EQ(stored(f.inode, kThreads * kRegion), pattern(f.inode, 0, kThreads * kRegion)) << f.name;
    cache.releaseHandle(f.state);
  }
  // With the data flushed and the handles released, the cache must no longer hold a lower bound
  // for any file's length.
  EXPECT_TRUE(cache.getFileLengthLowerBounds().empty());

  // The erasure-coded files read back through the stripe reader with data part 0 stopped.
  for (const File& f : {files[1], files[2]}) {
    // Chunk 1 spans 1024 to 2048 KiB and lies wholly inside the written range, so each of its
    // stripes is full.
    const NodeChunk chunk = chunkOf(f.inode, 1);
    ChunkInfo info{chunk.chunkId, chunk.version, {}};
    for (const NodeChunkLocation& l : layout(f.geometry)) {
      info.locations.emplace_back(NetworkAddress(l.ip, l.port), l.part);
    }
    // Without data part 0 the reader can only deliver its blocks by computing them from the other
    // parts, so wrong parity would give wrong bytes.
    server(f.geometry.firstServer).stop();
    StripeReader reader(info, StripeReader::Options{}, resources_.read.get(), realClock());
    // A chunk has 16 blocks, which gives 8 stripes for two data parts and 4 stripes for four.
    const uint32_t stripes = static_cast<uint32_t>(kChunkSize / (f.geometry.data * kBlock));
    reader.enqueueStripeRequests(0, stripes);
    std::vector<uint8_t> readBack;
    for (uint32_t s = 0; s < stripes; ++s) {
      Stripe stripe = reader.readNextStripe(Timeout(5s));
      for (const DataCacheBlock& b : stripe) readBack.insert(readBack.end(), b.buffer.data(), b.buffer.data() + kBlock);
    }
    reader.endSession();
    EXPECT_EQ(readBack, pattern(f.inode, kChunkSize, readBack.size())) << f.name;
  }
}

// Data parts 0 and 1 are on servers 0 and 1, the parity on server 2. The first flush stores a full
// stripe; the counts taken after it let the checks single out what the small rewrite causes.
TEST_F(WriteCacheContentTest, AHundredByteRewriteInsideAStripeReadsItBack) {
  WriteCache& cache = makeCache();
  const uint32_t inode = createFile("f", {2, 1, 0});
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, 2 * kBlock);
  ASSERT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  const size_t writesToData1 = server(1).writes().writes().size();
  const size_t writesToParity = server(2).writes().writes().size();
  const size_t readsBefore = server(0).reads().size() + server(1).reads().size();

  std::vector<uint8_t> changed(100, 0x11);
  // The cache is called directly because the fixture's write() would send the pattern again and
  // change nothing. Offset kBlock + 1000 falls in block 1, which is data part 1 at offset 1000.
  cache.write(state, kBlock + 1000, changed.size(), changed.data(), Timeout(5s));
  ASSERT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));

  EXPECT_GT(server(0).reads().size() + server(1).reads().size(), readsBefore) << "the stripe was read back";
  const std::vector<testbed::WriteDataRecord> data1 = server(1).writes().writes();
  const std::vector<testbed::WriteDataRecord> parity = server(2).writes().writes();
  ASSERT_EQ(data1.size(), writesToData1 + 1);
  ASSERT_EQ(parity.size(), writesToParity + 1);
  EXPECT_EQ(data1.back().head.offset, 1000u);
  EXPECT_EQ(data1.back().head.size, 100u);
  // Parity changes only where data changed, so the parity part gets the same 100-byte range and
  // not a whole block.
  EXPECT_EQ(parity.back().head.offset, 1000u);
  EXPECT_EQ(parity.back().head.size, 100u);
  EXPECT_EQ(server(0).writes().writes().size(), 1u) << "nothing goes to the untouched data part";
  std::vector<uint8_t> expected = pattern(inode, 0, 2 * kBlock);
  std::fill_n(expected.begin() + kBlock + 1000, 100, 0x11);
  EXPECT_EQ(stored(inode, 2 * kBlock), expected);
  // The parity is the XOR of the data, also over the rewritten range.
  std::vector<uint8_t> p = server(2).writes().block(chunkIdOf(inode, 0), ChunkPart::getParityChunkPart(2, 0), 0);
  // The samples at 0, 997, 1994 and so on all miss the rewritten bytes 1000 to 1099, which is why
  // byte 1050 is checked on its own below.
  for (uint32_t i = 0; i < kBlock; i += 997) {
    EXPECT_EQ(p[i], expected[i] ^ expected[kBlock + i]) << i;
  }
  EXPECT_EQ(p[1000 + 50], expected[1050] ^ 0x11);
  cache.releaseHandle(state);
}

// The chunk is already placed but the file's length is 0, so there are no stored bytes to complete
// the stripe with: the gaps have to be zeros, and the poisoned reserve exposes any that are not.
TEST_F(WriteCacheContentTest, TenBytesOfANewFileNeedNoReadAndCarryNoOldBytes) {
  poisonReserve();
  WriteCache& cache = makeCache();
  const uint32_t inode = createFile("f", {3, 1, 0});
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 10, 10);
  ASSERT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(server(i).reads().empty()) << "server " << i;
  const std::vector<testbed::WriteDataRecord> data0 = server(0).writes().writes();
  ASSERT_EQ(data0.size(), 1u);
  EXPECT_EQ(data0[0].head.offset, 10u);
  EXPECT_EQ(data0[0].head.size, 10u);
  EXPECT_TRUE(server(1).writes().writes().empty());
  EXPECT_TRUE(server(2).writes().writes().empty());
  std::vector<uint8_t> expected(kBlock, 0);
  std::copy_n(pattern(inode, 10, 10).begin(), 10, expected.begin() + 10);
  const uint64_t chunkId = chunkIdOf(inode, 0);
  EXPECT_EQ(server(0).writes().block(chunkId, ChunkPart::getDataChunkPart(3, 0), 0), expected);
  // The other two data blocks count as zeros, and XOR with zeros leaves a value as it is, so the
  // parity block equals data block 0.
  EXPECT_EQ(server(3).writes().block(chunkId, ChunkPart::getParityChunkPart(3, 0), 0), expected)
      << "parity over the zero-filled stripe";
  EXPECT_EQ(lengthAtMaster(inode), 20u);
  cache.releaseHandle(state);
}

// A chunk's index is 32 bits: a write reaching past the last chunk it names is refused, whole, and
// stores nothing (it would land in the chunk whose index wrapped, over the file's first bytes).
TEST_F(WriteCacheContentTest, AWritePastTheLastChunkIndexIsRefusedAndStoresNothing) {
  WriteCache& cache = makeCache();
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  // The first offset without a 32-bit chunk index: 2^20 * 2^32 = 2^52, whose index 2^32 would wrap
  // to 0.
  const uint64_t end = kChunkSize << 32;
  struct Case {
    const char* name;
    uint64_t offset, size;
  } const cases[] = {
      {"at the end", end, 1},
      {"across the end", end - 3, 10},
      {"far past the end", end << 5, 100},
  };
  const std::vector<uint8_t> bytes(100, 0x5a);
  for (const Case& c : cases) {
    // This lambda hides the fixture's write(), which would catch the exception and record a
    // failure in place of letting the status be checked.
    const auto write = [&] { cache.write(state, c.offset, c.size, bytes.data(), Timeout(5s)); };
    EXPECT_EQ(master_client_test::statusThrownBy(write), QarStatus::kFileTooLarge) << c.name;
  }
  ASSERT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_TRUE(server(0).writes().writes().empty());
  EXPECT_EQ(lengthAtMaster(inode), 0u);
  cache.releaseHandle(state);
}

// Bytes 0 to 99 and 200 to 299 leave a gap, so they cannot share one block's range; the third
// write overlaps the second and stretches it to 200 to 349, hence 150 bytes.
TEST_F(WriteCacheContentTest, TwoBlocksOfOneIndexGoOutAsTwoStripesInOrder) {
  poisonReserve();
  WriteCache::Options o = options();
  o.writebackThreads = 1;
  WriteCache& cache = makeCache(o);
  const uint32_t inode = createFile("f", {2, 1, 0});
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, 100);
  write(state, 200, 100);  // does not touch the first: a second block with the same index
  write(state, 250, 100);  // extends the second
  ASSERT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  const std::vector<testbed::WriteDataRecord> data0 = server(0).writes().writes();
  ASSERT_EQ(data0.size(), 2u);
  EXPECT_EQ(std::make_pair(data0[0].head.offset, data0[0].head.size), std::make_pair(0u, 100u));
  EXPECT_EQ(std::make_pair(data0[1].head.offset, data0[1].head.size), std::make_pair(200u, 150u));
  EXPECT_FALSE(server(0).reads().empty()) << "the later stripe was completed with the earlier one's bytes";
  std::vector<uint8_t> expected(kBlock, 0);
  std::copy_n(pattern(inode, 0, 100).begin(), 100, expected.begin());
  std::copy_n(pattern(inode, 200, 150).begin(), 150, expected.begin() + 200);
  const uint64_t chunkId = chunkIdOf(inode, 0);
  // Bytes 100 to 199 were never written and must be zeros in the stored block, with the first
  // stripe's bytes kept beside the second's.
  EXPECT_EQ(server(0).writes().block(chunkId, ChunkPart::getDataChunkPart(2, 0), 0), expected);
  EXPECT_EQ(server(2).writes().block(chunkId, ChunkPart::getParityChunkPart(2, 0), 0), expected)
      << "parity of data part 0 beside an empty part 1";
  cache.releaseHandle(state);
}

class ChunkWriterTest : public WriteCacheFixture {
 protected:
  ChunkWriter::Options writerOptions(uint32_t writeWindow = 15) {
    ChunkWriter::Options o = options().chunkWriter;
    o.writeWindow = writeWindow;
    return o;
  }
  // Drives a session until it finishes or fails; true when it finished.
  void drive(ChunkWriter::Session& session) {
    // The loop is bounded so that a session which never finishes fails the test and does not hang
    // it; an exception from carryOn passes through to the test.
    for (int i = 0; i < 1000 && !session.isFinished(); ++i) session.carryOn(std::chrono::microseconds(100'000), Timeout(5s));
    // A failed assertion returns from this helper only, so the calling test runs on.
    ASSERT_TRUE(session.isFinished());
  }
};

// No chunk is placed beforehand, so the writer's chunk gets the locations set here: widths 1, 2
// and 3 together. Six blocks is the smallest run that fills whole stripes at each of these widths.
TEST_F(ChunkWriterTest, CombinedStripeSizeAndAWidthThatAppearsOnRenewal) {
  const uint32_t inode = createFile("f", {}, 0);
  ns().setChunkLocations({at(0, ChunkPart()), at(1, ChunkPart::getDataChunkPart(2, 0)),
                          at(2, ChunkPart::getDataChunkPart(2, 1)), at(3, ChunkPart::getDataChunkPart(3, 0)),
                          at(4, ChunkPart::getDataChunkPart(3, 1)), at(5, ChunkPart::getDataChunkPart(3, 2))});
  ChunkWriter writer(*client_, inode, 0, 0, MtimeUpdateMode::kUpdateMtime, writerOptions(), resources_.get(),
                     realClock());
  EXPECT_EQ(writer.combinedStripeSize(), 6u);
  std::vector<uint8_t> bytes = pattern(inode, 0, 6 * kBlock);
  writer.addData(0, bytes.size(), bytes.data());
  writer.startFlushing();
  {
    ChunkWriter::Session session(writer);
    drive(session);
  }
  EXPECT_EQ(server(0).writes().block(writer.chunkId(), ChunkPart(), 5),
            std::vector<uint8_t>(bytes.begin() + 5 * kBlock, bytes.end()));
  // Block 5 at width 3 is part 5 % 3 = 2, block 5 / 3 = 1 within that part; the standard copy
  // above holds the same bytes as its block 5.
  EXPECT_EQ(server(5).writes().block(writer.chunkId(), ChunkPart::getDataChunkPart(3, 2), 1),
            std::vector<uint8_t>(bytes.begin() + 5 * kBlock, bytes.end()));

  std::vector<NodeChunkLocation> locations = ns().chunkLocations();
  // Width 4 does not divide the combined size of 6, so the writer cannot fit this part into the
  // stripes it already works with.
  locations.push_back(at(6, ChunkPart::getDataChunkPart(4, 0)));
  ns().setChunkLocations(locations);
  // The master made that part there (a location counts once it holds the chunk's version).
  uint64_t length = 0;
  NodeChunk locked;
  ASSERT_EQ(ns().readChunk(inode, 0, length, locked), testbed::ns_status::kOk);
  ASSERT_TRUE(ns().copyMade(TestChunkserver::kIp, server(6).port(), writer.chunkId(), locked.version));
  // The cached chunk information has to be dropped first, so that the renewal takes up the new
  // location.
  writer.invalidateChunkInfo();
  writer.renewChunkLockIfNeeded(MtimeUpdateMode::kUpdateMtime);
  try {
    // Constructing the session is enough to raise the error; no data is pending and carryOn is not
    // called.
    ChunkWriter::Session session(writer);
    FAIL() << "no failure";
  } catch (const ConnectionException& e) {
    EXPECT_STREQ(e.what(),
                 "unexpected new chunk part ec_stripe_4_data_1 appeared when retrying writing chunk with combined "
                 "stripe size 6");
  }
  writer.unlockChunk(MtimeUpdateMode::kUpdateMtime);
}

// The file is first made 800,000 bytes long at the master without storing data. The writer then
// writes only 70,000 bytes, so the end it sends and the length it gets back differ and cannot be
// confused.
TEST_F(ChunkWriterTest, UnlockSendsTheWrittenEndAndReturnsTheLarger) {
  const uint32_t inode = createFile("f");
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(ns().writeChunk(inode, 0, 0, length, chunk), testbed::ns_status::kOk);
  ASSERT_EQ(ns().writeChunkEnd(chunk.chunkId, inode, chunk.lockId, 800'000), testbed::ns_status::kOk);
  ChunkWriter writer(*client_, inode, 0, 0, MtimeUpdateMode::kUpdateMtime, writerOptions(), resources_.get(),
                     realClock());
  EXPECT_EQ(writer.fileLength(), 800'000u);
  std::vector<uint8_t> bytes = pattern(inode, 0, 70'000);
  writer.addData(0, bytes.size(), bytes.data());
  writer.startFlushing();
  {
    ChunkWriter::Session session(writer);
    drive(session);
  }
  ASSERT_TRUE(writer.mustUnlockChunk());
  EXPECT_EQ(writer.unlockChunk(MtimeUpdateMode::kUpdateMtime), 800'000u);
  std::vector<uint8_t> fields = fieldsAfterId(lastRequest(1436));
  ASSERT_EQ(fields.size(), 25u);  // chunk id, lock id, inode, length, mode
  uint64_t sent = 0;
  // The length follows 8 + 4 + 4 = 16 bytes of ids and is put together from the highest byte down;
  // the mode is the 25th byte.
  for (int i = 16; i < 24; ++i) sent = sent << 8 | fields[i];
  EXPECT_EQ(sent, 70'000u);
}

TEST_F(ChunkWriterTest, WriteWindowBoundsStripesInFlightAndAFailedSessionResendsThemAll) {
  const uint32_t inode = createFile("f");
  ChunkWriter writer(*client_, inode, 0, 0, MtimeUpdateMode::kUpdateMtime, writerOptions(15), resources_.get(),
                     realClock());
  // The data writes go unanswered; the init is answered. The server records a write before it takes
  // the write's fault rule, so the rules' use is counted: a second session must not find one left.
  auto silenced = std::make_shared<std::atomic<int>>(0);
  std::promise<void> allSilenced;
  std::future<void> allSilencedFuture = allSilenced.get_future();
  server(0).writes().addFault(
      WriteFault::noStatus(),
      [silenced, promise = std::make_shared<std::promise<void>>(std::move(allSilenced))](
          const testbed::RequestView& v) {
        // The init carries message id 0 and must be answered, or the session would never get as
        // far as sending data.
        if (v.messageId.value_or(0) == 0) return false;
        if (++*silenced == 15) promise->set_value();
        return true;
      },
      15);
  std::vector<uint8_t> bytes = pattern(inode, 0, kBlock);
  {
    ChunkWriter::Session session(writer);
    uint32_t added = 0;
    // The limit of 20 ends the loop even if the window did not hold, and the check for 15 then
    // fails.
    while (writer.wantsMoreBlocks() && added < 20) {
      DataCacheBlock block(resources_.writeBuffers, 0, added++);
      block.expand(0, kBlock, bytes.data());
      writer.addBlock(std::move(block));
      session.carryOn(std::chrono::microseconds(0), Timeout(5s));
    }
    EXPECT_EQ(added, 15u);
    EXPECT_EQ(writer.stripesInFlight(), 15u);
    EXPECT_FALSE(writer.wantsMoreBlocks());
    EXPECT_EQ(writer.numberOfBlocksBeingProcessed(), 15u);
    // Blocks 0 to 14 are in flight: a range from 14 touches the last of them, a range from 15
    // touches none.
    EXPECT_TRUE(writer.mayBeProcessingOverlappingBlocks(14, 20));
    EXPECT_FALSE(writer.mayBeProcessingOverlappingBlocks(15, 20));
    ASSERT_TRUE(server(0).writes().waitForWrites(15, 5000ms));
    ASSERT_EQ(allSilencedFuture.wait_for(5000ms), std::future_status::ready);
  }  // abandoned: the statuses never came
  // The failed session leaves its stripes with the writer. Information and lock are renewed before
  // a new session picks them up.
  writer.invalidateChunkInfo();
  writer.renewChunkLockIfNeeded(MtimeUpdateMode::kUpdateMtime);
  writer.startFlushing();
  {
    ChunkWriter::Session session(writer);
    drive(session);
  }
  // 15 writes from the abandoned session and 15 from the second one.
  EXPECT_EQ(server(0).writes().writes().size(), 30u) << "every stripe in flight was sent again";
  EXPECT_EQ(writer.numberOfBlocksBeingProcessed(), 0u);
  EXPECT_EQ(writer.writtenDataEnd(), 15 * kBlock);
  writer.unlockChunk(MtimeUpdateMode::kUpdateMtime);
}

TEST_F(ChunkWriterTest, AWriteWindowOfZeroIsTakenAsOne) {
  const uint32_t inode = createFile("f");
  ChunkWriter writer(*client_, inode, 0, 0, MtimeUpdateMode::kUpdateMtime, writerOptions(0), resources_.get(),
                     realClock());
  EXPECT_TRUE(writer.wantsMoreBlocks()) << "else nothing would ever be handed over";
  std::vector<uint8_t> bytes = pattern(inode, 0, 2 * kBlock);
  // The first block's status waits until the window has been looked at: on loopback it could
  // otherwise come back within the carryOn that sends the stripe.
  std::promise<void> looked;
  // The predicate never returns true, so no status is dropped; it serves only to hold up the
  // server's handling of the data write until the test has looked at the window.
  server(0).writes().addFault(
      WriteFault::noStatus(),
      [seen = looked.get_future().share()](const testbed::RequestView& v) {
        if (v.messageId.value_or(0) != 0) seen.wait_for(5s);
        return false;
      },
      1);
  {
    ChunkWriter::Session session(writer);
    writer.addData(0, kBlock, bytes.data());
    session.carryOn(std::chrono::microseconds(0), Timeout(5s));
    EXPECT_EQ(writer.stripesInFlight(), 1u);
    EXPECT_FALSE(writer.wantsMoreBlocks()) << "one stripe in flight fills a window of one";
    // This has to come before drive(), which waits for the very status that is being held back.
    looked.set_value();
    drive(session);
  }
  EXPECT_TRUE(writer.wantsMoreBlocks());
  writer.addData(kBlock, kBlock, bytes.data() + kBlock);
  writer.startFlushing();
  {
    ChunkWriter::Session session(writer);
    drive(session);
  }
  EXPECT_EQ(writer.writtenDataEnd(), 2 * kBlock);
  EXPECT_EQ(server(0).writes().block(writer.chunkId(), ChunkPart(), 1),
            std::vector<uint8_t>(bytes.begin() + kBlock, bytes.end()));
  writer.unlockChunk(MtimeUpdateMode::kUpdateMtime);
}

// A 100 MiB file leaves 100 - 64 = 36 MiB in chunk 1. At 128 KiB per stripe that fills stripes 0
// to 287, so 287 has to be read back for a partial write and 288 needs no read.
TEST_F(ChunkWriterTest, ExistingBytesDecideTheReadBack) {
  constexpr uint64_t K = 64 << 20;
  const uint64_t inChunk = ChunkWriter::existingBytesInChunk(100 << 20, K, 1);
  EXPECT_EQ(inChunk, uint64_t{36} << 20);
  EXPECT_EQ(ChunkWriter::existingBytesInStripe(inChunk, 2, 288), 0u);
  EXPECT_EQ(ChunkWriter::existingBytesInStripe(inChunk, 2, 287), 131'072u);
  EXPECT_EQ(ChunkWriter::existingBytesInChunk(100 << 20, K, 0), K);
  // Chunk 2 starts at 128 MiB, beyond the file's end, and the result must be 0 and not a wrapped
  // subtraction.
  EXPECT_EQ(ChunkWriter::existingBytesInChunk(100 << 20, K, 2), 0u);
  // Scaled to 1 MiB chunks: 1.5625 MiB of file, chunk 1 holds 576 KiB; stripe 4 of C = 2 is its end.
  const uint64_t scaled = ChunkWriter::existingBytesInChunk(1'638'400, 1 << 20, 1);
  EXPECT_EQ(scaled, 589'824u);
  // Stripe 4 starts at 4 * 131,072 = 524,288, and 589,824 - 524,288 leaves one block of 65,536
  // bytes: a stripe that exists only in part.
  EXPECT_EQ(ChunkWriter::existingBytesInStripe(scaled, 2, 4), 65'536u);
  EXPECT_EQ(ChunkWriter::existingBytesInStripe(scaled, 2, 5), 0u);
}

}  // namespace
}  // namespace write_cache_test
}  // namespace qar
