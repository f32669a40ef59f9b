// Lookups, directory reads, access, volume statistics and quotas; change subscriptions, snapshots,
// locks and session lists.

#include <atomic>

#include "master/master_client.h"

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
      return 0;
  }
}

// Whether a lookup of `path` may find the volume's root: unless the master leaves symbolic links
// alone, a name may be a link to it; otherwise only a path whose last step is "", "." or "..".
bool mayFindRoot(const std::string& path, FollowSymlinksMode mode) {
  // Under any other mode this answers true without looking at the path, since the master may then
  // follow a link to the root.
  if (mode != FollowSymlinksMode::kNever) return true;
  const size_t end = path.find_last_not_of('/');
  // An empty path, or one made only of slashes, has no step that leads away from its start, so it
  // can name the root.
  if (end == std::string::npos) return true;
  // npos + 1 is 0: a path without a slash is its own last step.
  const size_t begin = path.find_last_of('/', end) + 1;
  // Trailing slashes are skipped first: for "a/../", `end` is 3 and `begin` is 2, which gives
  // "..", while "a/b" gives "b" and so cannot name the root.
  const std::string last = path.substr(begin, end + 1 - begin);
  return last == "." || last == "..";
}

// Reads a lookupPath reply: version 2 a lookup result, version 1 node information, anything else
// the status form, whose "no such entry" is returned and every other status thrown. A found inode
// 0, or 1 where `rootAllowed` is false, is the server's fault.
QarStatus findInLookupReply(const MasterReplyDecoder& decoder, QarLookupResult& out, bool rootAllowed) {
  // `rootAllowed` comes from the caller, because the reply alone cannot show whether the root is a
  // plausible answer to the path that was asked for.
  return decoder.listedDataOr<matocl::lookupPath>(kNoSuchFileOrDirectory, {2, 1}, out, [&](uint32_t version) {
    uint32_t messageId = 0;
    QarLookupResult result;
    if (version == 2) {
      matocl::lookupPath::deserialize(decoder.packet(), messageId, result);
    } else {
      // Version 1 carries only node information, so just the inode and the attributes are taken
      // over; anything else in `result` keeps its default value.
      QarNodeInfo node;
      matocl::lookupPath::deserialize(decoder.packet(), messageId, node);
      result.inode = node.inode;
      result.attributes = node.attributes;
    }
    // Checked inside the decoding callback and for both versions, so that a bad inode is met as
    // part of reading the reply and not later by a caller who takes it for a found entry.
    MasterReplyDecoder::checkEntryInode(result.inode, rootAllowed);
    return result;
  });
}

// The result of a lookup whose every status is thrown.
QarLookupResult foundOrThrown(QarStatus status, QarLookupResult result) {
  // findInLookupReply() hands "no such entry" back as a status. The find methods pass it on, and
  // the lookup methods come through here to turn it into a QarError.
  if (status != kOk) throw QarError(status);
  return result;
}

}  // namespace

// Asks about the volume as a whole, so no caller identity is sent. The message id is read from the
// reply only because deserialize needs a place for it; nothing here compares it with the request.
QarVolumeStats MasterClient::getStatistics() {
  return wrapMasterOperation("getStatistics", [&] {
    const MasterReply reply = exchange(cltoma::fsStats::build(kMessageIdPlaceholder), matocl::fsStats::kType);
    return decoder(reply).dataOnly([&] {
      uint32_t messageId = 0;
      QarVolumeStats stats;
      matocl::fsStats::deserialize(reply.packet, messageId, stats);
      return stats;
    });
  });
}

