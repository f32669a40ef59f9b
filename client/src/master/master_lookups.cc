/*
 * Answers path lookups, directory listings, access checks, quota and volume queries, and manages
 * change subscriptions, by exchanging packets with the master over a channel. Most calls build a
 * request, wait for its reply and decode it inside wrapMasterOperation under the operation's name.
 * Path lookups meet in findRelativePath: the find variants return "no such entry" as a status, the
 * lookup variants throw it. Absolute paths start at rootInode_, which findMountedRoot stores and
 * which is read only after waiting for the session. Calls that take a Socket run synchronously on
 * it instead of through the channel's normal exchange.
 */
#include "master/master_lookups.h"

#include <atomic>
#include <utility>

namespace qar {

namespace {

using LookupFlags = cltoma::lookupPath::flags;

// Raised once per process: a client that meets an old master on every release would otherwise
// flood its log.
std::atomic<bool> gBroadcastRefusalRaised{false};

// Any mode but auto overrides the master's own setting; bit 0x01 under the override is what keeps
// the master from following links ("never" goes out as 0x05, "always" as 0x04).
uint8_t symlinkFlags(FollowSymlinksMode mode) {
  switch (mode) {
    case FollowSymlinksMode::kAlways:
      return LookupFlags::kOverrideSymlinkResolution;
    case FollowSymlinksMode::kNever:
      return LookupFlags::kOverrideSymlinkResolution | LookupFlags::kResolveSymlinks;
    default:
      // kServerDefault ends here too: without the override bit the master applies its own setting.
      return 0;
  }
}

// Whether a lookup of `path` may find the volume's root: unless the master leaves symbolic links
// alone, a name may be a link to it; otherwise only a path whose last step is "", "." or "..".
bool mayFindRoot(const std::string& path, FollowSymlinksMode mode) {
  if (mode != FollowSymlinksMode::kNever) return true;
  // Trailing slashes are skipped first. For "a/b/../" end is 5, begin is 4 and the last step is
  // "..", so the root is possible; for "/a/b//" both are 3 and the step is "b", so it is not. An
  // empty path or one made of slashes alone has no such character and names the starting directory
  // itself.
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return true;
  // npos + 1 is 0: a path without a slash is its own last step.
  const size_t begin = path.find_last_of('/', end) + 1;
  const std::string last = path.substr(begin, end + 1 - begin);
  return last == "." || last == "..";
}

// Reads a lookupPath reply: version 2 a lookup result, version 1 node information, anything else
// the status form, whose "no such entry" is returned and every other status thrown. A found inode
// 0, or 1 where `rootAllowed` is false, is the server's fault.
QarStatus findInLookupReply(const MasterReplyDecoder& decoder, QarLookupResult& out, bool rootAllowed) {
  return decoder.listedDataOr<matocl::lookupPath>(kNoSuchFileOrDirectory, {2, 1}, out, [&](uint32_t version) {
    uint32_t messageId = 0;
    QarLookupResult result;
    if (version == 2) {
      matocl::lookupPath::deserialize(decoder.packet(), messageId, result);
    } else {
      // The older form gives only node information, so just the inode and the attributes are
      // filled in; the rest of the result keeps its defaults.
      QarNodeInfo node;
      matocl::lookupPath::deserialize(decoder.packet(), messageId, node);
      result.inode = node.inode;
      result.attributes = node.attributes;
    }
    // Checked before the result is returned, so that an inode the server should not have sent is
    // never handed on as a found entry.
    MasterReplyDecoder::checkEntryInode(result.inode, rootAllowed);
    return result;
  });
}

// The result of a lookup whose every status is thrown.
QarLookupResult foundOrThrown(QarStatus status, QarLookupResult result) {
  // Here "no such entry" is thrown as well, which is the whole difference between the lookup
  // methods and the find methods.
  if (status != kOk) throw QarError(status);
  return result;
}

}  // namespace

// The two lookup settings serve absolute paths only; a relative lookup takes its link mode and
// case sensitivity from the caller. clientSymlinks matters only with masters older than the
// session flags for links.
MasterLookups::MasterLookups(MasterOperationChannel& channel, std::string subfolder, FollowSymlinksMode clientSymlinks,
                             bool caseInsensitiveLookup)
    : channel_(channel),
      subfolder_(std::move(subfolder)),
      clientSymlinks_(clientSymlinks),
      caseInsensitiveLookup_(caseInsensitiveLookup) {}

QarVolumeStats MasterLookups::getStatistics() {
  return wrapMasterOperation("getStatistics", [&] {
    const MasterReply reply = channel_.exchange(cltoma::fsStats::build(kMessageIdPlaceholder), matocl::fsStats::kType);
    return channel_.decoder(reply).dataOnly([&] {
      // The id is decoded because it is part of the packet; nothing here uses it.
      uint32_t messageId = 0;
      QarVolumeStats stats;
      matocl::fsStats::deserialize(reply.packet, messageId, stats);
      return stats;
    });
  });
}

QuotaInformation MasterLookups::getQuota(const Caller& caller, uint32_t ownerId, QuotaOwnerType ownerType) {
  // An older master is not asked at all: the caller gets a default QuotaInformation, with no
  // request sent and no error.
  if (ownerType == QuotaOwnerType::kProject && channel_.masterVersion() < kFirstVersionWithProjectQuotas) {
    return QuotaInformation{};
  }
  return wrapMasterOperation("getQuota", [&] {
    // The request has a single number for whose quota is meant, so the owner's id goes where an
    // inode would.
    const MasterReply reply = channel_.exchange(
        cltoma::getQuota::build(kMessageIdPlaceholder, caller.uid, caller.gid, /*inode=*/ownerId, ownerType),
        matocl::getQuota::kType);
    std::vector<QuotaInformation> entries = channel_.decoder(reply).listedData<matocl::getQuota>({1}, [&](uint32_t) {
      uint32_t messageId = 0;
      std::vector<QuotaInformation> list;
      matocl::getQuota::deserialize(reply.packet, messageId, list);
      return list;
    });
    // The reply is a list even though one owner was asked for, so it has to be reduced to a single
    // entry.
    return takeSingleQuotaInformation(std::move(entries));
  });
}

std::vector<QarDirEntry> MasterLookups::readDir(const Caller& caller, uint32_t inode) {
  return wrapMasterOperation("readDir", [&] {
    // The flag asks for attributes along with the names, so that the entries come back with them
    // in one exchange.
    const MasterReply reply =
        channel_.exchange(cltoma::getDir::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid,
                                                cltoma::getDir::flags::kFetchAttributes),
                          matocl::getDir::kType);
    return channel_.decoder(reply).legacyData<matocl::getDir>([&] {
      uint32_t messageId = 0;
      PrammVector<QarDirEntry> entries;
      matocl::getDir::deserialize(reply.packet, messageId, entries);
      // "." and ".." may be the root; any other entry is a child, whose inode the caches would keep.
      for (const QarDirEntry& entry : entries) {
        const std::string& name = entry.name;
        // One bad child inode fails the whole listing rather than being skipped.
        if (name != "." && name != "..") MasterReplyDecoder::checkEntryInode(entry.inode);
      }
      return std::vector<QarDirEntry>(std::move(entries));
    });
  });
}

