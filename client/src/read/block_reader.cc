/*
 * Reads blocks of one chunk part from one chunkserver over a connection that need not block.
 * requestBlocks queues a request, startReceivingBlock prepares a buffer, and receiveData moves a
 * state machine through data head, block and, after a request's last block, status, until
 * getCompleteBlock can hand the block out. Reads are scattered: bytes past the current piece land
 * in carry_ and are used up before the socket is read again. Protocol errors throw
 * ConnectionException; resetSession then starts over on another connection.
 */
#include "read/block_reader.h"

#include <apr_portable.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/serialization.h"
#include "qar_common/core/usage_stats.h"
#include "read/read_exceptions.h"
#include "transport/chunkserver_connections.h"

namespace qar {

namespace {

struct BlockReaderStatistics {
  UsageStats::Counter& requested = UsageStats::getInstance().registerCounter("BlockReader.blocks.requested");
  UsageStats::Counter& fetched = UsageStats::getInstance().registerCounter("BlockReader.blocks.fetched");
  UsageStats::Counter& notFetched = UsageStats::getInstance().registerCounter("BlockReader.blocks.not-fetched");
  UsageStats::Counter& dropped = UsageStats::getInstance().registerCounter("BlockReader.blocks.dropped");
  UsageStats::Counter& used = UsageStats::getInstance().registerCounter("BlockReader.blocks.used");
  UsageStats::Counter& closedSockets = UsageStats::getInstance().registerCounter("BlockReader.closed-sockets");
  WatchStats::Watch& pendingRequests = WatchStats::getInstance().registerWatch("BlockReader.requests.pending");
};

// The static is built on first use, whichever comes first: the global below or a call from
// elsewhere.
BlockReaderStatistics& statistics() {
  static BlockReaderStatistics gStatistics;
  return gStatistics;
}

// Registered before main, so that the statistics list every counter from the start.
[[maybe_unused]] const BlockReaderStatistics& gBlockReaderStatistics = statistics();

std::string hex(uint32_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// The failure is recorded against the address before the same exception goes on to the caller, so
// connection statistics know about servers that could not be reached.
AprSocket connectTo(ChunkserverConnections& connections, const NetworkAddress& address) {
  try {
    return connections.pool().getConnection(address);
  } catch (const Exception&) {
    connections.statistics().markFailed(address);
    throw;
  }
}

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.BlockReader"});

}  // namespace

BlockReader::PendingRequestStatus::PendingRequestStatus(uint32_t firstBlock, uint32_t blockCount)
    : nextBlock(firstBlock), blocksRemaining(blockCount), pendingRequests(statistics().pendingRequests) {}

// If connectTo throws, the constructor does not finish and the destructor does not run. The
// connection may still be in progress afterwards; doneConnecting completes it.
BlockReader::BlockReader(uint64_t chunkId, uint32_t chunkVersion, const ChunkPart& chunkPart,
                         const NetworkAddress& address, const ReadResources& resources, const Clock& clock)
    : chunkId_(chunkId),
      chunkVersion_(chunkVersion),
      chunkPart_(chunkPart),
      address_(address),
      resources_(resources),
      socket_(connectTo(resources.connections, address)),
      lastReceive_(clock),
      lastSend_(clock),
      packetWriter_(std::make_unique<PacketWriter>(socket_)) {}

BlockReader::~BlockReader() {
  dropRequestsAndBlocks();
  // A socket still connected here did not go back to the connection pool through endSession, and
  // counts as closed.
  if (socket_.isConnected()) {
    statistics().closedSockets.fetch_add(1);
  }
}

// May be called again before earlier requests are answered, but not in the middle of a block.
// Answers are matched to requests in the order of sending. Offsets are bytes within the part:
// block 3 asks from 196608.
void BlockReader::requestBlocks(uint32_t firstBlock, uint32_t blockCount) {
  massert(state_ == ReadOperationState::kFinished);
  massert(blockCount > 0);
  packetWriter_->sendPacket(cltocs::read::build(chunkId_, chunkVersion_, chunkPart_,
                                                /*readOffset=*/firstBlock * kQarBlockSize,
                                                /*readSize=*/blockCount * kQarBlockSize,
                                                /*acceptedCrcPolynomials=*/kAcceptedCrcPolynomials));
  // Recorded after sendPacket, so a request that throws there leaves nothing waiting for an
  // answer.
  pendingRequests_.emplace_back(firstBlock, blockCount);
  statistics().requested.fetch_add(blockCount);
}

// Needs a pending request and the previous block finished. The buffer is tagged with the block's
// place in the chunk, while nextBlock counts within the part.
void BlockReader::startReceivingBlock() {
  massert(hasPendingBlock());
  massert(state_ == ReadOperationState::kFinished);
  massert(pendingRequests_.front().blocksRemaining > 0);
  // A block that was never handed out (after a failure) goes back to the pool here.
  currentBlock_.reset();
  currentBlock_.emplace(resources_.blockBuffers, /*chunkIndex=*/0,
                        /*blockIndex=*/chunkBlockIndex(pendingRequests_.front().nextBlock));
  moveTo(ReadOperationState::kReceivingReadDataMessage);
  // A carried head never completes its block (the block's bytes are still in the socket, which a
  // poll reports); a status carried in its place ends the request here.
  while (carried() > 0 && state_ != ReadOperationState::kFinished) {
    takeCarried();
  }
}

// Tells whether the next block can be completed without waiting for the network. False may also
// mean that it could not be found out, so the caller must be ready to wait.
bool BlockReader::nextBlockArrived() const {
  if (hasCompleteBlock()) return true;
  if (state_ != ReadOperationState::kFinished || !hasPendingBlock() || !socket_.isConnected()) return false;
  uint64_t needed = uint64_t{kReadDataHeadSize} + kQarBlockSize;
  // The last block of a request is held back until its status has come, so the status has to be
  // there too.
  if (pendingRequests_.front().blocksRemaining == 1) needed += kReadStatusPacketSize;
  // knownInSocket_ is a lower bound from the last query, reduced by what was read since; while it
  // is enough, the system call is saved.
  if (knownInSocket_ + carried() >= needed) return true;
  apr_os_sock_t descriptor = -1;
  if (apr_os_sock_get(&descriptor, socket_.aprSocket()) != APR_SUCCESS) return false;
  int waiting = 0;
  if (::ioctl(descriptor, FIONREAD, &waiting) != 0) return false;
  knownInSocket_ = static_cast<uint64_t>(std::max(waiting, 0));
  return knownInSocket_ + carried() >= needed;
}

// The index is within the part, not the chunk; a request must be pending.
uint32_t BlockReader::nextPendingBlockIndex() const {
  massert(!pendingRequests_.empty());
  massert(pendingRequests_.front().blocksRemaining > 0);
  return pendingRequests_.front().nextBlock;
}

DataCacheBlock BlockReader::getCompleteBlock() {
  massert(!completeBlocks_.empty());
  DataCacheBlock block = std::move(completeBlocks_.front());
  // Blocks leave in the order in which they were completed.
  completeBlocks_.erase(completeBlocks_.begin());
  statistics().used.fetch_add(1);
  return block;
}

void BlockReader::resetSession() {
  // Connects into a local first: if that throws, the old session and its requests are left as they
  // were.
  AprSocket socket = connectTo(resources_.connections, address_);
  socket_ = std::move(socket);
  packetWriter_ = std::make_unique<PacketWriter>(socket_);
  dropRequestsAndBlocks();
  currentBlock_.reset();
  // The next moveTo asserts that nothing is left of the previous piece, so a block broken off half
  // way must be cleared here. Carried bytes and the known socket count belong to the old
  // connection and go too.
  bytesLeft_ = 0;
  carryBegin_ = carryEnd_ = 0;
  knownInSocket_ = 0;
  lastReceive_.reset();
  lastSend_.reset();
  answeredWrongVersion_ = false;
  state_ = ReadOperationState::kFinished;
}

// Keeps the statistics straight when work is thrown away. With 5 blocks requested and 2 of them
// complete but not taken, 3 count as not fetched and 2 as dropped.
void BlockReader::dropRequestsAndBlocks() {
  uint64_t notFetched = 0;
  for (const PendingRequestStatus& request : pendingRequests_) {
    notFetched += request.blocksRemaining;
  }
  statistics().notFetched.fetch_add(notFetched);
  statistics().dropped.fetch_add(completeBlocks_.size());
  pendingRequests_.clear();
  completeBlocks_.clear();
}

void BlockReader::endSession() {
  // Carried bytes answer nothing asked: such a connection is out of step and not for another reader.
  if (socket_.isConnected() && pendingRequests_.empty() && carried() == 0 &&
      timeSinceLastActivity() <= kStaleTime) {
    resources_.connections.pool().putConnection(std::move(socket_));
  }
}

void BlockReader::doneConnecting() {
  socket_.doneConnecting();
  // Marked here and not in connectTo, because a connection handed out there may still be under
  // way.
  resources_.connections.statistics().markConnected(address_);
}

bool BlockReader::wantReceive() { return socket_.isConnected() && state_ != ReadOperationState::kFinished; }

bool BlockReader::wantSend() { return packetWriter_->hasPendingData(); }

void BlockReader::sendData() {
  packetWriter_->writeData();
  lastSend_.reset();
}

std::chrono::microseconds BlockReader::timeSinceDataReceived() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(lastReceive_.elapsedTime());
}

std::chrono::microseconds BlockReader::timeSinceDataSent() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(lastSend_.elapsedTime());
}

