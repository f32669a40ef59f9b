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

// Request and reply types of the master operations.
namespace op {
constexpr uint32_t kFsStats = 402;
constexpr uint32_t kAccess = 404;
constexpr uint32_t kSetattr = 410;
constexpr uint32_t kReadlink = 412;
constexpr uint32_t kSymlink = 414;
constexpr uint32_t kUnlinkLegacy = 420;
constexpr uint32_t kRmdirLegacy = 422;
constexpr uint32_t kRenameLegacy = 424;
constexpr uint32_t kLink = 426;
constexpr uint32_t kGetDir = 428;
constexpr uint32_t kOpen = 430;
constexpr uint32_t kMakeSnapshot = 468;
constexpr uint32_t kGetxattr = 478;
constexpr uint32_t kSetxattr = 480;
constexpr uint32_t kMknod = 1416;
constexpr uint32_t kMkdir = 1418;
constexpr uint32_t kReadChunk = 1432;
constexpr uint32_t kWriteChunk = 1434;
constexpr uint32_t kWriteChunkEnd = 1436;
constexpr uint32_t kTruncate = 1464;
constexpr uint32_t kTruncateEnd = 1497;
constexpr uint32_t kIolimit = 1529;
constexpr uint32_t kSetAcl = 1531;
constexpr uint32_t kGetAcl = 1533;
constexpr uint32_t kDeleteAcl = 1535;
constexpr uint32_t kGetQuota = 1541;
constexpr uint32_t kLookupPath = 4407;
constexpr uint32_t kCanUnlink = 4420;
constexpr uint32_t kCanRmdir = 4422;
constexpr uint32_t kUnlink = 4424;
constexpr uint32_t kRmdir = 4426;
constexpr uint32_t kRename = 4428;
constexpr uint32_t kSharingOpen = 4430;
constexpr uint32_t kExchangeData = 4484;
constexpr uint32_t kSubscribe = 4554;
constexpr uint32_t kUnsubscribe = 4556;
constexpr uint32_t kLockFile = 4570;
constexpr uint32_t kUnlockFile = 4572;
constexpr uint32_t kListLocks = 4576;
constexpr uint32_t kListOpenFiles = 4578;
constexpr uint32_t kUpdateRangeLocks = 4590;
constexpr uint32_t kCanLockFileRange = 4593;
constexpr uint32_t kSubtreeSetSpecialIds = 4596;
constexpr uint32_t kSubtreeGetSpecialIds = 4598;
constexpr uint32_t kRelease = 4600;
constexpr uint32_t kUpdateAccess = 4602;
constexpr uint32_t kSetPermissions = 4620;
constexpr uint32_t kGetPermissions = 4622;
constexpr uint32_t kCreateObjectStorageLink = 4624;
constexpr uint32_t kGetObjectStorageLink = 4626;
constexpr uint32_t kDeleteObjectStorageLink = 4628;
constexpr uint32_t kFindObjectStorageLinks = 4630;
constexpr uint32_t kMakeObjectStorageStub = 4632;
constexpr uint32_t kGetObjectStorageLinkAccess = 4634;
constexpr uint32_t kReadObject = 4636;
constexpr uint32_t kSubtreeSetFlags = 4638;
constexpr uint32_t kSubtreeGetFlags = 4640;
}  // namespace op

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

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_METADATA_CALL_H_
