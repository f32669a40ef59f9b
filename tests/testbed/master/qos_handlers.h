// Bandwidth limits on the test master: the pushed configuration (1528) in its proper and raw forms,
// and the answers to iolimit requests (1529 -> 1530) by a grant policy per storage node group, with a
// record of every request.
#ifndef QAR_TESTS_TESTBED_MASTER_QOS_HANDLERS_H_
#define QAR_TESTS_TESTBED_MASTER_QOS_HANDLERS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/engine/testbed_packet.h"
#include "testbed/master/operation_table.h"

namespace qar::testbed {

// The five u64 of a 1530 reply; durations in microseconds.
struct QosGrant {
  uint64_t reserved = 0;
  uint64_t granted = 0;
  uint64_t validity = 1000000;
  uint64_t window = 1000000;
  uint64_t retryAfter = 1000000;
  bool operator==(const QosGrant&) const = default;
};

// One iolimit request as the master read it.
struct IolimitRequest {
  uint64_t connectionId = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t zero = 0;
  std::string group;
  uint64_t amount = 0;
  bool operator==(const IolimitRequest&) const = default;
};

// Answers 1529 by a policy per group: the whole amount (the default for every group), a fixed grant,
// or a token bucket at a rate in bytes per second (ceiling one second's worth, starting full) whose
// grants carry `timing`'s validity, window and retry-after. Delays, drops and wrong versions of the
// replies come from the master's FaultScript (type 1529).
//
// Any thread; one mutex guards the policies and the record. A malformed request throws
// WireFormatError from the handler (the master closes the link).
class QosHandlers : public std::enable_shared_from_this<QosHandlers> {
 public:
  // `clock` drives the token buckets and must outlive the handlers.
  explicit QosHandlers(Clock& clock = realClock());

  // Sets the 1529 handler in `table`; the table keeps this object alive.
  void install(OperationTable& table);

  // The grant of the whole amount carries `timing`'s validity, window and retry-after.
  void grantFull(const std::string& group, QosGrant timing = QosGrant());
  void grantFixed(const std::string& group, QosGrant grant);
  void grantByTokenBucket(const std::string& group, uint64_t rate, QosGrant timing = QosGrant());

  std::vector<IolimitRequest> requests() const;
  // Waits (real time) until `count` requests have arrived.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  // iolimitsConfig version 1: flags, then the group names.
  static TestbedPacket configPacket(uint64_t flags, const std::vector<std::string>& groups);
  // Any version with any body, for malformed or unknown forms.
  static TestbedPacket rawConfigPacket(uint32_t version, const std::vector<uint8_t>& body);

 private:
  struct Policy {
    enum class Kind { kFull,
                      kFixed,
                      kTokenBucket } kind = Kind::kFull;
    QosGrant grant;
    double rate = 0;
    double budget = 0;
    Clock::TimePoint lastRefill{};
  };

  std::vector<TestbedPacket> answer(const OperationRequest& request);
  QosGrant grantFor(const std::string& group, uint64_t amount);

  Clock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Policy> policies_;
  std::vector<IolimitRequest> requests_;
};

// Builds QoS handlers and installs them into `table`.
std::shared_ptr<QosHandlers> installQosHandlers(OperationTable& table, Clock& clock = realClock());

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_QOS_HANDLERS_H_
