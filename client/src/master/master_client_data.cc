// Chunk and object data control; extended attributes and data exchange; subtree settings,
// object-storage links and bandwidth grants.

#include "master/master_client.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

// The two getxattr requests and the one setxattr request in this file send this value in the field
// marked zero. The set or remove choice travels separately as SetxattrMode, so this byte stays 0
// for both.
constexpr uint8_t kXattrFlags = 0;

// The detailed status of an object-storage link reply, thrown whatever its value.
template <class Reader>
[[noreturn]] void throwDetailedStatus(const MasterReplyDecoder& decoder) {
  // The reader fills a local object and returns it through decode, so status gets its value only
  // after deserialize has returned. Taking the packet from the decoder means callers need to pass
  // nothing else.
  QarDetailedStatus status = decoder.decode([&] {
    uint32_t messageId = 0;
    QarDetailedStatus received;
    Reader::deserialize(decoder.packet(), messageId, received);
    return received;
  });
  // Even a decoded kOk ends in an exception here. An operation for which a detailed status can
  // mean success has to read the status itself, as deleteObjectStorageLink does.
  throw QarDetailedError(std::move(status));
}

// Version 0 is a detailed status, any other version the record of version 1.
template <class Reader, class Result>
Result readLinkReply(const MasterReplyDecoder& decoder) {
  // The version has to be tested before decoding, because both layouts go through
  // Reader::deserialize and only the type of the third argument tells them apart. At version 0 the
  // call does not return, so no Result is built; version 1 skips it and reaches the record reader.
  // Callers name Result explicitly, since it appears in no parameter and cannot be deduced.
  if (decoder.version() == 0) {
    throwDetailedStatus<Reader>(decoder);
  }
  return decoder.decode([&] {
    uint32_t messageId = 0;
    Result result;
    Reader::deserialize(decoder.packet(), messageId, result);
    return result;
  });
}

}  // namespace

// ---- Chunk and object data control. ----

QarReadChunkResponse MasterClient::readChunk(uint32_t inode, uint32_t chunkIndex) {
  // Both the exchange and the decoding run inside the lambda, so an exception from either one
  // passes through wrapMasterOperation under this operation's name. The same pattern recurs below:
  // build the request, exchange it for the expected reply type, then decode inside the same
  // lambda, while reply is still alive.
  return wrapMasterOperation("readChunk", [&] {
    const MasterReply reply =
        exchange(cltoma::readChunk::build(kMessageIdPlaceholder, inode, chunkIndex), matocl::readChunk::kType);
    return decoder(reply).statusAtZero<matocl::readChunk>([&] {
      // The message id is part of the reply layout, so deserialize needs a place to put it even
      // though nothing reads it afterwards.
      uint32_t messageId = 0;
      QarReadChunkResponse response;
      matocl::readChunk::deserialize(reply.packet, messageId, response);
      return response;
    });
  });
}

// The object is addressed by inode alone, without the chunk index that readChunk needs. Like
// readChunk, it takes no Caller, so the request carries no uid or gid.
QarReadObjectResponse MasterClient::readObject(uint32_t inode) {
  return wrapMasterOperation("readObject", [&] {
    const MasterReply reply =
        exchange(cltoma::readObject::build(kMessageIdPlaceholder, inode), matocl::readObject::kType);
    return decoder(reply).statusAtZero<matocl::readObject>([&] {
      uint32_t messageId = 0;
      QarReadObjectResponse response;
      matocl::readObject::deserialize(reply.packet, messageId, response);
      return response;
    });
  });
}

// The lock id goes out as an argument and comes back in result.lockId. The two are not compared
// here, so a caller must take the id from the result instead of assuming that its own argument
// still holds. Together with result.chunkId it gives the values that writeChunkEnd asks for.
WriteChunkResult MasterClient::writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId,
                                          MtimeUpdateMode mode) {
  // A master older than this version gets the shorter message, and the caller's mode is then not
  // transmitted. The comparison is inclusive: a master at exactly kFirstVersionWithMtimeUpdateMode
  // already gets the longer form.
  const bool withMode = masterVersion() >= kFirstVersionWithMtimeUpdateMode;
  return wrapMasterOperation("writeChunk", [&] {
    NetworkPacket request = withMode ? cltoma::writeChunk::build(kMessageIdPlaceholder, inode, chunkIndex, lockId, mode)
                                     : cltoma::writeChunk::build(kMessageIdPlaceholder, inode, chunkIndex, lockId);
    const MasterReply reply = exchange(std::move(request), matocl::writeChunk::kType);
    return decoder(reply).statusAtZero<matocl::writeChunk>([&] {
      uint32_t messageId = 0;
      WriteChunkResult result;
      // The fields are read one after another straight into the result, so the argument order is
      // the order of the reply. Two integers of the same width could be swapped here without a
      // compile error.
      matocl::writeChunk::deserialize(reply.packet, messageId, result.fileLength, result.chunkId,
                                      result.chunkVersion, result.lockId, result.locations);
      return result;
    });
  });
}

