// Attributes, open and close; namespace changes; ACLs and permissions.

#include "master/master_client.h"
#include "qar_common/core/media_label.h"

namespace qar {

namespace {

// Applied only by the open without sharing information. It keeps bits 0, 1, 2 and 7 and clears the
// rest: flags of 0x4B go out as 0x03, because bits 3 and 6 are dropped.
constexpr uint8_t kLegacyOpenFlagsMask = 0x87;

// The creating operations all answer with the new node's information, a directory's new entry.
template <class Reader>
QarNodeInfo readNodeInfo(const NetworkPacket& packet) {
  // Reader selects the message whose layout is read; the steps are the same for symlink, link,
  // mknod, mkdir and renameLegacy. Each calls this from inside its decoder's reader, so an
  // exception raised here takes the same way out as one from deserialize.
  uint32_t messageId = 0;
  QarNodeInfo node;
  Reader::deserialize(packet, messageId, node);
  // The inode can be checked only after decoding has filled the node, and the check has to come
  // before the node is returned, so that a rejected inode does not reach the caller.
  MasterReplyDecoder::checkEntryInode(node.inode);
  return node;
}

}  // namespace

// ---- Attributes, open and close. ----

QarFileAttributes MasterClient::setattr(const Caller& caller, uint32_t inode, uint8_t setMask, uint16_t newMode,
                                        uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                                        SugidClearMode sugidClearMode) {
  // All the new values are sent whatever setMask holds; nothing is filtered or checked against the
  // mask here. The attributes returned come from the reply and are not put together from the
  // arguments.
  return wrapMasterOperation("setattr", [&] {
    const MasterReply reply =
        exchange(cltoma::setattr::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, setMask, newMode, newUid,
                                        newGid, newAtime, newMtime, sugidClearMode),
                 matocl::setattr::kType);
    return decoder(reply).legacyData<matocl::setattr>([&] {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      matocl::setattr::deserialize(reply.packet, messageId, attributes);
      return attributes;
    });
  });
}

// Besides being an operation of its own, this is the fallback of the overload below for masters
// without sharing support. The cast is needed because & promotes its operands to int.
QarFileAttributes MasterClient::open(const Caller& caller, uint32_t inode, uint8_t flags) {
  return wrapMasterOperation("open", [&] {
    const MasterReply reply =
        exchange(cltoma::open::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid,
                                     /*flags=*/static_cast<uint8_t>(flags & kLegacyOpenFlagsMask)),
                 matocl::open::kType);
    return decoder(reply).legacyData<matocl::open>([&] {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      matocl::open::deserialize(reply.packet, messageId, attributes);
      return attributes;
    });
  });
}

QarFileAttributes MasterClient::open(const Caller& caller, uint32_t inode, uint8_t flags, const SharingInfo& sharing,
                                     std::string& mediaLabel) {
  // An older master gets the plain open: the sharing information is not sent, the flags are
  // masked, and the label becomes the wildcard. The fallback stands outside the wrapper because
  // the other overload brings its own. If it throws, mediaLabel keeps its old value, since it is
  // assigned only afterwards.
  if (masterVersion() < kFirstVersionWithWindowsSharing) {
    QarFileAttributes attributes = open(caller, inode, flags);
    mediaLabel = kMediaLabelWildcard;
    return attributes;
  }
  return wrapMasterOperation("open (with sharing info)", [&] {
    // Unlike the plain open, this request carries the flags unmasked.
    const MasterReply reply =
        exchange(cltoma::sharingOpen::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, flags, sharing),
                 matocl::sharingOpen::kType);
    return decoder(reply).listedData<matocl::sharingOpen>({2, 1}, [&](uint32_t version) {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      if (version == 2) {
        // The label is decoded into a local first, so if deserialize throws, the caller's
        // mediaLabel is left as it was.
        std::string label;
        matocl::sharingOpen::deserialize(reply.packet, messageId, attributes, label);
        mediaLabel = std::move(label);
      } else {
        matocl::sharingOpen::deserialize(reply.packet, messageId, attributes);
        // Version 1 has no label field. Setting the wildcard gives the caller a defined value on
        // both branches, the same one as with an older master.
        mediaLabel = kMediaLabelWildcard;
      }
      return attributes;
    });
  });
}