// Sets where the next bytes go and how many are due. The piece before must be complete, or its
// missing bytes would be taken from the new one.
void BlockReader::moveTo(ReadOperationState state) {
  massert(bytesLeft_ == 0);
  state_ = state;
  headerChecked_ = false;
  switch (state) {
    case ReadOperationState::kReceivingReadStatusMessage:
      receiveBufferSize_ = kReadStatusPacketSize;
      receivePointer_ = receiveBuffer_.data();
      bytesLeft_ = kReadStatusPacketSize;
      break;
    case ReadOperationState::kReceivingReadDataMessage:
      receiveBufferSize_ = kReadDataHeadSize;
      receivePointer_ = receiveBuffer_.data();
      bytesLeft_ = kReadDataHeadSize;
      break;
    case ReadOperationState::kReceivingDataBlock: {
      massert(currentBlock_.has_value());
      currentBlock_->offsetInBlock = 0;
      currentBlock_->sizeInBlock = kQarBlockSize;
      // The block is received straight into the buffer that is later handed out, so its bytes are
      // not copied.
      receivePointer_ = currentBlock_->buffer.data();
      bytesLeft_ = kQarBlockSize;
      break;
    }
    case ReadOperationState::kFinished:
      receivePointer_ = nullptr;
      break;
  }
}

