#include "proxy/tool_peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace qar {

namespace {

// The state column's value for ESTABLISHED.
constexpr unsigned kTcpEstablished = 1;

}  // namespace

bool ToolPeer::inGroup(uint32_t gid) const {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::optional<ToolPeer> unixSocketPeer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return std::nullopt;
  }
  ToolPeer peer;
  peer.uid = credentials.uid;
  peer.groups.push_back(credentials.gid);
  std::vector<gid_t> supplementary(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(supplementary.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, supplementary.data(), &bytes) == 0) {
      supplementary.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || bytes <= supplementary.size() * sizeof(gid_t)) {
      // Without the supplementary groups the peer acts with its primary group only.
      supplementary.clear();
      break;
    }
    supplementary.resize(bytes / sizeof(gid_t));
  }
  for (gid_t gid : supplementary) {
    if (!peer.inGroup(gid)) {
      peer.groups.push_back(gid);
    }
  }
  return peer;
}

std::optional<uint32_t> establishedTcpOwner(std::istream& table, uint32_t localIp, uint16_t localPort,
                                            uint32_t remoteIp, uint16_t remotePort) {
  std::string line;
  std::getline(table, line);  // the column titles
  // Scanned rather than streamed: a busy host has thousands of lines, and every TCP tool connection
  // reads them all.
  while (std::getline(table, line)) {
    unsigned ip1 = 0, port1 = 0, ip2 = 0, port2 = 0, state = 0, uid = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &ip1, &port1, &ip2, &port2,
                    &state, &uid) != 6) {
      continue;
    }
    if (state == kTcpEstablished && ip1 == localIp && port1 == localPort && ip2 == remoteIp && port2 == remotePort) {
      return uid;
    }
  }
  return std::nullopt;
}

std::vector<uint32_t> groupsOfUser(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    return {};
  }
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) > groups.size() ? count : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  std::vector<uint32_t> result{entry.pw_gid};
  for (int i = 0; i < count; ++i) {
    if (groups[i] != entry.pw_gid) {
      result.push_back(groups[i]);
    }
  }
  return result;
}

std::optional<ToolPeer> tcpSocketPeer(int fd) {
  sockaddr_in ours{};
  sockaddr_in theirs{};
  socklen_t length = sizeof(ours);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET) {
    return std::nullopt;
  }
  length = sizeof(theirs);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The peer's socket has its own end as local and ours as remote.
  std::ifstream table("/proc/net/tcp");
  const std::optional<uint32_t> owner = establishedTcpOwner(table, theirs.sin_addr.s_addr, ntohs(theirs.sin_port),
                                                            ours.sin_addr.s_addr, ntohs(ours.sin_port));
  if (!owner) {
    return std::nullopt;
  }
  return ToolPeer{*owner, groupsOfUser(*owner)};
}

std::optional<std::string> acceptableToolPath(const std::string& path) {
  if (path == "/") {
    return path;
  }
  if (path.empty() || path[0] != '/') {
    return std::nullopt;
  }
  std::string trimmed = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  size_t start = 1;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('/', start);
    if (end == std::string::npos) {
      end = trimmed.size();
    }
    const std::string component = trimmed.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") {
      return std::nullopt;
    }
    start = end + 1;
  }
  return trimmed;
}

}  // namespace qar
