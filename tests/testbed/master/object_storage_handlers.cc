#include "testbed/master/object_storage_handlers.h"

#include <vector>

#include "testbed/engine/testbed_packet.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

constexpr uint8_t kNoSuchFile = 3;

TestbedPacket reply(const OperationRequest& request, uint32_t version, const WireWriter& fields) {
  WireWriter body;
  body.u32(request.messageId).raw(fields.bytes());
  return TestbedPacket::make(request.packet.type + 1, version, body);
}

TestbedPacket detailedStatus(const OperationRequest& request, uint8_t status) {
  WireWriter fields;
  fields.u8(status).string("test master").string("refused");
  return reply(request, 0, fields);
}

uint64_t wallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

void ObjectStorageHandlers::install(OperationTable& table) {
  std::shared_ptr<ObjectStorageHandlers> self = shared_from_this();
  table.set(op::kGetObjectStorageLinkAccess,
            [self](const OperationRequest& request) { return self->answerAccess(request); });
  table.set(op::kReadObject, [self](const OperationRequest& request) { return self->answerReadObject(request); });
}

void ObjectStorageHandlers::setLink(const std::string& linkName, LinkAccessRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  LinkState& link = links_[linkName];
  link.record = std::move(record);
  link.known = true;
}

void ObjectStorageHandlers::rotateToken(const std::string& linkName, const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  links_[linkName].record.sessionToken = token;
}

void ObjectStorageHandlers::failNext(const std::string& linkName, uint32_t count, uint8_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  LinkState& link = links_[linkName];
  link.failures = count;
  link.failureStatus = status;
}

void ObjectStorageHandlers::hold(const std::string& linkName) {
  std::lock_guard<std::mutex> lock(mutex_);
  links_[linkName].held = true;
}

void ObjectStorageHandlers::release(const std::string& linkName) {
  std::lock_guard<std::mutex> lock(mutex_);
  links_[linkName].held = false;
  changed_.notify_all();
}

bool ObjectStorageHandlers::waitForHeld(const std::string& linkName, uint32_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kHoldLimit, [&] { return links_[linkName].heldNow >= count; });
}

void ObjectStorageHandlers::setObject(uint32_t inode, ObjectLocationRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[inode].record = std::move(record);
}

void ObjectStorageHandlers::setObjectLength(uint32_t inode, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[inode].record.fileLength = length;
}

uint32_t ObjectStorageHandlers::accessRequests(const std::string& linkName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(linkName);
  return it == links_.end() ? 0 : it->second.requests;
}

uint32_t ObjectStorageHandlers::readObjectRequests(uint32_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(inode);
  return it == objects_.end() ? 0 : it->second.requests;
}

std::vector<TestbedPacket> ObjectStorageHandlers::answerAccess(const OperationRequest& request) {
  WireReader in(request.packet.fields());
  in.u32();  // message id
  const std::string linkName = in.string();
  in.expectEnd("getObjectStorageLinkAccess");

  std::unique_lock<std::mutex> lock(mutex_);
  LinkState& link = links_[linkName];
  ++link.requests;
  if (link.held) {
    ++link.heldNow;
    changed_.notify_all();
    changed_.wait_for(lock, kHoldLimit, [&link] { return !link.held; });
    --link.heldNow;
  }
  if (link.failures > 0) {
    --link.failures;
    return {detailedStatus(request, link.failureStatus)};
  }
  if (!link.known) {
    return {detailedStatus(request, kNoSuchFile)};
  }
  const LinkAccessRecord& r = link.record;
  WireWriter fields;
  fields.string(r.bucket).string(r.region).string(r.accessKeyId).string(r.secretAccessKey).string(r.sessionToken)
      .u64(wallClockMs() + static_cast<uint64_t>(r.validity.count()));
  return {reply(request, 1, fields)};
}

std::vector<TestbedPacket> ObjectStorageHandlers::answerReadObject(const OperationRequest& request) {
  WireReader in(request.packet.fields());
  in.u32();  // message id
  const uint32_t inode = in.u32();
  in.expectEnd("readObject");

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(inode);
  if (it == objects_.end()) {
    return {TestbedPacket::statusReply(request.packet.type, request.messageId, kNoSuchFile)};
  }
  ++it->second.requests;
  const ObjectLocationRecord& r = it->second.record;
  WireWriter fields;
  fields.u64(r.fileLength).string(r.objectKey).string(r.linkName);
  return {reply(request, 1, fields)};
}

std::shared_ptr<ObjectStorageHandlers> installObjectStorageHandlers(OperationTable& table) {
  auto handlers = std::make_shared<ObjectStorageHandlers>();
  handlers->install(table);
  return handlers;
}

}  // namespace qar::testbed