void MasterLookups::access(const Caller& caller, uint32_t inode, uint8_t mode) {
  wrapMasterOperation("access", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::access::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, /*mask=*/mode),
                          matocl::access::kType);
    // The reply carries no data, only a status: a return means that the access is granted, and a
    // denial arrives as an exception.
    channel_.decoder(reply).expectOk<matocl::access>();
  });
}

QarLookupResult MasterLookups::lookupRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                                  FollowSymlinksMode mode, CaseSensitivity sensitivity) {
  QarLookupResult result;
  // The status is taken in a statement of its own because the order in which arguments are
  // evaluated is not fixed: in a single call, result could be moved from before it was filled.
  const QarStatus status = findRelativePath(caller, parentInode, path, mode, sensitivity, result);
  return foundOrThrown(status, std::move(result));
}

QarStatus MasterLookups::findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                          FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out) {
  // Without a call time the channel's exchange applies its own time limit.
  return findRelativePath(caller, parentInode, path, mode, sensitivity, out, std::nullopt);
}

QarStatus MasterLookups::findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                          FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out,
                                          const std::optional<MasterConnection::CallTime>& call) {
  uint8_t flags = symlinkFlags(mode);
  // A master too old for the flag is asked without it, so the lookup is then case-sensitive
  // although the caller wanted otherwise.
  if (sensitivity == CaseSensitivity::kCaseInsensitive &&
      channel_.masterVersion() >= kFirstVersionWithCaseInsensitiveLookups) {
    flags |= LookupFlags::kCaseInsensitive;
  }
  return wrapMasterOperation("lookupRelativePath", [&] {
    NetworkPacket request =
        cltoma::lookupPath::build(kMessageIdPlaceholder, parentInode, path, flags, caller.uid, caller.gid);
    // A given call time was started before the wait for the session, so the exchange gets only
    // what that wait has left over.
    const MasterReply reply = call ? channel_.exchange(std::move(request), matocl::lookupPath::kType, *call)
                                   : channel_.exchange(std::move(request), matocl::lookupPath::kType);
    // Whether the root is an acceptable answer depends on the path and the mode, so both are
    // judged again here, next to the reply.
    return findInLookupReply(channel_.decoder(reply), out, mayFindRoot(path, mode));
  });
}

