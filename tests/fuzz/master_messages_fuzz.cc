// Feeds arbitrary bytes to every reader of the master message catalogue. The first input byte
// picks the reader; the rest is the data of a packet framed with that reader's type and version
// (so the fuzzer works on the fields, not on the header), except for the readers that take the
// whole packet as it comes. A reader may refuse its input with IncorrectDeserializationException
// (or a subclass); anything else is a finding: a crash, a leak, another exception, an allocation
// beyond the fuzzer's limit, or a packet that the writers do not reproduce once read back.
//
// To cover a new message, add its declaration to kMessages below.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/master_messages_chunkservers.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_namespace.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/object_storage_links.h"
#include "qar_common/core/status_reply.h"

using namespace qar;
using fuzz::frame;
using fuzz::require;

namespace {

using Reader = void (*)(const uint8_t* data, size_t size);

template <class First, class... Others>
std::vector<Reader> readersOf(const Message<First, Others...>*) {
  return {&fuzz::RoundTrip<First>::ofData, &fuzz::RoundTrip<Others>::ofData...};
}

template <MessageName Namespace, MessageName Name, uint32_t Type, uint32_t Version, class... Fields>
std::vector<Reader> readersOf(const MessageVersion<Namespace, Name, Type, Version, Fields...>*) {
  return {&fuzz::RoundTrip<MessageVersion<Namespace, Name, Type, Version, Fields...>>::ofData};
}

template <class... Messages>
std::vector<Reader> readersOfAll() {
  std::vector<Reader> all;
  (
      [&] {
        const std::vector<Reader> some = readersOf(static_cast<const Messages*>(nullptr));
        all.insert(all.end(), some.begin(), some.end());
      }(),
      ...);
  return all;
}

// Readers with logic of their own, given the whole input as a packet.
void readAnyPacket(const uint8_t* data, size_t size) {
  const NetworkPacket packet(std::vector<uint8_t>(data, data + size));
  isStatusReply(packet);
  packetVersion(packet);
}

void readChunkSizeBits(const uint8_t* data, size_t size) {
  uint8_t bits = 0;
  matocl::chunkSizeBits::deserialize(frame(4006, 0, data, size), bits);
  require(bits >= kMinChunkSizeBits && bits <= kMaxChunkSizeBits);
}

void readMetadataChanged(const uint8_t* data, size_t size) {
  // The first byte picks the version (0..3 valid, 4 refused).
  if (size == 0) {
    return;
  }
  matocl::metadataChanged::deserializeAnyVersion(NetworkPacket(frame(4558, data[0] % 5, data + 1, size - 1)));
}

void readIolimitsConfig(const uint8_t* data, size_t size) {
  if (size == 0) {
    return;
  }
  matocl::iolimitsConfig::deserializeAnyVersion(NetworkPacket(frame(1528, data[0] % 3, data + 1, size - 1)));
}

void readS3MetadataText(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unescape(text);
  try {
    const auto metadata = ObjectStorageLink::AmazonS3Metadata::deserializeFromString(text);
    require(ObjectStorageLink::AmazonS3Metadata::deserializeFromString(metadata.serializeToString()) == metadata);
  } catch (const ParseException&) {
  }
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = [] {
    std::vector<Reader> list = readersOfAll<
        // Lookups, attributes and open files.
        matocl::fsStats, matocl::getQuota, matocl::getDir, matocl::access, matocl::lookupPath, matocl::setattr,
        matocl::open, matocl::sharingOpen, matocl::release, matocl::updateAccess, matocl::readlink,
        // Namespace changes.
        matocl::symlink, matocl::link, matocl::mknod, matocl::mkdir, matocl::renameLegacy, matocl::rename,
        matocl::unlinkLegacy, matocl::unlink, matocl::canUnlink, matocl::rmdirLegacy, matocl::rmdir,
        matocl::canRmdir, matocl::makeSnapshot, matocl::exchangeData,
        // Chunk data control, chunkservers.
        matocl::readChunk, matocl::readObject, matocl::writeChunk, matocl::writeChunkEnd, matocl::truncate,
        matocl::truncateEnd, matocl::listChunkservers,
        // Object-storage links.
        matocl::createObjectStorageLink, matocl::getObjectStorageLink, matocl::deleteObjectStorageLink,
        matocl::findObjectStorageLinks, matocl::makeObjectStorageStub, matocl::getObjectStorageLinkAccess,
        // Extended attributes, ACLs, permissions, subtrees; and the tool requests the proxy reads.
        matocl::getxattr, matocl::setxattr, matocl::setAcl, matocl::getAcl, matocl::deleteAcl,
        matocl::getPermissions, matocl::setPermissions, matocl::subtreeSetSpecialIds,
        matocl::subtreeGetSpecialIds, matocl::subtreeSetFlags, matocl::subtreeGetFlags, cltoma::setPermissions,
        cltoma::subtreeSetSpecialIds, cltoma::subtreeGetSpecialIds,
        // Locks.
        matocl::lockFile, matocl::unlockFile, matocl::updateRangeLocks, matocl::canLockFileRange, matocl::listLocks,
        matocl::listOpenFiles, matocl::fileUnlocked, matocl::rangeLocksChanged, matocl::mandatoryLocksChanged,
        // Notifications and inode reports.
        matocl::metadataChangeSubscribe, matocl::metadataChangeUnsubscribe, matocl::metadataChanged,
        matocl::fileLengthChanged, matocl::reservedInodesErrors,
        // Bandwidth.
        matocl::iolimitsConfig, matocl::iolimit>();
    list.insert(list.end(),
                {readAnyPacket, readChunkSizeBits, readMetadataChanged, readIolimitsConfig, readS3MetadataText});
    return list;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::readWithPickedReader(readers(), data, size);
}
