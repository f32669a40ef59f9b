/*
 * Reads a chunk stripe by stripe from chunkservers, with one block reader per chosen chunk part
 * and one multiplexer polling them together. A caller first queues a contiguous range of stripes
 * and then takes them one at a time from the front; the queued range is shared by the methods here
 * and moves forward only when a stripe succeeds. When parts are slow or fail, the read of a stripe
 * opens readers to standby locations, then further connections to the same servers, and takes
 * whichever N distinct parts arrive first. Data parts that did not arrive are rebuilt by erasure
 * coding. Afterwards the readers that delivered become the N readers of the next stripe, and the
 * other locations go back on standby.
 */
#include "read/stripe_reader.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "qar_common/chunk_read_plan.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/string_utils.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/erasure_coding.h"
#include "qar_common/log_rate_limiter.h"
#include "read/read_exceptions.h"
#include "transport/chunkserver_connections.h"

namespace qar {

namespace {

using Counter = std::atomic<unsigned long long>;

// One family of counters: reads of stripe 0 ("first") or of any later stripe ("next").
struct StripeReaderCounters {
  explicit StripeReaderCounters(const std::string& family)
      : total(registerCounter(family, "total")),
        fromParity(registerCounter(family, "from-parity")),
        swiftReadAttempt(registerCounter(family, "swift-read.attempt")),
        swiftReadDone(registerCounter(family, "swift-read.done")),
        immediate(registerCounter(family, "immediate")),
        reconnectAttempt(registerCounter(family, "reconnect.attempt")),
        reconnectDone(registerCounter(family, "reconnect.done")),
        connectTimeoutRecoveryAttempt(registerCounter(family, "connect-timeout-recovery.attempt")),
        connectTimeoutRecoveryDone(registerCounter(family, "connect-timeout-recovery.done")) {}

  // The full name joins both parts, so family "first" and name "swift-read.attempt" give
  // "StripeReader.first.swift-read.attempt".
  static Counter& registerCounter(const std::string& family, const std::string& name) {
    return UsageStats::getInstance().registerCounter("StripeReader." + family + "." + name);
  }

  Counter& total;
  Counter& fromParity;
  Counter& swiftReadAttempt;
  Counter& swiftReadDone;
  Counter& immediate;
  // Counted at most once per stripe, while reconnectDone grows with every round of new
  // connections, so done can exceed attempt.
  Counter& reconnectAttempt;
  Counter& reconnectDone;
  // Counted per reader whose connect timed out, not per stripe.
  Counter& connectTimeoutRecoveryAttempt;
  Counter& connectTimeoutRecoveryDone;
};

struct StripeReaderStatistics {
  StripeReaderCounters first{"first"};
  StripeReaderCounters next{"next"};
};

// A function-local static is built on first use, so a caller running during static initialisation
// still finds the counters registered.
StripeReaderStatistics& statistics() {
  static StripeReaderStatistics gStatistics;
  return gStatistics;
}

// Registered before main, so that the statistics show all eighteen from the start.
[[maybe_unused]] const StripeReaderStatistics& gStripeReaderStatistics = statistics();

// Rounds towards zero: 1999 ns becomes 1 us, and a remainder under 1 us becomes a wait of 0.
std::chrono::microseconds toMicroseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration);
}

std::string serverList(const std::vector<NetworkAddress>& servers) {
  std::string text;
  for (const NetworkAddress& server : servers) {
    if (!text.empty()) {
      text += ", ";
    }
    text += server.toString(':');
  }
  return text;
}

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.StripeReader"});

}  // namespace

