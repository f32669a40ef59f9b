/*
 * Turns tool requests into packets, carries them over one stream socket and takes the replies
 * apart into plain fields. The request builders append fields to a WireWriter in wire order, so
 * the order of the chained calls is the format itself. A ToolClient comes from one of the two
 * connect functions, sends a packet's bytes, and reads a reply as an 8-byte header followed by a
 * body of the length named there. ToolReply::decode needs no socket and works on a received packet
 * alone. Failures to connect or send throw, while a time-out or an ended connection during receive
 * gives an empty result.
 */
#include "testbed/tool/tool_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qar::testbed {

namespace {

// Returns the writer so that a caller can go on chaining. The identity has no fixed place in a
// request: some builders write it first, others after their paths.
WireWriter& identity(WireWriter& out, const ToolIdentity& id) { return out.u32(id.uid).u32(id.gid).u32(id.pid); }

TestbedPacket request(uint32_t type, const WireWriter& body, uint32_t version = 0) {
  return TestbedPacket::make(type, version, body);
}

// Reads errno at the moment of the call, so nothing that may change errno, such as close, can come
// between the failed call and this one.
std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

namespace tool_request {

// Goes around request(), so no version is passed. A body can be given here, although decode()
// rejects a keep-alive reply that carries one.
TestbedPacket keepAlive(const std::vector<uint8_t>& body) { return TestbedPacket(tool_type::kKeepAlive, body); }

TestbedPacket snapshot(const std::string& destination, const std::string& source, const ToolIdentity& id,
                       uint8_t overwrite) {
  WireWriter out;
  out.string(destination).string(source);
  identity(out, id).u8(overwrite);
  return request(tool_type::kSnapshot, out);
}

TestbedPacket exchangeData(const std::string& first, const std::string& second, const ToolIdentity& id) {
  WireWriter out;
  out.string(first).string(second);
  identity(out, id);
  return request(tool_type::kExchangeData, out);
}

TestbedPacket listLocks(const ToolIdentity& id, const std::string& path) {
  WireWriter out;
  identity(out, id).string(path);
  return request(tool_type::kListLocks, out);
}

TestbedPacket listOpenFiles(const ToolIdentity& id, const std::string& path) {
  WireWriter out;
  identity(out, id).string(path);
  return request(tool_type::kListOpenFiles, out);
}

TestbedPacket openFile(const ToolIdentity& id, const std::string& path, uint8_t flags, uint32_t accessMask,
                       uint32_t shareMode, uint32_t version) {
  WireWriter out;
  identity(out, id).string(path).u8(flags).u32(accessMask).u32(shareMode);
  return request(tool_type::kOpenFile, out, version);
}

TestbedPacket subtreeSetSpecialIds(const ToolIdentity& id, const std::string& path, uint32_t value, uint8_t role,
                                   const std::vector<uint32_t>& ids) {
  WireWriter out;
  // The count goes before the ids: {5, 7} is written as 2, 5, 7, and an empty list as a lone 0.
  identity(out, id).string(path).u32(value).u8(role).u32(static_cast<uint32_t>(ids.size()));
  for (uint32_t i : ids) out.u32(i);
  return request(tool_type::kSubtreeSetSpecialIds, out);
}

TestbedPacket subtreeGetSpecialIds(const ToolIdentity& id, const std::string& path, uint32_t value, uint8_t role) {
  WireWriter out;
  identity(out, id).string(path).u32(value).u8(role);
  return request(tool_type::kSubtreeGetSpecialIds, out);
}

TestbedPacket setPermissions(const std::string& path, const ToolIdentity& id, const std::vector<uint32_t>& groups,
                             const ToolPermissionChange& change) {
  WireWriter out;
  out.string(path);
  // The group count must directly precede the groups, even when it is 0, because the fixed fields
  // of the change follow without any marker.
  identity(out, id).u32(static_cast<uint32_t>(groups.size()));
  for (uint32_t gid : groups) out.u32(gid);
  out.u64(change.flags).u8(change.sugidClearMode).u32(change.second).u32(change.third).u32(change.fourth);
  out.u32(0).u32(0);  // no changed and no removed entries
  return request(tool_type::kSetPermissions, out);
}

TestbedPacket createObjectStorageLink(const ToolIdentity& id, const std::string& path, uint64_t value,
                                      const std::vector<std::string>& metadata, uint32_t version) {
  WireWriter out;
  identity(out, id).string(path).u64(value);
  // Writes five strings whatever the size of the list: two metadata values are followed by three
  // empty strings, and a sixth value is left out. readLink() expects the same five.
  for (size_t i = 0; i < 5; ++i) out.string(i < metadata.size() ? metadata[i] : std::string());
  return request(tool_type::kCreateObjectStorageLink, out, version);
}

TestbedPacket getObjectStorageLink(const ToolIdentity& id, const std::string& path, uint32_t version) {
  WireWriter out;
  identity(out, id).string(path);
  return request(tool_type::kGetObjectStorageLink, out, version);
}

TestbedPacket deleteObjectStorageLink(const ToolIdentity& id, const std::string& path, uint64_t value) {
  WireWriter out;
  identity(out, id).string(path).u64(value);
  return request(tool_type::kDeleteObjectStorageLink, out);
}

TestbedPacket findObjectStorageLinks(const ToolIdentity& id, const std::string& path, uint64_t value,
                                     const std::map<std::string, std::string>& filter) {
  WireWriter out;
  identity(out, id).string(path).u64(value).u32(static_cast<uint32_t>(filter.size()));
  // std::map iterates in key order, so equal filters give equal bytes however they were filled.
  for (const auto& [key, text] : filter) out.string(key).string(text);
  return request(tool_type::kFindObjectStorageLinks, out);
}

TestbedPacket subtreeSetFlags(const ToolIdentity& id, const std::string& path, uint64_t first, uint64_t second) {
  WireWriter out;
  identity(out, id).string(path).u64(first).u64(second);
  return request(tool_type::kSubtreeSetFlags, out);
}

TestbedPacket subtreeGetFlags(const ToolIdentity& id, const std::string& path) {
  WireWriter out;
  identity(out, id).string(path);
  return request(tool_type::kSubtreeGetFlags, out);
}

TestbedPacket forwarded(uint32_t type, uint32_t messageId, const std::vector<uint8_t>& body) {
  WireWriter out;
  out.u32(messageId).raw(body);
  // Types above kLastLegacyType are built with version 0; the rest use the legacy form, which is
  // given no version.
  return type > TestbedPacket::kLastLegacyType ? TestbedPacket::make(type, 0, out) : TestbedPacket::legacy(type, out);
}

}  // namespace tool_request

namespace {

// Reads one link in wire order and leaves the reader at the next one, so it can be called
// repeatedly for a list. It does not check for the end; decode() does that after the last link.
ToolLinkDetails readLink(WireReader& in) {
  ToolLinkDetails link;
  link.text = in.string();
  link.key = in.string();
  link.provider = in.u8();
  for (int i = 0; i < 5; ++i) link.metadata.push_back(in.string());
  link.first = in.u64();
  link.second = in.u64();
  return link;
}

// Whether the socket has something to read (data or its end) before the deadline.
bool readableBy(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so a poll interrupted by a signal resumes with the time that
    // remains instead of the full wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cast drops fractions of a millisecond, so the 1 added keeps 0.4 ms from becoming a poll
    // that does not wait at all. A wait can therefore overrun its deadline slightly.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up or socket error also makes poll return a positive count, so the caller's recv is
    // what tells data from an end.
    return ready > 0;
  }
}

// Picks the replies whose version 0 form has two strings after the status. Reply types are request
// types plus one, for example 14583 for request 14582.
bool isDetailedType(uint32_t type) {
  return type == tool_type::kCreateObjectStorageLink + 1 || type == tool_type::kGetObjectStorageLink + 1 ||
         type == tool_type::kDeleteObjectStorageLink + 1 || type == tool_type::kFindObjectStorageLinks + 1;
}

}  // namespace