QarLookupResult MasterLookups::lookupAbsolutePath(const Caller& caller, const std::string& path) {
  QarLookupResult result;
  const QarStatus status = findAbsolutePath(caller, path, result);
  return foundOrThrown(status, std::move(result));
}

QarStatus MasterLookups::findAbsolutePath(const Caller& caller, const std::string& path, QarLookupResult& out,
                                          std::chrono::nanoseconds allowed) {
  // The clock starts before the wait for the session, so that the wait and the lookup together
  // stay within the allowed time.
  const MasterConnection::CallTime call = channel_.startCall(allowed);
  // Must precede the reads of the master's version and of rootInode_ below, which are meaningful
  // only once a login has found them.
  channel_.waitForSession(call);
  // A master that takes the link mode as a session flag is left to its own setting; an older one
  // has to be told the client's mode with each lookup.
  const FollowSymlinksMode mode = channel_.masterVersion() < kFirstVersionWithFollowSymlinksSessionFlags
                                      ? clientSymlinks_
                                      : FollowSymlinksMode::kServerDefault;
  return findRelativePath(caller, rootInode_.load(), path, mode,
                          caseInsensitiveLookup_ ? CaseSensitivity::kCaseInsensitive : CaseSensitivity::kCaseSensitive,
                          out, call);
}

QarLookupResult MasterLookups::lookupAbsolutePath(const Caller& caller, const std::string& path,
                                                  FollowSymlinksMode mode) {
  const MasterConnection::CallTime call = channel_.startCall();
  channel_.waitForSession(call);
  QarLookupResult result;
  // The caller's mode is sent whatever the master's version, unlike in findAbsolutePath, where a
  // newer master decides by its session.
  const QarStatus status = findRelativePath(
      caller, rootInode_.load(), path, mode,
      caseInsensitiveLookup_ ? CaseSensitivity::kCaseInsensitive : CaseSensitivity::kCaseSensitive, result, call);
  return foundOrThrown(status, std::move(result));
}

