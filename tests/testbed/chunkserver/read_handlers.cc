// Reads: one 1202 per block of the request, in order, then a 1201 with status 0; a request the
// store cannot serve gets a 1201 with an error status at once. CRC-mismatch notices are recorded
// and not answered.
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/qar_status.h"
#include "testbed/chunkserver/chunkserver_call.h"

namespace qar::testbed {

namespace {

using chunk_message::kReadDataHeaderBytes;

uint8_t statusOf(ChunkStore::Found found) {
  switch (found) {
    case ChunkStore::Found::kWrongVersion:
      return static_cast<uint8_t>(QarStatus::kWrongChunkVersion);
    case ChunkStore::Found::kNoSuchChunk:
    case ChunkStore::Found::kNoSuchPart:
    default:
      return static_cast<uint8_t>(QarStatus::kNoSuchChunk);
  }
}

// What fault rules see of one point of a read: its chunk, part and block.
RequestView pointOf(const ChunkserverCall& call, const ChunkReadRequest& request, uint32_t block) {
  // Every field named: a read carries no message id, inode or chunk index.
  return RequestView{call.request, chunk_message::kReadVersion, std::nullopt, std::nullopt,
                     std::nullopt, request.chunkId, request.part.hash(), block};
}

// What a fault leaves of the normal answer to one block.
struct BlockForm {
  uint32_t type = chunk_message::kReadData;
  uint32_t length = chunk_message::kReadDataLength;
  uint32_t version = chunk_message::kReadDataVersion;
  uint64_t chunkId;
  uint32_t offset;
  uint32_t size = kChunkserverBlockSize;
  uint32_t polynomial = chunk_message::kPolynomialCrc32C;
  uint32_t crc;
  uint32_t dataBytes = kChunkserverBlockSize;
};

// The status that ends a request whose last block is `lastBlock`, as the status fault rules leave
// it; none when a rule withholds it.
std::optional<TestbedPacket> finalStatus(ChunkserverCall& call, const ChunkReadRequest& request,
                                         uint32_t lastBlock) {
  const std::optional<ChunkFault> fault = call.faults.forStatus(pointOf(call, request, lastBlock));
  if (fault && fault->kind == ChunkFault::Kind::kNoStatus) return std::nullopt;
  TestbedPacket status = chunkReadStatusPacket(request.chunkId, 0);
  if (fault && fault->kind == ChunkFault::Kind::kLongStatus) status.data.push_back(0);
  return status;
}

// What one call of sendBlock put on the wire for its request.
enum class BlockSent {
  kRequestEnded,    // a fault ended the request: nothing more goes out for it
  kBlockOnly,       // the block; a last block's status is still due
  kBlockAndStatus,  // the last block and the status that ends the request, in one send
};

// Sends block `block` of the request's part. An unspoilt last block takes the request's status
// along in the same send: a reader is not woken twice for one block.
BlockSent sendBlock(ChunkserverCall& call, const ChunkReadRequest& request, const PartBlocks& blocks,
                    uint32_t block, bool last) {
  const uint8_t* data = blocks.block(block);
  BlockForm form;
  form.chunkId = request.chunkId;
  form.offset = block * kChunkserverBlockSize;
  form.crc = blocks.crc(block);
  const RequestView view = pointOf(call, request, block);
  const std::optional<ChunkFault> fault = call.faults.forBlock(view);
  bool closeAfter = false;
  if (fault) {
    switch (fault->kind) {
      case ChunkFault::Kind::kDelay:
        call.out.pause(fault->delay);
        break;
      case ChunkFault::Kind::kSilent:
        call.out.goSilent();
        return BlockSent::kRequestEnded;
      case ChunkFault::Kind::kCrcBitFlip:
        form.crc ^= 1;
        break;
      case ChunkFault::Kind::kPolynomial:
        form.polynomial = fault->value;
        if (fault->value == chunk_message::kPolynomialCrc32) {
          form.crc = crc32IeeeOf(data, kChunkserverBlockSize);
        }
        break;
      case ChunkFault::Kind::kWrongChunkId:
        form.chunkId += 1;
        break;
      case ChunkFault::Kind::kWrongOffset:
        form.offset += kChunkserverBlockSize;
        break;
      case ChunkFault::Kind::kWrongSize:
        form.size = kChunkserverBlockSize - 1;
        break;
      case ChunkFault::Kind::kShortData:
        form.length -= 1;
        form.dataBytes -= 1;
        break;
      case ChunkFault::Kind::kDataVersion:
        form.version = fault->value;
        break;
      case ChunkFault::Kind::kUnknownType:
        form.type = fault->value;
        break;
      case ChunkFault::Kind::kStatusInsteadOfBlock:
        call.out.send(chunkReadStatusPacket(request.chunkId, static_cast<uint8_t>(fault->value)));
        return BlockSent::kRequestEnded;
      case ChunkFault::Kind::kDelayThenCloseMidBlock:
        call.out.pause(fault->delay);
        [[fallthrough]];
      case ChunkFault::Kind::kCloseMidBlock:
        form.dataBytes /= 2;
        closeAfter = true;
        break;
      default:
        break;
    }
  }
  std::array<uint8_t, kReadDataHeaderBytes> header =
      chunkReadDataHeader(form.type, form.length, form.version, form.chunkId, form.offset,
                          form.size, form.polynomial, form.crc);
  std::vector<iovec> pieces = {iovec{header.data(), header.size()},
                               iovec{const_cast<uint8_t*>(data), form.dataBytes}};
  std::vector<uint8_t> statusBytes;
  const bool withStatus = last && !fault;
  if (withStatus) {
    if (std::optional<TestbedPacket> status = finalStatus(call, request, block)) {
      statusBytes = status->bytes();
      pieces.push_back(iovec{statusBytes.data(), statusBytes.size()});
    }
  }
  call.out.sendGathered(std::move(pieces));
  if (closeAfter) call.out.closeNow("closed in the middle of a block");
  return withStatus ? BlockSent::kBlockAndStatus : BlockSent::kBlockOnly;
}

void serveRead(ChunkserverCall& call) {
  const ChunkReadRequest request = parseChunkRead(call.request);
  call.record.addRead(call.connectionId, request);
  if (call.out.silent()) return;
  std::shared_ptr<const ChunkContents> holder;
  const PartBlocks* blocks = nullptr;
  const ChunkStore::Found found =
      call.store.find(request.chunkId, request.version, request.part, holder, blocks);
  if (found != ChunkStore::Found::kYes) {
    call.out.send(chunkReadStatusPacket(request.chunkId, statusOf(found)));
    return;
  }
  const uint32_t first = request.offset / kChunkserverBlockSize;
  const uint32_t count = request.size / kChunkserverBlockSize;
  if (first >= blocks->capacity() || count > blocks->capacity() - first) {
    const QarStatus status =
        first >= blocks->capacity() ? QarStatus::kIncorrectOffset : QarStatus::kIncorrectSize;
    call.out.send(chunkReadStatusPacket(request.chunkId, static_cast<uint8_t>(status)));
    return;
  }
  for (uint32_t block = first; block < first + count; ++block) {
    switch (sendBlock(call, request, *blocks, block, block + 1 == first + count)) {
      case BlockSent::kRequestEnded:
      case BlockSent::kBlockAndStatus:
        return;
      case BlockSent::kBlockOnly:
        break;
    }
  }
  // The status follows the request's last block.
  if (std::optional<TestbedPacket> status = finalStatus(call, request, first + count - 1)) {
    call.out.send(*status);
  }
}

void recordCrcNotice(ChunkserverCall& call) {
  call.record.addCrcNotice(call.connectionId, parseChunkCrcNotice(call.request));
}

}  // namespace

void addReadHandlers(ChunkserverHandlers& handlers) {
  handlers.set(chunk_message::kRead, serveRead);
  handlers.set(chunk_message::kCrcMismatch, recordCrcNotice);
}

}  // namespace qar::testbed
