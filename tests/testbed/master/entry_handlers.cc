// Directory entries: lookups, listings, creation, links, renames, removals, snapshots.
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

// The text after the last slash: "a/b" gives "b", "b" gives itself, and "a/" gives an empty
// string.
std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reads follow the order of the fields on the wire, here as in the other handlers, and finish
// before the namespace is asked. A failed listing is answered by its status alone, with no
// entries.
std::vector<TestbedPacket> getDir(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const NodeCaller caller = c.caller();
  c.in.u8();
  c.done("getDir");
  std::vector<std::pair<std::string, uint32_t>> entries;
  const uint8_t status = c.ns.readDir(inode, entries, caller);
  if (status != ns_status::kOk) return c.statusOnly(status);
  // A listing starts with the directory itself and its parent, so it is never empty.
  uint32_t parent = inode;
  // The status is not looked at: parent starts as the directory's own inode, which stands if the
  // lookup leaves it untouched.
  c.ns.lookup(inode, "..", false, parent);
  // Both go ahead of the children: directory 5 under 1 with a child "f" at 9 is listed as "." 5,
  // ".." 1, "f" 9.
  entries.insert(entries.begin(), {{".", inode}, {"..", parent}});
  for (const auto& [name, child] : entries) {
    c.out.shortString(name);
    c.nodeInfo(child);
  }
  return {c.reply(0)};
}

std::vector<TestbedPacket> lookupPath(MetadataCall& c) {
  const uint32_t parent = c.in.u32();
  const std::string path = c.in.string();
  const uint8_t flags = c.in.u8();
  const NodeCaller caller = c.caller();
  c.done("lookupPath");
  uint32_t inode = 0;
  // Only bit 0x02 of the flags counts: 0x03 passes true, 0x01 passes false.
  const uint8_t status = c.ns.lookup(parent, path, (flags & 0x02) != 0, inode, caller);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.nodeInfo(inode);
  // Version 2 of the reply carries the entry's name after its node info; the other versions end
  // with the node info. The version sent must match the fields written.
  if (c.forms.lookupVersion == 2) c.out.string(lastComponent(path));
  return {c.reply(c.forms.lookupVersion)};
}

std::vector<TestbedPacket> makeSnapshot(MetadataCall& c) {
  const uint32_t source = c.in.u32();
  const uint32_t parent = c.in.u32();
  const std::string name = c.in.shortString();
  const NodeCaller caller = c.caller();
  const uint8_t canOverwrite = c.in.u8();
  c.done("makeSnapshot");
  // Success and failure have the same form here, a bare status.
  return c.statusOnly(c.ns.snapshot(source, parent, name, canOverwrite != 0, caller));
}

std::vector<TestbedPacket> readlink(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  c.done("readlink");
  std::string target;
  const uint8_t status = c.ns.readlink(inode, target);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.out.string(target);
  return {c.reply(0)};
}

std::vector<TestbedPacket> symlink(MetadataCall& c) {
  const uint32_t parent = c.in.u32();
  const std::string name = c.in.shortString();
  const std::string target = c.in.string();
  const uint32_t uid = c.in.u32();
  const uint32_t gid = c.in.u32();
  c.done("symlink");
  uint32_t inode = 0;
  // The uid and gid of the request serve twice, as the new link's owner and as the caller the
  // operation is made for.
  const uint8_t status = c.ns.symlink(parent, name, target, uid, gid, inode, NodeCaller{uid, gid});
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.nodeInfo(inode);
  return {c.reply(0)};
}

std::vector<TestbedPacket> link(MetadataCall& c) {
  const uint32_t inode = c.in.u32();
  const uint32_t parent = c.in.u32();
  const std::string name = c.in.shortString();
  const NodeCaller caller = c.caller();
  c.done("link");
  const uint8_t status = c.ns.link(inode, parent, name, caller);
  if (status != ns_status::kOk) return c.statusOnly(status);
  // The inode is the one the request named, as a link adds a name and not a node.
  c.nodeInfo(inode);
  return {c.reply(0)};
}

