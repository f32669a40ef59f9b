/*
 * Carries out single-node and namespace operations by sending the master one request and decoding
 * its one reply. An operation first applies its local checks, such as name lengths and the
 * master's version, then enters wrapMasterOperation, builds a message with kMessageIdPlaceholder
 * as its id, passes it to channel_.exchange with the reply type it expects, and gives the reply to
 * the channel's decoder. The decoder's result becomes the return value, an out parameter or a
 * thrown QarError. Several operations choose an older message, do nothing or refuse when the
 * master's version is too low. Nothing is kept here between calls.
 */
#include "master/master_node_operations.h"

#include <utility>

#include "qar_common/core/massert.h"
#include "qar_common/core/media_label.h"

namespace qar {

namespace {

// Keeps bits 0 to 2 and bit 7 of the open flags and clears the rest, so 0x9A goes out as 0x82.
constexpr uint8_t kLegacyOpenFlagsMask = 0x87;
// Fills the field marked zero in both the getxattr and the setxattr requests, so the two stay in
// step.
constexpr uint8_t kXattrFlags = 0;

// The creating operations all answer with the new node's information, a directory's new entry.
template <class Reader>
QarNodeInfo readNodeInfo(const NetworkPacket& packet) {
  // The message id is read only because it precedes the node in the reply; its value is not used
  // here. The inode goes through checkEntryInode before the node is returned, so every operation
  // built on this helper gets the same check. rename decodes for itself, since its reply holds
  // more than a node, and has to repeat that check.
  uint32_t messageId = 0;
  QarNodeInfo node;
  Reader::deserialize(packet, messageId, node);
  MasterReplyDecoder::checkEntryInode(node.inode);
  return node;
}

}  // namespace

// ---- Attributes, open and close. ----

QarFileAttributes MasterNodeOperations::setattr(const Caller& caller, uint32_t inode, uint8_t setMask, uint16_t newMode,
                                                uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                                                SugidClearMode sugidClearMode) {
  // All the new values are sent whatever setMask says, so a caller must pass something for the
  // attributes it leaves alone, and the mask has to travel with them. The result is the attributes
  // from the master's reply, not a copy of the arguments.
  return wrapMasterOperation("setattr", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::setattr::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, setMask, newMode,
                                                 newUid, newGid, newAtime, newMtime, sugidClearMode),
                          matocl::setattr::kType);
    // Decoding is passed to the decoder as a callable, which leaves it to the decoder whether the
    // data is read at all. The lambda refers to `reply` and must therefore run before this scope
    // ends, as it does here. The other operations follow the same pattern.
    return channel_.decoder(reply).legacyData<matocl::setattr>([&] {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      matocl::setattr::deserialize(reply.packet, messageId, attributes);
      return attributes;
    });
  });
}

// Flags outside kLegacyOpenFlagsMask are dropped without an error, while the overload with sharing
// information sends the byte whole. The cast is there because `&` on two uint8_t values yields an
// int.
QarFileAttributes MasterNodeOperations::open(const Caller& caller, uint32_t inode, uint8_t flags) {
  return wrapMasterOperation("open", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::open::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid,
                                              /*flags=*/static_cast<uint8_t>(flags & kLegacyOpenFlagsMask)),
                          matocl::open::kType);
    return channel_.decoder(reply).legacyData<matocl::open>([&] {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      matocl::open::deserialize(reply.packet, messageId, attributes);
      return attributes;
    });
  });
}