void MasterClient::close(uint32_t inode) {
  // Against an older master this returns without sending anything, so a normal return does not
  // prove that the master has handled a release. From this version on, the method waits for the
  // reply and checks its status.
  if (masterVersion() < kFirstVersionWithSynchronousRelease) {
    return;
  }
  wrapMasterOperation("close", [&] {
    const MasterReply reply = exchange(cltoma::release::build(kMessageIdPlaceholder, inode), matocl::release::kType);
    decoder(reply).expectOk<matocl::release>();
  });
}

void MasterClient::updateInodeAccess(uint32_t inode, const SharingInfo& sharing) {
  // Uses the same version limit as the open with sharing information. A master that could not be
  // given that information at open gets no update of it either, and the caller sees a normal
  // return.
  if (masterVersion() < kFirstVersionWithWindowsSharing) {
    return;
  }
  wrapMasterOperation("updateInodeAccess", [&] {
    const MasterReply reply =
        exchange(cltoma::updateAccess::build(kMessageIdPlaceholder, inode, sharing), matocl::updateAccess::kType);
    decoder(reply).expectOk<matocl::updateAccess>();
  });
}

// The target is returned exactly as it was decoded, neither resolved nor checked. No Caller is
// taken, so the request carries no uid or gid.
std::string MasterClient::readlink(uint32_t inode) {
  return wrapMasterOperation("readlink", [&] {
    const MasterReply reply = exchange(cltoma::readlink::build(kMessageIdPlaceholder, inode), matocl::readlink::kType);
    return decoder(reply).legacyData<matocl::readlink>([&] {
      uint32_t messageId = 0;
      std::string target;
      matocl::readlink::deserialize(reply.packet, messageId, target);
      return target;
    });
  });
}

// ---- Namespace changes. ----

QarNodeInfo MasterClient::symlink(const Caller& caller, uint32_t parentInode, const std::string& name,
                                  const std::string& target) {
  // The name is checked before the request is built, because the message carries it as a
  // PrammString<uint8_t>. The target goes out as an ordinary string and is not covered by this
  // check.
  verifyLegacyNameLength(name);
  return wrapMasterOperation("symlink", [&] {
    const MasterReply reply =
        exchange(cltoma::symlink::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), target,
                                        caller.uid, caller.gid),
                 matocl::symlink::kType);
    return decoder(reply).legacyData<matocl::symlink>([&] { return readNodeInfo<matocl::symlink>(reply.packet); });
  });
}

// The message takes the existing inode first and the parent second, while this method takes the
// parent first. With parentInode 5 and inode 8, build receives 8, 5. Both are uint32_t, so a swap
// would compile and link the wrong node.
QarNodeInfo MasterClient::link(const Caller& caller, uint32_t parentInode, const std::string& name, uint32_t inode) {
  verifyLegacyNameLength(name);
  return wrapMasterOperation("link", [&] {
    const MasterReply reply = exchange(cltoma::link::build(kMessageIdPlaceholder, inode, parentInode,
                                                           PrammString<uint8_t>(name), caller.uid, caller.gid),
                                       matocl::link::kType);
    return decoder(reply).legacyData<matocl::link>([&] { return readNodeInfo<matocl::link>(reply.packet); });
  });
}