QuotaInformation MasterClient::getQuota(const Caller& caller, uint32_t ownerId, QuotaOwnerType ownerType) {
  // An older master is not asked about project quotas at all: the caller gets a default
  // QuotaInformation and no error. Other owner types are sent whatever the version.
  if (ownerType == QuotaOwnerType::kProject && masterVersion() < kFirstVersionWithProjectQuotas) {
    return QuotaInformation{};
  }
  return wrapMasterOperation("getQuota", [&] {
    // The owner's id travels in the request's inode field, next to the owner type that says how to
    // read it.
    const MasterReply reply =
        exchange(cltoma::getQuota::build(kMessageIdPlaceholder, caller.uid, caller.gid, /*inode=*/ownerId, ownerType),
                 matocl::getQuota::kType);
    std::vector<QuotaInformation> entries = decoder(reply).listedData<matocl::getQuota>({1}, [&](uint32_t) {
      uint32_t messageId = 0;
      std::vector<QuotaInformation> list;
      matocl::getQuota::deserialize(reply.packet, messageId, list);
      return list;
    });
    // The reply holds a list even though one owner was asked about, so it is reduced to a single
    // entry before it is returned.
    return takeSingleQuotaInformation(std::move(entries));
  });
}

std::vector<QarDirEntry> MasterClient::readDir(const Caller& caller, uint32_t inode) {
  return wrapMasterOperation("readDir", [&] {
    // The fetch-attributes flag asks for each entry's attributes along with its name, which spares
    // the caller a separate request per entry.
    const MasterReply reply = exchange(cltoma::getDir::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid,
                                                             cltoma::getDir::flags::kFetchAttributes),
                                       matocl::getDir::kType);
    return decoder(reply).legacyData<matocl::getDir>([&] {
      uint32_t messageId = 0;
      // PrammVector is the type the wire format is read into; its contents are then moved into the
      // plain vector that callers receive.
      PrammVector<QarDirEntry> entries;
      matocl::getDir::deserialize(reply.packet, messageId, entries);
      return std::vector<QarDirEntry>(std::move(entries));
    });
  });
}

// There is no result to inspect: a normal return means access was granted, and a refusal arrives
// as a status that expectOk() does not accept.
void MasterClient::access(const Caller& caller, uint32_t inode, uint8_t mode) {
  wrapMasterOperation("access", [&] {
    const MasterReply reply =
        exchange(cltoma::access::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, /*mask=*/mode),
                 matocl::access::kType);
    decoder(reply).expectOk<matocl::access>();
  });
}

// The throwing form of findRelativePath(): a missing entry is an error here, whereas the find form
// returns its status for callers to whom absence is an ordinary answer.
QarLookupResult MasterClient::lookupRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                                 FollowSymlinksMode mode, CaseSensitivity sensitivity) {
  QarLookupResult result;
  const QarStatus status = findRelativePath(caller, parentInode, path, mode, sensitivity, result);
  return foundOrThrown(status, std::move(result));
}

QarStatus MasterClient::findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                         FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out) {
  // Without a call time the exchange runs on its own time budget, counted from the moment it
  // starts.
  return findRelativePath(caller, parentInode, path, mode, sensitivity, out, std::nullopt);
}

// The common path of the relative and absolute lookups. `call` lets a caller that has already
// spent time waiting pass on its deadline, so that the request does not get a fresh budget.
QarStatus MasterClient::findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                         FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out,
                                         const std::optional<MasterConnection::CallTime>& call) {
  uint8_t flags = symlinkFlags(mode);
  // The flag goes only to a master new enough for it; an older one receives the same request
  // without the flag, and no error is raised here.
  if (sensitivity == CaseSensitivity::kCaseInsensitive && masterVersion() >= kFirstVersionWithCaseInsensitiveLookups) {
    flags |= LookupFlags::kCaseInsensitive;
  }
  // Absolute lookups also run through here, so their failures carry this operation name too.
  return wrapMasterOperation("lookupRelativePath", [&] {
    NetworkPacket request =
        cltoma::lookupPath::build(kMessageIdPlaceholder, parentInode, path, flags, caller.uid, caller.gid);
    const MasterReply reply = call ? exchange(std::move(request), matocl::lookupPath::kType, *call)
                                   : exchange(std::move(request), matocl::lookupPath::kType);
    // With kNever, a reply of inode 1 for "a/b" is refused, while the same reply for "a/.." is
    // accepted. The check therefore needs the same `path` and `mode` that were sent.
    return findInLookupReply(decoder(reply), out, mayFindRoot(path, mode));
  });
}