// Chooses one location for each of the N parts that make up a stripe and opens a reader for each;
// the rest wait on standby. Throws StripeReaderException when the known locations cannot yield the
// chunk. No stripe is requested yet: that is left to enqueueStripeRequests.
StripeReader::StripeReader(ChunkInfo chunkInfo, const Options& options, const ReadResources& resources,
                           const Clock& clock)
    : chunkId_(chunkInfo.chunkId),
      version_(chunkInfo.version),
      locations_(std::move(chunkInfo.locations)),
      multiplexer_(MasterClient::kMaxChunkPartLocations, resources.connections.memory()),
      options_(options),
      resources_(resources),
      clock_(clock) {
  // A request queued for a reader goes out right before the poll that waits for its answer.
  multiplexer_.setWriteBeforePoll(true);
  ChunkReadPlan plan(locations_);
  if (!plan.isReadable()) {
    throw StripeReaderException("cannot read chunk - not enough parts available");
  }
  ChunkPartLocationChooser chooser(plan.getParts(), resources_.connections.statistics());
  auto [chosen, standby] = chooser.chooseLocations();
  standbyLocations_ = std::move(standby);
  for (const ChunkPartWithAddress& location : chosen) {
    ReaderEntry entry{location, makeBlockReader(location)};
    // The multiplexer is given the address of the BlockReader itself, which stays the same when
    // the entry that owns it is moved into blockReaders_.
    multiplexer_.addConnection(entry.reader.get());
    blockReaders_.push_back(std::move(entry));
  }
  // N, the number of distinct parts that suffice for a stripe. It stays fixed, while blockReaders_
  // may grow beyond it during a read and is cut back to it afterwards.
  blocksInStripe_ = static_cast<uint32_t>(chosen.size());
}

StripeReader::~StripeReader() = default;

std::unique_ptr<BlockReader> StripeReader::makeBlockReader(const ChunkPartWithAddress& location) {
  return std::make_unique<BlockReader>(chunkId_, version_, location.chunkPart, location.address, resources_, clock_);
}

// Extends the outstanding range, which is half-open and has no gaps. With [3, 5) outstanding the
// next call must start at 5, and a count of 2 makes it [3, 7). An empty range may restart at any
// index, even when count is 0.
void StripeReader::enqueueStripeRequests(uint32_t firstStripeIndex, uint32_t count) {
  if (requestedStripeIndexBegin_ == requestedStripeIndexEnd_) {
    requestedStripeIndexBegin_ = firstStripeIndex;
  } else {
    massert(firstStripeIndex == requestedStripeIndexEnd_);
  }
  requestedStripeIndexEnd_ = firstStripeIndex + count;
  if (count == 0) {
    return;
  }
  for (ReaderEntry& entry : blockReaders_) {
    entry.reader->requestBlocks(firstStripeIndex, count);
  }
}

// Pushes the queued requests out without waiting for answers. Returns once every reader is
// connected and has nothing left to send, and throws when the timeout expires first. The
// multiplexer is served once before the first check, so even an expired timeout gets one attempt.
void StripeReader::sendStripeRequests(const Timeout& timeout) {
  auto unsent = [this] {
    return std::any_of(blockReaders_.begin(), blockReaders_.end(), [](const ReaderEntry& entry) {
      return !entry.reader->getSocket().isConnected() || entry.reader->wantSend();
    });
  };
  multiplexer_.handleEvents();
  while (!timeout.expired() && unsent()) {
    multiplexer_.waitAndHandleEvents(toMicroseconds(timeout.remainingTime()));
  }
  if (unsent()) {
    throw Exception("failed to prefetch data for chunk #" + std::to_string(chunkId_));
  }
}

std::pair<uint32_t, uint32_t> StripeReader::requestedStripeRange() const {
  massert(requestedStripeIndexBegin_ <= requestedStripeIndexEnd_);
  return {requestedStripeIndexBegin_, requestedStripeIndexEnd_};
}

// One idle reader is enough, since a stripe needs a block from each of them.
bool StripeReader::isIdle() const {
  return std::any_of(blockReaders_.begin(), blockReaders_.end(),
                     [](const ReaderEntry& entry) { return entry.reader->isIdle(); });
}

bool StripeReader::isStale() const {
  return std::any_of(blockReaders_.begin(), blockReaders_.end(),
                     [](const ReaderEntry& entry) { return entry.reader->isStale(); });
}

void StripeReader::endSession() {
  for (ReaderEntry& entry : blockReaders_) {
    // The multiplexer holds a plain pointer, so the reader leaves it before the entry, and the
    // reader with it, is destroyed.
    multiplexer_.removeConnection(entry.reader.get());
    entry.reader->endSession();
  }
  blockReaders_.clear();
}