QarNodeInfo MasterClient::mknod(const Caller& caller, uint32_t parentInode, const std::string& name, uint16_t mode,
                                uint16_t umask, QarFileType type, uint32_t rdev) {
  verifyLegacyNameLength(name);
  return wrapMasterOperation("mknod", [&] {
    // In the message the type comes before the mode, and rdev goes last, after the caller's ids.
    // The mode and umask are sent side by side and not combined here; rdev is sent for every type.
    const MasterReply reply =
        exchange(cltoma::mknod::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), type, mode, umask,
                                      caller.uid, caller.gid, rdev),
                 matocl::mknod::kType);
    return decoder(reply).listedData<matocl::mknod>(
        {1}, [&](uint32_t) { return readNodeInfo<matocl::mknod>(reply.packet); });
  });
}

QarNodeInfo MasterClient::mkdir(const Caller& caller, uint32_t parentInode, const std::string& name, uint16_t mode,
                                uint16_t umask, bool copySetGid) {
  verifyLegacyNameLength(name);
  return wrapMasterOperation("mkdir", [&] {
    const MasterReply reply =
        exchange(cltoma::mkdir::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), mode, umask,
                                      caller.uid, caller.gid, copySetGid),
                 matocl::mkdir::kType);
    // Only version 1 is listed, so the reader has one layout to handle and ignores the version it
    // is given.
    return decoder(reply).listedData<matocl::mkdir>(
        {1}, [&](uint32_t) { return readNodeInfo<matocl::mkdir>(reply.packet); });
  });
}

// Does not check the name lengths itself, although it packs both names into PrammString<uint8_t>.
// Whoever calls it must have verified both first, as rename does.
QarNodeInfo MasterClient::renameLegacy(const Caller& caller, uint32_t sourceParentInode, const std::string& sourceName,
                                       uint32_t destinationParentInode, const std::string& destinationName) {
  return wrapMasterOperation("renameLegacy", [&] {
    const MasterReply reply =
        exchange(cltoma::renameLegacy::build(kMessageIdPlaceholder, sourceParentInode, PrammString<uint8_t>(sourceName),
                                             destinationParentInode, PrammString<uint8_t>(destinationName), caller.uid,
                                             caller.gid),
                 matocl::renameLegacy::kType);
    return decoder(reply).legacyData<matocl::renameLegacy>(
        [&] { return readNodeInfo<matocl::renameLegacy>(reply.packet); });
  });
}

QarNodeInfo MasterClient::rename(const Caller& caller, uint32_t sourceParentInode, const std::string& sourceName,
                                 uint32_t destinationParentInode, const std::string& destinationName,
                                 QarFileAttributes& sourceParentAttributes,
                                 QarFileAttributes& destinationParentAttributes, bool& haveParentAttributes) {
  // Cleared before anything can throw, so the flag is valid on every way out. Callers may use the
  // two parent attributes only when it is true; on the legacy path it stays false and they are not
  // touched.
  haveParentAttributes = false;
  verifyLegacyNameLength(destinationName);
  // The destination name has been checked for both paths by now, the source name is checked only
  // here. With a newer master, a source name over the legacy limit is therefore still sent, while
  // a destination name over it is not.
  if (masterVersion() < kFirstVersionWithRenameWithParentAttributes) {
    verifyLegacyNameLength(sourceName);
    return renameLegacy(caller, sourceParentInode, sourceName, destinationParentInode, destinationName);
  }
  return wrapMasterOperation("rename", [&] {
    const MasterReply reply =
        exchange(cltoma::rename::build(kMessageIdPlaceholder, sourceParentInode, sourceName, destinationParentInode,
                                       destinationName, caller.uid, caller.gid),
                 matocl::rename::kType);
    return decoder(reply).listedData<matocl::rename>({1}, [&](uint32_t) {
      uint32_t messageId = 0;
      QarNodeInfo node;
      QarFileAttributes sourceParent;
      QarFileAttributes destinationParent;
      // All three records are decoded into locals before any output parameter is written. If
      // deserialize throws halfway, the caller's attributes stay unchanged and the flag stays
      // false.
      matocl::rename::deserialize(reply.packet, messageId, node, sourceParent, destinationParent);
      sourceParentAttributes = sourceParent;
      destinationParentAttributes = destinationParent;
      haveParentAttributes = true;
      return node;
    });
  });
}