// The message wants the lock id before the inode, the reverse of this parameter list. With inode 7
// and lockId 9, build receives chunkId, 9, 7, fileLength. Both are uint32_t, so the compiler would
// accept them the wrong way round; keep the two build calls in step.
void MasterClient::writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength,
                                 MtimeUpdateMode mode) {
  const bool withMode = masterVersion() >= kFirstVersionWithMtimeUpdateMode;
  wrapMasterOperation("writeChunkEnd", [&] {
    NetworkPacket request =
        withMode ? cltoma::writeChunkEnd::build(kMessageIdPlaceholder, chunkId, lockId, inode, fileLength, mode)
                 : cltoma::writeChunkEnd::build(kMessageIdPlaceholder, chunkId, lockId, inode, fileLength);
    const MasterReply reply = exchange(std::move(request), matocl::writeChunkEnd::kType);
    decoder(reply).expectOk<matocl::writeChunkEnd>();
  });
}

QarTruncateResponse MasterClient::truncate(const Caller& caller, uint32_t inode, bool flag, uint64_t length) {
  return wrapMasterOperation("truncate", [&] {
    const MasterReply reply =
        exchange(cltoma::truncate::build(kMessageIdPlaceholder, inode, /*opened=*/flag, caller.uid, caller.gid, length),
                 matocl::truncate::kType);
    // The braces list the reply versions this reader knows. The version found is passed in because
    // the payload types differ: a QarTruncateResponse for 2, plain attributes for 1. A further
    // version needs an entry in the list and a branch of its own, or it would be read with the
    // layout of version 1.
    return decoder(reply).listedData<matocl::truncate>({2, 1}, [&](uint32_t version) {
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

void MasterClient::truncateEnd(const Caller& caller, uint32_t inode, uint64_t length, uint32_t lockId) {
  wrapMasterOperation("truncateEnd", [&] {
    const MasterReply reply =
        exchange(cltoma::truncateEnd::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, length, lockId),
                 matocl::truncateEnd::kType);
    // A reply of an unknown version is a decoding failure like in every sister operation, not a
    // silent success that would leave the chunk locked and the length unknown.
    decoder(reply).listedData<matocl::truncateEnd>({1}, [&](uint32_t) {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      matocl::truncateEnd::deserialize(reply.packet, messageId, attributes);
      // Neither the 0 nor the decoded attributes reach the caller. The reader is there so that the
      // reply is decoded before the method returns.
      return 0;
    });
  });
}

// ---- Extended attributes and data exchange. ----

uint32_t MasterClient::doGetXattrLength(const Caller& caller, uint32_t inode, const std::string& name) {
  // The limit is checked before anything is built or sent, so an overlong name costs no round
  // trip. It counts bytes, not characters; a name of exactly the maximum length passes, and so
  // does an empty one, which the list operations rely on.
  if (name.size() > kMaximumXattrNameLength) {
    throw QarError(kNameTooLong);
  }
  return wrapMasterOperation("doGetXattrLength", [&] {
    const MasterReply reply =
        exchange(cltoma::getxattr::build(kMessageIdPlaceholder, inode, /*zero=*/kXattrFlags, caller.uid, caller.gid,
                                         PrammString<uint8_t>(name), GetxattrMode::kLength),
                 matocl::getxattr::kType);
    // Requests for the length and for the value share one message and one reply type. Only the
    // GetxattrMode that was sent tells which payload comes back, so kLength must stay paired with
    // a uint32_t reader and kValue with a string reader.
    return decoder(reply).legacyData<matocl::getxattr>([&] {
      uint32_t messageId = 0;
      uint32_t length = 0;
      matocl::getxattr::deserialize(reply.packet, messageId, length);
      return length;
    });
  });
}

std::string MasterClient::doGetXattr(const Caller& caller, uint32_t inode, const std::string& name) {
  if (name.size() > kMaximumXattrNameLength) {
    throw QarError(kNameTooLong);
  }
  return wrapMasterOperation("doGetXattr", [&] {
    const MasterReply reply =
        exchange(cltoma::getxattr::build(kMessageIdPlaceholder, inode, /*zero=*/kXattrFlags, caller.uid, caller.gid,
                                         PrammString<uint8_t>(name), GetxattrMode::kValue),
                 matocl::getxattr::kType);
    return decoder(reply).legacyData<matocl::getxattr>([&] {
      uint32_t messageId = 0;
      PrammString<uint32_t> value;
      matocl::getxattr::deserialize(reply.packet, messageId, value);
      // The explicit conversion makes the lambda return a plain std::string, so the
      // length-prefixed wire type does not leak into the method's result.
      return std::string(std::move(value));
    });
  });
}

// Shared by setxattr and removexattr, which differ in the mode and value they pass. Both limits
// are tested before the exchange, the name first, so when both are exceeded the caller sees
// kNameTooLong.
void MasterClient::doSetOrRemoveXattr(const Caller& caller, uint32_t inode, const std::string& name,
                                      const std::string& value, SetxattrMode mode) {
  if (name.size() > kMaximumXattrNameLength) {
    throw QarError(kNameTooLong);
  }
  if (value.size() > kMaximumXattrDataLength) {
    throw QarError(kValueOrSizeTooBig);
  }
  wrapMasterOperation("doSetOrRemoveXattr", [&] {
    const MasterReply reply =
        exchange(cltoma::setxattr::build(kMessageIdPlaceholder, inode, /*zero=*/kXattrFlags, caller.uid, caller.gid,
                                         PrammString<uint8_t>(name), PrammString<uint32_t>(value), mode),
                 matocl::setxattr::kType);
    decoder(reply).expectOk<matocl::setxattr>();
  });
}

uint32_t MasterClient::xattrLength(const Caller& caller, uint32_t inode, const std::string& name) {
  return doGetXattrLength(caller, inode, name);
}

// An empty name asks for the list of names instead of one attribute. The result is therefore the
// byte length of the raw list, separators included, and not the number of names.
uint32_t MasterClient::xattrListLength(const Caller& caller, uint32_t inode) {
  return doGetXattrLength(caller, inode, std::string());
}

std::string MasterClient::getxattr(const Caller& caller, uint32_t inode, const std::string& name) {
  return doGetXattr(caller, inode, name);
}

// Fetches the raw list with an empty name, as xattrListLength does for its length, and cuts it
// into separate names.
std::vector<std::string> MasterClient::listxattr(const Caller& caller, uint32_t inode) {
  return splitXattrNameList(doGetXattr(caller, inode, std::string()));
}

// Names are separated by NUL bytes. The 14 bytes "user.a\0user.b\0" give a first cut at 6 and a
// restart at 7, then a cut at 13 and a restart at 14, where the loop ends with two names and no
// empty one after the last NUL. An empty list gives an empty vector.
std::vector<std::string> MasterClient::splitXattrNameList(const std::string& list) {
  std::vector<std::string> names;
  size_t position = 0;
  while (position < list.size()) {
    const size_t end = list.find('\0', position);
    // A last name without a closing NUL is still kept. The break is needed because end is npos
    // here, and npos + 1 wraps to 0, which would start the scan over from the beginning.
    if (end == std::string::npos) {
      names.push_back(list.substr(position));
      break;
    }
    names.push_back(list.substr(position, end - position));
    position = end + 1;
  }
  return names;
}

void MasterClient::setxattr(const Caller& caller, uint32_t inode, const std::string& name, const std::string& value,
                            SetxattrMode mode) {
  // Removal has its own entry point, removexattr. With kRemove, the value passed to this method
  // would have no meaning.
  massert(mode != SetxattrMode::kRemove);
  doSetOrRemoveXattr(caller, inode, name, value, mode);
}

void MasterClient::removexattr(const Caller& caller, uint32_t inode, const std::string& name) {
  doSetOrRemoveXattr(caller, inode, name, std::string(), SetxattrMode::kRemove);
}

// The order of the two inodes is kept: lhsInode becomes the message's first inode and rhsInode its
// second.
void MasterClient::exchangeData(const Caller& caller, uint32_t lhsInode, uint32_t rhsInode) {
  wrapMasterOperation("exchangeData", [&] {
    const MasterReply reply = exchange(cltoma::exchangeData::build(kMessageIdPlaceholder, /*firstInode=*/lhsInode,
                                                                   /*secondInode=*/rhsInode, caller.uid, caller.gid),
                                       matocl::exchangeData::kType);
    decoder(reply).expectOk<matocl::exchangeData>();
  });
}

// ---- Subtree settings. ----

void MasterClient::subtreeSetSpecialIds(const Caller& caller, uint32_t inode, uint32_t value, SpecialIdRole role,
                                        const std::vector<uint32_t>& ids) {
  // The whole id list goes out in one request, next to the value and role that
  // subtreeGetSpecialIds uses to ask for a list. The ids are not sorted, checked or freed of
  // duplicates here, and an empty list is sent as it is.
  wrapMasterOperation("subtreeSetSpecialIds", [&] {
    const MasterReply reply = exchange(
        cltoma::subtreeSetSpecialIds::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, role, ids),
        matocl::subtreeSetSpecialIds::kType);
    decoder(reply).expectOk<matocl::subtreeSetSpecialIds>();
  });
}

std::vector<uint32_t> MasterClient::subtreeGetSpecialIds(const Caller& caller, uint32_t inode, uint32_t value,
                                                         SpecialIdRole role) {
  return wrapMasterOperation("subtreeGetSpecialIds", [&] {
    const MasterReply reply =
        exchange(cltoma::subtreeGetSpecialIds::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, role),
                 matocl::subtreeGetSpecialIds::kType);
    return decoder(reply).statusAtZero<matocl::subtreeGetSpecialIds>([&] {
      uint32_t messageId = 0;
      std::vector<uint32_t> ids;
      matocl::subtreeGetSpecialIds::deserialize(reply.packet, messageId, ids);
      return ids;
    });
  });
}

// The two words have the same type and are sent in the order given, so swapping them would
// compile. subtreeGetFlags returns a single word, so its result does not fill both parameters.
void MasterClient::subtreeSetFlags(const Caller& caller, uint32_t inode, uint64_t first, uint64_t second) {
  wrapMasterOperation("subtreeSetFlags", [&] {
    const MasterReply reply =
        exchange(cltoma::subtreeSetFlags::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, first, second),
                 matocl::subtreeSetFlags::kType);
    decoder(reply).expectOk<matocl::subtreeSetFlags>();
  });
}

uint64_t MasterClient::subtreeGetFlags(const Caller& caller, uint32_t inode) {
  return wrapMasterOperation("subtreeGetFlags", [&] {
    const MasterReply reply =
        exchange(cltoma::subtreeGetFlags::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid),
                 matocl::subtreeGetFlags::kType);
    return decoder(reply).statusAtZero<matocl::subtreeGetFlags>([&] {
      uint32_t messageId = 0;
      uint64_t flags = 0;
      matocl::subtreeGetFlags::deserialize(reply.packet, messageId, flags);
      return flags;
    });
  });
}