// The state of one readNextStripe call: the block map, the clocks and the passes.
class StripeReader::ReadPass {
 public:
  // All clocks start here, so each stripe gets its full time. The stripe index picks the counter
  // family once, before readNextStripe advances it. The first reconnect waits for the read timeout
  // or a multiple of the TCP retransmission timeout, whichever is longer, so that TCP has time to
  // recover a lost packet by itself.
  ReadPass(StripeReader& owner, const Timeout& timeout)
      : owner_(owner),
        counters_(owner.requestedStripeIndexBegin_ == 0 ? statistics().first : statistics().next),
        callerTimeout_(timeout),
        duration_(owner.clock_),
        hardTimeout_(owner.options_.hardReadTimeout, owner.clock_),
        standbyTimeout_(owner.options_.readTimeout, owner.clock_),
        reconnectInterval_(std::max(static_cast<double>(owner.options_.readTimeout.count()),
                                    kReconnectTimeoutToTcpRtoRatio *
                                        static_cast<double>(owner.options_.tcpRto.count()))),
        reconnectTimeout_(intervalTimeout(reconnectInterval_)),
        missingBlocks_(owner.blocksInStripe_) {}

  // Being in the destructor, the measurement also covers stripes that ended in an exception.
  ~ReadPass() {
    owner_.resources_.connections.histograms().readStripe.addMeasurement(duration_.elapsed_us());
  }

  BlockMap& blockMap() { return blockMap_; }

  // Repeats passes until N distinct parts are in; a pass ends the read early only by throwing. A
  // stripe counts as immediate when its last block was there before any pass had polled.
  void run() {
    while (missingBlocks_ > 0) {
      onePass();
      ++pass_;
    }
    if (immediate_) {
      counters_.immediate.fetch_add(1);
    }
  }

  void countTotal() { counters_.total.fetch_add(1); }

  // No reader can have received anything of the stripe yet: each has its request still to send.
  void setNothingArrivedYet(bool nothing) { nothingArrivedYet_ = nothing; }

  // A reader that failed outside a multiplexer pass (on starting its block), as if the pass had
  // reported it.
  void failReader(const MultiplexableException& failure) { handleConnectionFailure(failure); }

 private:
  Timeout intervalTimeout(double microseconds) const {
    return Timeout(std::chrono::nanoseconds(static_cast<int64_t>(microseconds * 1000)), owner_.clock_);
  }

