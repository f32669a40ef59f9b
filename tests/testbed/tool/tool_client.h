// A companion tool of the master proxy, played by hand: it writes the tool requests field by field
// from the wire encodings (never from the client's declarations of them), sends raw bytes of any
// shape, decodes every reply form and tells when the proxy closed the connection.
#ifndef QAR_TESTS_TESTBED_TOOL_TOOL_CLIENT_H_
#define QAR_TESTS_TESTBED_TOOL_TOOL_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testbed/engine/testbed_packet.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

// The identity a tool request names.
struct ToolIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;
};

// The request types of the tool protocol (the reply is one more).
namespace tool_type {
constexpr uint32_t kKeepAlive = 0;
constexpr uint32_t kSnapshot = 10468;
constexpr uint32_t kExchangeData = 14484;
constexpr uint32_t kListLocks = 14570;
constexpr uint32_t kListOpenFiles = 14572;
constexpr uint32_t kOpenFile = 14574;
constexpr uint32_t kSubtreeSetSpecialIds = 14576;
constexpr uint32_t kSubtreeGetSpecialIds = 14578;
constexpr uint32_t kSetPermissions = 14580;
constexpr uint32_t kCreateObjectStorageLink = 14582;
constexpr uint32_t kGetObjectStorageLink = 14584;
constexpr uint32_t kDeleteObjectStorageLink = 14586;
constexpr uint32_t kFindObjectStorageLinks = 14588;
constexpr uint32_t kSubtreeSetFlags = 14590;
constexpr uint32_t kSubtreeGetFlags = 14592;
}  // namespace tool_type

// The permission change of a setPermissions request, without entries.
struct ToolPermissionChange {
  uint64_t flags = 0;
  uint8_t sugidClearMode = 0;
  uint32_t second = 0;
  uint32_t third = 0;
  uint32_t fourth = 0;
};

// The requests, built by hand; `version` lets a test send versions the proxy does not know.
namespace tool_request {
TestbedPacket keepAlive(const std::vector<uint8_t>& body = {});
TestbedPacket snapshot(const std::string& destination, const std::string& source, const ToolIdentity& id,
                       uint8_t overwrite);
TestbedPacket exchangeData(const std::string& first, const std::string& second, const ToolIdentity& id);
TestbedPacket listLocks(const ToolIdentity& id, const std::string& path);
TestbedPacket listOpenFiles(const ToolIdentity& id, const std::string& path);
TestbedPacket openFile(const ToolIdentity& id, const std::string& path, uint8_t flags, uint32_t accessMask,
                       uint32_t shareMode, uint32_t version = 0);
TestbedPacket subtreeSetSpecialIds(const ToolIdentity& id, const std::string& path, uint32_t value, uint8_t role,
                                   const std::vector<uint32_t>& ids);
TestbedPacket subtreeGetSpecialIds(const ToolIdentity& id, const std::string& path, uint32_t value, uint8_t role);
TestbedPacket setPermissions(const std::string& path, const ToolIdentity& id, const std::vector<uint32_t>& groups,
                             const ToolPermissionChange& change);
TestbedPacket createObjectStorageLink(const ToolIdentity& id, const std::string& path, uint64_t value,
                                      const std::vector<std::string>& metadata, uint32_t version = 0);
TestbedPacket getObjectStorageLink(const ToolIdentity& id, const std::string& path, uint32_t version = 0);
TestbedPacket deleteObjectStorageLink(const ToolIdentity& id, const std::string& path, uint64_t value);
TestbedPacket findObjectStorageLinks(const ToolIdentity& id, const std::string& path, uint64_t value,
                                     const std::map<std::string, std::string>& filter);
TestbedPacket subtreeSetFlags(const ToolIdentity& id, const std::string& path, uint64_t first, uint64_t second);
TestbedPacket subtreeGetFlags(const ToolIdentity& id, const std::string& path);
// A master request of any type for the proxy to forward: message id, then `body`.
TestbedPacket forwarded(uint32_t type, uint32_t messageId, const std::vector<uint8_t>& body);
}  // namespace tool_request

// One lock entry of a listLocks reply.
struct ToolLockEntry {
  uint32_t inode = 0;
  std::string text;
  uint32_t sessionId = 0;
  uint64_t pid = 0;
  uint32_t flags = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// One link of the object-storage link replies.
struct ToolLinkDetails {
  std::string text;
  std::string key;
  uint8_t provider = 0;
  std::vector<std::string> metadata;
  uint64_t first = 0;
  uint64_t second = 0;
};

// A reply taken apart. Version 0 is a status (with two texts when `detailed`), version 1 data.
// Throws WireFormatError for a reply whose length does not fit its form.
struct ToolReply {
  uint32_t type = 0;
  uint32_t length = 0;
  uint32_t version = 0;
  std::optional<uint8_t> status;
  bool detailed = false;
  std::string first;
  std::string second;
  std::vector<uint32_t> ids;                    // subtreeGetSpecialIds
  std::optional<uint64_t> flags;                // subtreeGetFlags
  std::vector<uint32_t> counters;               // setPermissions
  std::vector<ToolLockEntry> locks;             // listLocks
  uint32_t sessionId = 0;                       // listOpenFiles
  std::vector<std::vector<uint8_t>> openFiles;  // listOpenFiles, each entry's bytes
  std::vector<ToolLinkDetails> links;           // the object-storage link replies

  static ToolReply decode(const TestbedPacket& packet);
};

// Owns one connected socket. One thread at a time. Connecting throws std::runtime_error with the
// system's text; sends throw std::runtime_error when the proxy has gone.
class ToolClient {
 public:
  static ToolClient overTcp(uint16_t port);
  static ToolClient overUnixSocket(const std::string& path);
  ToolClient(ToolClient&& other) noexcept;
  ~ToolClient();
  ToolClient(const ToolClient&) = delete;
  ToolClient& operator=(const ToolClient&) = delete;

  void send(const TestbedPacket& packet);
  void sendBytes(const std::vector<uint8_t>& bytes);
  // The next whole packet; empty on time-out or when the connection ended.
  std::optional<TestbedPacket> receive(std::chrono::milliseconds timeout);
  std::optional<TestbedPacket> exchange(const TestbedPacket& packet, std::chrono::milliseconds timeout);
  // True when the proxy closed the connection within the time-out (bytes before the end are
  // dropped).
  bool waitForClose(std::chrono::milliseconds timeout);
  void close();
  int fd() const { return fd_; }

 private:
  explicit ToolClient(int fd) : fd_(fd) {}
  // Reads exactly `size` bytes by the deadline; false on time-out or end.
  bool readExactly(uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_TOOL_TOOL_CLIENT_H_