// ---- Object-storage links. ----

ObjectStorageLinkDetails MasterClient::createObjectStorageLink(const Caller& caller, uint32_t inode, uint64_t value,
                                                               const ObjectStorageLink::AmazonS3Metadata& metadata) {
  // The reply is either the details of the link or a detailed status. readLinkReply tells them
  // apart, and a failure leaves as QarDetailedError instead of a bare status code.
  return wrapMasterOperation("createObjectStorageLink", [&] {
    const MasterReply reply = exchange(
        cltoma::createObjectStorageLink::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, metadata),
        matocl::createObjectStorageLink::kType);
    return readLinkReply<matocl::createObjectStorageLink, ObjectStorageLinkDetails>(decoder(reply));
  });
}

ObjectStorageLinkDetails MasterClient::getObjectStorageLink(const Caller& caller, uint32_t inode) {
  return wrapMasterOperation("getObjectStorageLink", [&] {
    const MasterReply reply =
        exchange(cltoma::getObjectStorageLink::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid),
                 matocl::getObjectStorageLink::kType);
    return readLinkReply<matocl::getObjectStorageLink, ObjectStorageLinkDetails>(decoder(reply));
  });
}

void MasterClient::deleteObjectStorageLink(const Caller& caller, uint32_t inode, uint64_t value) {
  wrapMasterOperation("deleteObjectStorageLink", [&] {
    const MasterReply reply =
        exchange(cltoma::deleteObjectStorageLink::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value),
                 matocl::deleteObjectStorageLink::kType);
    const MasterReplyDecoder replyDecoder = decoder(reply);
    // A detailed status is the normal answer to a deletion, so it is read directly instead of
    // through throwDetailedStatus, which would throw on kOk as well.
    QarDetailedStatus status = replyDecoder.decode([&] {
      uint32_t messageId = 0;
      QarDetailedStatus received;
      matocl::deleteObjectStorageLink::deserialize(reply.packet, messageId, received);
      return received;
    });
    // Moving the status hands its details on to the exception. The test must come first, since
    // status is not to be read after the move.
    if (status.status != kOk) {
      throw QarDetailedError(std::move(status));
    }
  });
}