QarFileAttributes MasterNodeOperations::open(const Caller& caller, uint32_t inode, uint8_t flags,
                                             const SharingInfo& sharing, std::string& mediaLabel) {
  // An older master gets the plain open, so the sharing information is not sent and some flags are
  // masked away. The label is set only after that open has returned; if it throws, mediaLabel
  // keeps its old value.
  if (channel_.masterVersion() < kFirstVersionWithWindowsSharing) {
    QarFileAttributes attributes = open(caller, inode, flags);
    mediaLabel = kMediaLabelWildcard;
    return attributes;
  }
  return wrapMasterOperation("open (with sharing info)", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::sharingOpen::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, flags, sharing),
        matocl::sharingOpen::kType);
    // The list names the reply versions this lambda can decode, and the lambda treats whatever is
    // not 2 as version 1. Adding a version to the list therefore needs a branch of its own.
    return channel_.decoder(reply).listedData<matocl::sharingOpen>({2, 1}, [&](uint32_t version) {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      if (version == 2) {
        // The label is read into a local and moved out only after deserialize has returned, so a
        // reply that fails to decode leaves the caller's string as it was.
        std::string label;
        matocl::sharingOpen::deserialize(reply.packet, messageId, attributes, label);
        mediaLabel = std::move(label);
      } else {
        matocl::sharingOpen::deserialize(reply.packet, messageId, attributes);
        // A version-1 reply has no label, so the caller gets the same wildcard as from a master
        // too old for this message.
        mediaLabel = kMediaLabelWildcard;
      }
      return attributes;
    });
  });
}

void MasterNodeOperations::close(uint32_t inode) {
  // With an older master this returns at once, sending nothing and reporting success. A normal
  // return therefore does not prove that the master was told of the close.
  if (channel_.masterVersion() < kFirstVersionWithSynchronousRelease) {
    return;
  }
  wrapMasterOperation("close", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::release::build(kMessageIdPlaceholder, inode), matocl::release::kType);
    channel_.decoder(reply).expectOk<matocl::release>();
  });
}

void MasterNodeOperations::updateInodeAccess(uint32_t inode, const SharingInfo& sharing) {
  // Uses the same version limit as the open with sharing information: a master that could not be
  // given that information at open is not sent an update of it either, and the call returns
  // quietly.
  if (channel_.masterVersion() < kFirstVersionWithWindowsSharing) {
    return;
  }
  wrapMasterOperation("updateInodeAccess", [&] {
    const MasterReply reply = channel_.exchange(cltoma::updateAccess::build(kMessageIdPlaceholder, inode, sharing),
                                                matocl::updateAccess::kType);
    channel_.decoder(reply).expectOk<matocl::updateAccess>();
  });
}

// The request holds only the inode, with no caller identity, so the master cannot tell from this
// message on whose behalf the link is read.
std::string MasterNodeOperations::readlink(uint32_t inode) {
  return wrapMasterOperation("readlink", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::readlink::build(kMessageIdPlaceholder, inode), matocl::readlink::kType);
    return channel_.decoder(reply).legacyData<matocl::readlink>([&] {
      uint32_t messageId = 0;
      std::string target;
      matocl::readlink::deserialize(reply.packet, messageId, target);
      return target;
    });
  });
}

// ---- Namespace changes. ----

QarNodeInfo MasterNodeOperations::symlink(const Caller& caller, uint32_t parentInode, const std::string& name,
                                          const std::string& target) {
  // The name is packed into a PrammString<uint8_t>, so its length is checked before a request is
  // built. The check stands outside wrapMasterOperation, and a refused name costs no exchange. The
  // target is sent as it is, without a length check here.
  verifyLegacyNameLength(name);
  return wrapMasterOperation("symlink", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::symlink::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), target,
                                                 caller.uid, caller.gid),
                          matocl::symlink::kType);
    return channel_.decoder(reply).legacyData<matocl::symlink>(
        [&] { return readNodeInfo<matocl::symlink>(reply.packet); });
  });
}