QarLookupResult MasterClient::lookupAbsolutePath(const Caller& caller, const std::string& path) {
  QarLookupResult result;
  const QarStatus status = findAbsolutePath(caller, path, result);
  return foundOrThrown(status, std::move(result));
}

QarStatus MasterClient::findAbsolutePath(const Caller& caller, const std::string& path, QarLookupResult& out) {
  // The clock starts before the wait for a session, so both steps share one deadline: with a
  // budget of 10 s and a wait of 4 s, the request has 6 s left.
  const MasterConnection::CallTime call = connection_->startCall();
  // The wait has to come before the master's version and rootInode_ are read, since both are used
  // below to shape the request.
  connection_->waitForSession(call);
  // For an older master the client's own symlink setting goes out with each lookup. For a newer
  // one no override is sent, and mayFindRoot() then accepts the root for any path.
  const FollowSymlinksMode mode = masterVersion() < kFirstVersionWithFollowSymlinksSessionFlags
                                      ? clientSymlinks_
                                      : FollowSymlinksMode::kServerDefault;
  // An absolute path is looked up relative to rootInode_, the inode this client treats as its
  // root, which need not be the volume's own root.
  return findRelativePath(caller, rootInode_.load(), path, mode,
                          caseInsensitiveLookup_ ? CaseSensitivity::kCaseInsensitive : CaseSensitivity::kCaseSensitive,
                          out, call);
}

// Here the caller's mode is sent whatever the master's version, in place of the client's setting.
// Waiting and lookup share one deadline, as in findAbsolutePath().
QarLookupResult MasterClient::lookupAbsolutePath(const Caller& caller, const std::string& path,
                                                 FollowSymlinksMode mode) {
  const MasterConnection::CallTime call = connection_->startCall();
  connection_->waitForSession(call);
  QarLookupResult result;
  const QarStatus status = findRelativePath(
      caller, rootInode_.load(), path, mode,
      caseInsensitiveLookup_ ? CaseSensitivity::kCaseInsensitive : CaseSensitivity::kCaseSensitive, result, call);
  return foundOrThrown(status, std::move(result));
}

// Resolves subfolder_ from the volume's real root over the given socket, without using connection_
// or rootInode_. It asks as uid 0 and gid 0 and never follows links. A missing subfolder is thrown
// as a QarError.
uint32_t MasterClient::lookupRootDirectory(Socket& socket) {
  return wrapMasterOperation("lookupRelativePath", [&] {
    MasterReply reply;
    reply.packet =
        exchangeSync(socket,
                     cltoma::lookupPath::build(kMessageIdPlaceholder, kVolumeRootInode, subfolder_,
                                               symlinkFlags(FollowSymlinksMode::kNever), /*uid=*/0u, /*gid=*/0u),
                     matocl::lookupPath::kType);
    // No answering server is known on a raw socket, so nothing is reported as faulty.
    QarLookupResult root;
    // The root is allowed because subfolder_ may itself name it.
    const QarStatus status = findInLookupReply(MasterReplyDecoder(reply, nullptr), root, /*rootAllowed=*/true);
    return foundOrThrown(status, std::move(root)).inode;
  });
}

// ---- Change subscriptions. ----

void MasterClient::subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags) {
  wrapMasterOperation("subscribeForChanges", [&] {
    const MasterReply reply =
        exchange(cltoma::metadataChangeSubscribe::build(kMessageIdPlaceholder, inode, events, flags),
                 matocl::metadataChangeSubscribe::kType);
    decoder(reply).expectOk<matocl::metadataChangeSubscribe>();
  });
}