  // One round: check the deadlines, serve the sockets until something happens or the next decision
  // is due, collect finished blocks, then escalate if time has run out. The hard timeout is
  // checked first, so it decides the exception when both have expired.
  void onePass() {
    if (hardTimeout_.expired()) {
      throw ChunkserversUnresponsiveException(
          "reading aborted because the following servers did not respond within the hard read timeout of " +
          durationToString(owner_.options_.hardReadTimeout, DurationFormat::kLong) + ": " +
          serverList(owner_.getServersWithUnfinishedBlocks(blockMap_)));
    }
    if (callerTimeout_.expired()) {
      throw TimeoutException("timeout while reading stripe; the following servers did not respond: " +
                             serverList(owner_.getServersWithUnfinishedBlocks(blockMap_)));
    }

    // The poll must end at the nearest moment that needs action. Before swift reads that is the
    // standby timeout, and once they are active it is the reconnect timeout.
    std::chrono::nanoseconds wait = std::min(callerTimeout_.remainingTime(), hardTimeout_.remainingTime());
    wait = std::min(wait, swiftReadsActive_ ? reconnectTimeout_.remainingTime() : standbyTimeout_.remainingTime());
    for (const ReaderEntry& entry : owner_.blockReaders_) {
      // Readers in recovery state 2 are left out: nothing more is done about their connect
      // timeout, and their overdue time would turn each wait into 0 and make the loop spin.
      if (!entry.failed && !entry.reader->getSocket().isConnected() && entry.recoveryState != 2) {
        // Overdue connects give a negative rest, raised to 0 below: with a limit of 500 ms and 600
        // ms of silence, -100 ms becomes no wait at all.
        auto left = owner_.options_.connectTimeout - entry.reader->timeSinceLastActivity();
        wait = std::min<std::chrono::nanoseconds>(wait, std::max(left, std::chrono::microseconds(0)));
      }
    }

    try {
      // A first pass looks without waiting, unless no reader can have anything to receive yet: a
      // look at the sockets then only costs a failed read per reader before the poll.
      if (pass_ == 0 && !nothingArrivedYet_) {
        owner_.multiplexer_.handleEvents();
      } else {
        waited_ = true;
        owner_.multiplexer_.waitAndHandleEvents(toMicroseconds(wait));
      }
    } catch (const MultiplexableException& failure) {
      // If the failure can be survived the pass goes on, so blocks that other readers have
      // completed are still collected below.
      handleConnectionFailure(failure);
    }

    for (ReaderEntry& entry : owner_.blockReaders_) {
      if (entry.failed) {
        continue;
      }
      BlockInfo& info = blockMap_[entry.location.chunkPart];
      // Several readers may fetch the same part after a swift read or a reconnect. The first
      // complete block wins; a later one finds the part finished, is ignored, and leaves its
      // reader without the delivered mark, so closeExtraConnections drops it.
      if (entry.reader->hasCompleteBlock() && info.state == BlockState::kFetching) {
        info.state = BlockState::kFinished;
        info.block.emplace(entry.reader->getCompleteBlock());
        entry.delivered = true;
        // Each new block restarts the hard timeout, which therefore limits the silence between
        // blocks and not the time for the whole stripe. The caller's timeout is the one that
        // limits the total.
        hardTimeout_.reset();
        if (--missingBlocks_ == 0) {
          immediate_ = !waited_;
          return;
        }
        continue;
      }
      if (entry.reader->getSocket().isConnected() || info.state == BlockState::kFinished) {
        continue;
      }
      if (entry.reader->timeSinceLastActivity() <= owner_.options_.connectTimeout) {
        continue;
      }
      recoverConnect(entry);
    }

    if (!swiftReadsActive_) {
      if (!standbyTimeout_.expired()) {
        return;
      }
      startSwiftReads();
    }
    if (swiftReadsActive_ && reconnectTimeout_.expired()) {
      reconnect();
    }
  }

  // Handles a connect that exceeded its limit. State 0 restarts the reader once if the limiter
  // allows it, and state 1 means that the restart timed out too, so the server is marked failed.
  // State 2 takes no further step, but the reader stays in use should its connection still come
  // up. The first timeout also starts swift reads, whether or not the restart was allowed.
  void recoverConnect(ReaderEntry& entry) {
    switch (entry.recoveryState) {
      case 0:
        counters_.connectTimeoutRecoveryAttempt.fetch_add(1);
        if (owner_.resources_.connections.limiter().canCreateExtraConnections(1)) {
          // The reset drops the earlier requests, so the range is asked for again from the current
          // stripe, and its first block must be started again before it can be collected.
          owner_.restartReader(entry, owner_.requestedStripeIndexBegin_);
          entry.reader->startReceivingBlock();
          entry.recoveryState = 1;
          counters_.connectTimeoutRecoveryDone.fetch_add(1);
        } else {
          entry.recoveryState = 2;
        }
        if (!swiftReadsActive_) {
          startSwiftReads();
        }
        break;
      case 1:
        owner_.resources_.connections.statistics().markFailed(entry.location.address);
        entry.recoveryState = 2;
        break;
      default:
        break;
    }
  }

