// A write cache on a MasterClient whose test master hands out 1 MiB chunks placed on test
// chunkservers in any geometry; the bytes the chunkservers stored can be read back per file.
#ifndef QAR_TESTS_INTEGRATION_WRITE_CACHE_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_WRITE_CACHE_FIXTURE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/master_client_fixture.h"
#include "qar_common/core/block_size.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "write/inode_write_state.h"
#include "write/write_cache.h"
#include "write/write_exceptions.h"
#include "write/write_resources_test_util.h"

namespace qar {
namespace write_cache_test {

using namespace std::chrono_literals;
using testbed::NodeChunk;
using testbed::NodeChunkLocation;
using testbed::TestChunkserver;
using testbed::WriteFault;

constexpr uint8_t kChunkSizeBits = 20;
constexpr uint64_t kChunkSize = uint64_t{1} << kChunkSizeBits;
constexpr uint64_t kBlock = kQarBlockSize;
constexpr uint8_t kPoison = 0xA5;

// Keeps every log line at WARNING and above; tests wait for lines with a real-time limit.
class RecordingLogger : public AbstractLevelAwareLogger {
 public:
  RecordingLogger() : AbstractLevelAwareLogger(LogSeverity::kWarning) {}
  BasicMessageBuilder<char> getEntryBuilder(int severity) override {
    if (severity < minSeverity()) return BasicMessageBuilder<char>(nullptr);
    return BasicMessageBuilder<char>([this, severity](std::string text) {
      std::string line = std::string("[") + LogSeverity::name(severity) + "] " + text;
      std::shared_ptr<const Listener> listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = listener_;
      }
      if (listener) (*listener)(line);
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    });
  }
  std::string status() override { return "recording"; }

  // Runs `listener` with every later line, on the thread that writes it, before the line is kept and
  // outside the recorder's mutex, as a log target of the client's would; an empty one: none.
  using Listener = std::function<void(const std::string&)>;
  void setListener(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  }

  bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::count(lines_.begin(), lines_.end(), line) > 0; });
  }
  // Lines that start with `prefix`.
  size_t countStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countStartingWithLocked(prefix);
  }
  bool waitForLinesStartingWith(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return countStartingWithLocked(prefix) >= n; });
  }
  size_t count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  size_t countStartingWithLocked(const std::string& prefix) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::shared_ptr<const Listener> listener_;
};