uint32_t MasterLookups::lookupRootDirectory(Socket& socket) {
  return wrapMasterOperation("lookupRelativePath", [&] {
    MasterReply reply;
    // Resolves the subfolder from the volume's root as user and group 0 and without following
    // links. It uses the given socket and does not wait for a session.
    reply.packet = channel_.exchangeSync(
        socket,
        cltoma::lookupPath::build(kMessageIdPlaceholder, MasterReplyDecoder::kRootInode, subfolder_,
                                  symlinkFlags(FollowSymlinksMode::kNever), /*uid=*/0u, /*gid=*/0u),
        matocl::lookupPath::kType);
    // No answering server is known on a raw socket, so nothing is reported as faulty.
    QarLookupResult root;
    const QarStatus status = findInLookupReply(MasterReplyDecoder(reply, nullptr), root, /*rootAllowed=*/true);
    return foundOrThrown(status, std::move(root)).inode;
  });
}

uint32_t MasterLookups::getRootDirectoryInode() {
  // Without this wait the caller could get the value from before the mounted root was looked up.
  channel_.waitForSession();
  return rootInode_.load();
}

// The lookup finishes before the store, so if it throws, the earlier inode stays in place.
void MasterLookups::findMountedRoot(Socket& socket) { rootInode_.store(lookupRootDirectory(socket)); }

// ---- Change subscriptions. ----

void MasterLookups::subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags) {
  wrapMasterOperation("subscribeForChanges", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::metadataChangeSubscribe::build(kMessageIdPlaceholder, inode, events, flags),
                          matocl::metadataChangeSubscribe::kType);
    channel_.decoder(reply).expectOk<matocl::metadataChangeSubscribe>();
  });
}

void MasterLookups::subscribeForChangesSync(Socket& socket, uint32_t inode, uint16_t events, uint16_t flags) {
  wrapMasterOperation("subscribeForChanges (sync)", [&] {
    MasterReply reply;
    reply.packet = channel_.exchangeSync(
        socket, cltoma::metadataChangeSubscribe::build(kMessageIdPlaceholder, inode, events, flags),
        matocl::metadataChangeSubscribe::kType);
    // As in lookupRootDirectory, the decoder gets no server to report, since the reply came over a
    // raw socket.
    MasterReplyDecoder(reply, nullptr).expectOk<matocl::metadataChangeSubscribe>();
  });
}

void MasterLookups::subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags) {
  wrapMasterOperation("subscribeForChangesInRoot", [&] {
    // For "/" the inode is known and one round trip is saved; for a subfolder such as "/data" a
    // lookup goes first on the same socket. rootInode_ is not consulted, so this works whether or
    // not findMountedRoot has run.
    const uint32_t inode = subfolder_ == "/" ? MasterReplyDecoder::kRootInode : lookupRootDirectory(socket);
    subscribeForChangesSync(socket, inode, events, flags);
  });
}

void MasterLookups::unsubscribeFromChanges(uint32_t inode) {
  wrapMasterOperation("unsubscribeFromChanges", [&] {
    const MasterReply reply = channel_.exchange(cltoma::metadataChangeUnsubscribe::build(kMessageIdPlaceholder, inode),
                                                matocl::metadataChangeUnsubscribe::kType);
    channel_.decoder(reply).expectOk<matocl::metadataChangeUnsubscribe>();
  });
}

void MasterLookups::broadcastMetadataChange(uint32_t inode, uint16_t mask) {
  wrapMasterOperation("broadcastMetadataChange", [&] {
    const QarVersion version = channel_.masterVersion();
    if (version >= kFirstVersionWithBroadcastMetadataChange) {
      // Only sent: no reply is awaited, so a return does not mean that the master has acted on it.
      channel_.send(cltoma::broadcastMetadataChange::build(inode, /*events=*/mask));
      return;
    }
    // exchange returns the previous value in one atomic step, so of several threads arriving
    // together only one throws. Later calls return quietly without sending anything.
    if (!gBroadcastRefusalRaised.exchange(true)) {
      throw Exception("master server (version " + version.toString() +
                      ") does not support broadcasting metadata changes; required master version is " +
                      kFirstVersionWithBroadcastMetadataChange.toString());
    }
  });
}

// Arms the refusal again for the whole process, so the next broadcast to an old master throws once
// more.
void MasterLookups::resetBroadcastRefusal() { gBroadcastRefusalRaised.store(false); }

}  // namespace qar