  // Opens readers to the standby locations of all parts not yet finished, all of them or none, as
  // the limiter decides. With no such location swift reads still count as active, which hands over
  // to the reconnect timeout.
  void startSwiftReads() {
    size_t standby = owner_.countStandbyLocations(blockMap_);
    swiftReadsActive_ = true;
    if (standby == 0) {
      return;
    }
    if (!swiftReadCounted_) {
      counters_.swiftReadAttempt.fetch_add(1);
      swiftReadCounted_ = true;
    }
    if (owner_.resources_.connections.limiter().canCreateExtraConnections(standby)) {
      owner_.addStandbyLocations(blockMap_);
      counters_.swiftReadDone.fetch_add(1);
      reconnectTimeout_.reset();
    } else {
      // Refused by the limiter: falling back to the standby timeout makes a later pass try again
      // after a tenth of the read timeout, for example 100 ms for a read timeout of 1 s.
      swiftReadsActive_ = false;
      standbyTimeout_ = Timeout(owner_.options_.readTimeout / 10, owner_.clock_);
    }
  }

  // Opens an additional connection to each location still being fetched, while the old ones stay
  // open and may yet win. The interval doubles after each round: 1 s, 2 s, 4 s. A refusal leaves
  // it unchanged and retries after a tenth, so 2 s gives a retry after 200 ms.
  void reconnect() {
    if (!reconnectCounted_) {
      counters_.reconnectAttempt.fetch_add(1);
      reconnectCounted_ = true;
    }
    std::vector<ChunkPartWithAddress> active = owner_.getActiveLocations(blockMap_);
    if (owner_.resources_.connections.limiter().canCreateExtraConnections(active.size())) {
      reconnectInterval_ *= 2;
      reconnectTimeout_ = intervalTimeout(reconnectInterval_);
      owner_.reconnectToActiveLocations(blockMap_, active);
      counters_.reconnectDone.fetch_add(1);
    } else {
      reconnectTimeout_ = intervalTimeout(reconnectInterval_ / 10);
    }
  }

  // Takes a failed reader out of the read and decides whether the stripe can still be completed.
  // The entry stays in blockReaders_, marked failed, until closeExtraConnections settles it.
  // Rethrows a failure that belongs to none of the readers.
  void handleConnectionFailure(const MultiplexableException& failure) {
    auto failed = std::find_if(owner_.blockReaders_.begin(), owner_.blockReaders_.end(),
                               [&](const ReaderEntry& entry) {
                                 return entry.reader.get() == failure.multiplexable();
                               });
    if (failed == owner_.blockReaders_.end()) {
      throw failure;
    }
    owner_.multiplexer_.removeConnection(failed->reader.get());
    failed->failed = true;
    // When the caller's version may be outdated, a refusal ends the read at once, so that it can
    // be told apart from lost parts. Otherwise it counts as the failure of one reader.
    if (owner_.options_.versionMayBeOutdated && failed->reader->answeredWrongVersion()) {
      throw ChunkVersionNotCurrentException("cannot read stripe - chunk #" + std::to_string(owner_.chunkId_) +
                                                " version " + std::to_string(owner_.version_) +
                                                " is refused by " + failed->location.address.toString(':'),
                                            failure);
    }
    if (!failed->reader->getSocket().isConnected()) {
      // Its connect was refused or broke off: the server is down as surely as when the connect
      // could not even start. Unmarked, every later reader of the chunk would choose it again and
      // pay a failed connect and a swift read (rationed by the limiter) for each of its parts.
      owner_.resources_.connections.statistics().markFailed(failed->location.address);
    }
    BlockInfo& info = blockMap_[failed->location.chunkPart];
    // A part fails only with its last fetcher: with two readers on it the first failure leaves 1
    // and the state kFetching. The count is left alone for a finished part, whose block is already
    // held.
    if (info.state == BlockState::kFetching && --info.fetchers == 0) {
      info.state = BlockState::kFailed;
    }
    if (!swiftReadsActive_) {
      startSwiftReads();
    }
    // Comes after startSwiftReads, because newly opened standby readers put their parts back to
    // kFetching. With N = 3, one failure leaves 2 usable parts, and a standby parity part makes it
    // 3 again; checking earlier would give up too soon.
    if (!owner_.canFinishReading(blockMap_)) {
      throw StripeReaderException("cannot read stripe - too many errors to complete", failure);
    }
    // A server that is down fails every stripe that has a part on it, in the same words.
    static LogRateLimiter repeatedFailures(LogRateLimiter::kDefaultInterval);
    repeatedFailures.warn(std::string("Exception while reading stripe: ") + failure.what());
  }

