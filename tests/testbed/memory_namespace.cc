/*
 * Keeps a small file system tree in memory and answers metadata requests from it. Nodes live in
 * one map by inode number, and a directory holds its children as names mapped to inodes. Test code
 * builds and inspects the tree through the public methods, while install() registers handlers that
 * decode a request, work on the same tree and encode the reply. Both sides take mutex_ at the
 * entry point; the inner helpers such as walk, create, remove and rename expect it held and must
 * not lock it again, as it is not recursive.
 */
#include "testbed/memory_namespace.h"

#include <ctime>

namespace {

// The tree operations return these bytes, and the handlers pass them on unchanged in status
// replies.
constexpr uint8_t kOk = 0;
constexpr uint8_t kNotADirectory = 2;
constexpr uint8_t kNoSuchFileOrDirectory = 3;
constexpr uint8_t kFileExists = 5;
constexpr uint8_t kInvalidArgument = 6;
constexpr uint8_t kDirectoryNotEmpty = 7;
constexpr uint8_t kIsADirectory = 55;

// Accepts names of 1 to 255 bytes. A slash, "." and ".." are refused because walk() gives them a
// meaning of their own, so such an entry could not be reached by path.
bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 255;
}

// The data reply to `request`: legacy replies carry the body alone, new-style ones a version.
TestbedPacket dataReply(const OperationRequest& request, uint32_t version, const WireWriter& body) {
  // A reply's type is the request's type plus one: 428 is answered by 429. The version is dropped
  // for a legacy request.
  uint32_t type = request.packet.type + 1;
  return request.packet.isNewStyle() ? TestbedPacket::make(type, version, body)
                                     : TestbedPacket::legacy(type, body);
}

// Answers with a status and the request's message id alone; it serves failures and also successes
// that have no data to return.
std::vector<TestbedPacket> status(const OperationRequest& request, uint8_t s) {
  return {TestbedPacket::statusReply(request.packet.type, request.messageId, s)};
}

// Reader over a request's fields after its message id; new-style requests must be version 0.
WireReader requestFields(const OperationRequest& request) {
  if (request.packet.isNewStyle() && request.packet.packetVersion() != 0) {
    throw WireFormatError("request type " + std::to_string(request.packet.type) + " of version " +
                          std::to_string(request.packet.packetVersion()));
  }
  WireReader in = request.packet.fields();
  in.u32();  // message id
  return in;
}

// Handlers call this after their last read and before they lock the tree, so a request with bytes
// left over is caught before it can change anything.
void finish(const WireReader& in, const OperationRequest& request) {
  in.expectEnd("request type " + std::to_string(request.packet.type));
}

}  // namespace

MemoryNamespace::MemoryNamespace() {
  Node root;
  root.attributes.type = 'd';
  root.attributes.mode = 0755;
  root.attributes.nlink = 2;
  // The root is its own parent, so ".." at the root stays there and an upward walk has a fixed
  // end.
  root.parent = kRootInode;
  nodes_[kRootInode] = root;
}

void MemoryNamespace::setFixedTime(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixedTime_ = seconds;
  // Existing nodes are restamped too, so nodes made before and after this call show the same time.
  for (auto& [inode, n] : nodes_) {
    n.attributes.atime = n.attributes.mtime = n.attributes.ctime = seconds;
  }
}

void MemoryNamespace::setLegacyAttributes(bool legacy) {
  std::lock_guard<std::mutex> lock(mutex_);
  legacyAttributes_ = legacy;
}

uint32_t MemoryNamespace::now() const {
  // Zero means that no time is fixed, and the system clock is used.
  return fixedTime_ != 0 ? fixedTime_ : static_cast<uint32_t>(std::time(nullptr));
}

MemoryNamespace::Node* MemoryNamespace::node(uint32_t inode) {
  auto it = nodes_.find(inode);
  return it == nodes_.end() ? nullptr : &it->second;
}