// The same subscription as subscribeForChanges(), but sent on a socket the caller supplies and
// answered on it before this returns, so it does not depend on connection_.
void MasterClient::subscribeForChangesSync(Socket& socket, uint32_t inode, uint16_t events, uint16_t flags) {
  wrapMasterOperation("subscribeForChanges (sync)", [&] {
    MasterReply reply;
    reply.packet =
        exchangeSync(socket, cltoma::metadataChangeSubscribe::build(kMessageIdPlaceholder, inode, events, flags),
                     matocl::metadataChangeSubscribe::kType);
    MasterReplyDecoder(reply, nullptr).expectOk<matocl::metadataChangeSubscribe>();
  });
}

void MasterClient::subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags) {
  wrapMasterOperation("subscribeForChangesInRoot", [&] {
    // A client mounted at "/" needs no lookup. Otherwise the subfolder's inode is fetched first on
    // the same socket, and that reply has been read before the subscription is sent.
    const uint32_t inode = subfolder_ == "/" ? kVolumeRootInode : lookupRootDirectory(socket);
    subscribeForChangesSync(socket, inode, events, flags);
  });
}

void MasterClient::unsubscribeFromChanges(uint32_t inode) {
  wrapMasterOperation("unsubscribeFromChanges", [&] {
    const MasterReply reply = exchange(cltoma::metadataChangeUnsubscribe::build(kMessageIdPlaceholder, inode),
                                       matocl::metadataChangeUnsubscribe::kType);
    decoder(reply).expectOk<matocl::metadataChangeUnsubscribe>();
  });
}

// One-way: no reply is awaited, so a normal return means at most that the packet was queued. It
// can also mean that an old master was met again and nothing was sent.
void MasterClient::broadcastMetadataChange(uint32_t inode, uint16_t mask) {
  wrapMasterOperation("broadcastMetadataChange", [&] {
    const QarVersion version = masterVersion();
    if (version >= kFirstVersionWithBroadcastMetadataChange) {
      connection_->sendPacket(cltoma::broadcastMetadataChange::build(inode, /*events=*/mask));
      return;
    }
    // exchange(true) sets the flag and returns its old value in one atomic step, so among threads
    // that arrive together exactly one throws and the rest return quietly.
    if (!gBroadcastRefusalRaised.exchange(true)) {
      throw Exception("master server (version " + version.toString() +
                      ") does not support broadcasting metadata changes; required master version is " +
                      kFirstVersionWithBroadcastMetadataChange.toString());
    }
  });
}

// After this, the next broadcast to a master that is too old throws again.
void MasterClient::resetBroadcastRefusal() { gBroadcastRefusalRaised.store(false); }

// ---- Snapshots, locks, session lists. ----

void MasterClient::makeSnapshot(const Caller& caller, uint32_t destinationParentInode,
                                const std::string& destinationName, uint32_t sourceInode, bool canOverwrite) {
  // The name goes out in the PrammString<uint8_t> form, so its length is checked before any
  // request is built or sent.
  verifyLegacyNameLength(destinationName);
  wrapMasterOperation("makeSnapshot", [&] {
    // The request takes the source inode first and the destination parent second, the reverse of
    // this method's parameters. Both are uint32_t, so a swap would compile without complaint.
    const MasterReply reply =
        exchange(cltoma::makeSnapshot::build(kMessageIdPlaceholder, sourceInode, destinationParentInode,
                                             PrammString<uint8_t>(destinationName), caller.uid, caller.gid,
                                             /*snapshotFlag=*/canOverwrite),
                 matocl::makeSnapshot::kType);
    decoder(reply).expectOk<matocl::makeSnapshot>();
  });
}

void MasterClient::lockFile(uint32_t inode, FileLockMode mode, BlockingMode blocking) {
  // The two choices are independent bits: a shared, non-blocking lock is sent as 0x3, and a lock
  // that is neither as 0.
  uint32_t lockFlags = 0;
  if (mode == FileLockMode::kShared) {
    lockFlags |= 0x1;
  }
  if (blocking == BlockingMode::kNonBlocking) {
    lockFlags |= 0x2;
  }
  wrapMasterOperation("lockFile", [&] {
    const MasterReply reply =
        exchange(cltoma::lockFile::build(kMessageIdPlaceholder, inode, lockFlags), matocl::lockFile::kType);
    decoder(reply).expectOk<matocl::lockFile>();
  });
}