// Turns a block number within the part into one within the chunk. With a stripe of 3, block 5 of
// data part 1 is 5 * 3 + 1 = 16; a parity part has no place of its own and gets the stripe's first
// block, 15.
uint32_t BlockReader::chunkBlockIndex(uint32_t partBlock) const {
  if (chunkPart_.isStandard()) {
    return partBlock;
  }
  const uint32_t width = chunkPart_.blocksInStripe();
  if (chunkPart_.isErasureParity()) {
    return partBlock * width;
  }
  return partBlock * width + chunkPart_.dataPartNumber();
}

// Bytes of the current head or status so far; it means nothing while a block is received, since
// receiveBufferSize_ does not describe the block.
uint32_t BlockReader::receivedInBuffer() const { return receiveBufferSize_ - bytesLeft_; }

// Goes on until one block is finished or the socket has run dry. The state must not be finished on
// entry, so startReceivingBlock comes first.
void BlockReader::receiveData() {
  massert(state_ != ReadOperationState::kFinished);
  bool socketMayHoldMore = true;
  while (state_ != ReadOperationState::kFinished) {
    if (carried() > 0) {
      takeCarried();
      continue;
    }
    // The last read did not fill its buffers, so another would find nothing; the caller has to
    // poll before calling again.
    if (!socketMayHoldMore) {
      return;
    }
    socketMayHoldMore = receiveFromSocket();
  }
}