QarNodeInfo MasterNodeOperations::link(const Caller& caller, uint32_t parentInode, const std::string& name,
                                       uint32_t inode) {
  verifyLegacyNameLength(name);
  return wrapMasterOperation("link", [&] {
    // The message takes the existing inode first and the parent second, the reverse of this
    // method's own parameters. Both are uint32_t, so swapping them would still compile.
    const MasterReply reply = channel_.exchange(cltoma::link::build(kMessageIdPlaceholder, inode, parentInode,
                                                                    PrammString<uint8_t>(name), caller.uid, caller.gid),
                                                matocl::link::kType);
    return channel_.decoder(reply).legacyData<matocl::link>([&] { return readNodeInfo<matocl::link>(reply.packet); });
  });
}

QarNodeInfo MasterNodeOperations::mknod(const Caller& caller, uint32_t parentInode, const std::string& name,
                                        uint16_t mode, uint16_t umask, QarFileType type, uint32_t rdev) {
  verifyLegacyNameLength(name);
  return wrapMasterOperation("mknod", [&] {
    // The message wants the type before mode and umask, and rdev after the caller's ids, unlike
    // the parameter order above. Mode and umask go out separately: the mask is not applied on this
    // side, and applying it here as well would change what the master is told.
    const MasterReply reply =
        channel_.exchange(cltoma::mknod::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), type,
                                               mode, umask, caller.uid, caller.gid, rdev),
                          matocl::mknod::kType);
    // Only version 1 is listed, so the lambda has no need to look at the version it is given.
    return channel_.decoder(reply).listedData<matocl::mknod>(
        {1}, [&](uint32_t) { return readNodeInfo<matocl::mknod>(reply.packet); });
  });
}

// As in mknod, mode and umask are sent unmerged. copySetGid is passed on in the request; nothing
// is worked out from the parent directory here.
QarNodeInfo MasterNodeOperations::mkdir(const Caller& caller, uint32_t parentInode, const std::string& name,
                                        uint16_t mode, uint16_t umask, bool copySetGid) {
  verifyLegacyNameLength(name);
  return wrapMasterOperation("mkdir", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::mkdir::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), mode,
                                               umask, caller.uid, caller.gid, copySetGid),
                          matocl::mkdir::kType);
    return channel_.decoder(reply).listedData<matocl::mkdir>(
        {1}, [&](uint32_t) { return readNodeInfo<matocl::mkdir>(reply.packet); });
  });
}

QarNodeInfo MasterNodeOperations::renameLegacy(const Caller& caller, uint32_t sourceParentInode,
                                               const std::string& sourceName, uint32_t destinationParentInode,
                                               const std::string& destinationName) {
  // Neither name is checked here, although both are packed into PrammString<uint8_t>. rename
  // checks them before calling this, and another caller would have to do the same.
  return wrapMasterOperation("renameLegacy", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::renameLegacy::build(kMessageIdPlaceholder, sourceParentInode,
                                                      PrammString<uint8_t>(sourceName), destinationParentInode,
                                                      PrammString<uint8_t>(destinationName), caller.uid, caller.gid),
                          matocl::renameLegacy::kType);
    return channel_.decoder(reply).legacyData<matocl::renameLegacy>(
        [&] { return readNodeInfo<matocl::renameLegacy>(reply.packet); });
  });
}

