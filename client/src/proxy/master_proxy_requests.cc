// The proxy's answers: type 0, the fourteen tool requests and forwarding to the master.
#include <utility>

#include "proxy/master_proxy.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/serialization.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

namespace {

// Runs a handler's body; a status the services returned becomes the status form of the reply.
template <class Reply, class Body>
NetworkPacket withStatus(Body&& body) {
  // Every handler's body runs in here, so a QarError thrown by admit, inodeOf or a service call
  // ends as an ordinary reply. An exception that is not a QarError is not caught and leaves
  // handleRequest.
  try {
    return body();
  } catch (const QarError& e) {
    return Reply::build(e.status());
  }
}

// The same for the object-storage link requests, whose status form carries two texts.
template <class Reply, class Body>
NetworkPacket withDetailedStatus(Body&& body) {
  try {
    return body();
  } catch (const QarError& e) {
    // A plain QarError brings no texts, so both are sent empty and the tool still gets the one
    // status form these requests have.
    return Reply::build(QarDetailedStatus{e.status(), "", ""});
  } catch (const QarDetailedError& e) {
    return Reply::build(QarDetailedStatus{e.status(), e.first(), e.second()});
  }
}

}  // namespace

// Picks the answer by the packet's type alone. The handlers get the packet by reference and read
// it again in full, each outside withStatus, so an exception from reading a packet is not turned
// into a status reply by that wrapper. The context is not const because handleOpenFile adds a
// cleanup routine to it.
NetworkPacket MasterProxy::handleRequest(NetworkPacket packet, ProxyContext& context) {
  // Counted before the header is read, so requests that are refused or cannot be read are
  // included.
  statistics().requests.fetch_add(1);
  PacketHeader header;
  deserialize(packet.bytes(), header);
  switch (header.type) {
    // Answered without admit: the reply is built from nothing in the packet, so there is no
    // identity or path to check.
    case toolKeepAlive::kType:
      return toolKeepAlive::build();
    case tltocl::snapshot::kType:
      return handleSnapshot(packet, context);
    case tltocl::exchangeData::kType:
      return handleExchangeData(packet, context);
    case tltocl::listLocks::kType:
      return handleListLocks(packet, context);
    case tltocl::listOpenFiles::kType:
      return handleListOpenFiles(packet, context);
    case tltocl::openFile::kType:
      return handleOpenFile(packet, context);
    case tltocl::subtreeSetSpecialIds::kType:
      return handleSubtreeSetSpecialIds(packet, context);
    case tltocl::subtreeGetSpecialIds::kType:
      return handleSubtreeGetSpecialIds(packet, context);
    case tltocl::setPermissions::kType:
      return handleSetPermissions(packet, context);
    case tltocl::createObjectStorageLink::kType:
      return handleCreateObjectStorageLink(packet, context);
    case tltocl::getObjectStorageLink::kType:
      return handleGetObjectStorageLink(packet, context);
    case tltocl::deleteObjectStorageLink::kType:
      return handleDeleteObjectStorageLink(packet, context);
    case tltocl::findObjectStorageLinks::kType:
      return handleFindObjectStorageLinks(packet, context);
    case tltocl::subtreeSetFlags::kType:
      return handleSubtreeSetFlags(packet, context);
    case tltocl::subtreeGetFlags::kType:
      return handleSubtreeGetFlags(packet, context);
    default:
      // The packet is moved on whole, header included, and must not be used here afterwards.
      return forward(std::move(packet), context);
  }
}

