/*
 * Turns queued blocks into write messages on one asynchronous connection and matches the
 * chunkserver's statuses to them. The constructor only builds the init message; as long as
 * initPacket_ holds it, no block has been queued, and the first enqueueBlock sends it ahead of the
 * data. From then on pendingWrites_ carries the state: entries in it make the writer want to
 * receive, handleStatus takes them out, and endSession uses what is left to decide whether the
 * socket may be pooled.
 */
#include "write/block_writer.h"

#include <utility>

#include "qar_common/core/chunkserver_messages.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/usage_stats.h"
#include "write/write_exceptions.h"

namespace qar {

namespace {

struct BlockWriterStatistics {
  WatchStats::Watch& pendingRequests = WatchStats::getInstance().registerWatch("BlockWriter.requests.pending");
  UsageStats::Counter& closedSockets = UsageStats::getInstance().registerCounter("BlockWriter.closed-sockets");
};

// The local static is built at the first call, so it is ready even for a caller that runs during
// static initialisation.
BlockWriterStatistics& statistics() {
  static BlockWriterStatistics gStatistics;
  return gStatistics;
}

// Registered before main, so that the statistics list them from the start.
[[maybe_unused]] const BlockWriterStatistics& gBlockWriterStatistics = statistics();

// Data writes count from 1, so the init's entry has an id apart from theirs.
constexpr uint32_t kInitWriteId = 0;

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.MultiplexableBlockWriter",
});

}  // namespace

// Inside the initialisers, `callback` means the parameter, which hides the member of the same
// name.
MultiplexableBlockWriter::PendingWriteEntry::PendingWriteEntry(Callback callback)
    : callback(std::move(callback)), pending(statistics().pendingRequests) {}

// The last element of the chain is the server to connect to: for A, B, C the writer connects to C
// and names A and B in the init message.
MultiplexableBlockWriter::MultiplexableBlockWriter(uint64_t chunkId, uint32_t chunkVersion,
                                                   std::vector<ChunkPartWithAddress> chain, const Clock& clock,
                                                   ConnectionPool& connectionPool)
    : chunkId_(chunkId), connectionPool_(connectionPool) {
  massert(!chain.empty());
  // A copy, because pop_back below destroys the element.
  const ChunkPartWithAddress last = chain.back();
  chunkPart_ = last.chunkPart;
  address_ = last.address;
  connection_ = std::make_unique<QarAsyncConnection>(connectionPool_.getConnection(address_), clock);
  chain.pop_back();
  std::vector<NetworkAddress> others;
  others.reserve(chain.size());
  for (const ChunkPartWithAddress& location : chain) {
    // The init message carries a single part for the whole chain.
    massert(location.chunkPart == chunkPart_);
    others.push_back(location.address);
  }
  initPacket_ = cltocs::writeInit::build(chunkId_, chunkVersion, chunkPart_, others);
}

MultiplexableBlockWriter::~MultiplexableBlockWriter() {
  // A socket still connected here closes with the writer and is counted; endSession moves a pooled
  // one out beforehand.
  if (connection_->getSocket().isConnected()) {
    statistics().closedSockets.fetch_add(1);
  }
  // Pending entries go without their callbacks; queued messages go with the connection.
  pendingWrites_.clear();
}

void MultiplexableBlockWriter::enqueueBlock(std::shared_ptr<DataCacheBlock> block, uint32_t crc, Callback callback) {
  massert(block != nullptr && block->sizeInBlock > 0);
  const uint32_t writeId = nextWriteId_++;
  // The index is counted in stripes: with 3 blocks in a stripe, block 7 of the chunk is block 7 /
  // 3 = 2 of the part.
  const auto blockInPart = static_cast<uint16_t>(block->blockIndex / chunkPart_.blocksInStripe());
  // The header reads the block's fields, so it is built before the pointer is moved away below.
  NetworkPacket header = cltocs::writeData::buildHead(block->sizeInBlock, chunkId_, writeId, blockInPart,
                                                      block->offsetInBlock, block->sizeInBlock,
                                                      CrcPolynomial::kCrc32C, crc);
  if (initPacket_) {
    connection_->enqueuePacket(std::move(*initPacket_));
    initPacket_.reset();
    // The init gets a status too. Without this entry, handleStatus would reject that status as an
    // unexpected write ID.
    pendingWrites_.try_emplace(kInitWriteId, Callback([] {}));
  }
  // The header and the bytes form one message, so nothing may be queued between them.
  connection_->enqueuePacket(std::move(header));
  connection_->enqueueObject(std::move(block));
  pendingWrites_.try_emplace(writeId, std::move(callback));
}