void BlockReader::takeCarried() {
  // Stops at the end of the current piece, since advance may then point receivePointer_ at other
  // memory.
  const uint32_t count = std::min(carried(), bytesLeft_);
  std::memcpy(receivePointer_, carry_.data() + carryBegin_, count);
  carryBegin_ += count;
  advance(count);
}

// Does one scattered read and passes its bytes on piece by piece. It overwrites carry_, so it must
// be called with nothing carried, as receiveData does. Returns whether all buffers were filled, in
// which case the socket may hold more.
bool BlockReader::receiveFromSocket() {
  std::array<iovec, 3> buffers{};
  int count = 0;
  buffers[count++] = {receivePointer_, bytesLeft_};
  // While a head is received its block may follow in the same read. Should the head turn out to be a
  // status, the bytes that went into the block are dropped: a status in place of data ends the
  // connection's use anyway.
  const bool blockFollows = state_ == ReadOperationState::kReceivingReadDataMessage;
  if (blockFollows) {
    buffers[count++] = {currentBlock_->buffer.data(), kQarBlockSize};
  }
  buffers[count++] = {carry_.data(), kCarrySize};
  uint64_t capacity = 0;
  for (int i = 0; i < count; ++i) {
    capacity += buffers[i].iov_len;
  }
  carryBegin_ = carryEnd_ = 0;
  const uint32_t received = socket_.readv(buffers.data(), count);
  // Clamped, because more may have arrived since the last query than was known then; a plain
  // subtraction would wrap round.
  knownInSocket_ -= std::min<uint64_t>(knownInSocket_, received);
  lastReceive_.reset();
  uint32_t rest = received;
  const uint32_t piece = std::min(rest, bytesLeft_);
  rest -= piece;
  // Completing the head here moves the state on to the block, whose first bytes the same read has
  // already put in place.
  advance(piece);
  if (blockFollows && rest > 0) {
    // The head was whole and (else it would have thrown) a data head: its block is being received.
    massert(state_ == ReadOperationState::kReceivingDataBlock);
    const uint32_t block = std::min(rest, kQarBlockSize);
    rest -= block;
    advance(block);
  }
  // readv fills the buffers in order, so what is left over lies at the start of carry_.
  carryEnd_ = rest;
  return received == capacity;
}

void BlockReader::advance(uint32_t count) {
  receivePointer_ += count;
  bytesLeft_ -= count;
  // The header is checked as soon as it is whole, so that a wrong type or length fails at once
  // instead of waiting for bytes that may not come. Block bytes carry no header.
  if (state_ != ReadOperationState::kReceivingDataBlock && !headerChecked_ &&
      receivedInBuffer() >= PacketHeader::kSize) {
    checkReceivedHeader();
  }
  // Tested after the header check, which may have switched to the shorter status message and
  // changed bytesLeft_.
  if (bytesLeft_ == 0) {
    switch (state_) {
      case ReadOperationState::kReceivingReadStatusMessage:
        processReadStatus();
        break;
      case ReadOperationState::kReceivingReadDataMessage:
        processReadDataHead();
        break;
      case ReadOperationState::kReceivingDataBlock:
        processDataBlock();
        break;
      case ReadOperationState::kFinished:
        break;
    }
  }
}

