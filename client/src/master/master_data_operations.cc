/*
 * Turns each chunk, file data and bandwidth call into one request to the master and one decoded
 * reply. A method builds its packet with a placeholder message id, sends it through
 * channel_.exchange() with the reply type it expects, and has the decoder check the reply before
 * the data is taken from it. These methods store nothing between calls: what a caller needs later,
 * such as a lock id, is returned to it. The message id in a reply is read only because it stands
 * before the data, and is then ignored.
 */
#include "master/master_data_operations.h"

#include <utility>

namespace qar {

// ---- Chunk and object data control. ----

QarReadChunkResponse MasterDataOperations::readChunk(uint32_t inode, uint32_t chunkIndex,
                                                     std::chrono::nanoseconds allowed) {
  // The two reads are the only calls here with a time allowance from the caller; it is set up
  // before the request is built and goes to exchange() along with it.
  const MasterConnection::CallTime call = channel_.startCall(allowed);
  return wrapMasterOperation("readChunk", [&] {
    const MasterReply reply = channel_.exchange(cltoma::readChunk::build(kMessageIdPlaceholder, inode, chunkIndex),
                                                matocl::readChunk::kType, call);
    return channel_.decoder(reply).statusAtZero<matocl::readChunk>([&] {
      uint32_t messageId = 0;
      QarReadChunkResponse response;
      matocl::readChunk::deserialize(reply.packet, messageId, response);
      return response;
    });
  });
}

QarReadObjectResponse MasterDataOperations::readObject(uint32_t inode, std::chrono::nanoseconds allowed) {
  const MasterConnection::CallTime call = channel_.startCall(allowed);
  return wrapMasterOperation("readObject", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::readObject::build(kMessageIdPlaceholder, inode), matocl::readObject::kType, call);
    return channel_.decoder(reply).statusAtZero<matocl::readObject>([&] {
      uint32_t messageId = 0;
      QarReadObjectResponse response;
      matocl::readObject::deserialize(reply.packet, messageId, response);
      return response;
    });
  });
}

WriteChunkResult MasterDataOperations::writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId,
                                                  MtimeUpdateMode mode) {
  // A master older than kFirstVersionWithMtimeUpdateMode gets the packet without the mode, so
  // `mode` has no effect there.
  const bool withMode = channel_.masterVersion() >= kFirstVersionWithMtimeUpdateMode;
  return wrapMasterOperation("writeChunk", [&] {
    NetworkPacket request = withMode ? cltoma::writeChunk::build(kMessageIdPlaceholder, inode, chunkIndex, lockId, mode)
                                     : cltoma::writeChunk::build(kMessageIdPlaceholder, inode, chunkIndex, lockId);
    const MasterReply reply = channel_.exchange(std::move(request), matocl::writeChunk::kType);
    return channel_.decoder(reply).statusAtZero<matocl::writeChunk>([&] {
      uint32_t messageId = 0;
      WriteChunkResult result;
      // The lock id in the result is the one from the reply, not the argument.
      matocl::writeChunk::deserialize(reply.packet, messageId, result.fileLength, result.chunkId, result.chunkVersion,
                                      result.lockId, result.locations);
      return result;
    });
  });
}

void MasterDataOperations::writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength,
                                         MtimeUpdateMode mode) {
  const bool withMode = channel_.masterVersion() >= kFirstVersionWithMtimeUpdateMode;
  wrapMasterOperation("writeChunkEnd", [&] {
    // The packet takes the lock id before the inode, the reverse of this method's parameters. Both
    // are uint32_t, so a swap would compile and name the wrong file and lock.
    NetworkPacket request =
        withMode ? cltoma::writeChunkEnd::build(kMessageIdPlaceholder, chunkId, lockId, inode, fileLength, mode)
                 : cltoma::writeChunkEnd::build(kMessageIdPlaceholder, chunkId, lockId, inode, fileLength);
    const MasterReply reply = channel_.exchange(std::move(request), matocl::writeChunkEnd::kType);
    channel_.decoder(reply).expectOk<matocl::writeChunkEnd>();
  });
}

QarTruncateResponse MasterDataOperations::truncate(const Caller& caller, uint32_t inode, bool flag, uint64_t length) {
  return wrapMasterOperation("truncate", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::truncate::build(kMessageIdPlaceholder, inode, /*opened=*/flag, caller.uid, caller.gid, length),
        matocl::truncate::kType);
    // The version picks the type to decode: version 2 holds a whole QarTruncateResponse, version 1
    // only the file's attributes, so reading one as the other would misplace the fields.
    return channel_.decoder(reply).listedData<matocl::truncate>({2, 1}, [&](uint32_t version) {
      uint32_t messageId = 0;
      QarTruncateResponse response;
      if (version == 2) {
        matocl::truncate::deserialize(reply.packet, messageId, response);
      } else {
        QarFileAttributes attributes;
        matocl::truncate::deserialize(reply.packet, messageId, attributes);
      }
      return response;
    });
  });
}

void MasterDataOperations::truncateEnd(const Caller& caller, uint32_t inode, uint64_t length, uint32_t lockId) {
  wrapMasterOperation("truncateEnd", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::truncateEnd::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, length, lockId),
        matocl::truncateEnd::kType);
    // A reply of an unknown version is a decoding failure like in every sister operation, not a
    // silent success that would leave the chunk locked and the length unknown.
    channel_.decoder(reply).listedData<matocl::truncateEnd>({1}, [&](uint32_t) {
      uint32_t messageId = 0;
      // Decoded though not returned, so that the reply's content is still gone through. The 0
      // merely gives the lambda a value, which the method drops.
      QarFileAttributes attributes;
      matocl::truncateEnd::deserialize(reply.packet, messageId, attributes);
      return 0;
    });
  });
}

// ---- Bandwidth grants. ----

QosBandwidthGrant MasterDataOperations::iolimit(const Caller& caller, const std::string& group, uint64_t size) {
  return wrapMasterOperation("iolimit", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::iolimit::build(kMessageIdPlaceholder, caller.uid, caller.gid, /*zero=*/uint64_t{0}, group,
                               /*bytesWanted=*/size),
        matocl::iolimit::kType);
    // Unlike the calls above, this one names no status form and no list of versions: the reply is
    // decoded directly as a grant, and the grant is all that the caller learns.
    return channel_.decoder(reply).dataOnly([&] {
      uint32_t messageId = 0;
      QosBandwidthGrant grant;
      matocl::iolimit::deserialize(reply.packet, messageId, grant);
      return grant;
    });
  });
}

}  // namespace qar
