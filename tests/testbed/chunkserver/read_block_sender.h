// One block of a chunk read on the wire as the fault rules leave it, whichever store the bytes come
// from (the chunks a test put, or the parts that writes brought), and the status that ends the read.
// Link thread only; throws what the link writer throws (StreamClosedError).
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_READ_BLOCK_SENDER_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_READ_BLOCK_SENDER_H_

#include <cstdint>
#include <optional>

#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/chunkserver/chunkserver_call.h"

namespace qar::testbed {

// The bytes of one part block and their CRC-32C; `changing`: they may be written over while they
// are sent (see ChunkLinkWriter::sendGathered).
struct ReadBlockBytes {
  const uint8_t* data;
  uint32_t crc;
  bool changing;
};

// What one call of sendReadBlock put on the wire for its request.
enum class BlockSent {
  kRequestEnded,    // a fault ended the request: nothing more goes out for it
  kBlockOnly,       // the block; a last block's status is still due
  kBlockAndStatus,  // the last block and the status that ends the request, in one send
};

// Sends block `block` of the request's part. An unspoilt last block takes the request's status
// along in the same send: a reader is not woken twice for one block.
BlockSent sendReadBlock(ChunkserverCall& call, const ChunkReadRequest& request, uint32_t block,
                        const ReadBlockBytes& bytes, bool last);

// The status that ends a request whose last block is `lastBlock`, as the status fault rules leave
// it; none when a rule withholds it.
std::optional<TestbedPacket> finalReadStatus(ChunkserverCall& call, const ChunkReadRequest& request,
                                             uint32_t lastBlock);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_READ_BLOCK_SENDER_H_