// Turns the identity a request claims into the Caller the services act for, and rewrites the
// request's paths in place. Each handler that takes a path calls it first inside its body, so that
// a refusal becomes the reply and nothing has been changed by then. Identity is checked before
// paths: a request wrong in both gets kOperationNotPermitted.
Caller MasterProxy::admit(const ProxyContext& context, const OperationContext& claimed,
                          std::initializer_list<std::string*> paths, std::optional<std::vector<uint32_t>> groups) {
  Caller caller{claimed.uid, claimed.gid, claimed.pid};
  // An empty restrictedTo() skips the identity check only; the paths below are still checked. For
  // a peer with uid 1000 and groups {1000, 27}, a claim of uid 1000 and gid 27 goes on, while a
  // claim of uid 0 is refused. Requests without a group list are checked against an empty one,
  // which leaves uid and gid to decide.
  if (const std::optional<ToolPeer>& peer = context.restrictedTo()) {
    static const std::vector<uint32_t> kNoGroups;
    if (!peer->mayActAs(caller, groups ? *groups : kNoGroups)) {
      throw QarError(kOperationNotPermitted);
    }
  }
  // The pointers lead to the handler's own strings, so its later lookups and cache invalidations
  // use the rewritten path, not the one the tool sent. "/a/b/" arrives there as "/a/b".
  for (std::string* path : paths) {
    std::optional<std::string> acceptable = acceptableToolPath(*path);
    if (!acceptable) {
      throw QarError(kInvalidArgument);
    }
    *path = std::move(*acceptable);
    // Done after the check, on the trimmed path. The decomposed form can be longer: a single code
    // point U+00E9 (bytes C3 A9) becomes "e" followed by U+0301 (bytes 65 CC 81).
    if (options_.decomposePaths) {
      normalizeInPlace(*path, Utf8NormalForm::kNfd);
    }
  }
  if (groups) {
    // The gid joins the list only after mayActAs has seen both, so named groups {27, 100} with gid
    // 1000 give {27, 100, 1000}. A gid that was also named appears twice. Without a list,
    // caller.groups is not filled here.
    groups->push_back(caller.gid);
    caller.groups = std::move(*groups);
  }
  return caller;
}

// Looks the path up as the caller, so it must get the path after admit has rewritten it. Handlers
// call it inside their body, where a QarError from the lookup becomes the reply's status.
uint32_t MasterProxy::inodeOf(const Caller& caller, const std::string& path) {
  return metadataService_.getattr(caller, path).inode;
}

NetworkPacket MasterProxy::handleSnapshot(const NetworkPacket& packet, const ProxyContext& context) {
  std::string destination, source;
  OperationContext claimed;
  bool overwrite = false;
  tltocl::snapshot::deserialize(packet, destination, source, /*context=*/claimed, overwrite);
  return withStatus<cltotl::snapshot>([&] {
    // Both paths must pass before the snapshot is asked for; one bad path refuses the whole
    // request. The destination comes first here, as in the packet.
    const Caller caller = admit(context, claimed, {&destination, &source});
    metadataService_.makeSnapshot(caller, destination, source, overwrite);
    return cltotl::snapshot::build(/*status=*/kOk);
  });
}

NetworkPacket MasterProxy::handleExchangeData(const NetworkPacket& packet, const ProxyContext& context) {
  std::string first, second;
  OperationContext claimed;
  tltocl::exchangeData::deserialize(packet, first, second, /*context=*/claimed);
  return withStatus<cltotl::exchangeData>([&] {
    const Caller caller = admit(context, claimed, {&first, &second});
    dataService_.exchangeData(caller, first, second);
    // The contents have changed places, so what is cached for either path is out of date. This
    // comes after the exchange because dropping the entries earlier would let them be filled again
    // with the old state. If the exchange throws, both caches are left alone.
    metadataService_.invalidateCaches(first);
    metadataService_.invalidateCaches(second);
    return cltotl::exchangeData::build(/*status=*/kOk);
  });
}

NetworkPacket MasterProxy::handleListLocks(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  tltocl::listLocks::deserialize(packet, /*context=*/claimed, path);
  return withStatus<cltotl::listLocks>([&] {
    const Caller caller = admit(context, claimed, {&path});
    // Success is answered with the locks themselves and no status; the status form is built only
    // by withStatus when something throws.
    return cltotl::listLocks::build(/*locks=*/dataService_.listLocks(caller, path));
  });
}

NetworkPacket MasterProxy::handleListOpenFiles(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  tltocl::listOpenFiles::deserialize(packet, /*context=*/claimed, path);
  return withStatus<cltotl::listOpenFiles>([&] {
    const Caller caller = admit(context, claimed, {&path});
    const uint32_t sessionId = metadataService_.currentSessionId();
    return cltotl::listOpenFiles::build(sessionId, /*files=*/dataService_.listOpenFiles(caller, path));
  });
}

// Keeps a file open on behalf of the tool. The reply carries only a status, not the descriptor, so
// closing is left to the routine registered with the connection's context.
NetworkPacket MasterProxy::handleOpenFile(const NetworkPacket& packet, ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  uint8_t flags = 0;
  SharingInfo sharing;
  tltocl::openFile::deserialize(packet, /*context=*/claimed, path, flags, sharing);
  return withStatus<cltotl::openFile>([&] {
    const Caller caller = admit(context, claimed, {&path});
    const uint32_t inode = inodeOf(caller, path);
    const uint64_t descriptor = dataService_.open(caller, inode, path, flags, sharing).descriptor;
    DataService& dataService = dataService_;
    // Runs after this handler has returned, so the caller and the descriptor are copied. The data
    // service is held by reference and must outlive the context. The routine is added only once
    // open has returned, so a failed open leaves nothing to undo.
    context.addCleanupRoutine([&dataService, caller, descriptor] {
      dataService.close(caller, descriptor);
      dataService.release(caller, descriptor);
    });
    return cltotl::openFile::build(/*status=*/kOk);
  });
}

