// Costs of the wire layer on the client's hottest paths: building, stamping and reading a lookup
// and its reply, reading a large directory listing, and refusing a malformed packet that claims a
// million elements.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qar_common/core/message.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/qar_file_attributes.h"

using namespace qar;

namespace {

// Shaped like the lookup and listing messages of the master protocol.
using LookupRequest = MessageVersion<"cltoma", "lookupPath", 4407, 0, uint32_t, uint32_t, std::string, uint8_t,
                                     uint32_t, uint32_t>;
using LookupReply = MessageVersion<"matocl", "lookupPath", 4408, 2, uint32_t, QarLookupResult>;
using GetDirReply = MessageVersion<"matocl", "getDir", 429, 0, uint32_t, PrammVector<QarDirEntry>>;

QarFileAttributes sampleAttributes(uint32_t i) {
  QarFileAttributes a;
  a.mode = 0644;
  a.uid = a.gid = 1000;
  a.atime = a.mtime = a.ctime = 1600000000 + i;
  a.nlink = 1;
  a.length = 4096 * i;
  a.flags = i % 2;  // half of the packs in each form
  return a;
}

void BM_LookupRequestBuildAndStamp(benchmark::State& state) {
  uint32_t id = 0;
  for (auto _ : state) {
    NetworkPacket packet = LookupRequest::build(kMessageIdPlaceholder, 1, "some-file-name.txt", 0x05, 1000, 1000);
    packet.checkAndSetMsgId(kMessageIdPlaceholder, ++id);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupRequestBuildAndStamp);

void BM_LookupReplyParse(benchmark::State& state) {
  const NetworkPacket reply =
      LookupReply::build(7, QarLookupResult(1234, sampleAttributes(1), "some-file-name.txt"));
  for (auto _ : state) {
    uint32_t messageId;
    reply.deserializeData(messageId);  // as the session does to route the reply
    QarLookupResult result;
    LookupReply::deserialize(reply, messageId, result);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupReplyParse);

void BM_DirectoryListingParse(benchmark::State& state) {
  const uint32_t entries = static_cast<uint32_t>(state.range(0));
  PrammVector<QarDirEntry> listing;
  for (uint32_t i = 0; i < entries; ++i) {
    listing.push_back({PrammString<uint8_t>("file-" + std::to_string(i)), i + 2, sampleAttributes(i)});
  }
  const NetworkPacket reply = GetDirReply::build(7, listing);
  for (auto _ : state) {
    uint32_t messageId;
    PrammVector<QarDirEntry> read;
    GetDirReply::deserialize(reply, messageId, read);
    benchmark::DoNotOptimize(read.data());
  }
  state.SetItemsProcessed(state.iterations() * entries);
  state.SetBytesProcessed(state.iterations() * reply.size());
}
BENCHMARK(BM_DirectoryListingParse)->Arg(10000);

void BM_RejectMillionElementClaim(benchmark::State& state) {
  using QuotaLike = MessageVersion<"matocl", "getQuota", 1542, 1, uint32_t, std::vector<QarNodeInfo>>;
  // A 20-byte packet (header, version, message id) whose vector claims 1,000,000 node records.
  const std::vector<uint8_t> packet{0x00, 0x00, 0x06, 0x06, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 7, 0x00, 0x0f, 0x42, 0x40};
  for (auto _ : state) {
    uint32_t messageId;
    std::vector<QarNodeInfo> nodes;
    try {
      QuotaLike::deserialize(packet, messageId, nodes);
    } catch (const IncorrectDeserializationException& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectMillionElementClaim);

}  // namespace
