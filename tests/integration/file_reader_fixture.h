// A test world for chunkserver file readers: a test master whose chunks are 16 blocks (chunk-size
// bits 20, so files cross chunk boundaries), six test chunkservers, a MasterClient with its session,
// a stripe prefetch service, and files laid out as standard copies or 4 + 2 stripes of generated
// bytes that the test knows.
#ifndef QAR_TESTS_INTEGRATION_FILE_READER_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_FILE_READER_FIXTURE_H_

#include <apr_general.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "integration/master_client_fixture.h"
#include "master/master_client.h"
#include "mount/client_options.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"
#include "read/file_reader_qar.h"
#include "read/read_resources_test_util.h"
#include "read/stripe_prefetch_service.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "testbed/master/operation_table.h"
#include "testbed/test_world.h"
#include "transport/transport_test_util.h"

namespace qar::file_reader_test {

using namespace testbed;
using std::chrono::milliseconds;

constexpr uint8_t kChunkSizeBits = 20;
constexpr uint64_t kChunkSize = uint64_t{1} << kChunkSizeBits;
constexpr uint64_t kBlock = kQarBlockSize;
constexpr uint64_t kMiB = uint64_t{1} << 20;

enum class Layout { kStandard,
                    kStripe42 };

inline std::string layoutName(Layout layout) { return layout == Layout::kStandard ? "standard" : "ec42"; }

inline uint64_t counter(const std::string& name) { return UsageStats::getInstance().registerCounter(name).load(); }

// The lines logged while it is the process logger. Any thread.
class RecordingLogger : public AbstractLevelAwareLogger {
 public:
  RecordingLogger() : AbstractLevelAwareLogger(LogSeverity::kDebug) {}
  BasicMessageBuilder<char> getEntryBuilder(int severity) override {
    if (severity < minSeverity()) return BasicMessageBuilder<char>(nullptr);
    return BasicMessageBuilder<char>([this, severity](std::string text) {
      const std::string line = std::string(LogSeverity::name(severity)) + " " + text;
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        hook = hook_;
      }
      if (hook) hook(line);
    });
  }
  std::string status() override { return "recording"; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Runs on the logging thread for every line.
  void setHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
};

class FileReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool aprInitialized = apr_initialize() == APR_SUCCESS;
    ASSERT_TRUE(aprInitialized);
  }

  void TearDown() override { stopWorld(); }

  // `tune` changes the configuration the MasterClient and the readers' defaults read.
  void startWorld(uint32_t prefetchWorkers = 0, const std::function<void(Configuration&)>& tune = {}) {
    TestWorldOptions options;
    options.chunkservers = 6;
    options.master.chunkSizeBits = kChunkSizeBits;
    options.master.heartbeatPeriod = milliseconds(500);
    if (chunkserverClock_ != nullptr) options.chunkserver.clock = chunkserverClock_;
    world_ = std::make_unique<TestWorld>(options);
    world_->start();
    auto configuration = master_client_test::makeConfiguration(world_->entryPort());
    configuration->csConnectTimeout = std::chrono::milliseconds(200);
    configuration->csReadTimeout = std::chrono::milliseconds(100);
    configuration->csHardReadTimeout = std::chrono::milliseconds(2000);
    configuration->csTcpRto = std::chrono::milliseconds(50);
    // The product's read window and prefetch sizes.
    const FileReaderQar::Options product;
    configuration->maxStreamsPerDescriptor = product.maxStreamsPerDescriptor;
    configuration->readRequestsToRemember = product.readRequestsToRemember;
    configuration->minReadWindow = product.readWindow.minimum;
    configuration->maxReadWindow = product.readWindow.maximum;
    configuration->readWindowFactor = product.readWindow.coefficient;
    configuration->readWindowExponent = product.readWindow.exponent;
    configuration->prefetchMinRequestSize = DataAmount(product.prefetchMinRequestSize);
    configuration->prefetchMaxRequestSize = DataAmount(product.prefetchMaxRequestSize);
    if (tune) tune(*configuration);
    MasterClient::Options clientOptions = masterClientOptions(*configuration);
    clientOptions.connection.timing = connectionOptions().timing;
    clientOptions.chunkserverStatistics = &connections_.connections.statistics();
    configurations_.push_back(std::move(configuration));
    master_ = std::make_unique<MasterClient>([] {}, clientOptions);
    master_->initializeSession();
    service_ = std::make_unique<StripePrefetchService>(prefetchWorkers, this->configuration().csHardReadTimeout);
  }

  // The record of the latest startWorld().
  const Configuration& configuration() const { return *configurations_.back(); }

  // A link dropped for a faulty reply comes back at once.
  static MasterConnection::Options connectionOptions() {
    MasterConnection::Options options;
    options.timing.reconnectIntervalStep = milliseconds(5);
    options.timing.reconnectMaxInterval = milliseconds(20);
    return options;
  }

  void stopWorld() {
    if (service_) service_->shutdown();
    service_.reset();
    if (master_) master_->closeSession();
    master_.reset();
    if (world_) world_->stop();
    world_.reset();
  }

  // A file of `length` generated bytes (chunks listed in `holes` read as zeros and have no chunk).
  uint32_t createFile(const std::string& name, uint64_t length, Layout layout, const std::vector<uint32_t>& holes = {}) {
    std::vector<uint8_t> bytes = ChunkContents::generateBytes(static_cast<uint32_t>(length), ++seed_);
    std::vector<std::vector<ChunkPlacement>> layouts;
    const uint64_t chunks = (length + kChunkSize - 1) / kChunkSize;
    for (uint64_t c = 0; c < std::max<uint64_t>(chunks, 1); ++c) {
      const bool hole = std::find(holes.begin(), holes.end(), c) != holes.end();
      if (hole) {
        std::fill(bytes.begin() + c * kChunkSize, bytes.begin() + std::min(length, (c + 1) * kChunkSize), 0);
        layouts.emplace_back();
      } else if (layout == Layout::kStandard) {
        layouts.push_back(TestWorld::standardCopies({c % 6, (c + 1) % 6}));
      } else {
        layouts.push_back(TestWorld::stripe(4, 2, {0, 1, 2, 3, 4, 5}));
      }
    }
    const uint32_t inode = world_->createFile(name, bytes, layouts);
    contents_[inode] = std::move(bytes);
    return inode;
  }
  const std::vector<uint8_t>& contents(uint32_t inode) { return contents_.at(inode); }

  std::shared_ptr<FileReaderQar> makeReader(uint32_t inode, uint8_t mode = 1, Clock& clock = realClock(),
                                            const std::function<void(FileReaderQar::Options&)>& tune = {}) {
    FileReaderQar::Options options = fileReaderQarOptions(configuration());
    if (tune) tune(options);
    return std::make_shared<FileReaderQar>("/file" + std::to_string(inode), inode, mode, *master_, *service_,
                                           options, readResources_.get(), clock);
  }

  struct Read {
    std::vector<uint8_t> bytes;
    bool eof = false;
  };
  static Read read(FileReader& reader, uint64_t offset, uint64_t size, uint64_t readAhead,
                   Clock& clock = realClock(), milliseconds timeout = milliseconds(5000)) {
    Read result;
    result.bytes.resize(size);
    auto [n, eof] = reader.readData(offset, size, readAhead, result.bytes.data(), Timeout(timeout, clock));
    result.bytes.resize(n);
    result.eof = eof;
    return result;
  }
  std::vector<uint8_t> expected(uint32_t inode, uint64_t offset, uint64_t size) {
    const std::vector<uint8_t>& all = contents(inode);
    if (offset >= all.size()) return {};
    const uint64_t end = std::min<uint64_t>(all.size(), offset + size);
    return std::vector<uint8_t>(all.begin() + offset, all.begin() + end);
  }

  size_t readChunkQueries() const { return world_->master()->log().count(op::kReadChunk); }
  size_t chunkserverReads() {
    size_t total = 0;
    for (size_t i = 0; i < world_->chunkserverCount(); ++i) total += world_->chunkserver(i).reads().size();
    return total;
  }

  // Readers queued at the prefetch service live as long as it does, and their clocks with them.
  template <typename C = ManualClock>
  C& newClock() {
    auto clock = std::make_unique<C>();
    C& made = *clock;
    clocks_.push_back(std::move(clock));
    return made;
  }

  std::vector<std::unique_ptr<Clock>> clocks_;
  // Set before startWorld: what the chunkservers' slow blocks wait on (null: the real clock).
  Clock* chunkserverClock_ = nullptr;
  std::unique_ptr<TestWorld> world_;
  // The limiter's rate and burst of master_client_test::makeConfiguration().
  transport_test::TestChunkserverConnections connections_{10, 500};
  // The test client's block pool over those connections; outlives every reader.
  read_test::TestReadResources readResources_{connections_.connections};
  // Every record startWorld() made, the latest last; each outlives the clients built from it.
  std::vector<std::unique_ptr<const Configuration>> configurations_;
  std::unique_ptr<MasterClient> master_;
  std::unique_ptr<StripePrefetchService> service_;
  std::map<uint32_t, std::vector<uint8_t>> contents_;
  uint64_t seed_ = 0x51ED;
};

}  // namespace qar::file_reader_test

#endif  // QAR_TESTS_INTEGRATION_FILE_READER_FIXTURE_H_