NetworkPacket MasterProxy::handleSubtreeSetSpecialIds(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  uint32_t value = 0;
  SpecialIdRole role{};
  std::vector<uint32_t> ids;
  // The role is validated while the packet is being read, which is before withStatus and admit.
  // Only this exception is answered, with kOperationNotSupported; others from deserialize pass
  // through.
  try {
    tltocl::subtreeSetSpecialIds::deserialize(packet, /*context=*/claimed, path, value, role, ids);
  } catch (const SpecialIdRoleOutOfRangeException&) {
    return cltotl::subtreeSetSpecialIds::build(/*status=*/kOperationNotSupported);
  }
  return withStatus<cltotl::subtreeSetSpecialIds>([&] {
    const Caller caller = admit(context, claimed, {&path});
    // inodeOf is evaluated as an argument, so the lookup finishes before the master is asked, and
    // a path that cannot be looked up sends no change.
    masterClient_.subtreeSetSpecialIds(caller, inodeOf(caller, path), value, role, ids);
    return cltotl::subtreeSetSpecialIds::build(/*status=*/kOk);
  });
}

NetworkPacket MasterProxy::handleSubtreeGetSpecialIds(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  uint32_t value = 0;
  SpecialIdRole role{};
  // An out-of-range role gets the same answer as in handleSubtreeSetSpecialIds, in this request's
  // own reply type.
  try {
    tltocl::subtreeGetSpecialIds::deserialize(packet, /*context=*/claimed, path, value, role);
  } catch (const SpecialIdRoleOutOfRangeException&) {
    return cltotl::subtreeGetSpecialIds::build(/*status=*/kOperationNotSupported);
  }
  return withStatus<cltotl::subtreeGetSpecialIds>([&] {
    const Caller caller = admit(context, claimed, {&path});
    return cltotl::subtreeGetSpecialIds::build(
        /*ids=*/masterClient_.subtreeGetSpecialIds(caller, inodeOf(caller, path), value, role));
  });
}

NetworkPacket MasterProxy::handleSetPermissions(const NetworkPacket& packet, const ProxyContext& context) {
  std::string path;
  OperationContext claimed;
  std::vector<uint32_t> groups;
  SetPermissionsRequest request;
  tltocl::setPermissions::deserialize(packet, path, /*context=*/claimed, groups, request);
  return withStatus<cltotl::setPermissions>([&] {
    // The one handler that hands admit a group list. A restricted peer must be in every group
    // named, or the request is refused before the lookup. The list is moved away here; from now on
    // the groups are in caller.groups.
    const Caller caller = admit(context, claimed, {&path}, std::move(groups));
    const RecursiveOperationResult result = masterClient_.setPermissions(caller, inodeOf(caller, path), request);
    // Bit 0 of the request's first field selects how much of the cache to drop: 0x1 or 0x3 clears
    // everything under the path, 0x2 just the path itself. The result is not consulted, so a
    // change that was applied in part also clears the cache.
    constexpr uint64_t kRecursive = 0x1;
    if ((request.first & kRecursive) != 0) {
      metadataService_.invalidateCachesSubtree(path);
    } else {
      metadataService_.invalidateCaches(path);
    }
    return cltotl::setPermissions::build(result);
  });
}

NetworkPacket MasterProxy::handleCreateObjectStorageLink(const NetworkPacket& packet, const ProxyContext& context) {
  // Only this request answers a version it does not know, rather than ending the connection.
  uint32_t version = 0;
  // The version is read on its own, from just behind the header, because the full deserialize
  // below comes too late to answer an unknown one. The subtraction needs a packet at least as long
  // as its header, which handleRequest has already read from it.
  deserialize(packet.data() + PacketHeader::kSize, packet.size() - PacketHeader::kSize, version);
  if (version != tltocl::createObjectStorageLink::kVersion) {
    return cltotl::createObjectStorageLink::build(QarDetailedStatus{kOperationNotSupported, "", ""});
  }
  OperationContext claimed;
  std::string path;
  uint64_t value = 0;
  ObjectStorageLink::AmazonS3Metadata metadata;
  tltocl::createObjectStorageLink::deserialize(packet, /*context=*/claimed, path, value, metadata);
  return withDetailedStatus<cltotl::createObjectStorageLink>([&] {
    const Caller caller = admit(context, claimed, {&path});
    // The lookup and the master's request both run inside the wrapper, so a failure of either
    // comes back in the detailed status form, with the two texts when a QarDetailedError brought
    // them.
    return cltotl::createObjectStorageLink::build(
        /*details=*/masterClient_.createObjectStorageLink(caller, inodeOf(caller, path), value, metadata));
  });
}

