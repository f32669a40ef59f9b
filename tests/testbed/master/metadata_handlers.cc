/*
 * Gives every type in OperationTable::operationRequestTypes a closure that runs the matching
 * function from one process-wide map of handlers. For each request the closure copies the reply
 * forms, builds a MetadataCall over the shared model and returns the handler's packets. The
 * closures hold shared ownership of the MetadataHandlers object, so it lives as long as the table
 * keeps them. mutex_ guards only the forms, not the model.
 */
#include "testbed/master/metadata_handlers.h"

#include <vector>

#include "testbed/master/metadata_call.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

MetadataHandlers::MetadataHandlers(std::shared_ptr<TestNamespace> model) : model_(std::move(model)) {}

MetadataReplyForms MetadataHandlers::forms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forms_;
}

void MetadataHandlers::setForms(const MetadataReplyForms& forms) {
  std::lock_guard<std::mutex> lock(mutex_);
  forms_ = forms;
}

void MetadataHandlers::writeAttributes(WireWriter& out, const NodeAttributes& a, bool withFlags) {
  constexpr uint8_t kNewFormBit = 0x80;
  constexpr uint32_t kPackVersion = 1;
  if (withFlags) {
    out.u8(a.type | kNewFormBit).u32(kPackVersion);
  } else {
    out.u8(a.type);
  }
  // These fields take 34 bytes in both forms: with the type byte that makes 35, and with the pack
  // version (4) and the flags word (8) it makes 47.
  out.u16(a.mode).u32(a.uid).u32(a.gid).u32(a.atime).u32(a.mtime).u32(a.ctime).u32(a.nlink).u64(a.length);
  if (withFlags) out.u64(a.flags);
}

TestbedPacket MetadataHandlers::status(const OperationRequest& request, uint8_t status) {
  return TestbedPacket::statusReply(request.packet.type, request.messageId, status);
}

const MetadataHandlerTable& metadataHandlerTable() {
  // Built once, on first use, and only read afterwards, so several installs can share it without a
  // lock.
  static const MetadataHandlerTable table = [] {
    MetadataHandlerTable t;
    addEntryHandlers(t);
    addAttributeHandlers(t);
    addLockHandlers(t);
    addChunkHandlers(t);
    addXattrAclHandlers(t);
    addSubtreeHandlers(t);
    addObjectLinkHandlers(t);
    addEchoHandler(t);
    return t;
  }();
  return table;
}

void MetadataHandlers::install(OperationTable& table) {
  // This object must already be owned by a shared_ptr, otherwise shared_from_this throws.
  std::shared_ptr<MetadataHandlers> self = shared_from_this();
  const MetadataHandlerTable& handlers = metadataHandlerTable();
  for (uint32_t type : OperationTable::operationRequestTypes()) {
    auto it = handlers.find(type);
    MetadataHandler handler = it == handlers.end() ? nullptr : it->second;
    table.set(type, [self, handler](const OperationRequest& request) {
      // Being set explicitly, such a type no longer gets the table's default status.
      if (handler == nullptr) return std::vector<TestbedPacket>{status(request, ns_status::kNotSupported)};
      // One copy serves the whole request, so a setForms call made meanwhile affects only later
      // requests.
      const MetadataReplyForms forms = self->forms();
      MetadataCall call(request, *self->model_, forms);
      // What the handler changes is this session's doing.
      ChangeOriginScope origin(request.sessionId);
      return handler(call);
    });
  }
}

std::shared_ptr<MetadataHandlers> installMetadataHandlers(OperationTable& table,
                                                          std::shared_ptr<TestNamespace> model) {
  if (!model) model = std::make_shared<TestNamespace>();
  auto handlers = std::make_shared<MetadataHandlers>(std::move(model));
  handlers->install(table);
  return handlers;
}

std::shared_ptr<MetadataHandlers> installMetadataHandlers(TestMaster& master, std::shared_ptr<TestNamespace> model) {
  // The model has to exist before the watches are set: passing null on would make the other
  // overload create one that nobody watches.
  if (!model) model = std::make_shared<TestNamespace>();
  master.notifications().watch(model);
  master.lockNotices().watch(model);
  return installMetadataHandlers(master.operations(), std::move(model));
}

}  // namespace qar::testbed
