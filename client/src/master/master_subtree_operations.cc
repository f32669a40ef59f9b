/*
 * Sends the master the requests on subtree settings and object-storage links and turns the replies
 * into values or exceptions. Each method runs one round trip inside wrapMasterOperation: it builds
 * the request, hands it to the channel together with the reply type it waits for, and decodes what
 * comes back. The methods differ in how they read a reply: some need just a status, some read data
 * or a status depending on the packet version, and the link operations raise a detailed status as
 * QarDetailedError. No state is kept between calls, so they need no order among themselves.
 */
#include "master/master_subtree_operations.h"

#include <utility>

namespace qar {

namespace {

// The detailed status of an object-storage link reply, thrown whatever its value.
template <class Reader>
[[noreturn]] void throwDetailedStatus(const MasterReplyDecoder& decoder) {
  // The message id is read because it precedes the status in the layout, and is then dropped. A
  // status equal to kOk is thrown like any other: the functions that call this must return data,
  // and a version 0 reply has none to give them.
  QarDetailedStatus status = decoder.decode([&] {
    uint32_t messageId = 0;
    QarDetailedStatus received;
    Reader::deserialize(decoder.packet(), messageId, received);
    return received;
  });
  throw QarDetailedError(std::move(status));
}

// Version 0 is a detailed status, any other version the record of version 1.
template <class Reader, class Result>
Result readLinkReply(const MasterReplyDecoder& decoder) {
  // The version has to be looked at before anything is deserialized, since the same Reader has one
  // overload for a status and another for the data, and the wrong one would misread the body.
  if (decoder.version() == 0) {
    throwDetailedStatus<Reader>(decoder);
  }
  // The type of `result` picks the deserialize overload: a single record when creating or reading
  // a link, a vector when searching. The result is returned by value, so nothing refers to the
  // packet afterwards.
  return decoder.decode([&] {
    uint32_t messageId = 0;
    Result result;
    Reader::deserialize(decoder.packet(), messageId, result);
    return result;
  });
}

}  // namespace

// ---- Subtree settings. ----

void MasterSubtreeOperations::subtreeSetSpecialIds(const Caller& caller, uint32_t inode, uint32_t value,
                                                   SpecialIdRole role, const std::vector<uint32_t>& ids) {
  wrapMasterOperation("subtreeSetSpecialIds", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::subtreeSetSpecialIds::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, role, ids),
        matocl::subtreeSetSpecialIds::kType);
    // There is no data to return, so the method ends normally or by an exception from here.
    channel_.decoder(reply).expectOk<matocl::subtreeSetSpecialIds>();
  });
}

std::vector<uint32_t> MasterSubtreeOperations::subtreeGetSpecialIds(const Caller& caller, uint32_t inode,
                                                                    uint32_t value, SpecialIdRole role) {
  return wrapMasterOperation("subtreeGetSpecialIds", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::subtreeGetSpecialIds::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, role),
        matocl::subtreeGetSpecialIds::kType);
    // The lambda knows just the layout that carries ids; a reply that holds a status instead is
    // left to statusAtZero. It reads `reply` by reference, which holds because it runs before the
    // enclosing lambda returns.
    return channel_.decoder(reply).statusAtZero<matocl::subtreeGetSpecialIds>([&] {
      uint32_t messageId = 0;
      std::vector<uint32_t> ids;
      matocl::subtreeGetSpecialIds::deserialize(reply.packet, messageId, ids);
      return ids;
    });
  });
}

// The two words go into the request unchanged and in this order. Both are uint64_t, so swapped
// arguments would compile without a warning.
void MasterSubtreeOperations::subtreeSetFlags(const Caller& caller, uint32_t inode, uint64_t first, uint64_t second) {
  wrapMasterOperation("subtreeSetFlags", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::subtreeSetFlags::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, first, second),
        matocl::subtreeSetFlags::kType);
    channel_.decoder(reply).expectOk<matocl::subtreeSetFlags>();
  });
}

uint64_t MasterSubtreeOperations::subtreeGetFlags(const Caller& caller, uint32_t inode) {
  return wrapMasterOperation("subtreeGetFlags", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::subtreeGetFlags::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid),
                          matocl::subtreeGetFlags::kType);
    // The flags come back as one 64-bit word, although setting them takes two.
    return channel_.decoder(reply).statusAtZero<matocl::subtreeGetFlags>([&] {
      uint32_t messageId = 0;
      uint64_t flags = 0;
      matocl::subtreeGetFlags::deserialize(reply.packet, messageId, flags);
      return flags;
    });
  });
}