ToolReply ToolReply::decode(const TestbedPacket& packet) {
  ToolReply reply;
  reply.type = packet.type;
  reply.length = static_cast<uint32_t>(packet.data.size());
  // Handled before the version is read, because an empty keep-alive has none. It also keeps type 0
  // away from the subtraction in the switch below.
  if (packet.type == tool_type::kKeepAlive) {
    if (!packet.data.empty()) throw WireFormatError("a keep-alive reply with a body");
    return reply;
  }
  WireReader in(packet.data);
  reply.version = in.u32();
  const std::string what = "reply " + std::to_string(packet.type) + " version " + std::to_string(reply.version);
  if (reply.version == 0) {
    reply.status = in.u8();
    if (isDetailedType(packet.type)) {
      reply.detailed = true;
      reply.first = in.string();
      reply.second = in.string();
    }
    // Bytes left over mean the reply does not have the expected form, so a status reply must end
    // exactly here.
    in.expectEnd(what);
    return reply;
  }
  if (reply.version != 1) throw WireFormatError("unknown " + what);
  // Subtracting one maps a reply back to its request constant: 14593 becomes 14592,
  // kSubtreeGetFlags.
  switch (packet.type - 1) {
    case tool_type::kListLocks: {
      const uint32_t count = in.u32();
      for (uint32_t i = 0; i < count; ++i) {
        ToolLockEntry lock;
        lock.inode = in.u32();
        lock.text = in.string();
        lock.sessionId = in.u32();
        lock.pid = in.u64();
        lock.flags = in.u32();
        lock.start = in.u64();
        lock.end = in.u64();
        reply.locks.push_back(lock);
      }
      break;
    }
    case tool_type::kListOpenFiles: {
      reply.sessionId = in.u32();
      const uint32_t count = in.u32();
      for (uint32_t i = 0; i < count; ++i) {
        WireWriter entry;
        // Copies one entry field by field, since its length is known only after its string has
        // been read. C++17 evaluates the chained calls left to right, which keeps the reads in
        // wire order.
        entry.u32(in.u32()).string(in.string()).u32(in.u32()).u32(in.u32()).u32(in.u32());
        reply.openFiles.push_back(entry.take());
      }
      break;
    }
    case tool_type::kSubtreeGetSpecialIds: {
      const uint32_t count = in.u32();
      for (uint32_t i = 0; i < count; ++i) reply.ids.push_back(in.u32());
      break;
    }
    case tool_type::kSetPermissions:
      for (int i = 0; i < 3; ++i) reply.counters.push_back(in.u32());
      break;
    case tool_type::kCreateObjectStorageLink:
    case tool_type::kGetObjectStorageLink:
      reply.links.push_back(readLink(in));
      break;
    case tool_type::kFindObjectStorageLinks: {
      const uint32_t count = in.u32();
      for (uint32_t i = 0; i < count; ++i) reply.links.push_back(readLink(in));
      break;
    }
    case tool_type::kSubtreeGetFlags:
      reply.flags = in.u64();
      break;
    // Requests answered with a status alone end up here if a version 1 reply arrives, for example
    // type 10469 for a snapshot.
    default:
      throw WireFormatError("no data form for " + what);
  }
  in.expectEnd(what);
  return reply;
}