void MasterClient::unlockFile(uint32_t inode) {
  wrapMasterOperation("unlockFile", [&] {
    const MasterReply reply =
        exchange(cltoma::unlockFile::build(kMessageIdPlaceholder, inode), matocl::unlockFile::kType);
    decoder(reply).expectOk<matocl::unlockFile>();
  });
}

void MasterClient::updateRangeLocks(uint32_t inode, BlockingMode blocking, const std::vector<LockedRange>& ranges) {
  // Non-blocking is 1 in this request but 0x2 in lockFile(), so the two flag values cannot be
  // shared.
  const uint32_t requestFlags = blocking == BlockingMode::kNonBlocking ? 1 : 0;
  wrapMasterOperation("updateRangeLocks", [&] {
    const MasterReply reply =
        exchange(cltoma::updateRangeLocks::build(kMessageIdPlaceholder, inode, requestFlags, ranges),
                 matocl::updateRangeLocks::kType);
    decoder(reply).expectOk<matocl::updateRangeLocks>();
  });
}

// Returns null when the range can be locked, and otherwise the range that stands in the way.
std::unique_ptr<LockedRange> MasterClient::canLockFileRange(uint32_t inode, const LockedRange& range) {
  // The return type is spelled out because the lambda returns both nullptr and a unique_ptr, from
  // which no single type could be deduced.
  return wrapMasterOperation("canLockFileRange", [&]() -> std::unique_ptr<LockedRange> {
    const MasterReply reply = exchange(cltoma::canLockFileRange::build(kMessageIdPlaceholder, inode, range),
                                       matocl::canLockFileRange::kType);
    const MasterReplyDecoder replyDecoder = decoder(reply);
    // Version 0 is the status form: an OK status means no conflict, and any other is rejected by
    // expectOk(). Other versions carry the conflicting range.
    if (replyDecoder.version() == 0) {
      replyDecoder.expectOk<matocl::canLockFileRange>();
      return nullptr;
    }
    return replyDecoder.dataOnly([&] {
      uint32_t messageId = 0;
      auto conflict = std::make_unique<LockedRange>();
      matocl::canLockFileRange::deserialize(reply.packet, messageId, *conflict);
      return conflict;
    });
  });
}

std::vector<SessionFileLockInfo> MasterClient::listLocks(uint32_t inode) {
  return wrapMasterOperation("listLocks", [&] {
    const MasterReply reply =
        exchange(cltoma::listLocks::build(kMessageIdPlaceholder, inode), matocl::listLocks::kType);
    return decoder(reply).statusAtZero<matocl::listLocks>([&] {
      uint32_t messageId = 0;
      std::vector<SessionFileLockInfo> locks;
      matocl::listLocks::deserialize(reply.packet, messageId, locks);
      return locks;
    });
  });
}

// Sent without waiting for an answer: on return the packet has only been queued, and a failure to
// queue it is thrown.
void MasterClient::acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) {
  wrapMasterOperation("acknowledgeRemoteMandatoryLocks", [&] {
    connection_->sendPacket(cltoma::acknowledgeRemoteMandatoryLocks::build(inode, changeId));
  });
}

// Works as listLocks() does and differs only in the message types and the element type of the
// list.
std::vector<SessionOpenFileInfo> MasterClient::listOpenFiles(uint32_t inode) {
  return wrapMasterOperation("listOpenFiles", [&] {
    const MasterReply reply =
        exchange(cltoma::listOpenFiles::build(kMessageIdPlaceholder, inode), matocl::listOpenFiles::kType);
    return decoder(reply).statusAtZero<matocl::listOpenFiles>([&] {
      uint32_t messageId = 0;
      std::vector<SessionOpenFileInfo> files;
      matocl::listOpenFiles::deserialize(reply.packet, messageId, files);
      return files;
    });
  });
}

}  // namespace qar
