// One registered client session on a raw socket, for the test master's own tests: not part of the
// test servers' interface. Notices the master pushes while a test waits for a reply are kept for
// nextNotice(), so that the fake is checked against the protocol byte by byte.
#ifndef QAR_TESTS_TESTBED_MASTER_RAW_SESSION_TEST_UTIL_H_
#define QAR_TESTS_TESTBED_MASTER_RAW_SESSION_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "testbed/engine/raw_client.h"
#include "testbed/master/change_notifier.h"
#include "testbed/master/lock_notices.h"
#include "testbed/master/master_packets.h"
#include "testbed/master/operation_table.h"

namespace qar::testbed {

// Calls run one at a time: call() sends a request and reads until a packet that is no notice
// arrives. Expectations here are non-fatal, so a failed step marks the test and goes on with an
// empty or default value.
class RawSession {
 public:
  // Limits a single receive, not a whole call: call() waits this long anew after each notice it
  // sets aside.
  static constexpr std::chrono::milliseconds kWait{5000};

  // Registers the session before any call can be made. Without a reply the test is marked as
  // failed and id_ stays 0.
  explicit RawSession(uint16_t port) : client_(port) {
    std::optional<TestbedPacket> reply = client_.exchange(passwordLoginRequest(8), kWait);
    EXPECT_TRUE(reply && reply->type == testbed_type::kRegisterClientReply);
    if (!reply) return;
    WireReader in = reply->fields();
    // The version stands ahead of the session id and has to be consumed first.
    in.version();
    id_ = in.u32();
  }

  uint32_t id() const { return id_; }
  RawClient& client() { return client_; }

  static bool isNotice(uint32_t type) {
    return type == kMetadataChangedType || type == lock_packet::kFileUnlocked ||
           type == lock_packet::kRangeLocksChanged || type == lock_packet::kMandatoryLocksChanged;
  }

  // Puts a fresh message id ahead of `fields`, so callers pass only what follows it. The reply
  // comes back whole, with the message id still at its front.
  TestbedPacket call(uint32_t type, uint32_t version, const WireWriter& fields) {
    WireWriter body;
    body.u32(++messageId_).raw(fields.bytes());
    client_.send(TestbedPacket::make(type, version, body));
    for (;;) {
      std::optional<TestbedPacket> packet = client_.receive(kWait);
      if (!packet) {
        ADD_FAILURE() << "no reply to " << type;
        return {};
      }
      if (isNotice(packet->type)) {
        // A notice may arrive between request and reply; it is moved to the queue so that it is
        // neither taken for the reply nor lost.
        notices_.push_back(std::move(*packet));
        continue;
      }
      // A reply's type is its request's type plus one.
      EXPECT_EQ(packet->type, type + 1);
      return *packet;
    }
  }

  // For operations whose reply is the message id followed by a status byte; the id is skipped to
  // reach the status.
  uint8_t status(uint32_t type, const WireWriter& fields) {
    const TestbedPacket reply = call(type, 0, fields);
    WireReader in = reply.fields();
    in.u32();
    return in.u8();
  }

  uint8_t subscribe(uint32_t inode, uint16_t events, uint16_t flags) {
    WireWriter fields;
    fields.u32(inode).u16(events).u16(flags);
    return status(op::kSubscribe, fields);
  }

  uint8_t unsubscribe(uint32_t inode) {
    WireWriter fields;
    fields.u32(inode);
    return status(op::kUnsubscribe, fields);
  }

  // Only the parent and the name vary; the type 'f' and the mode 0644 are fixed. The caller reads
  // the outcome from the returned packet.
  TestbedPacket mknod(uint32_t parent, const std::string& name) {
    WireWriter fields;
    fields.u32(parent).shortString(name).u8('f').u16(0644).u16(0).u32(0).u32(0).u32(0);
    return call(op::kMknod, 0, fields);
  }

  TestbedPacket lookup(const std::string& path) {
    WireWriter fields;
    fields.u32(1).string(path).u8(0).u32(0).u32(0);
    return call(op::kLookupPath, 0, fields);
  }

  // Notices that came ahead of a reply and wait for nextNotice().
  size_t noticesSoFar() const { return notices_.size(); }

  std::optional<TestbedPacket> nextNotice(std::chrono::milliseconds timeout = kWait) {
    // Kept notices are older than whatever is still on the socket, so they go first to preserve
    // the order of arrival; the timeout then plays no part.
    if (!notices_.empty()) {
      TestbedPacket packet = std::move(notices_.front());
      notices_.pop_front();
      return packet;
    }
    // Nothing is filtered here: the next packet of whatever type is returned.
    return client_.receive(timeout);
  }

 private:
  RawClient client_;
  uint32_t id_ = 0;
  // Incremented before use, so the first call carries 1.
  uint32_t messageId_ = 0;
  std::deque<TestbedPacket> notices_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_RAW_SESSION_TEST_UTIL_H_