const MemoryNamespace::Node* MemoryNamespace::node(uint32_t inode) const {
  auto it = nodes_.find(inode);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Resolves `path` from `start`, which need not be the root. Symbolic links are not followed: one
// in the middle of a path gives kNotADirectory, one at the end gives its own inode. After a
// failure `inode` may hold a node passed on the way, so use it only on kOk.
uint8_t MemoryNamespace::walk(uint32_t start, const std::string& path, uint32_t& inode) const {
  const Node* current = node(start);
  if (!current) return kNoSuchFileOrDirectory;
  inode = start;
  size_t pos = 0;
  // "/a//b/" splits into "", "a", "", "b" and "", and the empty parts are skipped. After the last
  // part `pos` becomes size + 1, which ends the loop; an empty path therefore resolves to `start`.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (current->attributes.type != 'd') return kNotADirectory;
    if (part == "..") {
      inode = current->parent;
    } else {
      auto it = current->entries.find(part);
      if (it == current->entries.end()) return kNoSuchFileOrDirectory;
      inode = it->second;
    }
    current = node(inode);
  }
  return kOk;
}

// Adds a node under `parent` and stamps both. The checks come before any change, so a failure
// leaves the tree and the inode counter as they were. Type-specific data, such as a link's target,
// is for the caller to fill in afterwards.
uint8_t MemoryNamespace::create(uint32_t parent, const std::string& name, char type, uint16_t mode,
                                uint32_t uid, uint32_t gid, uint32_t& inode) {
  Node* dir = node(parent);
  if (!dir) return kNoSuchFileOrDirectory;
  if (dir->attributes.type != 'd') return kNotADirectory;
  if (!validName(name)) return kInvalidArgument;
  if (dir->entries.count(name)) return kFileExists;
  inode = nextInode_++;
  Node created;
  created.attributes.type = type;
  // Keeps the permission, set-id and sticky bits and drops the rest: 0100644 becomes 0644.
  created.attributes.mode = mode & 07777;
  created.attributes.uid = uid;
  created.attributes.gid = gid;
  created.attributes.atime = created.attributes.mtime = created.attributes.ctime = now();
  created.attributes.nlink = type == 'd' ? 2 : 1;
  created.parent = parent;
  dir->entries[name] = inode;
  dir->attributes.mtime = dir->attributes.ctime = now();
  nodes_[inode] = created;
  return kOk;
}

// Unlinks a file or an empty directory; `directory` says which kind the caller expects, and a
// mismatch is an error. A node has one name here, so removing the name removes the node as well.
uint8_t MemoryNamespace::remove(uint32_t parent, const std::string& name, bool directory,
                                bool dryRun) {
  Node* dir = node(parent);
  if (!dir) return kNoSuchFileOrDirectory;
  if (dir->attributes.type != 'd') return kNotADirectory;
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return kNoSuchFileOrDirectory;
  Node* victim = node(it->second);
  bool isDirectory = victim->attributes.type == 'd';
  if (directory && !isDirectory) return kNotADirectory;
  if (!directory && isDirectory) return kIsADirectory;
  if (isDirectory && !victim->entries.empty()) return kDirectoryNotEmpty;
  // This comes after all the checks, so a dry run gives the status a real removal would give at
  // that moment.
  if (dryRun) return kOk;
  // The node goes first, because its inode number is read through `it`, which the next line
  // invalidates.
  nodes_.erase(it->second);
  dir->entries.erase(it);
  dir->attributes.mtime = dir->attributes.ctime = now();
  return kOk;
}

