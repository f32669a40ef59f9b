// Feeds arbitrary replies to the rules by which master operations tell a status from data, each
// used the way an operation uses it. The first input byte picks the operation; the rest is the
// reply's data under a header of the operation's reply type (the session hands on only replies of
// the expected type, with a header whose length is right).
//
// What must hold: an operation returns, or throws QarError (a status the master sent) or
// MasterClientException (a reply that does not decode), nothing else. The answering server is
// reported as faulty once exactly when a reply does not decode, except for a new-style reply too
// short to hold its version; a status is never reported. A status-only reply succeeds only with
// status 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "master/master_exceptions.h"
#include "master/master_reply.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/packet_header.h"

using namespace qar;
using fuzz::require;

namespace {

struct Operation {
  uint32_t replyType;
  bool readsVersion;  // the rule starts with the new-style version
  void (*run)(const MasterReplyDecoder& decoder);
};

const Operation kOperations[] = {
    // Status only.
    {matocl::writeChunkEnd::kType, false,
     [](const MasterReplyDecoder& decoder) {
       decoder.expectOk<matocl::writeChunkEnd>();
       uint32_t messageId = 0;
       QarStatus status = kIoError;
       matocl::writeChunkEnd::deserialize(decoder.packet(), messageId, status);
       require(status == kOk);
     }},
    // Version 0 is the status, every other version data.
    {matocl::readChunk::kType, true,
     [](const MasterReplyDecoder& decoder) {
       decoder.statusAtZero<matocl::readChunk>([&] {
         uint32_t messageId = 0;
         QarReadChunkResponse response;
         matocl::readChunk::deserialize(decoder.packet(), messageId, response);
         return response;
       });
     }},
    // Listed data versions, every other version the status.
    {matocl::truncate::kType, true,
     [](const MasterReplyDecoder& decoder) {
       decoder.listedData<matocl::truncate>({2, 1}, [&](uint32_t version) {
         uint32_t messageId = 0;
         QarTruncateResponse response;
         if (version == 2) {
           matocl::truncate::deserialize(decoder.packet(), messageId, response);
         } else {
           QarFileAttributes attributes;
           matocl::truncate::deserialize(decoder.packet(), messageId, attributes);
         }
         return response;
       });
     }},
    // Legacy replies: a short one is the status.
    {matocl::getxattr::kType, false,
     [](const MasterReplyDecoder& decoder) {
       decoder.legacyData<matocl::getxattr>([&] {
         uint32_t messageId = 0;
         uint32_t length = 0;
         matocl::getxattr::deserialize(decoder.packet(), messageId, length);
         return length;
       });
     }},
    {matocl::setattr::kType, false,
     [](const MasterReplyDecoder& decoder) {
       decoder.legacyData<matocl::setattr>([&] {
         uint32_t messageId = 0;
         QarFileAttributes attributes;
         matocl::setattr::deserialize(decoder.packet(), messageId, attributes);
         return attributes;
       });
     }},
    // No status form.
    {matocl::iolimit::kType, false,
     [](const MasterReplyDecoder& decoder) {
       decoder.dataOnly([&] {
         uint32_t messageId = 0;
         QosBandwidthGrant grant;
         matocl::iolimit::deserialize(decoder.packet(), messageId, grant);
         return grant;
       });
     }},
};

// A packet as the session delivers it: the header tells the data's true length.
NetworkPacket replyPacket(uint32_t type, const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes;
  for (uint32_t value : {type, static_cast<uint32_t>(size)}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
  }
  bytes.insert(bytes.end(), data, data + size);
  return NetworkPacket(std::move(bytes));
}

}  // namespace

// Seeds: for each operation a status of 0, a refusal, and where the operation reads data, a reply
// with data (message id 7 throughout).
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const auto input = [](uint8_t operation, const NetworkPacket& reply) {
    std::vector<uint8_t> bytes{operation};
    bytes.insert(bytes.end(), reply.bytes().begin() + PacketHeader::kSize, reply.bytes().end());
    return bytes;
  };
  QarFileAttributes attributes;
  attributes.type = 'f';
  attributes.mode = 0644;
  attributes.length = 4096;
  QarReadChunkResponse chunk;
  chunk.fileLength = 1 << 20;
  chunk.chunkId = 0x1122334455ULL;
  chunk.chunkVersion = 3;
  QosBandwidthGrant grant;
  grant.grantedBytes = 65536;
  grant.validity = 250;
  fuzz::writeSeeds({
      input(0, matocl::writeChunkEnd::build(7u, kOk)),
      input(0, matocl::writeChunkEnd::build(7u, kNoSpaceLeft)),
      input(1, matocl::readChunk::build(7u, kNoSuchFileOrDirectory)),
      input(1, matocl::readChunk::build(7u, chunk)),
      input(2, matocl::truncate::build(7u, kPermissionDenied)),
      input(2, matocl::truncate::build(7u, attributes)),
      input(3, matocl::getxattr::build(7u, kNoSuchFileOrDirectory)),
      input(3, matocl::getxattr::build(7u, 12u)),
      input(4, matocl::setattr::build(7u, attributes)),
      input(5, matocl::iolimit::build(7u, grant)),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const Operation& operation = kOperations[data[0] % (sizeof(kOperations) / sizeof(kOperations[0]))];
  const MasterReply reply{replyPacket(operation.replyType, data + 1, size - 1), "fuzzed-server"};
  int reports = 0;
  const MasterReplyDecoder decoder(reply, [&](const std::string& uuid) {
    require(uuid == "fuzzed-server");
    ++reports;
  });
  bool undecodable = false;
  try {
    wrapMasterOperation("fuzzed", [&] { operation.run(decoder); });
  } catch (const QarError&) {
  } catch (const MasterClientException&) {
    undecodable = true;
  }
  const bool versionMissing = operation.readsVersion && size - 1 < 4;
  require(reports == (undecodable && !versionMissing ? 1 : 0));
  return 0;
}