// Serves both mknod and mkdir, told apart by the packet type. A mkdir carries no type byte, so 'd'
// is filled in, and its rdev stays 0.
std::vector<TestbedPacket> create(MetadataCall& c) {
  const bool isMknod = c.request.packet.type == op::kMknod;
  const uint32_t parent = c.in.u32();
  const std::string name = c.in.shortString();
  const uint8_t type = isMknod ? c.in.u8() : uint8_t{'d'};
  const uint16_t mode = c.in.u16();
  const uint16_t umask = c.in.u16();
  const uint32_t uid = c.in.u32();
  const uint32_t gid = c.in.u32();
  uint32_t rdev = 0;
  if (isMknod) {
    rdev = c.in.u32();
  } else {
    // Read to step over the byte; its value has no effect on the directory made.
    c.in.u8();  // copySetGid
  }
  c.done(isMknod ? "mknod" : "mkdir");
  uint32_t inode = 0;
  // The umask is applied here, so the namespace gets the final mode: 0666 with umask 022 becomes
  // 0644.
  const uint8_t status = c.ns.create(parent, name, type, mode & ~umask, uid, gid, inode, rdev, NodeCaller{uid, gid},
                                     c.session(), c.link());
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.nodeInfo(inode);
  return {c.reply(1)};
}

// The legacy request differs in both directions: its names are short strings, and its reply is
// version 0 with the node info alone. The newer reply is version 1 and adds the attributes of both
// parents.
std::vector<TestbedPacket> rename(MetadataCall& c) {
  const bool legacy = c.request.packet.type == op::kRenameLegacy;
  const uint32_t sourceParent = c.in.u32();
  const std::string sourceName = legacy ? c.in.shortString() : c.in.string();
  const uint32_t destinationParent = c.in.u32();
  const std::string destinationName = legacy ? c.in.shortString() : c.in.string();
  const NodeCaller caller = c.caller();
  c.done("rename");
  uint32_t inode = 0;
  const uint8_t status = c.ns.rename(sourceParent, sourceName, destinationParent, destinationName, inode, caller);
  if (status != ns_status::kOk) return c.statusOnly(status);
  c.nodeInfo(inode);
  if (legacy) return {c.reply(0)};
  // Taken after the rename, so they show its effect. The source parent comes first, and a rename
  // within one directory writes the same parent twice.
  c.attributesOf(sourceParent);
  c.attributesOf(destinationParent);
  return {c.reply(1)};
}

// Serves six request types through three independent questions: how the name is encoded, whether a
// directory is meant, and whether the removal is only tried. For kCanRmdir these give a long
// string, a directory and a dry run.
std::vector<TestbedPacket> removeEntry(MetadataCall& c) {
  const uint32_t type = c.request.packet.type;
  const bool legacy = type == op::kUnlinkLegacy || type == op::kRmdirLegacy;
  const uint32_t parent = c.in.u32();
  const std::string name = legacy ? c.in.shortString() : c.in.string();
  const NodeCaller caller = c.caller();
  c.done("unlink");
  const bool directory = type == op::kRmdirLegacy || type == op::kRmdir || type == op::kCanRmdir;
  const bool dryRun = type == op::kCanUnlink || type == op::kCanRmdir;
  const uint8_t status =
      directory ? c.ns.rmdir(parent, name, dryRun, caller) : c.ns.unlink(parent, name, dryRun, caller);
  // The parent's attributes go out only after a real removal by a newer request, and only if the
  // configured forms ask for them. In the other cases a status is the whole answer, even on
  // success.
  if (status != ns_status::kOk || legacy || dryRun || !c.forms.unlinkWithAttributes) return c.statusOnly(status);
  c.attributesOf(parent);
  return {c.reply(1)};
}

std::vector<TestbedPacket> exchangeData(MetadataCall& c) {
  const uint32_t lhs = c.in.u32();
  const uint32_t rhs = c.in.u32();
  // These two words are read to step over them and are not used.
  c.in.u32();
  c.in.u32();
  c.done("exchangeData");
  return c.statusOnly(c.ns.exchangeData(lhs, rhs));
}

}  // namespace

// Shared handlers look at the packet type again, and a type they do not test for takes the default
// path: bound to removeEntry, it would act as a plain unlink. A new type therefore needs a look at
// its handler as well as a row here.
void addEntryHandlers(MetadataHandlerTable& table) {
  table[op::kGetDir] = getDir;
  table[op::kLookupPath] = lookupPath;
  table[op::kMakeSnapshot] = makeSnapshot;
  table[op::kReadlink] = readlink;
  table[op::kSymlink] = symlink;
  table[op::kLink] = link;
  table[op::kMknod] = create;
  table[op::kMkdir] = create;
  table[op::kRenameLegacy] = rename;
  table[op::kRename] = rename;
  table[op::kUnlinkLegacy] = removeEntry;
  table[op::kRmdirLegacy] = removeEntry;
  table[op::kUnlink] = removeEntry;
  table[op::kRmdir] = removeEntry;
  table[op::kCanUnlink] = removeEntry;
  table[op::kCanRmdir] = removeEntry;
  table[op::kExchangeData] = exchangeData;
}

}  // namespace qar::testbed