QarNodeInfo MasterNodeOperations::rename(const Caller& caller, uint32_t sourceParentInode,
                                         const std::string& sourceName, uint32_t destinationParentInode,
                                         const std::string& destinationName, QarFileAttributes& sourceParentAttributes,
                                         QarFileAttributes& destinationParentAttributes, bool& haveParentAttributes) {
  // Cleared before anything can throw or return, so the flag is true only after a reply with both
  // parents' attributes was decoded. With an older master the rename can succeed while the flag
  // stays false, and the two attribute parameters are then not written.
  haveParentAttributes = false;
  // The new name is checked for both message forms, the old name only for the legacy one. The
  // newer message takes the source name as a plain string, so an entry with an overlong name can
  // still be named as the source of a rename to a shorter one.
  verifyLegacyNameLength(destinationName);
  if (channel_.masterVersion() < kFirstVersionWithRenameWithParentAttributes) {
    verifyLegacyNameLength(sourceName);
    return renameLegacy(caller, sourceParentInode, sourceName, destinationParentInode, destinationName);
  }
  return wrapMasterOperation("rename", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::rename::build(kMessageIdPlaceholder, sourceParentInode, sourceName,
                                                destinationParentInode, destinationName, caller.uid, caller.gid),
                          matocl::rename::kType);
    return channel_.decoder(reply).listedData<matocl::rename>({1}, [&](uint32_t) {
      uint32_t messageId = 0;
      QarNodeInfo node;
      // Decoding goes into locals, and the out parameters are assigned only after the inode check,
      // with the flag last. A failure on the way leaves the caller's attributes untouched and the
      // flag false.
      QarFileAttributes sourceParent;
      QarFileAttributes destinationParent;
      matocl::rename::deserialize(reply.packet, messageId, node, sourceParent, destinationParent);
      MasterReplyDecoder::checkEntryInode(node.inode);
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
void MasterNodeOperations::removeEntry(const Caller& caller, const char* operation, uint32_t parentInode,
                                       const std::string& name, QarFileAttributes& parentAttributes,
                                       bool& haveParentAttributes) {
  // Same contract as in rename: parentAttributes may be read only if this flag is true afterwards,
  // since a removal can succeed without delivering them.
  haveParentAttributes = false;
  // This one limit decides the message form for both unlink and rmdir, despite its name.
  if (channel_.masterVersion() < kFirstVersionWithUnlinkWithParentAttributes) {
    verifyLegacyNameLength(name);
    wrapMasterOperation(operation, [&] {
      const MasterReply reply = channel_.exchange(
          LegacyRequest::build(kMessageIdPlaceholder, parentInode, PrammString<uint8_t>(name), caller.uid, caller.gid),
          LegacyReply::kType);
      channel_.decoder(reply).expectOk<LegacyReply>();
    });
    return;
  }
  wrapMasterOperation(operation, [&] {
    const MasterReply reply = channel_.exchange(
        Request::build(kMessageIdPlaceholder, parentInode, name, caller.uid, caller.gid), Reply::kType);
    const MasterReplyDecoder replyDecoder = channel_.decoder(reply);
    // A reply of another version is handled as a bare status. If expectOk returns, the removal
    // ends normally, but with no attributes, so the flag stays false.
    if (replyDecoder.version() != 1) {
      replyDecoder.expectOk<Reply>();
      return;
    }
    // The assignment takes place after decoding has succeeded, and the flag follows it, so true is
    // never paired with stale attributes.
    parentAttributes = replyDecoder.dataOnly([&] {
      uint32_t messageId = 0;
      QarFileAttributes attributes;
      Reply::deserialize(reply.packet, messageId, attributes);
      return attributes;
    });
    haveParentAttributes = true;
  });
}

void MasterNodeOperations::unlink(const Caller& caller, uint32_t parentInode, const std::string& name,
                                  QarFileAttributes& parentAttributes, bool& haveParentAttributes) {
  // The order of the template arguments is legacy request, legacy reply, new request, new reply.
  // The two halves must belong to the same operation, because the version alone decides which pair
  // is used.
  removeEntry<cltoma::unlinkLegacy, matocl::unlinkLegacy, cltoma::unlink, matocl::unlink>(
      caller, "unlink", parentInode, name, parentAttributes, haveParentAttributes);
}

void MasterNodeOperations::rmdir(const Caller& caller, uint32_t parentInode, const std::string& name,
                                 QarFileAttributes& parentAttributes, bool& haveParentAttributes) {
  removeEntry<cltoma::rmdirLegacy, matocl::rmdirLegacy, cltoma::rmdir, matocl::rmdir>(
      caller, "rmdir", parentInode, name, parentAttributes, haveParentAttributes);
}

// The master's answer comes back as a return value instead of being passed to expectOk, so the
// caller must look at it: a normal return does not mean that removal is allowed. It removes
// nothing, and the answer may be outdated by the time unlink is called.
QarStatus MasterNodeOperations::canUnlink(const Caller& caller, uint32_t parentInode, const std::string& name) {
  return wrapMasterOperation("canUnlink", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::canUnlink::build(kMessageIdPlaceholder, parentInode, name, caller.uid, caller.gid),
                          matocl::canUnlink::kType);
    return channel_.decoder(reply).status<matocl::canUnlink>();
  });
}

// The counterpart of canUnlink for directories, with the same duty to inspect the returned status.
QarStatus MasterNodeOperations::canRmdir(const Caller& caller, uint32_t parentInode, const std::string& name) {
  return wrapMasterOperation("canRmdir", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::canRmdir::build(kMessageIdPlaceholder, parentInode, name, caller.uid, caller.gid),
                          matocl::canRmdir::kType);
    return channel_.decoder(reply).status<matocl::canRmdir>();
  });
}