// Moves an entry, replacing a target of the same kind if there is one. The parents, the new name,
// the source and the target are all checked before the first change.
uint8_t MemoryNamespace::rename(uint32_t fromParent, const std::string& fromName, uint32_t toParent,
                                const std::string& toName, uint32_t& inode) {
  Node* from = node(fromParent);
  Node* to = node(toParent);
  if (!from || !to) return kNoSuchFileOrDirectory;
  if (from->attributes.type != 'd' || to->attributes.type != 'd') return kNotADirectory;
  if (!validName(toName)) return kInvalidArgument;
  auto it = from->entries.find(fromName);
  if (it == from->entries.end()) return kNoSuchFileOrDirectory;
  inode = it->second;
  // A directory may not move into its own subtree.
  for (uint32_t up = toParent;; up = node(up)->parent) {
    if (up == inode) return kInvalidArgument;
    if (up == kRootInode) break;
  }
  auto existing = to->entries.find(toName);
  if (existing != to->entries.end()) {
    // Renaming an entry to itself succeeds and leaves all times untouched.
    if (existing->second == inode) return kOk;
    // The target must match the moved node: a file over a directory gives kIsADirectory, a
    // directory over a file kNotADirectory. The source directory cannot be the one replaced, since
    // it still holds `fromName` and so is not empty.
    uint8_t replaced = remove(toParent, toName, node(inode)->attributes.type == 'd', true);
    if (replaced != kOk) return replaced;
    remove(toParent, toName, node(inode)->attributes.type == 'd', false);
  }
  // Erased by name after the target is gone; the order also holds when both parents are the same
  // directory.
  from->entries.erase(fromName);
  to->entries[toName] = inode;
  node(inode)->parent = toParent;
  node(inode)->attributes.ctime = now();
  from->attributes.mtime = from->attributes.ctime = now();
  to->attributes.mtime = to->attributes.ctime = now();
  return kOk;
}

void MemoryNamespace::writeAttributes(WireWriter& out, const MemoryNodeAttributes& a, bool legacy) {
  if (legacy) {
    // The legacy form takes 35 bytes: type 1, mode 2, six 32-bit fields 24, length 8. The new form
    // takes 47, with a 32-bit field after the type and a 64-bit one at the end. Its type byte has
    // the top bit set, so 'd' (0x64) goes out as 0xe4.
    out.u8(static_cast<uint8_t>(a.type));
  } else {
    out.u8(static_cast<uint8_t>(a.type) | 0x80).u32(1);
  }
  out.u16(a.mode).u32(a.uid).u32(a.gid).u32(a.atime).u32(a.mtime).u32(a.ctime).u32(a.nlink);
  out.u64(a.length);
  if (!legacy) out.u64(0);
}

// The inode must exist, as the node is used without a check; handlers make sure of that first.
void MemoryNamespace::attributesOf(WireWriter& out, uint32_t inode) const {
  const Node* n = node(inode);
  MemoryNodeAttributes a = n->attributes;
  if (a.type == 'd') {
    // The link count of a directory is worked out for each reply: 2 plus one for each
    // subdirectory, so three subdirectories and two files give 5. Only the copy changes; the
    // stored count stays as it was.
    a.nlink = 2;
    for (const auto& [name, child] : n->entries) a.nlink += node(child)->attributes.type == 'd';
  }
  writeAttributes(out, a, legacyAttributes_);
}

void MemoryNamespace::nodeInfo(WireWriter& out, uint32_t inode) const {
  out.u32(inode);
  attributesOf(out, inode);
}

uint32_t MemoryNamespace::makeAt(const std::string& path, char type, uint16_t mode) {
  // "/a/b" splits into "/a" and "b", while "b" and "/b" both give an empty parent path, which is
  // the root. A trailing slash leaves an empty name, which create() refuses.
  size_t slash = path.rfind('/');
  std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  uint32_t parent;
  uint8_t s = walk(kRootInode, parentPath, parent);
  if (s != kOk) return s;
  uint32_t inode;
  s = create(parent, name, type, mode, 0, 0, inode);
  return s == kOk ? inode : s;
}

uint32_t MemoryNamespace::makeDirectory(const std::string& path, uint16_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  return makeAt(path, 'd', mode);
}

