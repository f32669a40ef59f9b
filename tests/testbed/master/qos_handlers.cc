/*
 * Answers iolimit requests according to a policy kept per group, and records each well-formed
 * request so that tests can inspect or wait for them. A request is parsed, then recorded and given
 * its grant under one lock, and the reply is built from that grant after the lock is released.
 * Policies may be replaced at any time and apply from the next grant on. Two static helpers build
 * configuration packets and touch none of this state.
 */
#include "testbed/master/qos_handlers.h"

#include <algorithm>
#include <cmath>

#include "testbed/master/master_packets.h"

namespace qar::testbed {

namespace {
constexpr uint32_t kIolimitReply = op::kIolimit + 1;
}  // namespace

// Only a reference to the clock is kept, so it must outlive the handlers, which an installed table
// keeps alive.
QosHandlers::QosHandlers(Clock& clock) : clock_(clock) {}

void QosHandlers::install(OperationTable& table) {
  std::shared_ptr<QosHandlers> self = shared_from_this();
  table.set(op::kIolimit, [self](const OperationRequest& request) { return self->answer(request); });
}

void QosHandlers::grantFull(const std::string& group, QosGrant timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  Policy& policy = policies_[group];
  // Starting from a fresh Policy drops what an earlier one left, such as a bucket's budget; the
  // kind stays at its default here.
  policy = Policy();
  policy.grant = timing;
}

void QosHandlers::grantFixed(const std::string& group, QosGrant grant) {
  std::lock_guard<std::mutex> lock(mutex_);
  Policy& policy = policies_[group];
  policy = Policy();
  // With this kind the grant is sent exactly as given, whatever amount was asked for.
  policy.kind = Policy::Kind::kFixed;
  policy.grant = grant;
}

void QosHandlers::grantByTokenBucket(const std::string& group, uint64_t rate, QosGrant timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  Policy& policy = policies_[group];
  policy = Policy();
  policy.kind = Policy::Kind::kTokenBucket;
  policy.grant = timing;
  policy.rate = static_cast<double>(rate);
  // The bucket starts full, holding one second's worth of the rate.
  policy.budget = policy.rate;
  policy.lastRefill = clock_.now();
}

std::vector<IolimitRequest> QosHandlers::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool QosHandlers::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is a total that includes requests recorded before this call, not a number of new
  // ones.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// The caller must hold mutex_, because a token bucket's budget and refill time are changed here.
QosGrant QosHandlers::grantFor(const std::string& group, uint64_t amount) {
  auto found = policies_.find(group);
  // A group without a policy gets all it asks for, with the other fields at QosGrant's defaults.
  if (found == policies_.end()) {
    QosGrant grant;
    grant.granted = amount;
    return grant;
  }
  Policy& policy = found->second;
  QosGrant grant = policy.grant;
  switch (policy.kind) {
    case Policy::Kind::kFull:
      grant.granted = amount;
      break;
    case Policy::Kind::kFixed:
      break;
    case Policy::Kind::kTokenBucket: {
      // If the clock reads earlier than the last refill, the elapsed time becomes 0 instead of
      // negative and the budget does not shrink.
      const Clock::TimePoint now = std::max(clock_.now(), policy.lastRefill);
      const double elapsed = std::chrono::duration<double>(now - policy.lastRefill).count();
      policy.lastRefill = now;
      // Idle time saves up at most one second's worth. With a rate of 1000 and a full bucket, a
      // request for 600 leaves 400; a quarter of a second later the budget is 650, so a request
      // for 800 is granted 650.
      policy.budget = std::min(policy.rate, policy.budget + elapsed * policy.rate);
      const double granted = std::min(policy.budget, static_cast<double>(amount));
      // Only whole units are taken, matching the truncated grant below: a budget of 2.5 grants 2
      // and keeps 0.5 for later, so slow refills are not lost to rounding.
      policy.budget -= std::floor(granted);
      grant.granted = static_cast<uint64_t>(granted);
      break;
    }
  }
  return grant;
}

std::vector<TestbedPacket> QosHandlers::answer(const OperationRequest& request) {
  // This check and the parsing come before the recording, so a malformed request neither shows up
  // in requests() nor uses any budget.
  if (request.packet.packetVersion() != 1) throw WireFormatError("iolimit: version is not 1");
  WireReader in = request.packet.fields();
  IolimitRequest record;
  record.connectionId = request.connectionId;
  const uint32_t messageId = in.u32();
  record.uid = in.u32();
  record.gid = in.u32();
  record.zero = in.u64();
  record.group = in.string();
  record.amount = in.u64();
  in.expectEnd("iolimit");
  QosGrant grant;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recording and granting under the same lock makes the order of requests_ the order in which
    // budgets were drawn.
    requests_.push_back(record);
    grant = grantFor(record.group, record.amount);
  }
  // A waiter woken here finds the grant already made, but the reply may not have been sent yet.
  arrived_.notify_all();
  WireWriter body;
  body.u32(messageId).u64(grant.reserved).u64(grant.granted).u64(grant.validity).u64(grant.window).u64(grant.retryAfter);
  return {TestbedPacket::make(kIolimitReply, 1, body)};
}

TestbedPacket QosHandlers::configPacket(uint64_t flags, const std::vector<std::string>& groups) {
  WireWriter body;
  // The count precedes the names, so an empty list is sent as 0 with nothing after it.
  body.u64(flags).u32(static_cast<uint32_t>(groups.size()));
  for (const std::string& group : groups) body.string(group);
  return TestbedPacket::make(testbed_type::kIolimitsConfig, 1, body);
}

TestbedPacket QosHandlers::rawConfigPacket(uint32_t version, const std::vector<uint8_t>& body) {
  WireWriter writer;
  // The bytes and the version go out as given, with no check against the layout that configPacket
  // writes.
  writer.raw(body);
  return TestbedPacket::make(testbed_type::kIolimitsConfig, version, writer);
}

std::shared_ptr<QosHandlers> installQosHandlers(OperationTable& table, Clock& clock) {
  auto handlers = std::make_shared<QosHandlers>(clock);
  handlers->install(table);
  return handlers;
}

}  // namespace qar::testbed