// ---- ACLs and permissions. ----

void MasterNodeOperations::setAcl(const Caller& caller, uint32_t inode, AclType type, const std::string& aclAsXattr) {
  // The ACL is sent as the bytes given, with no check of its form or size on this side; the type
  // is sent separately from them.
  wrapMasterOperation("setAcl", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::setAcl::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, type, aclAsXattr),
                          matocl::setAcl::kType);
    channel_.decoder(reply).expectOk<matocl::setAcl>();
  });
}

std::string MasterNodeOperations::getAclXattr(const Caller& caller, uint32_t inode, AclType type) {
  return wrapMasterOperation("getAclXattr", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::getAcl::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, type, AclFormat::kPosixXattr),
        matocl::getAcl::kType);
    // Two kinds of reply are told apart by version: version 2 holds the ACL value in the requested
    // format, and any other version is read as a status.
    const MasterReplyDecoder replyDecoder = channel_.decoder(reply);
    if (replyDecoder.version() == 2) {
      return replyDecoder.dataOnly([&] {
        uint32_t messageId = 0;
        std::string value;
        matocl::getAcl::deserialize(reply.packet, messageId, value);
        return value;
      });
    }
    const QarStatus status = replyDecoder.status<matocl::getAcl>();
    // A missing ACL becomes an empty string rather than an error, so a caller cannot tell it from
    // an ACL whose value is empty. The explicit std::string() matters, since all returns of this
    // lambda must deduce the same type.
    if (status == kAttributeNotFound) {
      return std::string();
    }
    // Whatever status reaches this point is thrown, even one that reports success, because without
    // a value there is nothing to return.
    throw QarError(status);
  });
}

void MasterNodeOperations::deleteAcl(const Caller& caller, uint32_t inode, AclType type) {
  wrapMasterOperation("deleteAcl", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::deleteAcl::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, type), matocl::deleteAcl::kType);
    channel_.decoder(reply).expectOk<matocl::deleteAcl>();
  });
}

FilePermissions MasterNodeOperations::getPermissions(const Caller& caller, uint32_t inode) {
  // Refuses instead of returning quietly as close does: the caller expects permissions, and an
  // empty default would look like a real answer. The refusal comes before any exchange.
  if (channel_.masterVersion() < kFirstVersionWithGetPermissions) {
    throw QarError(kOperationNotSupported);
  }
  return wrapMasterOperation("getPermissions", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::getPermissions::build(kMessageIdPlaceholder, inode, caller.uid, caller.gid, /*zero=*/uint64_t{0}),
        matocl::getPermissions::kType);
    return channel_.decoder(reply).dataOnly([&] {
      uint32_t messageId = 0;
      FilePermissions permissions;
      matocl::getPermissions::deserialize(reply.packet, messageId, permissions);
      return permissions;
    });
  });
}

