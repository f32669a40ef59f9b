// Reads: one 1202 per block of the request, in order, then a 1201 with status 0; a request the
// store cannot serve gets a 1201 with an error status at once. CRC-mismatch notices are recorded
// and not answered.
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/qar_status.h"
#include "testbed/chunkserver/chunkserver_call.h"
#include "testbed/chunkserver/read_block_sender.h"

namespace qar::testbed {

namespace {

// A part that is not held is reported like an unknown chunk; only a version mismatch has a status
// of its own.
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

void serveRead(ChunkserverCall& call) {
  const ChunkReadRequest request = parseChunkRead(call.request);
  call.record.addRead(call.connectionId, request);
  // The request is recorded before this test, so a silent server still shows it in reads().
  if (call.out.silent()) return;
  // Shares ownership of the contents for the whole function, since `blocks` is a bare pointer that
  // is used through slow sends.
  std::shared_ptr<const ChunkContents> holder;
  const PartBlocks* blocks = nullptr;
  const ChunkStore::Found found =
      call.store.find(request.chunkId, request.version, request.part, holder, blocks);
  if (found != ChunkStore::Found::kYes) {
    call.out.send(chunkReadStatusPacket(request.chunkId, statusOf(found)));
    return;
  }
  // parseChunkRead refuses sizes and offsets that are not whole blocks, and size 0, so both
  // divisions are exact and `count` is at least 1.
  const uint32_t first = request.offset / kChunkserverBlockSize;
  const uint32_t count = request.size / kChunkserverBlockSize;
  // The subtraction cannot wrap, because the first test has already ruled out a start past the
  // end. With a capacity of 1024, block 1024 gives kIncorrectOffset, and two blocks from 1023 give
  // kIncorrectSize since 2 > 1.
  if (first >= blocks->capacity() || count > blocks->capacity() - first) {
    const QarStatus status =
        first >= blocks->capacity() ? QarStatus::kIncorrectOffset : QarStatus::kIncorrectSize;
    call.out.send(chunkReadStatusPacket(request.chunkId, static_cast<uint8_t>(status)));
    return;
  }
  for (uint32_t block = first; block < first + count; ++block) {
    const ReadBlockBytes bytes{blocks->block(block), blocks->crc(block), false};
    switch (sendReadBlock(call, request, block, bytes, block + 1 == first + count)) {
      case BlockSent::kRequestEnded:
      // Here the status has gone out, or a rule withheld it; sending one below would be a second
      // answer.
      case BlockSent::kBlockAndStatus:
        return;
      case BlockSent::kBlockOnly:
        break;
    }
  }
  // The status follows the request's last block.
  if (std::optional<TestbedPacket> status = finalReadStatus(call, request, first + count - 1)) {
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