void BlockReader::checkReceivedHeader() {
  headerChecked_ = true;
  PacketHeader header;
  deserialize(receiveBuffer_.data(), PacketHeader::kSize, header);
  if (header.type == cstocl::readStatus::kType) {
    constexpr uint32_t kExpected = kReadStatusPacketSize - PacketHeader::kSize;
    // The length in a header does not count the header itself.
    if (header.length != kExpected) {
      throw ConnectionException("wrong length of cstocl::readStatus message from chunkserver, (length: " +
                                std::to_string(header.length) + ", expected: " + std::to_string(kExpected) + ")");
    }
    if (state_ == ReadOperationState::kReceivingReadDataMessage) {
      // A status where a data message was due: it ends the request (with an error, or too early).
      // Bytes received past the status are dropped; the connection is abandoned after it anyway.
      const uint32_t kept = std::min(receivedInBuffer(), kReadStatusPacketSize);
      // Set by hand and not through moveTo, which would assert on the unfinished head and point
      // back to the start of the buffer. If the status is whole already, bytesLeft_ becomes 0 and
      // advance processes it straight away.
      state_ = ReadOperationState::kReceivingReadStatusMessage;
      receiveBufferSize_ = kReadStatusPacketSize;
      receivePointer_ = receiveBuffer_.data() + kept;
      bytesLeft_ = kReadStatusPacketSize - kept;
    }
  } else if (header.type == cstocl::readData::kType) {
    if (header.length != kReadDataLength) {
      throw ConnectionException("wrong length of cstocl::readData message from chunkserver, (length: " +
                                std::to_string(header.length) + ", expected: " + std::to_string(kReadDataLength) +
                                ")");
    }
    if (state_ == ReadOperationState::kReceivingReadStatusMessage) {
      throw ConnectionException(
          "Unexpected cstocl::readData message received from chunkserver while waiting for cstocl::readStatus");
    }
  } else {
    throw ConnectionException("unknown message 0x" + hex(header.type) + " sent by chunkserver");
  }
}

// Checks the head against the front request before a byte of the block is accounted for. Any
// mismatch throws, as the stream can no longer be matched to what was asked.
void BlockReader::processReadDataHead() {
  uint64_t chunkId = 0;
  uint32_t readOffset = 0;
  uint32_t readSize = 0;
  CrcPolynomial crcPolynomial = CrcPolynomial::kCrc32C;
  uint32_t crc = 0;
  cstocl::readData::deserialize(receiveBuffer_.data(), kReadDataHeadSize, chunkId, readOffset, readSize,
                                crcPolynomial, crc);
  if (chunkId != chunkId_) {
    throw ConnectionException(
        "Malformed cstocl::readData message from chunkserver, incorrect chunk ID (got: " + std::to_string(chunkId) +
        ", expected: " + std::to_string(chunkId_) + ")");
  }
  if (readSize != kQarBlockSize) {
    throw ConnectionException("Malformed cstocl::readData message from chunkserver, incorrect size (got: " +
                              std::to_string(readSize) + ", expected: " + std::to_string(kQarBlockSize) + ")");
  }
  // nextBlock moves on with each block, so blocks must come in order and without gaps: a request
  // from block 3 expects offset 196608, then 262144.
  const uint64_t expectedOffset = uint64_t{pendingRequests_.front().nextBlock} * kQarBlockSize;
  if (readOffset != expectedOffset) {
    throw ConnectionException(
        "Malformed cstocl::readData message from chunkserver, incorrect readOffset (got: " +
        std::to_string(readOffset) + ", expected: " + std::to_string(expectedOffset) + ")");
  }
  const uint32_t polynomial = static_cast<uint32_t>(crcPolynomial);
  // Any bit outside the accepted mask is refused: with a mask of 0x3, a value of 0x4 leaves 0x4
  // and throws.
  if ((polynomial & ~kAcceptedCrcPolynomials) != 0) {
    throw ConnectionException(std::string("Malformed cstocl::readData message from chunkserver, incorrect ") +
                              "CRC polynomial " + "(got: 0x" + hex(polynomial) + ", " + "expected to match: 0x" +
                              hex(kAcceptedCrcPolynomials) + ")");
  }
  // Kept until the block has arrived, when its contents can be compared with them.
  receivedPolynomial_ = crcPolynomial;
  receivedCrc_ = crc;
  moveTo(ReadOperationState::kReceivingDataBlock);
}

