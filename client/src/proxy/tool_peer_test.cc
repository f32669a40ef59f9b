/*
 * Tests who a connected tool is and what it may ask for. The rules on paths, users and groups run
 * on tables of cases and hand-built ToolPeer values, and the TCP table parser reads a text held in
 * memory. The other tests ask the running kernel and the host's user database, with this process
 * at both ends of its sockets, so they expect what getuid and getgid say instead of fixed numbers.
 */
#include "proxy/tool_peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <utility>

namespace qar {

namespace {

// One trailing slash is dropped, so /a/ gives /a, while a doubled slash, a relative path and the
// empty path give nothing. Dots are refused as whole components: /a/./b fails, but /..a/.b passes.
TEST(ToolPeerTest, PathRule) {
  struct Case {
    std::string path;
    std::optional<std::string> accepted;
  };
  for (const Case& c : {Case{"/", "/"}, Case{"/a", "/a"}, Case{"/a/b", "/a/b"}, Case{"/a/", "/a"},
                        Case{"/a/b/", "/a/b"}, Case{"/..a/.b", "/..a/.b"}, Case{"", std::nullopt},
                        Case{"a", std::nullopt}, Case{"a/b", std::nullopt}, Case{"/a/../b", std::nullopt},
                        Case{"/a/./b", std::nullopt}, Case{"/a//b", std::nullopt}, Case{"//", std::nullopt},
                        Case{"/a//", std::nullopt}, Case{"/..", std::nullopt}, Case{"/.", std::nullopt},
                        Case{"/a/..", std::nullopt}}) {
    EXPECT_EQ(acceptableToolPath(c.path), c.accepted) << c.path;
  }
}

// Both the primary group and the named ones must be among the peer's groups, in any order: 60 with
// {60, 50} passes, while the last case fails on group 0 alone.
TEST(ToolPeerTest, MayActOnlyAsItsOwnUserWithItsOwnGroups) {
  const ToolPeer peer{/*uid=*/1234, /*groups=*/{50, 60}};
  struct Case {
    const char* name;
    Caller caller;
    std::vector<uint32_t> groups;
    bool allowed;
  };
  for (const Case& c : {Case{"own user, primary group", Caller{1234, 50, 777}, {}, true},
                        Case{"own user, naming its groups", Caller{1234, 60, 778}, {60, 50}, true},
                        Case{"root", Caller{0, 50, 779}, {}, false},
                        Case{"another user", Caller{1235, 50, 780}, {}, false},
                        Case{"a foreign primary group", Caller{1234, 70, 781}, {}, false},
                        Case{"naming a foreign group", Caller{1234, 50, 782}, {50, 0}, false}}) {
    EXPECT_EQ(peer.mayActAs(c.caller, c.groups), c.allowed) << c.name;
  }
}

TEST(ToolPeerTest, OwnerOfTheEstablishedEntryWhoseEndsMatch) {
  // 127.0.0.1 as the kernel prints it on a little-endian host is 0100007F; the test reads the
  // address back from the same text, so it holds on any byte order.
  const uint32_t loopback = 0x0100007F;
  // 1F90 is port 8080 and A000 is 40960. Entry 0 is a listener on the same local port, and entry 2
  // has the very ends of entry 3 but another state; neither may be picked. The distinct uids show
  // which entry was, and the broken last line must not upset the parser.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:A000 01 00000000:00000000 00:00000000 00000000  1002        0 2 1\n"
      "   2: 0100007F:A000 0100007F:1F90 06 00000000:00000000 00:00000000 00000000  1003        0 3 1\n"
      "   3: 0100007F:A000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1004        0 4 1\n"
      "   4: garbage\n";
  struct Case {
    uint16_t localPort;
    uint16_t remotePort;
    std::optional<uint32_t> owner;
  };
  for (const Case& c : {Case{0xA000, 0x1F90, 1004}, Case{0x1F90, 0xA000, 1002}, Case{0xA001, 0x1F90, std::nullopt}}) {
    // Reading uses the stream up, so each case parses a new one.
    std::istringstream in(table);
    EXPECT_EQ(establishedTcpOwner(in, loopback, c.localPort, loopback, c.remotePort), c.owner) << c.localPort;
  }
}

TEST(ToolPeerTest, KernelNamesThisProcessAsThePeerOfBothTransports) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::optional<ToolPeer> unixPeer = unixSocketPeer(pair[0]);
  // The owner alone, as the accepting thread asks it; a Unix socket has no TCP owner.
  EXPECT_EQ(unixSocketOwner(pair[0]), std::optional<uint32_t>(::getuid()));
  EXPECT_EQ(tcpSocketOwner(pair[0]), std::nullopt);
  ::close(pair[0]);
  ::close(pair[1]);
  // Checked after the closes, because a failed ASSERT leaves the function at once.
  ASSERT_TRUE(unixPeer);
  EXPECT_EQ(unixPeer->uid, ::getuid());
  ASSERT_FALSE(unixPeer->groups.empty());
  EXPECT_EQ(unixPeer->groups.front(), ::getgid());

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // With port 0 the kernel picks a free one; getsockname then puts it into address for the connect
  // and the lookups.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The backlog completes the connection before accept runs, so one thread can play both ends.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::optional<ToolPeer> tcpPeer = tcpSocketPeer(accepted);
  EXPECT_EQ(tcpSocketOwner(accepted), std::optional<uint32_t>(::getuid()));
  EXPECT_EQ(unixSocketOwner(-1), std::nullopt);
  // The kernel's exact lookup names the owner of the connecting end, and knows no socket whose
  // ends are swapped round.
  sockaddr_in clientEnd{};
  // The earlier getsockname wrote its result size here, so the room is set again.
  length = sizeof(clientEnd);
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&clientEnd), &length), 0);
  EXPECT_EQ(kernelTcpOwner(clientEnd, address), std::optional<uint32_t>(::getuid()));
  sockaddr_in elsewhere = clientEnd;
  // Flipping the lowest bit gives a neighbouring port, such as 40001 for 40000, so the pair of
  // ends no longer matches the connection.
  elsewhere.sin_port = htons(ntohs(clientEnd.sin_port) ^ 1);
  EXPECT_EQ(kernelTcpOwner(elsewhere, address), std::nullopt);
  ::close(accepted);
  ::close(client);
  ::close(listener);
  ASSERT_TRUE(tcpPeer);
  EXPECT_EQ(tcpPeer->uid, ::getuid());
  EXPECT_EQ(tcpPeer->groups, groupsOfUser(::getuid()));
}

