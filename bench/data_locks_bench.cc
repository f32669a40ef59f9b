// The data service's locks against a test master on loopback: a range lock and its unlock against
// the two raw master updates they cost, a whole-file lock and unlock against the raw pair, and a
// read's test against other sessions' mandatory ranges (0, 16 and 1,000 of them) against a read
// with no lock state at all. Compare each row with its reference in the same run.
#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_setup.h"
#include "config/configuration.h"
#include "data/data_environment.h"
#include "data/data_service.h"
#include "data/data_service_implementation.h"
#include "diagnostics/replay_log.h"
#include "integration/data_service_test_peer.h"
#include "master/master_client.h"
#include "qar_common/caller.h"
#include "testbed/master/lock_notices.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_master.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"

using namespace qar;
using namespace qar::testbed;

namespace {

// A reader that answers at once with zeros: what is measured is the data service around it.
class ZeroReader : public FileReader {
 public:
  ZeroReader(MasterClient& master, const std::string& path, uint32_t inode, uint8_t mode)
      : FileReader(master, path, inode, mode) {}
  ReadResult readData(uint64_t, uint64_t size, uint64_t, uint8_t* buffer, Timeout) override {
    std::fill_n(buffer, size, 0);
    return {size, false};
  }
  FileReaderInfo getInfo() const override { return FileReaderInfo(); }
};

// One master, one session and its data service for the whole run; one file per benchmark.
struct Setup {
  Setup() {
    apr_initialize();
    master = std::make_unique<TestMaster>(bench::quietMasterOptions());
    handlers = installMetadataHandlers(*master);
    master->start();
    record = bench::sessionConfiguration(master->port());
    client = bench::makeMasterClient(*record, &chunkservers);
    client->initializeSession();
    DataService::Options o;
    o.requestTimeout = std::chrono::seconds(10);
    o.stripePrefetchThreads = 1;
    o.writeCache.writeBuffersMaxSize = 64 << 20;
    o.writeCache.writeBuffersInodeSizeSoftLimit = 4 << 20;
    o.writeCache.writebackThreads = 1;
    o.writeCache.requestTimeout = std::chrono::seconds(10);
    o.readerFactory = [this](const std::string& path, uint32_t inode, uint8_t mode, bool) {
      return std::make_shared<ZeroReader>(*client, path, inode, mode);
    };
    environment = std::make_unique<DataEnvironment>(chunkservers.connections,
                                                    &record->checkReadCrc, realClock());
    service = std::make_unique<DataService>(*client, replayLog, LockSemantics::kPosix, *environment, o);
  }
  ~Setup() {
    service.reset();
    client->closeSession();
    client.reset();
    master->stop();
  }

  // A new file, opened; its inode and descriptor.
  std::pair<uint32_t, uint64_t> openNewFile() {
    uint32_t inode = 0;
    handlers->model().create(1, "f" + std::to_string(++files), 'f', 0644, 0, 0, inode);
    return {inode, service
                       ->open(Caller::client(), inode, "/f" + std::to_string(files), 1 | DataService::kNoReadAheadModes,
                              SharingInfo())
                       .descriptor};
  }

  std::unique_ptr<TestMaster> master;
  std::shared_ptr<MetadataHandlers> handlers;
  bench::BenchChunkservers chunkservers;
  // What the components below are built from; outlives them.
  std::unique_ptr<Configuration> record;
  std::unique_ptr<MasterClient> client;
  ReplayLog replayLog;
  std::unique_ptr<DataEnvironment> environment;
  std::unique_ptr<DataService> service;
  int files = 0;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_LockFileRangeAndUnlock(benchmark::State& state) {
  Setup& s = setup();
  const auto [inode, d] = s.openNewFile();
  for (auto _ : state) {
    s.service->lockFileRange(Caller::client(), d, 1, FileLockMode::kExclusive, BlockingMode::kNonBlocking,
                             MandatoryMode::kAdvisory, 0, 100);
    s.service->unlockFileRange(Caller::client(), d, 1, 0, 100);
  }
  s.service->release(Caller::client(), d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockFileRangeAndUnlock)->UseRealTime();

// Reference: the two master updates alone.
void BM_RawUpdateRangeLocksTwice(benchmark::State& state) {
  Setup& s = setup();
  const auto [inode, d] = s.openNewFile();
  const std::vector<LockedRange> locked{
      LockedRange(0, 100, FileLockMode::kExclusive, LockSemantics::kPosix, MandatoryMode::kAdvisory)};
  for (auto _ : state) {
    s.client->updateRangeLocks(inode, BlockingMode::kNonBlocking, locked);
    s.client->updateRangeLocks(inode, BlockingMode::kNonBlocking, {});
  }
  s.service->release(Caller::client(), d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawUpdateRangeLocksTwice)->UseRealTime();

void BM_LockFileAndUnlock(benchmark::State& state) {
  Setup& s = setup();
  const auto [inode, d] = s.openNewFile();
  for (auto _ : state) {
    s.service->lockFile(Caller::client(), d, FileLockMode::kExclusive, BlockingMode::kNonBlocking);
    s.service->unlockFile(Caller::client(), d);
  }
  s.service->release(Caller::client(), d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockFileAndUnlock)->UseRealTime();

// Reference: the master's lock and unlock alone.
void BM_RawLockFileAndUnlock(benchmark::State& state) {
  Setup& s = setup();
  const auto [inode, d] = s.openNewFile();
  for (auto _ : state) {
    s.client->lockFile(inode, FileLockMode::kExclusive, BlockingMode::kNonBlocking);
    s.client->unlockFile(inode);
  }
  s.service->release(Caller::client(), d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLockFileAndUnlock)->UseRealTime();

// 4 KiB reads past every mandatory range of another session. Argument -1 (the reference): the
// inode has no lock state; n >= 0: the master reported n shared mandatory ranges of one session.
void BM_PreadWithRemoteMandatoryRanges(benchmark::State& state) {
  Setup& s = setup();
  const auto [inode, d] = s.openNewFile();
  const int64_t ranges = state.range(0);
  if (ranges >= 0) {
    MandatoryLocksNotice notice{inode, 1, 0, {}};
    std::vector<NodeRange>& list = notice.locks[999999];
    for (int64_t i = 0; i < ranges; ++i) {
      list.push_back(NodeRange{LockedRange::kMandatoryFlag | LockedRange::kSharedFlag, uint64_t(i) * 20,
                               uint64_t(i) * 20 + 10});
    }
    s.master->lockNotices().pushMandatoryLocksChanged(s.client->currentSessionId(), notice);
    while (DataServiceImplementationTestPeer(*s.service).remoteMandatoryLocks(inode).empty()) {
      std::this_thread::yield();
    }
  }
  std::vector<uint8_t> buffer(4096);
  const uint64_t offset = 1 << 20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.service->pread(Caller::client(), d, offset, buffer.size(), buffer.data()));
  }
  s.service->release(Caller::client(), d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreadWithRemoteMandatoryRanges)->Arg(-1)->Arg(0)->Arg(16)->Arg(1000)->UseRealTime();

}  // namespace