ToolClient ToolClient::overTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw systemError("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // The error is built before the descriptor is closed, since close may overwrite errno.
    std::runtime_error error = systemError("connect to 127.0.0.1:" + std::to_string(port));
    ::close(fd);
    throw error;
  }
  // Turns off Nagle's algorithm, so a small write is not held back while earlier data awaits
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return ToolClient(fd);
}

ToolClient ToolClient::overUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw systemError("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating zero needs a byte: with Linux's 108-byte
  // sun_path the longest accepted path has 107 characters.
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    throw std::runtime_error("socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::runtime_error error = systemError("connect to " + path);
    ::close(fd);
    throw error;
  }
  return ToolClient(fd);
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs to
// this object.
ToolClient::ToolClient(ToolClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ToolClient::~ToolClient() { close(); }

void ToolClient::close() {
  // Clears the field as it closes, so an explicit close() followed by the destructor cannot close
  // a descriptor number that has since been reused.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ToolClient::sendBytes(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may accept only part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error, and so an exception, instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("send");
    }
    sent += static_cast<size_t>(n);
  }
}

void ToolClient::send(const TestbedPacket& packet) { sendBytes(packet.bytes()); }

// A size of 0 returns true without touching the socket, which is how a packet with an empty body
// completes.
bool ToolClient::readExactly(uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (!readableBy(fd_, deadline)) return false;
    const ssize_t n = ::recv(fd_, data + got, size - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<TestbedPacket> ToolClient::receive(std::chrono::milliseconds timeout) {
  // One deadline covers both header and body, so a slow sender cannot get the full time-out twice.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t header[8];
  if (!readExactly(header, sizeof(header), deadline)) return std::nullopt;
  WireReader in(header, sizeof(header));
  TestbedPacket packet;
  packet.type = in.u32();
  // The length counts the body without the 8 header bytes.
  const uint32_t length = in.u32();
  packet.data.resize(length);
  if (!readExactly(packet.data.data(), length, deadline)) return std::nullopt;
  return packet;
}

// Returns the next packet to arrive without matching its type to the request, so earlier unread
// replies must be received first.
std::optional<TestbedPacket> ToolClient::exchange(const TestbedPacket& packet, std::chrono::milliseconds timeout) {
  send(packet);
  return receive(timeout);
}

bool ToolClient::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buffer[4096];
  for (;;) {
    if (!readableBy(fd_, deadline)) return false;
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    // An error such as a connection reset counts as closed; only an interrupted or not-ready read
    // goes round again.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

}  // namespace qar::testbed