// unlink and rmdir differ only in their messages: the legacy form before 5.0.1 (status only, name
// checked here), the new form after it (the parent's attributes in a version-1 reply).
template <class LegacyRequest, class LegacyReply, class Request, class Reply>
void MasterClient::removeEntry(const Caller& caller, const char* operation, uint32_t parentInode,
                               const std::string& name, QarFileAttributes& parentAttributes,
                               bool& haveParentAttributes) {
  // The flag starts as false and becomes true only on the last line, after the attributes have
  // been stored. The legacy path, a reply with a status alone and an exception all leave it false,
  // with parentAttributes untouched.
  haveParentAttributes = false;
  if (masterVersion() < kFirstVersionWithUnlinkWithParentAttributes) {
    verifyLegacyNameLength(name);
    wrapMasterOperation(operation, [&] {
      const MasterReply reply = exchange(
          LegacyRequest::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), caller.uid, caller.gid),
          LegacyReply::kType);
      decoder(reply).expectOk<LegacyReply>();
    });
    // Ends the legacy path. Without this return the entry would be removed a second time with the
    // new message.
    return;
  }
  wrapMasterOperation(operation, [&] {
    const MasterReply reply =
        exchange(Request::build(kMessageIdPlaceholder, parentInode, name, caller.uid, caller.gid), Reply::kType);
    const MasterReplyDecoder replyDecoder = decoder(reply);
    // Any version other than 1 is treated as a status. If expectOk accepts it, the removal has
    // succeeded without attributes, and the early return keeps the flag false. One decoder object
    // serves both the version test and the reading that follows.
    if (replyDecoder.version() != 1) {
      replyDecoder.expectOk<Reply>();
      return;
    }
    parentAttributes = replyDecoder.dataOnly([&] {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      Reply::deserialize(reply.packet, messageId, attributes);
      return attributes;
    });
    haveParentAttributes = true;
  });
}

// The template arguments go in pairs, legacy request and reply first, then the current request and
// reply. removeEntry is defined in this source file, so new uses of it belong here too.
void MasterClient::unlink(const Caller& caller, uint32_t parentInode, const std::string& name,
                          QarFileAttributes& parentAttributes, bool& haveParentAttributes) {
  removeEntry<cltoma::unlinkLegacy, matocl::unlinkLegacy, cltoma::unlink, matocl::unlink>(
      caller, "unlink", parentInode, name, parentAttributes, haveParentAttributes);
}

void MasterClient::rmdir(const Caller& caller, uint32_t parentInode, const std::string& name,
                         QarFileAttributes& parentAttributes, bool& haveParentAttributes) {
  removeEntry<cltoma::rmdirLegacy, matocl::rmdirLegacy, cltoma::rmdir, matocl::rmdir>(
      caller, "rmdir", parentInode, name, parentAttributes, haveParentAttributes);
}

// The answer is returned as a status, not thrown, so a refusal is an ordinary result that the
// caller must inspect. The exchange itself can still fail with an exception.
QarStatus MasterClient::canUnlink(const Caller& caller, uint32_t parentInode, const std::string& name) {
  return wrapMasterOperation("canUnlink", [&] {
    const MasterReply reply =
        exchange(cltoma::canUnlink::build(kMessageIdPlaceholder, parentInode, name, caller.uid, caller.gid),
                 matocl::canUnlink::kType);
    return decoder(reply).status<matocl::canUnlink>();
  });
}

// The directory counterpart of canUnlink, with the same contract: the returned status has to be
// looked at, because a normal return alone does not mean that removal is allowed.
QarStatus MasterClient::canRmdir(const Caller& caller, uint32_t parentInode, const std::string& name) {
  return wrapMasterOperation("canRmdir", [&] {
    const MasterReply reply =
        exchange(cltoma::canRmdir::build(kMessageIdPlaceholder, parentInode, name, caller.uid, caller.gid),
                 matocl::canRmdir::kType);
    return decoder(reply).status<matocl::canRmdir>();
  });
}

