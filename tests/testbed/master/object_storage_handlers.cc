/*
 * Answers link access and object location requests from two maps that tests fill and alter while
 * the master runs. An access request is parsed, counted against its link, and then either parked
 * or answered through accessReply, which applies queued failures first. Releasing a link runs the
 * parked requests through the same function and sends the results through the master. One mutex
 * guards both maps and the wall clock function, and install has to come before release because it
 * supplies the master pointer.
 */
#include "testbed/master/object_storage_handlers.h"

#include <vector>

#include "testbed/engine/testbed_packet.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

constexpr uint8_t kNoSuchFile = 3;

// The reply type is the request type plus one, so 4634 is answered with 4635, and the message id
// leads the body so that the client can match the two.
TestbedPacket reply(uint32_t requestType, uint32_t messageId, uint32_t version, const WireWriter& fields) {
  WireWriter body;
  body.u32(messageId).raw(fields.bytes());
  return TestbedPacket::make(requestType + 1, version, body);
}

TestbedPacket detailedStatus(uint32_t requestType, uint32_t messageId, uint8_t status) {
  WireWriter fields;
  fields.u8(status).string("test master").string("refused");
  // Version 0 marks a refusal; the data replies in this file use version 1.
  return reply(requestType, messageId, 0, fields);
}

}  // namespace

void ObjectStorageHandlers::install(TestMaster& master) {
  // A plain pointer, not ownership; release needs it later to send the parked answers.
  master_ = &master;
  std::shared_ptr<ObjectStorageHandlers> self = shared_from_this();
  OperationTable& table = master.operations();
  table.set(op::kGetObjectStorageLinkAccess,
            [self](const OperationRequest& request) { return self->answerAccess(request); });
  table.set(op::kReadObject, [self](const OperationRequest& request) { return self->answerReadObject(request); });
}

void ObjectStorageHandlers::setLink(const std::string& linkName, LinkAccessRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  LinkState& link = links_[linkName];
  link.record = std::move(record);
  // Entries also come into being through failNext, hold, rotateToken or a mere request, so
  // existence in the map does not mean that a record was set. This flag does. Queued failures, the
  // hold and the request count survive a new record.
  link.known = true;
}

void ObjectStorageHandlers::rotateToken(const std::string& linkName, const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the token changes. A link that was never set stays unknown and is still refused, and a
  // later setLink replaces the token with its own.
  links_[linkName].record.sessionToken = token;
}

void ObjectStorageHandlers::failNext(const std::string& linkName, uint32_t count, uint8_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  LinkState& link = links_[linkName];
  // Replaces what is left of an earlier call instead of adding to it: 3 followed by 1 leaves one
  // failure, and 0 cancels them.
  link.failures = count;
  link.failureStatus = status;
}

void ObjectStorageHandlers::hold(const std::string& linkName, uint32_t fromRequest) {
  std::lock_guard<std::mutex> lock(mutex_);
  LinkState& link = links_[linkName];
  link.held = true;
  link.holdFrom = fromRequest;
}

void ObjectStorageHandlers::release(const std::string& linkName) {
  // Answers are built under the lock but sent after it is dropped, so other connections' handlers
  // are not blocked on mutex_ during the sends.
  std::vector<std::pair<uint64_t, TestbedPacket>> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LinkState& link = links_[linkName];
    link.held = false;
    // Requests are answered in order of arrival, which decides who takes a queued failure: with
    // one failure and two held requests, the first is refused and the second goes on to the
    // record.
    for (const HeldRequest& held : link.heldRequests) {
      answers.emplace_back(held.connectionId, accessReply(link, held.type, held.messageId));
    }
    link.heldRequests.clear();
  }
  for (const auto& [connectionId, packet] : answers) {
    master_->sendTo(connectionId, packet);
  }
}

bool ObjectStorageHandlers::waitForHeld(const std::string& linkName, uint32_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the requests held at this moment; a release empties the list, so earlier ones no longer
  // count.
  return changed_.wait_for(lock, kHoldLimit, [&] { return links_[linkName].heldRequests.size() >= count; });
}

void ObjectStorageHandlers::setWallClock(std::function<std::chrono::system_clock::time_point()> wallClock) {
  std::lock_guard<std::mutex> lock(mutex_);
  wallClock_ = std::move(wallClock);
}

void ObjectStorageHandlers::setObject(uint32_t inode, ObjectLocationRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The inode's request count is kept when its record is replaced.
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
  // Parsing comes before the lock and the counting, so a malformed request throws without leaving
  // a trace in the link's state.
  WireReader in(request.packet.fields());
  in.u32();  // message id
  const std::string linkName = in.string();
  in.expectEnd("getObjectStorageLinkAccess");

  std::lock_guard<std::mutex> lock(mutex_);
  LinkState& link = links_[linkName];
  // Numbers start at 0 and include refused and held requests. With holdFrom 2, numbers 0 and 1 are
  // answered and the third request is the first to be held.
  const uint32_t number = link.requests++;
  if (link.held && number >= link.holdFrom) {
    link.heldRequests.push_back({request.connectionId, request.packet.type, request.messageId});
    changed_.notify_all();
    return {};
  }
  return {accessReply(link, request.packet.type, request.messageId)};
}

TestbedPacket ObjectStorageHandlers::accessReply(LinkState& link, uint32_t type, uint32_t messageId) const {
  // A queued failure wins over everything else, even for a link without a record, and is used up
  // by this one reply.
  if (link.failures > 0) {
    --link.failures;
    return detailedStatus(type, messageId, link.failureStatus);
  }
  if (!link.known) {
    return detailedStatus(type, messageId, kNoSuchFile);
  }
  const LinkAccessRecord& r = link.record;
  WireWriter fields;
  // The expiry is in milliseconds since the epoch: a clock at 1000000 ms with a validity of one
  // hour gives 4600000. The clock function runs with mutex_ held, so it must not call back into
  // this object.
  fields.string(r.bucket).string(r.region).string(r.accessKeyId).string(r.secretAccessKey).string(r.sessionToken).u64(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wallClock_().time_since_epoch() + r.validity).count()));
  return reply(type, messageId, 1, fields);
}

std::vector<TestbedPacket> ObjectStorageHandlers::answerReadObject(const OperationRequest& request) {
  WireReader in(request.packet.fields());
  in.u32();  // message id
  const uint32_t inode = in.u32();
  in.expectEnd("readObject");

  std::lock_guard<std::mutex> lock(mutex_);
  // A lookup with find keeps an unknown inode from gaining an empty record; such a request is
  // refused with a plain status and not counted.
  auto it = objects_.find(inode);
  if (it == objects_.end()) {
    return {TestbedPacket::statusReply(request.packet.type, request.messageId, kNoSuchFile)};
  }
  ++it->second.requests;
  const ObjectLocationRecord& r = it->second.record;
  WireWriter fields;
  fields.u64(r.fileLength).string(r.objectKey).string(r.linkName);
  return {reply(request.packet.type, request.messageId, 1, fields)};
}

std::shared_ptr<ObjectStorageHandlers> installObjectStorageHandlers(TestMaster& master) {
  // Shared ownership must exist before install, which calls shared_from_this.
  auto handlers = std::make_shared<ObjectStorageHandlers>();
  handlers->install(master);
  return handlers;
}

}  // namespace qar::testbed