  StripeReader& owner_;
  StripeReaderCounters& counters_;
  const Timeout& callerTimeout_;
  BlockMap blockMap_;
  Timer duration_;
  Timeout hardTimeout_;
  Timeout standbyTimeout_;
  double reconnectInterval_;  // microseconds
  Timeout reconnectTimeout_;
  // Counts distinct parts still needed, not readers.
  uint32_t missingBlocks_;
  bool nothingArrivedYet_ = false;
  // Also true when there was no standby location to open; it selects which timeout governs the
  // next step.
  bool swiftReadsActive_ = false;
  bool swiftReadCounted_ = false;
  bool reconnectCounted_ = false;
  bool immediate_ = false;
  // Whether a pass polled.
  bool waited_ = false;
  uint64_t pass_ = 0;
};

// Reads the stripe at the front of the outstanding range, which must not be empty, and each reader
// must have that stripe's block as its next pending one. The range advances only on success; when
// the read throws, its start stays on this stripe.
Stripe StripeReader::readNextStripe(const Timeout& timeout) {
  massert(requestedStripeIndexEnd_ > requestedStripeIndexBegin_);
  for (const ReaderEntry& entry : blockReaders_) {
    massert(entry.reader->hasPendingBlock());
    massert(entry.reader->nextPendingBlockIndex() == requestedStripeIndexBegin_);
  }

  ReadPass pass(*this, timeout);
  pass.countTotal();
  BlockMap& blockMap = pass.blockMap();
  // Starting a block takes what its reader already holds of it: an error status there fails the
  // reader now, once every part is in the map (handling it may open standby readers).
  std::vector<MultiplexableException> failures;
  for (ReaderEntry& entry : blockReaders_) {
    try {
      entry.reader->startReceivingBlock();
    } catch (const Exception& e) {
      failures.emplace_back("error while receiving data from " + entry.location.address.toString(':'), e,
                            entry.reader.get());
    }
    BlockInfo& info = blockMap[entry.location.chunkPart];
    info.state = BlockState::kFetching;
    // Counted even when starting the block failed, because failReader takes the count back below.
    ++info.fetchers;
  }
  for (const auto& [part, locations] : standbyLocations_) {
    // Standby parts need an entry as well: bringLocationsFromStandby walks this map and would
    // otherwise never find them.
    blockMap.try_emplace(part);
  }
  for (const MultiplexableException& failure : failures) {
    pass.failReader(failure);
  }
  // A random reader's stripe: one request, queued just now on every reader.
  pass.setNothingArrivedYet(failures.empty() && std::all_of(blockReaders_.begin(), blockReaders_.end(),
                                                            [](const ReaderEntry& entry) {
                                                              return entry.reader->awaitsOnlyUnsentRequest();
                                                            }));

  pass.run();

  // Must run before the index advances, since it asks restarted readers for the stripes from
  // requestedStripeIndexBegin_ + 1 on.
  closeExtraConnections();
  uint32_t stripeIndex = requestedStripeIndexBegin_++;
  return createStripe(blockMap, stripeIndex);
}

// Tells without reading whether the next stripe is complete in the readers' hands. False when
// nothing is outstanding, after endSession, or while the number of readers differs from N.
bool StripeReader::nextStripeArrived() const {
  if (requestedStripeIndexBegin_ == requestedStripeIndexEnd_ || blockReaders_.size() != blocksInStripe_) {
    return false;
  }
  return std::all_of(blockReaders_.begin(), blockReaders_.end(), [](const ReaderEntry& entry) {
    return !entry.failed && entry.reader->nextBlockArrived();
  });
}