// ---- Object-storage links. ----

ObjectStorageLinkDetails MasterSubtreeOperations::createObjectStorageLink(
    const Caller& caller, uint32_t inode, uint64_t value, const ObjectStorageLink::AmazonS3Metadata& metadata) {
  return wrapMasterOperation("createObjectStorageLink", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::createObjectStorageLink::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, metadata),
        matocl::createObjectStorageLink::kType);
    // The decoder is a temporary that lives until the end of this statement, long enough for
    // readLinkReply to finish with it.
    return readLinkReply<matocl::createObjectStorageLink, ObjectStorageLinkDetails>(channel_.decoder(reply));
  });
}

ObjectStorageLinkDetails MasterSubtreeOperations::getObjectStorageLink(const Caller& caller, uint32_t inode) {
  return wrapMasterOperation("getObjectStorageLink", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::getObjectStorageLink::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid),
                          matocl::getObjectStorageLink::kType);
    return readLinkReply<matocl::getObjectStorageLink, ObjectStorageLinkDetails>(channel_.decoder(reply));
  });
}

void MasterSubtreeOperations::deleteObjectStorageLink(const Caller& caller, uint32_t inode, uint64_t value) {
  wrapMasterOperation("deleteObjectStorageLink", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::deleteObjectStorageLink::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value),
        matocl::deleteObjectStorageLink::kType);
    const MasterReplyDecoder replyDecoder = channel_.decoder(reply);
    // A deletion has no record to give back, so the reply is read as a detailed status whatever
    // its version. throwDetailedStatus would not do here, because it throws on success too.
    QarDetailedStatus status = replyDecoder.decode([&] {
      uint32_t messageId = 0;
      QarDetailedStatus received;
      matocl::deleteObjectStorageLink::deserialize(reply.packet, messageId, received);
      return received;
    });
    // kOk is the normal end; any other status is moved into the exception with its details.
    if (status.status != kOk) {
      throw QarDetailedError(std::move(status));
    }
  });
}

std::vector<ObjectStorageLinkDetails> MasterSubtreeOperations::findObjectStorageLinks(
    const Caller& caller, uint32_t inode, uint64_t value, const std::map<std::string, std::string>& filter) {
  return wrapMasterOperation("findObjectStorageLinks", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::findObjectStorageLinks::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value, filter),
        matocl::findObjectStorageLinks::kType);
    // An empty vector is returned as it is: a search that matches nothing is not an error at this
    // level.
    return readLinkReply<matocl::findObjectStorageLinks, std::vector<ObjectStorageLinkDetails>>(
        channel_.decoder(reply));
  });
}

void MasterSubtreeOperations::makeObjectStorageStub(const Caller& caller, uint32_t inode, uint64_t value) {
  wrapMasterOperation("makeObjectStorageStub", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::makeObjectStorageStub::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, value),
        matocl::makeObjectStorageStub::kType);
    channel_.decoder(reply).expectOk<matocl::makeObjectStorageStub>();
  });
}

AwsS3AccessInfo MasterSubtreeOperations::getObjectStorageLinkAccess(const std::string& linkName,
                                                                    std::chrono::nanoseconds allowed) {
  // The time allowed starts to run here, before the request is built, and the same CallTime goes
  // to the exchange. As this stands outside the wrapped body, whatever startCall throws does not
  // pass through wrapMasterOperation.
  const MasterConnection::CallTime call = channel_.startCall(allowed);
  return wrapMasterOperation("getObjectStorageLinkAccess", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::getObjectStorageLinkAccess::build(kMessageIdPlaceholder, linkName),
                          matocl::getObjectStorageLinkAccess::kType, call);
    const MasterReplyDecoder replyDecoder = channel_.decoder(reply);
    const uint32_t version = replyDecoder.version();
    if (version == 0) {
      throwDetailedStatus<matocl::getObjectStorageLinkAccess>(replyDecoder);
    }
    // Unlike readLinkReply, this accepts version 1 alone as data. A version 2 reply, for instance,
    // ends in kOperationNotSupported before its body is read.
    if (version != 1) {
      throw QarError(kOperationNotSupported);
    }
    // Version 0 has thrown above, so no status form is left to tell apart here.
    return replyDecoder.dataOnly([&] {
      uint32_t messageId = 0;
      AwsS3AccessInfo access;
      matocl::getObjectStorageLinkAccess::deserialize(reply.packet, messageId, access);
      return access;
    });
  });
}

}  // namespace qar