// The byte the tests write at `offset` of file `inode` (0xA5 never: it marks poisoned buffers).
inline uint8_t patternByte(uint32_t inode, uint64_t offset) {
  const auto b = static_cast<uint8_t>(offset * 131 + inode * 17 + offset / 65'521);
  return b == kPoison ? 0x5A : b;
}

inline std::vector<uint8_t> pattern(uint32_t inode, uint64_t offset, uint64_t size) {
  std::vector<uint8_t> out(size);
  for (uint64_t i = 0; i < size; ++i) out[i] = patternByte(inode, offset + i);
  return out;
}

// How a file's chunks are placed: one standard copy (data 1, parity 0) or data + parity parts, on
// consecutive servers from `firstServer`.
struct Geometry {
  uint8_t data = 1;
  uint8_t parity = 0;
  size_t firstServer = 0;
};

class WriteCacheFixture : public master_client_test::MasterClientFixture {
 protected:
  void SetUp() override {
    MasterClientFixture::SetUp();
    auto logger = std::make_unique<RecordingLogger>();
    log_ = logger.get();
    scopedLogger_ = std::make_unique<ScopedLogger>(std::move(logger));
    startMaster();
    master_->updateOptions([](testbed::TestMasterOptions& o) { o.chunkSizeBits = kChunkSizeBits; });
    client_ = &connect();
    ASSERT_EQ(client_->chunkSize(), kChunkSize);
    // As a master has its chunkservers do: a chunk's new version (a write lock) is made from the old
    // one at each location that holds it, so that a read-back of the version locked finds it there
    // (a chunkserver refuses a version it does not hold).
    ns().setChunkVersionListener([this](uint64_t chunkId, uint32_t from, uint32_t version,
                                        const std::vector<NodeChunkLocation>& locations,
                                        std::optional<uint32_t> cutAt) {
      std::lock_guard<std::mutex> lock(serversMutex_);
      std::vector<NodeChunkLocation> reached;
      for (const NodeChunkLocation& l : locations) {
        for (const auto& s : servers_) {
          if (s->port() == l.port && s->newChunkVersion(chunkId, from, version, l.part, cutAt)) reached.push_back(l);
        }
      }
      return reached;
    });
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : log_->lines()) std::cerr << "log: " << line << "\n";
    }
    cache_.reset();
    stopAll();
    for (auto& server : servers_) server->stop();
    scopedLogger_.reset();
  }

  // The options of the tests: short lock times (20 ms hold-back, 60 ms unlock age), quick
  // chunkserver time-outs.
  static WriteCache::Options options() {
    WriteCache::Options o;
    o.writeBuffersMaxSize = 64 << 20;
    o.writeBuffersInodeSizeSoftLimit = 4 << 20;
    o.writebackThreads = 2;
    o.requestTimeout = 5s;
    o.maxChunkLockTime = 120ms;
    o.csWriteStallThreshold = 100ms;
    o.writeRetryTimeout = 5s;
    // Every failed pass warns: the tests wait for those lines to know how far the retries went.
    o.retryWarningInterval = 0s;
    o.chunkWriter.maxChunkLockTime = o.maxChunkLockTime;
    o.chunkWriter.writeWindow = 15;
    o.chunkWriter.stripeWriter.connectTimeout = 1s;
    o.chunkWriter.stripeWriter.receiveTimeout = 2s;
    return o;
  }

  WriteCache& makeCache(const WriteCache::Options& o = options(), Clock& clock = realClock()) {
    cache_ = std::make_unique<WriteCache>(*client_, o, resources_.get(), clock);
    return *cache_;
  }

  TestChunkserver& server(size_t i) {
    std::lock_guard<std::mutex> lock(serversMutex_);
    while (servers_.size() <= i) {
      servers_.push_back(std::make_unique<TestChunkserver>());
      servers_.back()->start();
    }
    return *servers_[i];
  }
  NodeChunkLocation at(size_t i, ChunkPart part) { return NodeChunkLocation{TestChunkserver::kIp, server(i).port(), part}; }
  std::vector<NodeChunkLocation> layout(const Geometry& g) {
    if (g.data == 1) return {at(g.firstServer, ChunkPart())};
    std::vector<NodeChunkLocation> out;
    for (uint8_t k = 0; k < g.data; ++k) out.push_back(at(g.firstServer + k, ChunkPart::getDataChunkPart(g.data, k)));
    for (uint8_t j = 0; j < g.parity; ++j) {
      out.push_back(at(g.firstServer + g.data + j, ChunkPart::getParityChunkPart(g.data, j)));
    }
    return out;
  }

  // A file in the root whose first `chunks` chunks lie at the geometry; later chunks at the common
  // locations (a standard copy on server 0 unless a test changed them).
  uint32_t createFile(const std::string& name, const Geometry& g = {}, uint32_t chunks = 4) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, name, 'f', 0644, master_client_test::kUid, master_client_test::kGid, inode),
              testbed::ns_status::kOk);
    for (uint32_t i = 0; i < chunks; ++i) {
      const uint64_t chunkId = nextChunkId_++;
      for (const NodeChunkLocation& l : layout(g)) server(serverAt(l.port)).writes().createPart(chunkId, l.part);
      EXPECT_EQ(ns().placeChunk(inode, i, NodeChunk{chunkId, 1, 0}, layout(g)), testbed::ns_status::kOk);
    }
    geometry_[inode] = g;
    return inode;
  }

  size_t serverAt(uint16_t port) {
    std::lock_guard<std::mutex> lock(serversMutex_);
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i]->port() == port) return i;
    }
    ADD_FAILURE() << "no server on port " << port;
    return 0;
  }

  // The chunk at `index` of the file as the master has it now (id and current version).
  NodeChunk chunkOf(uint32_t inode, uint32_t index) {
    uint64_t length = 0;
    NodeChunk chunk;
    EXPECT_EQ(ns().readChunk(inode, index, length, chunk), testbed::ns_status::kOk);
    return chunk;
  }
  uint64_t chunkIdOf(uint32_t inode, uint32_t index) { return chunkOf(inode, index).chunkId; }
  uint64_t lengthAtMaster(uint32_t inode) {
    testbed::NodeAttributes attributes;
    ns().attributes(inode, attributes);
    return attributes.length;
  }

  // The first `length` bytes of the file as its data parts hold them (zeros where none was written).
  std::vector<uint8_t> stored(uint32_t inode, uint64_t length) {
    const Geometry g = geometry_.at(inode);
    std::vector<uint8_t> out(length);
    for (uint64_t block = 0; block * kBlock < length; ++block) {
      const uint64_t chunkId = chunkIdOf(inode, static_cast<uint32_t>(block * kBlock / kChunkSize));
      const uint32_t inChunk = static_cast<uint32_t>(block % (kChunkSize / kBlock));
      const ChunkPart part = g.data == 1 ? ChunkPart() : ChunkPart::getDataChunkPart(g.data, inChunk % g.data);
      std::vector<uint8_t> bytes =
          server(g.firstServer + (g.data == 1 ? 0 : inChunk % g.data)).writes().block(chunkId, part, inChunk / g.data);
      const uint64_t n = std::min<uint64_t>(kBlock, length - block * kBlock);
      std::copy_n(bytes.begin(), n, out.begin() + block * kBlock);
    }
    return out;
  }

  // Fills the buffer reserve with buffers full of 0xA5: recycled buffers hold old bytes.
  void poisonReserve(uint32_t buffers = 256) {
    resources_.read.reserve.setMaxPreservedItemCount(buffers);
    BlockBufferPool pool(nullptr, resources_.read.reserve);
    std::vector<BlockBuffer> taken;
    for (uint32_t i = 0; i < buffers; ++i) {
      taken.push_back(pool.acquireBlockBuffer());
      std::memset(taken.back().data(), kPoison, kBlock);
    }
    for (BlockBuffer& b : taken) pool.releaseBlockBuffer(std::move(b));
  }

  void write(InodeWriteState* state, uint64_t offset, uint64_t size, Clock& clock = realClock()) {
    std::vector<uint8_t> bytes = pattern(state->inode(), offset, size);
    try {
      cache_->write(state, offset, size, bytes.data(), Timeout(5s, clock));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "write of " << size << " at " << offset << ": " << e.what();
    }
  }

  // The text of the WriteCacheException that `f` throws, or "" (and a failure) when none.
  template <class F>
  static std::string writeCacheError(F&& f) {
    try {
      f();
    } catch (const WriteCacheException& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another exception: " << e.what();
      return "";
    }
    ADD_FAILURE() << "nothing thrown";
    return "";
  }

  // For the one writeback worker of a cache with options `o` on `clock`, after failed passes of which
  // the latest started the 1 s pause before a retry: moves the clock past the pause once the worker
  // waits idle on it. The worker notices the pause's end only when its idle wait ends, and an idle
  // wait begun after the move would end at a time the clock never reaches.
  static ::testing::AssertionResult endRetryPause(ManualClock& clock, const WriteCache::Options& o) {
    if (!clock.waitForBlockedUntil(clock.now() + o.idleWait(), 1)) {
      return ::testing::AssertionFailure() << "the writeback worker never waited idle on the clock";
    }
    clock.advance(1s);
    return ::testing::AssertionSuccess();
  }

  // Waits for two failed passes (lines starting with `failurePrefix`; the second starts the pause),
  // ends the pause, which the retry deadline (below 1 s) has passed too, and waits for the line
  // `lost` that the next failure logs as it loses the data. Without that line, the data would hold
  // the shutdown in a retry pause that only `clock` ends: the failures are undone (server 0's
  // faults, withheld locations) and the pause ended once more, so that the test fails instead of
  // hanging.
  ::testing::AssertionResult failedPassesLoseTheData(ManualClock& clock, const WriteCache::Options& o,
                                                     const std::string& failurePrefix, const std::string& lost) {
    if (!log_->waitForLinesStartingWith(failurePrefix, 2)) {
      return ::testing::AssertionFailure() << "no two failed passes";
    }
    ::testing::AssertionResult ended = endRetryPause(clock, o);
    if (ended && log_->waitForLine(lost)) return ::testing::AssertionSuccess();
    server(0).writes().clearFaults();
    ns().withholdWriteLocations(0);
    static_cast<void>(endRetryPause(clock, o));
    if (!ended) return ended;
    return ::testing::AssertionFailure() << "not lost: no line " << lost;
  }

  // The mtime mode byte (the last field) of every request of `type` so far.
  std::vector<uint8_t> modeBytes(uint32_t type) {
    std::vector<uint8_t> modes;
    for (const testbed::LoggedPacket& p : master_->log().ofType(type)) {
      std::vector<uint8_t> fields = fieldsAfterId(p.packet);
      modes.push_back(fields.empty() ? 0xFF : fields.back());
    }
    return modes;
  }

  RecordingLogger* log_ = nullptr;
  std::unique_ptr<ScopedLogger> scopedLogger_;
  std::mutex serversMutex_;  // servers_ grows on the test's thread; the master's version listener reads it
  std::vector<std::unique_ptr<TestChunkserver>> servers_;
  // The test client's pools, over its chunkserver connections (send workers among them); outlives the
  // cache.
  write_test::TestWriteResources resources_{connections_.connections};
  std::unique_ptr<WriteCache> cache_;
  std::map<uint32_t, Geometry> geometry_;
  uint64_t nextChunkId_ = 1000;
};

}  // namespace write_cache_test
}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_WRITE_CACHE_FIXTURE_H_