bool BlockReader::checkReadCrc() const {
  // Without a flag the check is on. The flag may change while readers run; relaxed order is
  // enough, since no other data depends on it.
  return resources_.checkReadCrc == nullptr || resources_.checkReadCrc->load(std::memory_order_relaxed);
}

// Of a request for 2 blocks, the first is complete at once, with 1 remaining. The second leaves 0
// and stays in currentBlock_ until processReadStatus has seen a good status.
void BlockReader::processDataBlock() {
  if (checkReadCrc() && currentBlock_->calculateCrc32(receivedPolynomial_) != receivedCrc_) {
    failCrcMismatch();
  }
  PendingRequestStatus& request = pendingRequests_.front();
  ++request.nextBlock;
  --request.blocksRemaining;
  if (request.blocksRemaining > 0) {
    completeBlocks_.push_back(std::move(*currentBlock_));
    currentBlock_.reset();
    statistics().fetched.fetch_add(1);
    // Finished ends receiveData after one block, even when more are pending; the owner calls
    // startReceivingBlock for the next.
    moveTo(ReadOperationState::kFinished);
  } else {
    moveTo(ReadOperationState::kReceivingReadStatusMessage);
  }
}

void BlockReader::processReadStatus() {
  uint64_t chunkId = 0;
  QarStatus status = kOk;
  cstocl::readStatus::deserialize(receiveBuffer_.data(), kReadStatusPacketSize, chunkId, status);
  if (chunkId != chunkId_) {
    throw ConnectionException(
        "Malformed cstocl::readStatus message from chunkserver, incorrect chunk ID (got: " +
        std::to_string(chunkId) + ", expected: " + std::to_string(chunkId_) + ")");
  }
  if (status != kOk) {
    // Set before the throw, so that whoever catches the exception can tell a wrong version from
    // other errors.
    answeredWrongVersion_ = status == kWrongChunkVersion;
    throw ConnectionException("Status '" + errorString(status) + "' sent by chunkserver");
  }
  // A good status is no answer while blocks are still owed, so the unfinished block is not handed
  // out.
  if (pendingRequests_.front().blocksRemaining > 0) {
    throw ConnectionException("cstocl::readStatus from chunkserver received too early");
  }
  // blocksRemaining reaches 0 in processDataBlock alone, so currentBlock_ holds the request's
  // whole last block here.
  completeBlocks_.push_back(std::move(*currentBlock_));
  currentBlock_.reset();
  statistics().fetched.fetch_add(1);
  pendingRequests_.pop_front();
  moveTo(ReadOperationState::kFinished);
}

void BlockReader::failCrcMismatch() {
  // The server is told first, since the throw ends the work on this block.
  notifyCrcMismatch();
  throw ConnectionException("CRC mismatch when reading block of chunk #" + std::to_string(chunkId_) + " version " +
                            std::to_string(chunkVersion_) + " part " + chunkPart_.toString());
}

// Uses a connection apart from the reader's own, which is in the middle of an answer. It may hold
// up the calling thread for the connect and again for the send, up to kNoticeTimeout in each. An
// Exception is logged and not passed on, so the caller still gets the CRC error.
void BlockReader::notifyCrcMismatch() {
  try {
    ConnectionPool& pool = resources_.connections.pool();
    AprSocket socket = pool.getConnection(address_);
    // The pool may give a connection that is ready or one still being made; the latter must become
    // writable first.
    if (!socket.isConnected()) {
      if (!socket.waitToWriteData(kNoticeTimeout)) {
        throw ConnectionException("cannot connect with " + address_.toString());
      }
      socket.doneConnecting();
    }
    PacketWriter writer(socket);
    writer.sendPacketNow(cltocs::crcMismatch::build(chunkId_, chunkVersion_, chunkPart_), kNoticeTimeout);
    // Reached after a successful send; a connection that failed is not given back.
    pool.putConnection(std::move(socket));
  } catch (const Exception& e) {
    QAR_LOG_WARNING << "Failed to notify chunkserver " << address_.toString() << " about "
                    << "CRC mismatch in chunk #" << chunkId_ << ": " << e.what();
  }
}

}  // namespace qar