// Turns exactly N finished parts into data blocks in order, and empties the map. Each data part
// that is absent has a parity part in its place.
Stripe StripeReader::createStripe(BlockMap& blockMap, uint32_t stripeIndex) {
  Stripe stripe;
  stripe.reserve(goal_limits::kMaxDataParts);
  // With N = 1 a single finished part is the whole stripe, so nothing needs decoding, whichever
  // part it is.
  if (blocksInStripe_ == 1) {
    for (auto& [part, info] : blockMap) {
      if (info.state == BlockState::kFinished) {
        stripe.append(std::move(*info.block));
        break;
      }
    }
    blockMap.clear();
    return stripe;
  }

  const auto width = static_cast<uint8_t>(blocksInStripe_);
  std::vector<std::unique_ptr<DataCacheBlock>> rebuiltBlocks(blocksInStripe_);
  ErasureCoding coding(blocksInStripe_);
  for (uint8_t k = 0; k < width; ++k) {
    BlockInfo& info = blockMap[ChunkPart::getDataChunkPart(width, k)];
    if (info.state != BlockState::kFinished) {
      auto& block = rebuiltBlocks[k];
      // The block index counts through the chunk: stripe 2 with N = 3 and k = 1 gives block 7.
      block = std::make_unique<DataCacheBlock>(resources_.blockBuffers, 0,
                                               stripeIndex * blocksInStripe_ + k);
      block->offsetInBlock = 0;
      block->sizeInBlock = kQarBlockSize;
      coding.addMissingBlock(ChunkPart::getDataChunkPart(width, k), block->buffer);
    }
  }
  bool anyMissing = std::any_of(rebuiltBlocks.begin(), rebuiltBlocks.end(),
                                [](const auto& block) { return block != nullptr; });
  if (anyMissing) {
    (stripeIndex == 0 ? statistics().first : statistics().next).fromParity.fetch_add(1);
    // All finished parts go in, data and parity alike, as the decoding needs N of them. The blocks
    // are moved into the stripe only afterwards, because the calculation reads their buffers.
    for (const auto& [part, info] : blockMap) {
      if (info.state == BlockState::kFinished) {
        coding.addBlock(part, info.block->buffer);
      }
    }
    coding.calculateMissingDataBlocks();
  }
  for (uint8_t k = 0; k < width; ++k) {
    if (rebuiltBlocks[k]) {
      stripe.append(std::move(*rebuiltBlocks[k]));
    } else {
      stripe.append(std::move(*blockMap[ChunkPart::getDataChunkPart(width, k)].block));
    }
  }
  blockMap.clear();
  return stripe;
}

// Locations of finished parts stay on standby, since another reader for them would gain nothing.
std::vector<ChunkPartWithAddress> StripeReader::bringLocationsFromStandby(const BlockMap& blockMap) {
  std::vector<ChunkPartWithAddress> brought;
  for (const auto& [part, info] : blockMap) {
    if (info.state == BlockState::kFinished) {
      continue;
    }
    for (ChunkPartWithAddress& location : standbyLocations_.extractPartLocations(part)) {
      brought.push_back(location);
    }
  }
  return brought;
}

// Tells the limiter how many connections addStandbyLocations would open, so it has to use the same
// test for unfinished parts.
size_t StripeReader::countStandbyLocations(const BlockMap& blockMap) {
  size_t count = 0;
  for (const auto& [part, locations] : standbyLocations_) {
    auto info = blockMap.find(part);
    if (info == blockMap.end() || info->second.state != BlockState::kFinished) {
      count += locations.size();
    }
  }
  return count;
}

// Asks for the whole outstanding range and not just the current stripe, because this reader may
// replace a slower one for the later stripes. With [4, 9) outstanding it requests 5 stripes from 4
// on.
StripeReader::ReaderEntry& StripeReader::openReaderForOutstandingRange(const ChunkPartWithAddress& location) {
  ReaderEntry entry{location, makeBlockReader(location)};
  entry.reader->requestBlocks(requestedStripeIndexBegin_, requestedStripeIndexEnd_ - requestedStripeIndexBegin_);
  entry.reader->startReceivingBlock();
  multiplexer_.addConnection(entry.reader.get());
  blockReaders_.push_back(std::move(entry));
  return blockReaders_.back();
}

