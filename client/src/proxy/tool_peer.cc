/*
 * Finds the local user at the other end of a tool's socket and decides which identities and paths
 * that user may name. For Unix sockets the kernel gives uid and groups directly. For TCP,
 * tcpSocketOwner finds the uid through kernelTcpOwner or the /proc table, and tcpSocketPeer adds
 * the groups from the user database. A peer that cannot be identified is an empty optional, which
 * callers must keep apart from uid 0. The functions share no state of their own.
 */
#include "proxy/tool_peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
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

std::optional<uint32_t> kernelTcpOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return std::nullopt;
  }
  // Netlink expects the request directly behind its header; 16 and 56 bytes leave no gap.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up one socket instead of listing them all.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_ESTABLISHED;
  // Ports and addresses stay in network byte order, as both structures hold them.
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  // No cookie is known for the socket, so the kernel is told to match by addresses and ports
  // alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> owner;
  alignas(nlmsghdr) char reply[8192];
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
      static_cast<ssize_t>(sizeof(message))) {
    const ssize_t length = ::recv(fd, reply, sizeof(reply), 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // A failed lookup is answered with an NLMSG_ERROR message, whose other type leaves the owner
    // empty.
    if (length > 0 && NLMSG_OK(header, static_cast<unsigned>(length)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // When no connection matches, the kernel's lookup can return a listening socket on the same
      // port, whose owner need not be the peer.
      if (found->idiag_state == TCP_ESTABLISHED && found->id.idiag_sport == local.sin_port &&
          found->id.idiag_dport == remote.sin_port) {
        owner = found->idiag_uid;
      }
    }
  }
  ::close(fd);
  return owner;
}

bool ToolPeer::inGroup(uint32_t gid) const {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// For uid 1000 with groups {1000, 27}, naming {27} passes and {27, 0} fails. An empty list passes,
// and uid 0 gets no exception here.
bool ToolPeer::mayActAs(const Caller& caller, const std::vector<uint32_t>& named) const {
  return caller.uid == uid && inGroup(caller.gid) &&
         std::all_of(named.begin(), named.end(), [this](uint32_t gid) { return inGroup(gid); });
}

namespace {

std::optional<ucred> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return std::nullopt;
  }
  return credentials;
}

}  // namespace

std::optional<uint32_t> unixSocketOwner(int fd) {
  const std::optional<ucred> credentials = peerCredentials(fd);
  if (!credentials) {
    return std::nullopt;
  }
  return credentials->uid;
}

std::optional<ToolPeer> unixSocketPeer(int fd) {
  const std::optional<ucred> credentials = peerCredentials(fd);
  if (!credentials) {
    return std::nullopt;
  }
  ToolPeer peer;
  peer.uid = credentials->uid;
  peer.groups.push_back(credentials->gid);
  std::vector<gid_t> supplementary(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(supplementary.size() * sizeof(gid_t));
    // When the buffer is too small the kernel fails with ERANGE and writes the size it needs: 100
    // groups set bytes to 400, and the next try has room for 100.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, supplementary.data(), &bytes) == 0) {
      supplementary.resize(bytes / sizeof(gid_t));
      break;
    }
    // Trying again only when more room is asked for makes the buffer grow each round, so the loop
    // ends.
    if (errno != ERANGE || bytes <= supplementary.size() * sizeof(gid_t)) {
      // Without the supplementary groups the peer acts with its primary group only.
      supplementary.clear();
      break;
    }
    supplementary.resize(bytes / sizeof(gid_t));
  }
  for (gid_t gid : supplementary) {
    // The primary gid may be among the supplementary ones; skipping repeats keeps it once, in
    // front.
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
    // The state matters because an entry in TIME_WAIT is listed with uid 0 whoever owned the
    // socket.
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
  // Doubles the buffer from 16 KiB up to 16 MiB at most.
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    return {};
  }
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // glibc stores the needed number in count; where count does not grow, the size is doubled
  // instead.
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) > groups.size() ? count : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  std::vector<uint32_t> result{entry.pw_gid};
  for (int i = 0; i < count; ++i) {
    // getgrouplist includes the primary group, which is already in front.
    if (groups[i] != entry.pw_gid) {
      result.push_back(groups[i]);
    }
  }
  return result;
}

std::optional<uint32_t> tcpSocketOwner(int fd) {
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
  // The peer's socket has its own end as local and ours as remote. The table is read only when the
  // kernel's socket diagnostics cannot answer.
  std::optional<uint32_t> owner = kernelTcpOwner(theirs, ours);
  if (!owner) {
    std::ifstream table("/proc/net/tcp");
    // The table search wants addresses in network order but ports in host order, hence ntohs on
    // the ports alone.
    owner = establishedTcpOwner(table, theirs.sin_addr.s_addr, ntohs(theirs.sin_port), ours.sin_addr.s_addr,
                                ntohs(ours.sin_port));
  }
  return owner;
}

std::optional<ToolPeer> tcpSocketPeer(int fd) {
  const std::optional<uint32_t> owner = tcpSocketOwner(fd);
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
  // One slash is dropped, so "/a/b/" gives "/a/b", but "/a//" leaves "/a/" and is refused below.
  std::string trimmed = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  size_t start = 1;
  // With <= the empty component after a final slash is still examined: in "/a/" start reaches 3,
  // the length, and the path is refused.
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
