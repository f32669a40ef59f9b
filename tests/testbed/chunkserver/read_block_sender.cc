/*
 * Puts one block of a chunk read on the wire, spoilt in the way a matching fault rule asks.
 * sendReadBlock starts from the normal answer in a BlockForm, lets at most one fault change it or
 * end the request early, then builds the header from that form and sends it with the data. An
 * unspoilt last block also carries the packet from finalReadStatus. After any other block the
 * returned BlockSent tells the caller what is still due, so a caller must act on it before it
 * sends a status itself.
 */
#include "testbed/chunkserver/read_block_sender.h"

#include <array>
#include <chrono>
#include <vector>

namespace qar::testbed {

namespace {

using chunk_message::kReadDataHeaderBytes;

// What fault rules see of one point of a read: its chunk, part and block.
RequestView pointOf(const ChunkserverCall& call, const ChunkReadRequest& request, uint32_t block) {
  // Every field named: a read carries no message id, inode or chunk index.
  return RequestView{call.request, chunk_message::kReadVersion, std::nullopt, std::nullopt,
                     std::nullopt, request.chunkId, request.part.hash(), block};
}

// What a fault leaves of the normal answer to one block.
struct BlockForm {
  uint32_t type = chunk_message::kReadData;
  // `length` is what the header claims and `dataBytes` what is really sent, kept apart so that a
  // fault can make them disagree. Normally 65,564 is claimed: 28 bytes of fields and 65,536 of
  // data.
  uint32_t length = chunk_message::kReadDataLength;
  uint32_t version = chunk_message::kReadDataVersion;
  uint64_t chunkId;
  uint32_t offset;
  uint32_t size = kChunkserverBlockSize;
  uint32_t polynomial = chunk_message::kPolynomialCrc32C;
  uint32_t crc;
  uint32_t dataBytes = kChunkserverBlockSize;
};

// The header and the block a byte at a time, `perByte` before each: a server that keeps a link
// alive while it sends almost nothing.
void sendTrickling(ChunkserverCall& call, const std::array<uint8_t, kReadDataHeaderBytes>& header,
                   const uint8_t* data, std::chrono::milliseconds perByte) {
  // One pause comes before each of the 36 + 65,536 bytes, so a block at 10 ms a byte takes about
  // eleven minutes of the server's clock.
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), data, data + kChunkserverBlockSize);
  for (const uint8_t& byte : bytes) {
    call.out.pause(perByte);
    call.out.sendGathered({iovec{const_cast<uint8_t*>(&byte), 1}});
  }
}

}  // namespace

// The rule is looked up with the request's last block, so a test aims at a status by naming that
// block. An empty result means the caller sends nothing, and the request ends without a status.
std::optional<TestbedPacket> finalReadStatus(ChunkserverCall& call, const ChunkReadRequest& request,
                                             uint32_t lastBlock) {
  const std::optional<ChunkFault> fault = call.faults.forStatus(pointOf(call, request, lastBlock));
  if (fault && fault->kind == ChunkFault::Kind::kNoStatus) return std::nullopt;
  TestbedPacket status = chunkReadStatusPacket(request.chunkId, 0);
  // One more byte makes the body 14 bytes long instead of 13: version, chunk id, status and the
  // extra zero.
  if (fault && fault->kind == ChunkFault::Kind::kLongStatus) status.data.push_back(0);
  return status;
}

BlockSent sendReadBlock(ChunkserverCall& call, const ChunkReadRequest& request, uint32_t block,
                        const ReadBlockBytes& bytes, bool last) {
  const uint8_t* data = bytes.data;
  BlockForm form;
  form.chunkId = request.chunkId;
  // The offset counts within the part, not within the chunk: block 2 gives 131,072.
  form.offset = block * kChunkserverBlockSize;
  form.crc = bytes.crc;
  const RequestView view = pointOf(call, request, block);
  const std::optional<ChunkFault> fault = call.faults.forBlock(view);
  bool closeAfter = false;
  std::optional<std::chrono::milliseconds> trickle;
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
        // With this polynomial the CRC is made again to agree with it, so the header is consistent
        // in itself. Any other value keeps the CRC-32C beside a polynomial that does not name it.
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
        // Only the size field is off by one; the length and the data stay whole.
        form.size = kChunkserverBlockSize - 1;
        break;
      case ChunkFault::Kind::kShortData:
        // Length and data shrink together, so the packet is still well framed and the next one
        // starts where the reader expects it.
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
        // 32,768 data bytes go out under a header that still promises the whole block, then the
        // link is closed.
        form.dataBytes /= 2;
        closeAfter = true;
        break;
      case ChunkFault::Kind::kTrickle:
        trickle = fault->delay;
        break;
      case ChunkFault::Kind::kHugeLength:
        form.length = fault->value;
        break;
      default:
        break;
    }
  }
  std::array<uint8_t, kReadDataHeaderBytes> header =
      chunkReadDataHeader(form.type, form.length, form.version, form.chunkId, form.offset,
                          form.size, form.polynomial, form.crc);
  if (trickle) {
    sendTrickling(call, header, data, *trickle);
    return BlockSent::kBlockOnly;
  }
  std::vector<iovec> pieces = {iovec{header.data(), header.size()},
                               iovec{const_cast<uint8_t*>(data), form.dataBytes}};
  // Declared outside the branch because `pieces` points into it until sendGathered has run.
  std::vector<uint8_t> statusBytes;
  // A spoilt last block leaves its status to the caller. When a status rule withholds the status
  // below, kBlockAndStatus is still returned, which keeps the caller from asking for it a second
  // time.
  const bool withStatus = last && !fault;
  if (withStatus) {
    if (std::optional<TestbedPacket> status = finalReadStatus(call, request, block)) {
      statusBytes = status->bytes();
      pieces.push_back(iovec{statusBytes.data(), statusBytes.size()});
    }
  }
  call.out.sendGathered(std::move(pieces), bytes.changing);
  if (closeAfter) call.out.closeNow("closed in the middle of a block");
  return withStatus ? BlockSent::kBlockAndStatus : BlockSent::kBlockOnly;
}

}  // namespace qar::testbed