// ---- ACLs and permissions. ----

void MasterClient::setAcl(const Caller& caller, uint32_t inode, AclType type, const std::string& aclAsXattr) {
  // The ACL is passed on as the bytes the caller supplies, with no parsing or checking here. The
  // type selects which of the inode's ACLs is meant, as it does in getAclXattr and deleteAcl.
  wrapMasterOperation("setAcl", [&] {
    const MasterReply reply =
        exchange(cltoma::setAcl::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, type, aclAsXattr),
                 matocl::setAcl::kType);
    decoder(reply).expectOk<matocl::setAcl>();
  });
}

std::string MasterClient::getAclXattr(const Caller& caller, uint32_t inode, AclType type) {
  return wrapMasterOperation("getAclXattr", [&] {
    const MasterReply reply = exchange(
        cltoma::getAcl::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, type, AclFormat::kPosixXattr),
        matocl::getAcl::kType);
    const MasterReplyDecoder replyDecoder = decoder(reply);
    // Version 2 is the layout that holds the ACL in the requested xattr form. It is tested first
    // because other versions are read as a status below.
    if (replyDecoder.version() == 2) {
      return replyDecoder.dataOnly([&] {
        uint32_t messageId = 0;
        std::string value;
        matocl::getAcl::deserialize(reply.packet, messageId, value);
        return value;
      });
    }
    const QarStatus status = replyDecoder.status<matocl::getAcl>();
    // A missing ACL is not an error for this method: it gives an empty string, so callers must
    // treat an empty result as no ACL. The explicit std::string matters too, since all the returns
    // of a lambda without a declared type must deduce the same one.
    if (status == kAttributeNotFound) {
      return std::string();
    }
    throw QarError(status);
  });
}

void MasterClient::deleteAcl(const Caller& caller, uint32_t inode, AclType type) {
  wrapMasterOperation("deleteAcl", [&] {
    const MasterReply reply = exchange(
        cltoma::deleteAcl::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, type), matocl::deleteAcl::kType);
    decoder(reply).expectOk<matocl::deleteAcl>();
  });
}

FilePermissions MasterClient::getPermissions(const Caller& caller, uint32_t inode) {
  // There is no older message to fall back on, so the method throws before any exchange. A silent
  // return, as in close, would leave the caller without permissions to work with.
  if (masterVersion() < kFirstVersionWithGetPermissions) {
    throw QarError(kOperationNotSupported);
  }
  return wrapMasterOperation("getPermissions", [&] {
    const MasterReply reply = exchange(
        cltoma::getPermissions::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, /*zero=*/uint64_t{0}),
        matocl::getPermissions::kType);
    return decoder(reply).dataOnly([&] {
      uint32_t messageId = 0;
      FilePermissions permissions;
      matocl::getPermissions::deserialize(reply.packet, messageId, permissions);
      return permissions;
    });
  });
}

RecursiveOperationResult MasterClient::setPermissions(const Caller& caller, uint32_t inode,
                                                      const std::vector<uint32_t>& groupIds,
                                                      const SetPermissionsRequest& request) {
  return wrapMasterOperation("setPermissions", [&] {
    // The group ids come from the separate list, and caller.gid is not sent. A caller that wants
    // its primary group considered has to include it in groupIds.
    const MasterReply reply =
        exchange(cltoma::setPermissions::build(kMessageIdPlaceholder, inode, caller.uid, groupIds, request),
                 matocl::setPermissions::kType);
    // The operation can reach more than one node, so a normal return hands back a
    // RecursiveOperationResult. Callers should look into it instead of taking the absence of an
    // exception as the whole answer.
    return decoder(reply).statusAtZero<matocl::setPermissions>([&] {
      uint32_t messageId = 0;
      RecursiveOperationResult result;
      matocl::setPermissions::deserialize(reply.packet, messageId, result);
      return result;
    });
  });
}

}  // namespace qar