// A user listed as a member of some group other than his primary one gets that group too.
TEST(ToolPeerTest, GroupsOfAUserIncludeThoseListingHimAsMember) {
  std::optional<std::pair<uint32_t, uint32_t>> member;  // uid, supplementary gid
  ::setgrent();
  while (const group* entry = ::getgrent()) {
    for (char** name = entry->gr_mem; name != nullptr && *name != nullptr && !member; ++name) {
      const passwd* user = ::getpwnam(*name);
      // A group that is also the user's primary one would prove nothing about membership lists,
      // and a listed name may have no account.
      if (user != nullptr && user->pw_gid != entry->gr_gid) member = std::make_pair(user->pw_uid, entry->gr_gid);
    }
    if (member) break;
  }
  ::endgrent();
  if (!member) GTEST_SKIP() << "no user of this host has a supplementary group";
  const std::vector<uint32_t> groups = groupsOfUser(member->first);
  ASSERT_FALSE(groups.empty());
  // The primary group comes first, ahead of those found through membership.
  EXPECT_EQ(groups.front(), ::getpwuid(member->first)->pw_gid);
  EXPECT_TRUE((ToolPeer{member->first, groups}.inGroup(member->second))) << "uid " << member->first;
}

TEST(ToolPeerTest, GroupsOfKnownAndUnknownUsers) {
  const std::vector<uint32_t> root = groupsOfUser(0);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.front(), 0u);
  // A uid taken to have no account yields an empty list, not a guess at a group.
  EXPECT_TRUE(groupsOfUser(0xFFFFFFF0u).empty());
  ToolPeer peer{1000, {1000, 20}};
  EXPECT_TRUE(peer.inGroup(20));
  EXPECT_FALSE(peer.inGroup(0));
}

}  // namespace

}  // namespace qar
