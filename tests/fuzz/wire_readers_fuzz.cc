// Feeds arbitrary bytes to every wire reader. The first input byte picks the reader, the rest is
// its input. A reader may refuse its input with the exceptions its interface names; anything else
// (a crash, a leak, another exception, an allocation beyond the fuzzer's limit, or a broken
// round-trip property) is a finding.
//
// To cover a new reader, add one line to kReaders below (or write another *_fuzz.cc next to this
// one: scripts/run-fuzzers.sh builds and runs every file of that name).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qar_common/core/chunk_part.h"
#include "qar_common/core/media_label.h"
#include "qar_common/core/message.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/pramm_string.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/qar_acl.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/serialization.h"

using namespace qar;
using fuzz::require;

namespace {

using Reader = void (*)(const uint8_t* data, size_t size);

// Reads the fields from the whole buffer with the buffer-form reader.
template <class... T>
void readFields(const uint8_t* data, size_t size) {
  std::tuple<T...> fields;
  std::apply([&](auto&... f) { deserialize(data, size, f...); }, fields);
}

// Reads one value, writes it back and reads that again: the two values must agree.
template <class T>
void readWriteRead(const uint8_t* data, size_t size) {
  T first;
  const uint32_t left = deserialize(data, size, first);
  std::vector<uint8_t> written(serializedSize(first));
  uint8_t* cursor = written.data();
  serialize(&cursor, first);
  require(cursor == written.data() + written.size());
  T second;
  require(deserialize(written, second) == 0);
  require(second == first);
  (void)left;
}

void readChunkPart(const uint8_t* data, size_t size) {
  ChunkPart part;
  deserialize(data, size, part);
  // Whatever the reader accepts must be safe for every query.
  part.toString();
  part.getNumberOfBlocks(1024);
  part.getPartLength(64 * 1024 * 1024);
  if (part.isErasureData()) {
    require(part.dataPartNumber() < part.blocksInStripe());
  }
  if (part.isErasureParity()) {
    require(part.parityPartNumber() < goal_limits::kMaxParityParts);
  }
  ChunkPart copy;
  std::vector<uint8_t> written(part.serializedSize());
  uint8_t* cursor = written.data();
  part.serialize(&cursor);
  deserialize(written, copy);
  require(copy.isStandard() ? part.isStandard() : copy == part);
}

void readAclText(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QarAcl acl;
  try {
    acl = QarAcl::fromString(text);
  } catch (const QarAcl::IncorrectStringRepresentationException&) {
    return;
  }
  const QarAcl again = QarAcl::fromString(acl.toString());
  require(again == acl);
}

void readAclWire(const uint8_t* data, size_t size) {
  QarAcl acl;
  deserialize(data, size, acl);
  acl.toString();
  QarAcl legacy;
  uint32_t left = static_cast<uint32_t>(size);
  const uint8_t* cursor = data;
  legacy.deserializeLegacyAcl(&cursor, left);
}

void readAddressText(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  isMediaLabelValid(text);
  try {
    const NetworkAddress address = NetworkAddress::fromString(text);
    require(NetworkAddress::fromString(address.toString()) == address);
  } catch (const InvalidArgumentException&) {
  }
}

void readPacket(const uint8_t* data, size_t size) {
  PacketHeader header;
  deserialize(data, size, header);
  NetworkPacket packet(std::vector<uint8_t>(data, data + size));
  uint32_t id;
  packet.deserializeData(id);
  packet.checkAndSetMsgId(id, id + 1);
  verifyPacketVersion(data, size, 1);
}

void readStatusReplies(const uint8_t* data, size_t size) {
  uint32_t id;
  QarStatus status;
  try {
    deserializeAllPacketData(data, size, id, status);
  } catch (const IncorrectDeserializationException&) {
  }
  deserializeAllPrammPacketData(data, size, id, status);
  require(status <= QarStatus::kStatusCount);
}

void readListing(const uint8_t* data, size_t size) {
  using Listing = MessageVersion<"matocl", "getDir", 1001, 1, uint32_t, PrammVector<QarDirEntry>>;
  std::vector<uint8_t> packet{0, 0, 0x03, 0xe9, 0, 0, 0, 0, 0, 0, 0, 1};
  packet.insert(packet.end(), data, data + size);
  const uint32_t length = static_cast<uint32_t>(packet.size() - 8);
  for (int i = 0; i < 4; ++i) {
    packet[4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
  uint32_t id;
  PrammVector<QarDirEntry> listing;
  Listing::deserialize(packet, id, listing);
}

const Reader kReaders[] = {
    readPacket,
    readStatusReplies,
    readListing,
    readChunkPart,
    readAclText,
    readAclWire,
    readAddressText,
    readWriteRead<std::string>,
    readWriteRead<std::vector<uint32_t>>,
    readWriteRead<std::vector<std::string>>,
    readWriteRead<std::map<std::string, std::vector<uint16_t>>>,
    readWriteRead<std::pair<bool, QarVersion>>,
    readWriteRead<PrammString<uint8_t>>,
    readWriteRead<PrammString<uint32_t>>,
    readWriteRead<QarFileAttributes>,
    readWriteRead<QarNodeInfo>,
    readWriteRead<QarLookupResult>,
    readWriteRead<NetworkAddress>,
    readWriteRead<std::vector<AclNamedEntry>>,
    readWriteRead<std::vector<CrcPolynomial>>,
    readFields<uint32_t, QarStatus, uint64_t, std::string>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const Reader reader = kReaders[data[0] % (sizeof(kReaders) / sizeof(kReaders[0]))];
  try {
    reader(data + 1, size - 1);
  } catch (const IncorrectDeserializationException&) {
    // The refusal every reader may give.
  } catch (const QarAcl::IncorrectEntryList&) {
    // The legacy ACL reader refuses repeated names this way.
  }
  return 0;
}