RecursiveOperationResult MasterNodeOperations::setPermissions(const Caller& caller, uint32_t inode,
                                                              const SetPermissionsRequest& request) {
  return wrapMasterOperation("setPermissions", [&] {
    // This is the one request here that sends the caller's whole group list in place of the single
    // gid.
    const MasterReply reply =
        channel_.exchange(cltoma::setPermissions::build(kMessageIdPlaceholder, inode, caller.uid,
                                                        /*gids=*/caller.groups, request),
                          matocl::setPermissions::kType);
    return channel_.decoder(reply).statusAtZero<matocl::setPermissions>([&] {
      uint32_t messageId = 0;
      RecursiveOperationResult result;
      matocl::setPermissions::deserialize(reply.packet, messageId, result);
      return result;
    });
  });
}

// ---- Extended attributes and data exchange. ----

uint32_t MasterNodeOperations::doGetXattrLength(const Caller& caller, uint32_t inode, const std::string& name) {
  // A name of exactly the maximum length passes. An empty name passes too and has a meaning of its
  // own: xattrListLength uses it to ask about the list of names.
  if (name.size() > kMaximumXattrNameLength) {
    throw QarError(kNameTooLong);
  }
  return wrapMasterOperation("doGetXattrLength", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::getxattr::build(kMessageIdPlaceholder, inode, /*zero=*/kXattrFlags, caller.uid,
                                                  caller.gid, PrammString<uint8_t>(name), GetxattrMode::kLength),
                          matocl::getxattr::kType);
    // Requests for a length and for a value share one message type and differ in GetxattrMode. The
    // mode sent must match what is decoded: kLength is read as a plain number, kValue in
    // doGetXattr as a string. Changing one without the other would misread the reply.
    return channel_.decoder(reply).legacyData<matocl::getxattr>([&] {
      uint32_t messageId = 0;
      uint32_t length = 0;
      matocl::getxattr::deserialize(reply.packet, messageId, length);
      return length;
    });
  });
}

// Works like doGetXattrLength, but asks for the content. With an empty name the content is the
// list of names, which listxattr then splits.
std::string MasterNodeOperations::doGetXattr(const Caller& caller, uint32_t inode, const std::string& name) {
  if (name.size() > kMaximumXattrNameLength) {
    throw QarError(kNameTooLong);
  }
  return wrapMasterOperation("doGetXattr", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::getxattr::build(kMessageIdPlaceholder, inode, /*zero=*/kXattrFlags, caller.uid,
                                                  caller.gid, PrammString<uint8_t>(name), GetxattrMode::kValue),
                          matocl::getxattr::kType);
    return channel_.decoder(reply).legacyData<matocl::getxattr>([&] {
      uint32_t messageId = 0;
      PrammString<uint32_t> value;
      matocl::getxattr::deserialize(reply.packet, messageId, value);
      return std::string(std::move(value));
    });
  });
}

// Setting and removing share this request, and only `mode` tells them apart: a removal carries an
// empty value, but so does setting an attribute to an empty value.
void MasterNodeOperations::doSetOrRemoveXattr(const Caller& caller, uint32_t inode, const std::string& name,
                                              const std::string& value, SetxattrMode mode) {
  if (name.size() > kMaximumXattrNameLength) {
    throw QarError(kNameTooLong);
  }
  // Both limits are tested before anything is sent, the name first, so if both are exceeded the
  // caller sees kNameTooLong. A value of exactly the maximum size is accepted.
  if (value.size() > kMaximumXattrDataLength) {
    throw QarError(kValueOrSizeTooBig);
  }
  wrapMasterOperation("doSetOrRemoveXattr", [&] {
    const MasterReply reply = channel_.exchange(
        cltoma::setxattr::build(kMessageIdPlaceholder, inode, /*zero=*/kXattrFlags, caller.uid, caller.gid,
                                PrammString<uint8_t>(name), PrammString<uint32_t>(value), mode),
        matocl::setxattr::kType);
    channel_.decoder(reply).expectOk<matocl::setxattr>();
  });
}

