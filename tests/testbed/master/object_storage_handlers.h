// Object-store files on the test master: per-link access records and per-file object locations,
// with the faults a credentials cache has to survive (failures, held replies, rotated tokens).
#ifndef QAR_TESTS_TESTBED_MASTER_OBJECT_STORAGE_HANDLERS_H_
#define QAR_TESTS_TESTBED_MASTER_OBJECT_STORAGE_HANDLERS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/master/operation_table.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

// The access information handed out for one link. The expiry is set when a request is answered:
// the wall-clock time then plus `validity`.
struct LinkAccessRecord {
  std::string bucket = "bucket";
  std::string region;
  std::string accessKeyId = "key-id";
  std::string secretAccessKey = "secret";
  std::string sessionToken;
  std::chrono::milliseconds validity{std::chrono::hours(1)};
};

// Where a file's object lies, as readObject answers it.
struct ObjectLocationRecord {
  uint64_t fileLength = 0;
  std::string objectKey;
  std::string linkName;
};

// Answers getObjectStorageLinkAccess (4634) and readObject (4636) from its records, replacing
// whatever answered them before in the table. A link or inode without a record gets the status
// kNoSuchFile (3). Per link, the next n requests may be refused with a detailed status, and
// requests may be held (left unanswered) until released, so that a test can keep a fetch in flight;
// a held request does not hold up the others on its connection, and its answer is made when it is
// released (so faults set meanwhile apply to it).
//
// Thread-safe: handlers run on the test master's connection threads, tests change records at any
// time. waitForHeld is bounded by a real-time limit. Never throws except std::bad_alloc and
// WireFormatError for a malformed request. The master must outlive the handlers' use.
class ObjectStorageHandlers : public std::enable_shared_from_this<ObjectStorageHandlers> {
 public:
  static constexpr std::chrono::seconds kHoldLimit{30};

  // Sets the two handlers in the master's table, which keeps this object alive; held requests are
  // answered through the master.
  void install(TestMaster& master);

  void setLink(const std::string& linkName, LinkAccessRecord record);
  // The next request for the link gets `token` (rotation at the store).
  void rotateToken(const std::string& linkName, const std::string& token);
  // The next `count` requests for the link are refused with `status`.
  void failNext(const std::string& linkName, uint32_t count, uint8_t status = 22);
  // Requests for the link wait, unanswered, until release; with `fromRequest` n, only the requests
  // after the first n received so far and from now on.
  void hold(const std::string& linkName, uint32_t fromRequest = 0);
  void release(const std::string& linkName);
  // Waits until `count` requests for the link are held; false after kHoldLimit.
  bool waitForHeld(const std::string& linkName, uint32_t count);

  // The wall clock expiries are counted from (the system clock by default), so that a test can move
  // it together with the client's.
  void setWallClock(std::function<std::chrono::system_clock::time_point()> wallClock);

  void setObject(uint32_t inode, ObjectLocationRecord record);
  // Changes only the length of an object already set.
  void setObjectLength(uint32_t inode, uint64_t length);

  // Requests received so far.
  uint32_t accessRequests(const std::string& linkName) const;
  uint32_t readObjectRequests(uint32_t inode) const;

 private:
  struct HeldRequest {
    uint64_t connectionId;
    uint32_t type;
    uint32_t messageId;
  };
  struct LinkState {
    LinkAccessRecord record;
    bool known = false;
    uint32_t failures = 0;
    uint8_t failureStatus = 0;
    bool held = false;
    uint32_t holdFrom = 0;
    std::vector<HeldRequest> heldRequests;
    uint32_t requests = 0;
  };
  struct ObjectState {
    ObjectLocationRecord record;
    uint32_t requests = 0;
  };

  std::vector<TestbedPacket> answerAccess(const OperationRequest& request);
  // Under mutex_: the answer to one request for the link, consuming a queued failure.
  TestbedPacket accessReply(LinkState& link, uint32_t type, uint32_t messageId) const;
  std::vector<TestbedPacket> answerReadObject(const OperationRequest& request);

  TestMaster* master_ = nullptr;
  std::function<std::chrono::system_clock::time_point()> wallClock_ = std::chrono::system_clock::now;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, LinkState> links_;
  std::map<uint32_t, ObjectState> objects_;
};

// Makes handlers and installs them into the master.
std::shared_ptr<ObjectStorageHandlers> installObjectStorageHandlers(TestMaster& master);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_OBJECT_STORAGE_HANDLERS_H_