// Gives the entry a new session on the same location. It relies on removeConnection accepting a
// reader that handleConnectionFailure has already taken out. Nothing is requested when the stripe
// just read was the last one outstanding.
void StripeReader::restartReader(ReaderEntry& entry, uint32_t firstStripeIndex) {
  multiplexer_.removeConnection(entry.reader.get());
  entry.reader->resetSession();
  multiplexer_.addConnection(entry.reader.get());
  if (firstStripeIndex < requestedStripeIndexEnd_) {
    entry.reader->requestBlocks(firstStripeIndex, requestedStripeIndexEnd_ - firstStripeIndex);
  }
}

// Every location opened adds a fetcher, so a part with two standby copies gets two, and a part
// that had failed is being fetched again.
void StripeReader::addStandbyLocations(BlockMap& blockMap) {
  for (const ChunkPartWithAddress& location : bringLocationsFromStandby(blockMap)) {
    openReaderForOutstandingRange(location);
    BlockInfo& info = blockMap[location.chunkPart];
    info.state = BlockState::kFetching;
    ++info.fetchers;
  }
}

std::vector<ChunkPartWithAddress> StripeReader::getActiveLocations(const BlockMap& blockMap) const {
  std::vector<ChunkPartWithAddress> active;
  for (const ReaderEntry& entry : blockReaders_) {
    auto info = blockMap.find(entry.location.chunkPart);
    if (info == blockMap.end() || info->second.state != BlockState::kFetching) {
      continue;
    }
    // After an earlier reconnect a location has several readers; listing it once keeps a round to
    // one new connection per location.
    if (std::find(active.begin(), active.end(), entry.location) == active.end()) {
      active.push_back(entry.location);
    }
  }
  return active;
}

void StripeReader::reconnectToActiveLocations(BlockMap& blockMap,
                                              const std::vector<ChunkPartWithAddress>& locations) {
  for (const ChunkPartWithAddress& location : locations) {
    openReaderForOutstandingRange(location);
    BlockInfo& info = blockMap[location.chunkPart];
    // Holds because getActiveLocations picks only parts in this state, and nothing between the two
    // calls collects a block.
    massert(info.state == BlockState::kFetching);
    ++info.fetchers;
  }
}

// Restores the rule of exactly N readers with distinct parts, keeping those that delivered. With
// parts A and B chosen and A slow, a standby part P that delivers first leaves B and P as the
// readers, and A goes on standby. The following stripes are then read from B and P until another
// change.
void StripeReader::closeExtraConnections() {
  for (auto it = blockReaders_.begin(); it != blockReaders_.end();) {
    if (it->delivered) {
      it->delivered = false;
      it->recoveryState = 0;
      if (it->failed) {
        // Its connection broke after it delivered: it stays one of the N readers, on a fresh
        // connection, asked again for the stripes after this one.
        it->failed = false;
        restartReader(*it, requestedStripeIndexBegin_ + 1);
      }
      ++it;
      continue;
    }
    // Slow and failed locations alike return to standby, where a later stripe can try them again.
    standbyLocations_.addLocation(it->location);
    multiplexer_.removeConnection(it->reader.get());
    it = blockReaders_.erase(it);
  }
  massert(blockReaders_.size() == blocksInStripe_);
}

// Counts parts, not readers: any N distinct parts that are finished or still being fetched can
// give the stripe.
bool StripeReader::canFinishReading(const BlockMap& blockMap) const {
  size_t usable = std::count_if(blockMap.begin(), blockMap.end(), [](const auto& item) {
    return item.second.state == BlockState::kFetching || item.second.state == BlockState::kFinished;
  });
  return usable >= blocksInStripe_;
}

std::vector<NetworkAddress> StripeReader::getServersWithUnfinishedBlocks(const BlockMap& blockMap) const {
  std::vector<NetworkAddress> servers;
  for (const ReaderEntry& entry : blockReaders_) {
    auto info = blockMap.find(entry.location.chunkPart);
    if (info != blockMap.end() && info->second.state == BlockState::kFetching) {
      servers.push_back(entry.location.address);
    }
  }
  // Sorting brings equal addresses together for unique, so a server with several readers or parts
  // is named once in the error text.
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  return servers;
}

}  // namespace qar