NetworkPacket MasterProxy::handleGetObjectStorageLink(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  tltocl::getObjectStorageLink::deserialize(packet, /*context=*/claimed, path);
  return withDetailedStatus<cltotl::getObjectStorageLink>([&] {
    const Caller caller = admit(context, claimed, {&path});
    // The link is asked for by inode, not by path, so the caller must first be able to look the
    // path up.
    return cltotl::getObjectStorageLink::build(
        /*details=*/masterClient_.getObjectStorageLink(caller, inodeOf(caller, path)));
  });
}

NetworkPacket MasterProxy::handleDeleteObjectStorageLink(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  uint64_t value = 0;
  tltocl::deleteObjectStorageLink::deserialize(packet, /*context=*/claimed, path, value);
  return withDetailedStatus<cltotl::deleteObjectStorageLink>([&] {
    const Caller caller = admit(context, claimed, {&path});
    masterClient_.deleteObjectStorageLink(caller, inodeOf(caller, path), value);
    // Removing the link can affect everything below the path, not just its own entry, so the whole
    // subtree is dropped. It is reached only when the master has accepted the deletion.
    metadataService_.invalidateCachesSubtree(path);
    return cltotl::deleteObjectStorageLink::build(QarDetailedStatus{kOk, "", ""});
  });
}

NetworkPacket MasterProxy::handleFindObjectStorageLinks(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  uint64_t value = 0;
  std::map<std::string, std::string> filter;
  tltocl::findObjectStorageLinks::deserialize(packet, /*context=*/claimed, path, value, filter);
  return withDetailedStatus<cltotl::findObjectStorageLinks>([&] {
    const Caller caller = admit(context, claimed, {&path});
    // The value and the filter go to the master as the tool sent them; only identity and path are
    // checked here.
    return cltotl::findObjectStorageLinks::build(
        /*links=*/masterClient_.findObjectStorageLinks(caller, inodeOf(caller, path), value, filter));
  });
}

NetworkPacket MasterProxy::handleSubtreeSetFlags(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  uint64_t first = 0, second = 0;
  tltocl::subtreeSetFlags::deserialize(packet, /*context=*/claimed, path, first, second);
  return withStatus<cltotl::subtreeSetFlags>([&] {
    const Caller caller = admit(context, claimed, {&path});
    // Both flag words are passed on unchanged, and the reply is kOk unless admit, the lookup or
    // the master's answer throws a QarError.
    masterClient_.subtreeSetFlags(caller, inodeOf(caller, path), first, second);
    return cltotl::subtreeSetFlags::build(/*status=*/kOk);
  });
}

NetworkPacket MasterProxy::handleSubtreeGetFlags(const NetworkPacket& packet, const ProxyContext& context) {
  OperationContext claimed;
  std::string path;
  tltocl::subtreeGetFlags::deserialize(packet, /*context=*/claimed, path);
  return withStatus<cltotl::subtreeGetFlags>([&] {
    const Caller caller = admit(context, claimed, {&path});
    // The flags are the whole success reply; a failure is told apart by the status form from
    // withStatus.
    return cltotl::subtreeGetFlags::build(/*flags=*/masterClient_.subtreeGetFlags(caller, inodeOf(caller, path)));
  });
}

// Takes the types that handleRequest has no case for. It runs outside withStatus, so a refusal
// here is an exception for handleRequest's caller and not a status reply.
NetworkPacket MasterProxy::forward(NetworkPacket packet, const ProxyContext& context) {
  if (context.restrictedTo()) {
    // The master trusts some fields of its requests because the client checked them; an
    // unprivileged tool could set them as it liked, so its packets never reach the master.
    throw Exception("packets for the master are forwarded only for root and the client's own user, not for uid " +
                    std::to_string(context.restrictedTo()->uid));
  }
  return masterClient_.forwardPacketAndReceiveResponse(std::move(packet));
}

}  // namespace qar