void MultiplexableBlockWriter::receiveData() {
  try {
    connection_->receiveData();
    // One receive can complete several packets, so the loop handles them all. An Exception from
    // handleStatus, or from a callback it runs, is wrapped below as well.
    while (connection_->hasReceivedPacket()) {
      handleStatus(connection_->getReceivedPacket());
    }
  } catch (const Exception& e) {
    throw BlockWriterException(failureContext(), e);
  }
}

void MultiplexableBlockWriter::handleStatus(const NetworkPacket& packet) {
  uint64_t chunkId = 0;
  uint32_t writeId = 0;
  QarStatus status = QarStatus::kOk;
  try {
    cstocl::writeStatus::deserialize(packet, chunkId, writeId, status);
  } catch (const Exception& e) {
    throw BlockWriterException("received malformed cstocl::writeStatus", e);
  }
  if (chunkId != chunkId_) {
    throw BlockWriterException("invalid chunk ID in cstocl::writeStatus");
  }
  // Checked before the write ID, so an error status fails the session even when its ID matches no
  // pending write.
  if (status != QarStatus::kOk) {
    throw BlockWriterException("chunkserver reported an error", status);
  }
  auto entry = pendingWrites_.find(writeId);
  if (entry == pendingWrites_.end()) {
    throw BlockWriterException("unexpected write ID in cstocl::writeStatus");
  }
  // The entry is still in the map while its callback runs, so the write counts as pending there.
  // If the callback queues another block, the iterator stays valid, as inserting into a std::map
  // does not disturb it.
  entry->second.callback();
  pendingWrites_.erase(entry);
}

void MultiplexableBlockWriter::sendData() {
  try {
    connection_->sendData();
  } catch (const Exception& e) {
    throw BlockWriterException(failureContext(), e);
  }
}

std::chrono::microseconds MultiplexableBlockWriter::timeSinceDataReceived() const {
  return connection_->timeSinceDataReceived();
}

std::chrono::microseconds MultiplexableBlockWriter::timeSinceDataSent() const {
  return connection_->timeSinceDataSent();
}

// The ids come in ascending order, with the init's 0 first while it is pending.
std::vector<uint32_t> MultiplexableBlockWriter::pendingWriteIds() const {
  std::vector<uint32_t> ids;
  for (const auto& [id, entry] : pendingWrites_) {
    ids.push_back(id);
  }
  return ids;
}

std::string MultiplexableBlockWriter::failureContext() const {
  return "error encountered when writing " + chunkPart_.toString() + " part of chunk " + std::to_string(chunkId_) +
         " to " + address_.toString();
}

void MultiplexableBlockWriter::endSession() {
  // Statuses come in any order and callers wait for the data writes only, so the init's status may
  // still be on its way.
  const bool initStatusOutstanding = pendingWrites_.size() == 1 && pendingWrites_.count(kInitWriteId) == 1;
  // Pending ids {} and {0} pass; {1} or {0, 1} means that a data write is unfinished.
  massert(pendingWrites_.empty() || initStatusOutstanding);
  AprSocket& socket = connection_->getSocket();
  if (!socket.isConnected()) {
    return;
  }
  // If the init was never queued, the chunkserver knows of no session to end, and the unused
  // socket may still be pooled.
  if (!initPacket_) {
    connection_->sendPacketNow(cltocs::writeEnd::build(chunkId_), kEndMessageTimeout);
  }
  if (initStatusOutstanding) {
    // A late status must not reach the next session on this socket: it is closed with the writer.
    return;
  }
  // An idle time of exactly the limit still allows pooling.
  if (connection_->timeSinceLastActivity() > kPoolingIdleLimit) {
    return;
  }
  connectionPool_.putConnection(std::move(socket));
}

}  // namespace qar
