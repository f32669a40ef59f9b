// A read after the client's own write of a chunk, while a chunkserver that missed the write's new
// version still holds the old one (it was down when the master moved the chunk on, and is back
// before the master had its old part dropped, as a real cluster allows): the read must ask for the
// chunk's new version, never for the one the write left behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/engine/fault_script.h"

namespace qar {
namespace data_service_test {
namespace {

using testbed::FaultScript;
using testbed::RequestView;
using testbed::ScriptAction;

class DataServiceStaleCopyTest : public DataServiceFixture {};

TEST_F(DataServiceStaleCopyTest, AReadAfterTheClientsOwnWriteNeverGetsTheVersionTheWriteLeftBehind) {
  DataService& service = makeService();
  // One chunk of version 1, a standard copy on each of servers 0 and 1.
  const std::vector<NodeChunkLocation> copies = {at(0, ChunkPart()), at(1, ChunkPart())};
  uint32_t inode = 0;
  ASSERT_EQ(ns().create(1, "f", 'f', 0644, master_client_test::kUid, master_client_test::kGid, inode),
            testbed::ns_status::kOk);
  const uint64_t chunkId = nextChunkId_++;
  const std::vector<uint8_t> before = pattern(inode, 0, kChunkSize);
  for (size_t i = 0; i < 2; ++i) server(i).store().put(chunkId, 1, before, {ChunkPart()});
  ASSERT_EQ(ns().placeChunk(inode, 0, NodeChunk{chunkId, 1, 0}, copies), testbed::ns_status::kOk);
  ASSERT_EQ(ns().setLength(inode, kChunkSize), testbed::ns_status::kOk);

  const uint64_t d = service.open(inode, "/f", 3, SharingInfo()).descriptor;
  std::vector<uint8_t> read(kChunkSize);
  ASSERT_EQ(service.pread(d, 0, read.size(), read.data()), kChunkSize);
  ASSERT_TRUE(read == before);

  // Server 0 is down while the client overwrites the chunk: its lock moves the chunk to version 2
  // on server 1 alone.
  ns().setChunkserverAvailable(TestChunkserver::kIp, server(0).port(), false);
  std::vector<uint8_t> after(kChunkSize);
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<uint8_t>(~before[i]);
  service.pwrite(d, 0, after.size(), after.data());
  service.fdatasync(d, WriteCache::SyncMode::kSync);
  uint64_t length = 0;
  NodeChunk current;
  ASSERT_EQ(ns().readChunk(inode, 0, length, current), testbed::ns_status::kOk);
  ASSERT_EQ(current.version, 2u);

  // Back with its version 1, which the master does not list; server 1, which holds version 2 only,
  // refuses version 1 as a chunkserver does.
  ns().setChunkserverAvailable(TestChunkserver::kIp, server(0).port(), true);
  const auto asksForVersion1 = [chunkId](const RequestView& request) {
    return request.chunkId == chunkId && testbed::parseChunkRead(request.packet).version == 1;
  };
  server(1).requestScript().addWhen(testbed::chunk_message::kRead, asksForVersion1, ScriptAction::withStatus(19),
                                    FaultScript::kForever);
  const size_t staleReadsBefore = server(0).reads().size();
  std::fill(read.begin(), read.end(), 0);
  ASSERT_EQ(service.pread(d, 0, read.size(), read.data()), kChunkSize);
  EXPECT_TRUE(read == after) << "the read got the bytes of the version the write left behind";
  EXPECT_EQ(server(0).reads().size(), staleReadsBefore) << "the stale copy was read";
  service.release(d);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
