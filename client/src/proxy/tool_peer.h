// Who is at the other end of a companion tool's connection, and the forms of path a tool may name.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/caller.h"

namespace qar {

// The local user behind a tool connection: the uid that owns the peer's socket and the groups that
// user is in (the primary group first). A plain value; any thread.
struct ToolPeer {
  uint32_t uid = 0;
  std::vector<uint32_t> groups;

  bool inGroup(uint32_t gid) const;
  // Whether a request from this peer may act as `caller` and name `groups`: only as the peer's own
  // user, with the peer's own groups.
  bool mayActAs(const Caller& caller, const std::vector<uint32_t>& groups) const;
  bool operator==(const ToolPeer&) const = default;
};

// The uid of a connected Unix socket's peer (SO_PEERCRED): one system call, no user database.
// Empty when the kernel does not tell.
std::optional<uint32_t> unixSocketOwner(int fd);

// The owner of the other end of a loopback TCP connection accepted on `fd` (the kernel's socket
// diagnostics, or else /proc/net/tcp), without the user database. Empty when no such socket is found.
std::optional<uint32_t> tcpSocketOwner(int fd);

// The peer of a connected Unix socket from the kernel: SO_PEERCRED for the uid and the primary gid,
// SO_PEERGROUPS for the supplementary groups. Empty when the kernel does not tell.
std::optional<ToolPeer> unixSocketPeer(int fd);

// The peer of a loopback TCP connection accepted on `fd`: the owner of the other end's socket (asked
// of the kernel's socket diagnostics, or else found as its ESTABLISHED entry in /proc/net/tcp) with
// the groups of that user (getpwuid_r, getgrouplist). Empty when no such socket is found.
std::optional<ToolPeer> tcpSocketPeer(int fd);

// The owner of the established TCP socket whose local end is `local` and whose remote end is
// `remote`, asked of the kernel's socket diagnostics by the four addresses: one exact lookup, where
// /proc/net/tcp lists every TCP socket of the host. Empty when the kernel does not answer or knows
// no such socket.
std::optional<uint32_t> kernelTcpOwner(const sockaddr_in& local, const sockaddr_in& remote);

// The uid column of the ESTABLISHED entry of a /proc/net/tcp table whose local end is
// `localIp`:`localPort` and whose remote end is `remoteIp`:`remotePort` (addresses as the kernel
// stores them, in network byte order; ports in host order). Empty when there is none.
std::optional<uint32_t> establishedTcpOwner(std::istream& table, uint32_t localIp, uint16_t localPort,
                                            uint32_t remoteIp, uint16_t remotePort);

// The groups of a user by the system's user and group databases, its primary group first; none
// when the user is unknown, so that such a peer may name no gid.
std::vector<uint32_t> groupsOfUser(uint32_t uid);

// A path as tools may name it: "/" or absolute without empty, "." or ".." components. One
// trailing "/" is dropped. Empty for any other path.
std::optional<std::string> acceptableToolPath(const std::string& path);

}  // namespace qar