std::vector<ObjectStorageLinkDetails> MasterClient::findObjectStorageLinks(
    const Caller& caller, uint32_t inode, uint64_t value, const std::map<std::string, std::string>& filter) {
  return wrapMasterOperation("findObjectStorageLinks", [&] {
    const MasterReply reply = exchange(
        cltoma::findObjectStorageLinks::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, filter),
        matocl::findObjectStorageLinks::kType);
    // The Result here is a whole vector, so finding nothing can come back as an empty vector,
    // while a version 0 reply still throws.
    return readLinkReply<matocl::findObjectStorageLinks, std::vector<ObjectStorageLinkDetails>>(decoder(reply));
  });
}

void MasterClient::makeObjectStorageStub(const Caller& caller, uint32_t inode, uint64_t value) {
  wrapMasterOperation("makeObjectStorageStub", [&] {
    const MasterReply reply =
        exchange(cltoma::makeObjectStorageStub::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value),
                 matocl::makeObjectStorageStub::kType);
    decoder(reply).expectOk<matocl::makeObjectStorageStub>();
  });
}

AwsS3AccessInfo MasterClient::getObjectStorageLinkAccess(const std::string& linkName) {
  return wrapMasterOperation("getObjectStorageLinkAccess", [&] {
    const MasterReply reply = exchange(cltoma::getObjectStorageLinkAccess::build(kMessageIdPlaceholder, linkName),
                                       matocl::getObjectStorageLinkAccess::kType);
    const MasterReplyDecoder replyDecoder = decoder(reply);
    const uint32_t version = replyDecoder.version();
    // Three cases are kept apart: version 0 throws the detailed status, version 1 goes on to the
    // access data, and anything else, such as 2, throws kOperationNotSupported before decoding.
    // This is stricter than readLinkReply, which reads every version other than 0 as the record.
    if (version == 0) {
      throwDetailedStatus<matocl::getObjectStorageLinkAccess>(replyDecoder);
    }
    if (version != 1) {
      throw QarError(kOperationNotSupported);
    }
    return replyDecoder.dataOnly([&] {
      uint32_t messageId = 0;
      AwsS3AccessInfo access;
      matocl::getObjectStorageLinkAccess::deserialize(reply.packet, messageId, access);
      return access;
    });
  });
}

// ---- Bandwidth grants. ----

QosBandwidthGrant MasterClient::iolimit(const Caller& caller, const std::string& group, uint64_t size) {
  // The size is passed on as the number of bytes wanted, and the grant is returned just as the
  // master sent it. Nothing here compares the two or waits, so the caller has to act on the grant
  // itself.
  return wrapMasterOperation("iolimit", [&] {
    const MasterReply reply =
        exchange(cltoma::iolimit::build(kMessageIdPlaceholder, caller.uid, caller.gid, /*zero=*/uint64_t{0}, group,
                                        /*bytesWanted=*/size),
                 matocl::iolimit::kType);
    return decoder(reply).dataOnly([&] {
      uint32_t messageId = 0;
      QosBandwidthGrant grant;
      matocl::iolimit::deserialize(reply.packet, messageId, grant);
      return grant;
    });
  });
}

}  // namespace qar