uint32_t MasterNodeOperations::xattrLength(const Caller& caller, uint32_t inode, const std::string& name) {
  return doGetXattrLength(caller, inode, name);
}

// The empty name selects the list instead of one attribute. Likewise, an empty name given to
// xattrLength or getxattr is not refused here and asks about the list.
uint32_t MasterNodeOperations::xattrListLength(const Caller& caller, uint32_t inode) {
  return doGetXattrLength(caller, inode, std::string());
}

std::string MasterNodeOperations::getxattr(const Caller& caller, uint32_t inode, const std::string& name) {
  return doGetXattr(caller, inode, name);
}

std::vector<std::string> MasterNodeOperations::listxattr(const Caller& caller, uint32_t inode) {
  // This is a separate exchange from xattrListLength, so a length obtained earlier need not fit
  // the list returned now.
  return splitXattrNameList(doGetXattr(caller, inode, std::string()));
}

// Cuts the list at its null bytes. For "user.a", null, "user.b", null (14 bytes), the first null
// is at 6, which yields "user.a" and moves the position to 7; the next is at 13, which yields
// "user.b" and moves it to 14, the size, where the loop ends. The closing null adds no empty name,
// an empty list gives an empty vector, and two nulls in a row give an empty name.
std::vector<std::string> MasterNodeOperations::splitXattrNameList(const std::string& list) {
  std::vector<std::string> names;
  size_t position = 0;
  while (position < list.size()) {
    const size_t end = list.find('\0', position);
    // A last name without its null is still kept. Leaving the loop here is essential: npos + 1
    // wraps to 0, and the scan would start over without end.
    if (end == std::string::npos) {
      names.push_back(list.substr(position));
      break;
    }
    names.push_back(list.substr(position, end - position));
    position = end + 1;
  }
  return names;
}

void MasterNodeOperations::setxattr(const Caller& caller, uint32_t inode, const std::string& name,
                                    const std::string& value, SetxattrMode mode) {
  // Removal has to go through removexattr. With kRemove the request would ask for a removal
  // although the caller had supplied a value to store.
  massert(mode != SetxattrMode::kRemove);
  doSetOrRemoveXattr(caller, inode, name, value, mode);
}

void MasterNodeOperations::removexattr(const Caller& caller, uint32_t inode, const std::string& name) {
  doSetOrRemoveXattr(caller, inode, name, std::string(), SetxattrMode::kRemove);
}

// The two inodes are sent as first and second in the order given. The reply is only checked for
// success, so new attributes of either file have to be fetched separately.
void MasterNodeOperations::exchangeData(const Caller& caller, uint32_t lhsInode, uint32_t rhsInode) {
  wrapMasterOperation("exchangeData", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::exchangeData::build(kMessageIdPlaceholder, /*firstInode=*/lhsInode,
                                                      /*secondInode=*/rhsInode, caller.uid, caller.gid),
                          matocl::exchangeData::kType);
    channel_.decoder(reply).expectOk<matocl::exchangeData>();
  });
}

// ---- Snapshots. ----

void MasterNodeOperations::makeSnapshot(const Caller& caller, uint32_t destinationParentInode,
                                        const std::string& destinationName, uint32_t sourceInode, bool canOverwrite) {
  // Only the new entry's name needs checking, as the source is given by inode. In the message the
  // source inode comes before the destination parent, the reverse of the parameters here, and the
  // compiler would not notice a swap.
  verifyLegacyNameLength(destinationName);
  wrapMasterOperation("makeSnapshot", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::makeSnapshot::build(kMessageIdPlaceholder, sourceInode, destinationParentInode,
                                                      PrammString<uint8_t>(destinationName), caller.uid, caller.gid,
                                                      /*snapshotFlag=*/canOverwrite),
                          matocl::makeSnapshot::kType);
    channel_.decoder(reply).expectOk<matocl::makeSnapshot>();
  });
}

}  // namespace qar
