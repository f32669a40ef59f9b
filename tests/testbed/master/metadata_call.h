// One operation request on its way through the test master's metadata handlers, and the
// families of handlers: one small handler per request type, grouped by family, in a table of
// type -> handler.
#ifndef QAR_TESTS_TESTBED_MASTER_METADATA_CALL_H_
#define QAR_TESTS_TESTBED_MASTER_METADATA_CALL_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testbed/engine/testbed_packet.h"
#include "testbed/engine/wire_cursor.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/operation_table.h"
#include "testbed/master/test_namespace.h"

namespace qar::testbed {

// What a handler works with: the request's fields after the message id, the reply fields it
// builds, the model and the reply forms. Used by one thread for one request; a malformed request
// makes the reader throw WireFormatError.
struct MetadataCall {
  MetadataCall(const OperationRequest& r, TestNamespace& model, const MetadataReplyForms& f);

  const OperationRequest& request;
  TestNamespace& ns;
  const MetadataReplyForms& forms;
  WireReader in;
  WireWriter out;

  uint32_t session() const { return request.sessionId; }
  // The link the request came on, unique among the servers of one process.
  uint64_t link() const { return (uint64_t{request.serverPort} << 48) ^ request.connectionId; }
  // Reads the caller's uid and gid, the next two fields.
  NodeCaller caller() { return NodeCaller{in.u32(), in.u32()}; }
  // Refuses leftover bytes after the last field.
  void done(const std::string& what) { in.expectEnd(what); }
  std::vector<TestbedPacket> statusOnly(uint8_t status) const;
  // The reply of the request's type + 1 carrying `out`: new style with `version`, or legacy.
  TestbedPacket reply(uint32_t version) const;
  // The detailed status form of the object-storage link replies (version 0).
  TestbedPacket detailedStatus(uint8_t status) const;
  // Appends the inode and its attributes, or the attributes alone.
  void nodeInfo(uint32_t inode);
  void attributesOf(uint32_t inode);
};

using MetadataHandler = std::vector<TestbedPacket> (*)(MetadataCall&);
using MetadataHandlerTable = std::map<uint32_t, MetadataHandler>;

// Field forms shared by several families.
NodeRange readRange(WireReader& in);
void writeRange(WireWriter& out, const NodeRange& range);

// The families; each adds the request types it answers.
void addEntryHandlers(MetadataHandlerTable& table);
void addAttributeHandlers(MetadataHandlerTable& table);
void addLockHandlers(MetadataHandlerTable& table);
void addChunkHandlers(MetadataHandlerTable& table);
void addXattrAclHandlers(MetadataHandlerTable& table);
void addSubtreeHandlers(MetadataHandlerTable& table);
void addObjectLinkHandlers(MetadataHandlerTable& table);
void addEchoHandler(MetadataHandlerTable& table);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_METADATA_CALL_H_