uint32_t MemoryNamespace::makeFile(const std::string& path, uint64_t length, uint16_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t inode = makeAt(path, 'f', mode);
  if (Node* n = node(inode); n && inode > kRootInode) n->attributes.length = length;
  return inode;
}

uint32_t MemoryNamespace::makeSymlink(const std::string& path, const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t inode = makeAt(path, 'l', 0777);
  if (Node* n = node(inode); n && inode > kRootInode) {
    n->target = target;
    n->attributes.length = target.size();
  }
  return inode;
}

std::optional<uint32_t> MemoryNamespace::resolve(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t inode;
  if (walk(kRootInode, path, inode) != kOk) return std::nullopt;
  return inode;
}

std::optional<MemoryNodeAttributes> MemoryNamespace::attributes(uint32_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* n = node(inode);
  if (!n) return std::nullopt;
  return n->attributes;
}

std::vector<std::string> MemoryNamespace::list(uint32_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  // An unknown inode, a node without children and an empty directory all give an empty list.
  if (const Node* n = node(inode)) {
    for (const auto& [name, child] : n->entries) names.push_back(name);
  }
  return names;
}

// The handlers capture `this`, so the namespace must outlive their use in the table. Each reads
// its fields in wire order; a field read without a name is there to reach the next one and has no
// effect on the result.
void MemoryNamespace::install(OperationTable& table) {
  using Replies = std::vector<TestbedPacket>;

  table.set(402, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    WireWriter body;
    // The four 64-bit values are constants (2^40, 2^39, 0, 0). Only the node count after them
    // follows the tree; it includes the root, so an empty tree reports 1.
    body.u32(r.messageId).u64(1ULL << 40).u64(1ULL << 39).u64(0).u64(0);
    body.u32(static_cast<uint32_t>(nodes_.size()));
    return {dataReply(r, 0, body)};
  });

  table.set(404, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t inode = in.u32();
    in.u32(), in.u32(), in.u8();
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    // Existence is the only thing checked; the other fields of the request do not influence the
    // answer.
    return status(r, node(inode) ? kOk : kNoSuchFileOrDirectory);
  });

  table.set(428, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t inode = in.u32();
    in.u32(), in.u32(), in.u8();
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    const Node* dir = node(inode);
    if (!dir) return status(r, kNoSuchFileOrDirectory);
    if (dir->attributes.type != 'd') return status(r, kNotADirectory);
    WireWriter body;
    body.u32(r.messageId);
    // The directory itself and its parent come first, because `entries` holds neither. For the
    // root both carry the root's inode.
    body.shortString(".").u32(inode);
    attributesOf(body, inode);
    body.shortString("..").u32(dir->parent);
    attributesOf(body, dir->parent);
    for (const auto& [name, child] : dir->entries) {
      body.shortString(name).u32(child);
      attributesOf(body, child);
    }
    return {dataReply(r, 0, body)};
  });

  table.set(4407, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t start = in.u32();
    std::string path = in.string();
    in.u8(), in.u32(), in.u32();
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t inode;
    uint8_t s = walk(start, path, inode);
    if (s != kOk) return status(r, s);
    // The name sent back is the text after the last slash: "a/b" gives "b", and "a/b/" gives an
    // empty name although it resolves to the same node.
    std::string name = path.substr(path.find_last_of('/') == std::string::npos
                                       ? 0
                                       : path.find_last_of('/') + 1);
    WireWriter body;
    body.u32(r.messageId);
    nodeInfo(body, inode);
    body.string(name);
    return {dataReply(r, 2, body)};
  });

  table.set(410, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t inode = in.u32();
    in.u32(), in.u32();
    uint8_t mask = in.u8();
    uint16_t mode = in.u16();
    uint32_t uid = in.u32(), gid = in.u32(), atime = in.u32(), mtime = in.u32();
    in.u8();  // sugid clear mode
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = node(inode);
    if (!n) return status(r, kNoSuchFileOrDirectory);
    MemoryNodeAttributes& a = n->attributes;
    // `mask` selects what changes. Bits 0x10 and 0x80 only pick the current time over the given
    // one and do nothing without 0x20 or 0x40: 0x30 sets mtime to now, 0x22 sets the mode and the
    // given mtime. The ctime moves even when the mask is 0.
    if (mask & 0x02) a.mode = mode & 07777;
    if (mask & 0x04) a.uid = uid;
    if (mask & 0x08) a.gid = gid;
    if (mask & 0x20) a.mtime = (mask & 0x10) ? now() : mtime;
    if (mask & 0x40) a.atime = (mask & 0x80) ? now() : atime;
    a.ctime = now();
    WireWriter body;
    body.u32(r.messageId);
    attributesOf(body, inode);
    return {dataReply(r, 0, body)};
  });

  table.set(412, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t inode = in.u32();
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    const Node* n = node(inode);
    if (!n) return status(r, kNoSuchFileOrDirectory);
    // Only a symbolic link has a target to return.
    if (n->attributes.type != 'l') return status(r, kInvalidArgument);
    WireWriter body;
    body.u32(r.messageId).string(n->target);
    return {dataReply(r, 0, body)};
  });

  table.set(414, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t parent = in.u32();
    std::string name = in.shortString();
    std::string target = in.string();
    uint32_t uid = in.u32(), gid = in.u32();
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t inode;
    uint8_t s = create(parent, name, 'l', 0777, uid, gid, inode);
    if (s != kOk) return status(r, s);
    // create() knows nothing of targets, so the target and the length are filled in here, under
    // the same lock; other threads cannot see the link half made.
    node(inode)->target = target;
    node(inode)->attributes.length = target.size();
    WireWriter body;
    body.u32(r.messageId);
    nodeInfo(body, inode);
    return {dataReply(r, 1, body)};
  });

  table.set(1416, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t parent = in.u32();
    std::string name = in.shortString();
    char type = static_cast<char>(in.u8());
    uint16_t mode = in.u16(), umask = in.u16();
    uint32_t uid = in.u32(), gid = in.u32(), rdev = in.u32();
    finish(in, r);
    // Directories and symbolic links are not accepted here; they have requests of their own, 1418
    // and 414.
    if (std::string("fsqbc").find(type) == std::string::npos) return status(r, kInvalidArgument);
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t inode;
    // The umask clears bits of the requested mode: 0666 with 022 creates the node with 0644.
    uint8_t s = create(parent, name, type, mode & ~umask, uid, gid, inode);
    if (s != kOk) return status(r, s);
    // A device has no size, so its number goes in the upper half of the length: 0x0801 is stored
    // as 0x0000080100000000.
    if (type == 'b' || type == 'c') node(inode)->attributes.length = uint64_t{rdev} << 32;
    WireWriter body;
    body.u32(r.messageId);
    nodeInfo(body, inode);
    return {dataReply(r, 1, body)};
  });

  table.set(1418, [this](const OperationRequest& r) -> Replies {
    WireReader in = requestFields(r);
    uint32_t parent = in.u32();
    std::string name = in.shortString();
    uint16_t mode = in.u16(), umask = in.u16();
    uint32_t uid = in.u32(), gid = in.u32();
    in.u8();  // copy set-gid
    finish(in, r);
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t inode;
    // Same umask rule as above: 0777 with 022 gives 0755.
    uint8_t s = create(parent, name, 'd', mode & ~umask, uid, gid, inode);
    if (s != kOk) return status(r, s);
    WireWriter body;
    body.u32(r.messageId);
    nodeInfo(body, inode);
    return {dataReply(r, 1, body)};
  });

  // Removals: legacy forms answer a status, new forms the parent's attributes, "can" forms a
  // status without removing.
  struct Removal {
    // One row drives one handler: `directory` is the expected kind, `legacyName` selects the short
    // name encoding and the bare status reply, and `dryRun` checks without removing.
    uint32_t type;
    bool directory;
    bool legacyName;
    bool dryRun;
  };
  for (Removal removal : {Removal{420, false, true, false}, Removal{422, true, true, false},
                          Removal{4424, false, false, false}, Removal{4426, true, false, false},
                          Removal{4420, false, false, true}, Removal{4422, true, false, true}}) {
    // `removal` is captured by value, because the handler runs long after the loop variable is
    // gone.
    table.set(removal.type, [this, removal](const OperationRequest& r) -> Replies {
      WireReader in = requestFields(r);
      uint32_t parent = in.u32();
      std::string name = removal.legacyName ? in.shortString() : in.string();
      in.u32(), in.u32();
      finish(in, r);
      std::lock_guard<std::mutex> lock(mutex_);
      uint8_t s = remove(parent, name, removal.directory, removal.dryRun);
      // Only a successful new-form removal goes on to send data.
      if (s != kOk || removal.legacyName || removal.dryRun) return status(r, s);
      WireWriter body;
      body.u32(r.messageId);
      attributesOf(body, parent);
      return {dataReply(r, 1, body)};
    });
  }

  for (bool legacy : {true, false}) {
    // Both forms share the rename; they differ in how names are encoded and in what the reply
    // adds.
    table.set(legacy ? 424 : 4428, [this, legacy](const OperationRequest& r) -> Replies {
      WireReader in = requestFields(r);
      uint32_t fromParent = in.u32();
      std::string fromName = legacy ? in.shortString() : in.string();
      uint32_t toParent = in.u32();
      std::string toName = legacy ? in.shortString() : in.string();
      in.u32(), in.u32();
      finish(in, r);
      std::lock_guard<std::mutex> lock(mutex_);
      uint32_t inode;
      uint8_t s = rename(fromParent, fromName, toParent, toName, inode);
      if (s != kOk) return status(r, s);
      WireWriter body;
      body.u32(r.messageId);
      nodeInfo(body, inode);
      // The new form also returns both parents, read after the move, so their times and link
      // counts are already up to date. If the parents are the same directory, it is sent twice.
      if (!legacy) {
        attributesOf(body, fromParent);
        attributesOf(body, toParent);
      }
      return {dataReply(r, 1, body)};
    });
  }

  for (uint32_t type : {430u, 4430u}) {
    table.set(type, [this](const OperationRequest& r) -> Replies {
      WireReader in = requestFields(r);
      uint32_t inode = in.u32();
      in.u32(), in.u32(), in.u8();
      // These extra fields depend on the packet's style, not on its type number; they must be read
      // before finish() checks for the end.
      if (r.packet.isNewStyle()) in.u32(), in.u32();  // sharing info
      finish(in, r);
      std::lock_guard<std::mutex> lock(mutex_);
      const Node* n = node(inode);
      if (!n) return status(r, kNoSuchFileOrDirectory);
      // Any node but a directory is accepted, and nothing is recorded about the request.
      if (n->attributes.type == 'd') return status(r, kIsADirectory);
      WireWriter body;
      body.u32(r.messageId);
      attributesOf(body, inode);
      return {dataReply(r, 1, body)};
    });
  }

  for (uint32_t type : {4600u, 4602u}) {
    table.set(type, [this](const OperationRequest& r) -> Replies {
      WireReader in = requestFields(r);
      uint32_t inode = in.u32();
      // Type 4602 carries two more fields than 4600; otherwise both just report whether the inode
      // exists.
      if (r.packet.type == 4602) in.u32(), in.u32();
      finish(in, r);
      std::lock_guard<std::mutex> lock(mutex_);
      return status(r, node(inode) ? kOk : kNoSuchFileOrDirectory);
    });
  }
}
