/*
 * Models in memory the metadata side of a distributed file system for tests: a tree of nodes with
 * attributes, locks and chunk tables, and a record of which servers hold which version of a chunk.
 * Operations answer with an ns_status code and tell registered listeners what changed. They work
 * under one non-recursive mutex_, which helpers ending in Locked expect to be held already;
 * listeners and the time and group sources run under it too, so they must not call back in. Write
 * and truncation requests go through grantLockLocked and bumpVersionLocked, which keep locks,
 * reference counts and recorded copies in step.
 */
#include "testbed/master/test_namespace.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>

#include "testbed/master/chunk_refusal.h"

namespace qar::testbed {

namespace {

// Hands `refusal` to the refusal listener with what the model knew of the chunk's servers: those it
// is placed on and those counted as holding a version of it, each with whether it is available.
// Returns the refusal's status.
uint8_t refused(NodeChunkRefusal refusal, const std::vector<NodeChunkLocation>& placed,
                const std::map<uint64_t, NodeChunkCopies>& copies,
                const std::set<std::pair<uint32_t, uint16_t>>& unavailable) {
  // Keyed by address, so a server that is both placed and holding, or placed with several parts,
  // is reported once, and the list comes out in address order.
  std::map<std::pair<uint32_t, uint16_t>, NodeChunkServerState> servers;
  for (const NodeChunkLocation& location : placed) servers[{location.ip, location.port}].placed = true;
  // Id 0 stands for a chunk that was not made yet: it has no version and no holders to add, and
  // the refusal keeps the version it came with.
  if (auto known = copies.find(refusal.chunkId); refusal.chunkId != 0 && known != copies.end()) {
    refusal.version = known->second.version;
    for (const auto& [address, version] : known->second.held) servers[address].heldVersion = version;
  }
  for (auto& [address, server] : servers) {
    server.ip = address.first;
    server.port = address.second;
    server.available = unavailable.count(address) == 0;
    refusal.servers.push_back(server);
  }
  reportChunkRefusal(refusal);
  return refusal.status;
}

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts to unsigned char matter too: tolower is undefined for the negative values a plain char may
// have.
bool equalNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Ranges are half-open, so two that only touch do not overlap: for [0,10) and [10,20) the test 10
// < 10 fails.
bool overlap(const NodeRange& a, const NodeRange& b) { return a.start < b.end && b.start < a.end; }

// Two shared ranges may overlap; one exclusive range among the two is enough for a conflict.
bool conflict(const NodeRange& a, const NodeRange& b) { return overlap(a, b) && !(a.shared() && b.shared()); }

constexpr uint32_t kMandatoryRangeFlag = 0x4;

// Whether some byte `before` held is held no more, or only shared where it was exclusive.
bool releasesSomething(const std::vector<NodeRange>& before, const std::vector<NodeRange>& after) {
  // Each old range is checked by a sweep over the new ranges that still cover it in a mode at
  // least as strong. With [0,100) held exclusively before and [0,40) and [60,100) after, the sweep
  // reaches 40, stops at the gap before 60, and 40 < 100 means bytes were released.
  for (const NodeRange& old : before) {
    std::vector<std::pair<uint64_t, uint64_t>> covering;
    for (const NodeRange& now : after) {
      // A shared range now does not count as cover for one that was exclusive, so a downgrade is a
      // release: other readers may get in after it.
      if (overlap(old, now) && (old.shared() || !now.shared())) covering.emplace_back(now.start, now.end);
    }
    std::sort(covering.begin(), covering.end());
    uint64_t reached = old.start;
    for (const auto& [start, end] : covering) {
      // The ranges are sorted by start, so once one begins past the point reached, no later one
      // can close the gap.
      if (start > reached) break;
      reached = std::max(reached, end);
    }
    if (reached < old.end) return true;
  }
  return false;
}

// A session without a mandatory range gets no entry at all, which lets replaceRangesLocked compare
// two of these maps to see whether the mandatory locks changed.
std::map<uint32_t, std::vector<NodeRange>> mandatoryRanges(const std::map<uint32_t, std::vector<NodeRange>>& locks) {
  std::map<uint32_t, std::vector<NodeRange>> mandatory;
  for (const auto& [session, ranges] : locks) {
    for (const NodeRange& range : ranges) {
      if ((range.flags & kMandatoryRangeFlag) != 0) mandatory[session].push_back(range);
    }
  }
  return mandatory;
}

// Kept per thread, so changes made at the same time on different threads do not take each other's
// origin. 0 means that no scope is open.
thread_local uint32_t changeOrigin = 0;

// What an access ACL in its extended-attribute form (a 32-bit version, then 8-byte entries of a
// 16-bit tag, 16-bit permissions and a 32-bit id, little-endian) says of the mode bits. A master
// keeps the two in step, as Linux does: `cp -a` and `setfacl` set a file's mode through this
// attribute, and an ACL of the owner, group and others alone is the mode itself, not a list.
struct AclAsMode {
  // Set only when entries for the owner, the group and the others were all found; `permissions`
  // means nothing without it.
  bool wellFormed = false;
  uint16_t permissions = 0;  // owner, group (the mask's when there is one) and others
  // Such a value can be kept in the mode bits alone, so setAcl stores no list for it.
  bool onlyTheMode = false;
};

AclAsMode aclAsMode(const std::string& value) {
  constexpr uint16_t kOwner = 0x01, kGroup = 0x04, kMask = 0x10, kOthers = 0x20;
  constexpr size_t kHeader = 4, kEntry = 8;
  AclAsMode result;
  // The size must be the header and a whole number of entries, which also keeps the two-byte reads
  // below inside the value.
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0) return result;
  // Each byte goes through uint8_t first: a plain char of 0x80 or more could be negative and would
  // spill ones over the upper bits.
  auto u16At = [&value](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(value[at]) | static_cast<uint8_t>(value[at + 1]) << 8);
  };
  // -1 marks an entry not seen, as 0 is a valid set of permissions.
  int owner = -1, group = -1, mask = -1, others = -1;
  for (size_t at = kHeader; at < value.size(); at += kEntry) {
    const uint16_t permissions = u16At(at + 2) & 07;
    switch (u16At(at)) {
      case kOwner:
        owner = permissions;
        break;
      case kGroup:
        group = permissions;
        break;
      case kMask:
        mask = permissions;
        break;
      case kOthers:
        others = permissions;
        break;
      // Entries with other tags give nothing to the mode, but their bytes count in the size, so a
      // list holding them is not taken for the mode alone.
      default:
        break;
    }
  }
  if (owner < 0 || group < 0 || others < 0) return result;
  result.wellFormed = true;
  // The mask, when present, takes the place of the group's permissions. Owner 7, group 5 and
  // others 5 give 0755; with a mask of 4 the same entries give 0745.
  result.permissions = static_cast<uint16_t>(owner << 6 | (mask >= 0 ? mask : group) << 3 | others);
  // The three required entries were found, so a value of 4 + 3 * 8 = 28 bytes has room for nothing
  // else.
  result.onlyTheMode = value.size() == kHeader + 3 * kEntry;
  return result;
}

}  // namespace

// Saves the origin in force before, so scopes can be nested: the destructor puts the outer one
// back. The scope must end on the thread that opened it, as the origin is per thread.
ChangeOriginScope::ChangeOriginScope(uint32_t sessionId) : previous_(changeOrigin) { changeOrigin = sessionId; }

ChangeOriginScope::~ChangeOriginScope() { changeOrigin = previous_; }

uint32_t ChangeOriginScope::current() { return changeOrigin; }

// Makes the root its own parent, which is why ".." at the root stays there and the walks towards
// the root have a fixed end. One default location is added, so chunks have somewhere to be placed
// before a test sets locations.
TestNamespace::TestNamespace() {
  Node root;
  root.attributes.type = 'd';
  root.attributes.mode = 0777;
  root.attributes.nlink = 2;
  root.attributes.atime = root.attributes.mtime = root.attributes.ctime = now();
  root.parent = kRootInode;
  nodes_.emplace(kRootInode, std::move(root));
  locations_.push_back(NodeChunkLocation{});
}

// Times are whole seconds in 32 bits. A source set by a test replaces the system clock, which
// makes time stamps predictable; it is called with mutex_ held.
uint32_t TestNamespace::now() const {
  return timeSource_ ? timeSource_() : static_cast<uint32_t>(::time(nullptr));
}

void TestNamespace::setTimeSource(NodeTimeSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeSource_ = std::move(source);
}

// Gives the further groups of a user to inGroupLocked. Without a source, only the group a caller
// names counts.
void TestNamespace::setUserGroupSource(UserGroupSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  userGroups_ = std::move(source);
}

// Writes a name into both views of a directory: name to inode in `children`, and inode to its
// names in `namesByInode`. Entries must be added through here and removed through eraseEntry, or
// the two drift apart and chainOf finds wrong names.
void TestNamespace::putEntry(Node& directory, const std::string& name, uint32_t inode) {
  auto [entry, added] = directory.children.try_emplace(name, inode);
  if (!added) {
    if (entry->second == inode) return;
    // The name led to another inode. Erasing it first takes the name out of that inode's set as
    // well, which overwriting the child alone would not do.
    eraseEntry(directory, name);
    directory.children.emplace(name, inode);
  }
  directory.namesByInode[inode].insert(name);
}

// Undoes putEntry and does nothing for a name that is not there. Link counts, times and the node
// itself are left to the caller.
void TestNamespace::eraseEntry(Node& directory, const std::string& name) {
  auto entry = directory.children.find(name);
  if (entry == directory.children.end()) return;
  auto names = directory.namesByInode.find(entry->second);
  if (names != directory.namesByInode.end()) {
    names->second.erase(name);
    // An empty set must not stay behind: chainOf takes the first name of a set it finds without
    // asking whether there is one.
    if (names->second.empty()) directory.namesByInode.erase(names);
  }
  directory.children.erase(entry);
}

// Returns null for an unknown inode. The pointer holds only while mutex_ is held and the node is
// not erased, so callers must not use it after dropLink or eraseNodeLocked took that node away.
TestNamespace::Node* TestNamespace::find(uint32_t inode) {
  auto it = nodes_.find(inode);
  return it == nodes_.end() ? nullptr : &it->second;
}

const TestNamespace::Node* TestNamespace::find(uint32_t inode) const {
  auto it = nodes_.find(inode);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Looks for the exact name first, so that "readme" finds itself even where "README" exists too.
// Only then does a case-insensitive search scan the children, and the first match wins. `inode` is
// left alone on failure.
uint8_t TestNamespace::findChild(const Node& directory, const std::string& name, bool caseInsensitive,
                                 uint32_t& inode) const {
  if (directory.attributes.type != 'd') return ns_status::kNotADirectory;
  auto it = directory.children.find(name);
  if (it != directory.children.end()) {
    inode = it->second;
    return ns_status::kOk;
  }
  if (caseInsensitive) {
    for (const auto& [childName, childInode] : directory.children) {
      if (equalNoCase(childName, name)) {
        inode = childInode;
        return ns_status::kOk;
      }
    }
  }
  return ns_status::kNoSuchFile;
}

uint8_t TestNamespace::attributes(uint32_t inode, NodeAttributes& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  out = node->attributes;
  out.flags = flagsOf(*node);
  return ns_status::kOk;
}

// Works the flags out at each request from what the node holds now, so no operation has to update
// them.
uint64_t TestNamespace::flagsOf(const Node& node) const {
  uint64_t flags = 0;
  if (node.xattrs.empty() && node.acls.empty()) flags |= NodeAttributes::kNoExtendedAttributes;
  if (node.stub) flags |= NodeAttributes::kInObjectStorage;
  return flags;
}

// Climbs from the inode to the root by parent and turns the result round, so it starts with the
// root. For /a/b with inodes 5 and 7 it gives the root with an empty name, then (5, "a"), then (7,
// "b"). If a node on the way is unknown the climb stops early, and the root is still put in front.
std::vector<std::pair<uint32_t, std::string>> TestNamespace::chainOf(uint32_t inode) const {
  std::vector<std::pair<uint32_t, std::string>> reversed;
  for (uint32_t current = inode; current != kRootInode;) {
    const Node* node = find(current);
    if (!node) break;
    const Node* parent = find(node->parent);
    if (!parent) break;
    // The first of its names there in name order, as a walk of the directory would find it.
    auto names = parent->namesByInode.find(current);
    reversed.emplace_back(current, names == parent->namesByInode.end() ? std::string() : *names->second.begin());
    current = node->parent;
  }
  reversed.emplace_back(kRootInode, "");
  return {reversed.rbegin(), reversed.rend()};
}

// Ends the chain in the name the caller acted on. A file with several hard links would otherwise
// be reported under whichever name comes first, not the one that was made, moved or removed.
std::vector<std::pair<uint32_t, std::string>> TestNamespace::chainOf(uint32_t parent, const std::string& name,
                                                                     uint32_t inode) const {
  if (inode == kRootInode) return chainOf(kRootInode);
  std::vector<std::pair<uint32_t, std::string>> chain = chainOf(parent);
  chain.emplace_back(inode, name);
  return chain;
}

// Matches each subscription against the whole chain, so one on a directory also catches changes
// deep below it. Only the inode is compared here, not the kind of event; listeners get the
// matching subscriptions with the change. They run under mutex_.
void TestNamespace::reportLocked(uint16_t events, std::vector<std::pair<uint32_t, std::string>> chain) {
  if (listeners_.empty()) return;
  NodeChange change;
  change.events = events;
  change.originSession = ChangeOriginScope::current();
  for (const NodeSubscription& subscription : subscriptions_) {
    for (const auto& link : chain) {
      if (link.first == subscription.inode) {
        change.subscriptions.push_back(subscription);
        // One match is enough; going on could add nothing but the same subscription again.
        break;
      }
    }
  }
  // Moved only now, because the matching above still reads the parameter.
  change.chain = std::move(chain);
  for (const auto& entry : listeners_) entry.second(change);
}

uint64_t TestNamespace::addChangeListener(NodeChangeListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Change listeners and lock listeners draw ids from the same counter, so no id is in use for
  // both. An id must still be removed by the method of its own kind; the other one ignores it.
  const uint64_t id = nextListenerId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void TestNamespace::removeChangeListener(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(id);
}

uint64_t TestNamespace::addLockListener(LockEventListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextListenerId_++;
  lockListeners_.emplace(id, std::move(listener));
  return id;
}

void TestNamespace::removeLockListener(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  lockListeners_.erase(id);
}

// Tells lock listeners which sessions have the file open and may care about the change, leaving
// out `skippedSession`, normally the one that caused it. Without such sessions no event is sent.
void TestNamespace::reportLockLocked(LockEvent::Kind kind, uint32_t inode, const Node& node, uint32_t skippedSession) {
  LockEvent event;
  event.kind = kind;
  event.inode = inode;
  // The set lists a session once, however often it appears among the openers.
  const std::set<uint32_t> openers(node.openers.begin(), node.openers.end());
  for (uint32_t session : openers) {
    if (session != skippedSession) event.sessions.push_back(session);
  }
  if (kind == LockEvent::Kind::kMandatoryLocksChanged) {
    event.changeId = node.mandatoryChangeId;
    event.mandatory = mandatoryRanges(node.rangeLocks);
  }
  if (event.sessions.empty()) return;
  for (const auto& [id, listener] : lockListeners_) listener(event);
}

// Puts a session's new ranges in place of its old ones and reports the effect. Releases go to the
// other openers, who may now retry; a change of the mandatory ranges goes to each opener with a
// new change id. It checks no conflicts: updateRangeLocks does that before calling.
void TestNamespace::replaceRangesLocked(uint32_t inode, Node& node, uint32_t sessionId,
                                        std::vector<NodeRange> ranges) {
  // Taken before the ranges are replaced, as both reports depend on comparing the state before
  // with the state after.
  const std::map<uint32_t, std::vector<NodeRange>> mandatoryBefore = mandatoryRanges(node.rangeLocks);
  auto held = node.rangeLocks.find(sessionId);
  const bool released = held != node.rangeLocks.end() && releasesSomething(held->second, ranges);
  // A session with no ranges leaves no entry, so being present in `rangeLocks` means holding
  // something.
  if (ranges.empty()) {
    node.rangeLocks.erase(sessionId);
    node.rangeLockReportsAtGrant.erase(sessionId);
  } else {
    node.rangeLocks[sessionId] = std::move(ranges);
  }
  if (released) reportLockLocked(LockEvent::Kind::kRangeLocksChanged, inode, node, sessionId);
  if (mandatoryRanges(node.rangeLocks) != mandatoryBefore) {
    // Raised before the report, because the event carries the new id.
    ++node.mandatoryChangeId;
    // Skips session 0, which stands for no session, so the one that made the change hears of it as
    // well.
    reportLockLocked(LockEvent::Kind::kMandatoryLocksChanged, inode, node, 0);
  }
}

// Takes a session's whole-file and range locks off each node and reports what became free, so
// waiting clients can try again. Its opens are not touched here; release ends those.
void TestNamespace::dropSessionLocks(uint32_t sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [inode, node] : nodes_) {
    node.fileLockReportsAtGrant.erase(sessionId);
    if (node.fileLocks.erase(sessionId) > 0) {
      reportLockLocked(LockEvent::Kind::kFileUnlocked, inode, node, sessionId);
    }
    if (node.rangeLocks.count(sessionId) > 0) replaceRangesLocked(inode, node, sessionId, {});
  }
}

// A client lists every lock its session holds in each report, also when it holds none, and makes
// no report while it is asking about some lock. What a report leaves out the session gave up
// without the master hearing of it (an unlock that never arrived, a grant whose answer was lost):
// kept, it would keep every other client out until the session ends. But a report goes out a
// little after it is made, and a lock request made meanwhile may arrive first: a lock granted after
// the report before this one may be missing only for that reason, and the next report tells.
namespace {

// A session without an entry has sent no report yet, which counts as 0.
uint64_t reportsOf(const std::map<uint32_t, uint64_t>& reports, uint32_t sessionId) {
  auto it = reports.find(sessionId);
  return it == reports.end() ? 0 : it->second;
}

// Whether a lock granted when its session had sent `atGrant` reports was granted before the
// session's report before the one that is its `report`th.
bool grantedBeforeThePreviousReport(const std::map<uint32_t, uint64_t>& atGrant, uint32_t sessionId,
                                    uint64_t report) {
  // For a lock granted after 3 reports, report 4 gives 3 + 1 < 4, which is false, so the lock
  // survives even if left out. Report 5 gives 4 < 5, and a lock missing there is dropped.
  return reportsOf(atGrant, sessionId) + 1 < report;
}

// The bytes of `held` that `listed` covers, each in the mode it is held in.
std::vector<NodeRange> coveredBy(const std::vector<NodeRange>& held, const std::vector<NodeRange>& listed) {
  std::vector<std::pair<uint64_t, uint64_t>> cover;
  for (const NodeRange& range : listed) {
    // Empty or reversed ranges cover no byte and are left out before the merge.
    if (range.start < range.end) cover.emplace_back(range.start, range.end);
  }
  std::sort(cover.begin(), cover.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& [start, end] : cover) {
    // Touching ranges are merged as well as overlapping ones. Listed as [0,10) and [10,20), a held
    // [5,15) stays in one piece; cut in two it would differ from what is held, and
    // rangeLocksReported would replace it for nothing.
    if (!merged.empty() && start <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, end);
    } else {
      merged.emplace_back(start, end);
    }
  }
  std::vector<NodeRange> kept;
  for (const NodeRange& range : held) {
    for (const auto& [start, end] : merged) {
      const uint64_t from = std::max(range.start, start);
      const uint64_t to = std::min(range.end, end);
      // Cuts the held range down to the listed part and keeps the held flags: the report can
      // shrink a lock but not change its mode.
      if (from < to) kept.push_back(NodeRange{range.flags, from, to});
    }
  }
  return kept;
}

}  // namespace

// Compares the whole-file locks a session says it holds with those recorded here, and drops
// recorded ones the report leaves out once they are old enough. Locks listed but not recorded are
// not added.
void TestNamespace::fileLocksReported(uint32_t sessionId, const std::set<uint32_t>& inodes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the comparison, so a session's first report is number 1 and a lock granted
  // before it has 0 as its count at the grant.
  const uint64_t report = ++fileLockReports_[sessionId];
  for (auto& [inode, node] : nodes_) {
    if (node.fileLocks.count(sessionId) == 0 || inodes.count(inode) > 0 ||
        !grantedBeforeThePreviousReport(node.fileLockReportsAtGrant, sessionId, report)) {
      continue;
    }
    node.fileLocks.erase(sessionId);
    node.fileLockReportsAtGrant.erase(sessionId);
    reportLockLocked(LockEvent::Kind::kFileUnlocked, inode, node, sessionId);
  }
}

// Does for byte ranges what fileLocksReported does for whole files, but can keep part of a lock:
// only the bytes the report leaves out are given up.
void TestNamespace::rangeLocksReported(uint32_t sessionId, const std::map<uint32_t, std::vector<NodeRange>>& ranges) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t report = ++rangeLockReports_[sessionId];
  for (auto& [inode, node] : nodes_) {
    auto held = node.rangeLocks.find(sessionId);
    if (held == node.rangeLocks.end() ||
        !grantedBeforeThePreviousReport(node.rangeLockReportsAtGrant, sessionId, report)) {
      continue;
    }
    auto listed = ranges.find(inode);
    // An inode the report does not mention counts as listed with no ranges, so nothing held on it
    // is kept.
    std::vector<NodeRange> kept = listed == ranges.end() ? std::vector<NodeRange>{} : coveredBy(held->second, listed->second);
    // Unchanged ranges are not replaced, which spares the comparisons and reports of
    // replaceRangesLocked.
    if (kept != held->second) replaceRangesLocked(inode, node, sessionId, std::move(kept));
  }
}

// Walks the path one component at a time, starting at `parent` even when the path begins with a
// slash, as empty components are skipped. An empty path gives `parent` itself. Symbolic links are
// not followed: a further component below one ends in kNotADirectory. `inode` is set only on
// success.
uint8_t TestNamespace::lookup(uint32_t parent, const std::string& path, bool caseInsensitive, uint32_t& inode,
                              const NodeCaller& caller) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t current = parent;
  if (!find(current)) return ns_status::kNoSuchFile;
  size_t position = 0;
  // The limit is inclusive so that an empty last component is handled too: for "a/" the position
  // reaches 2, the size, where substr still allows an empty result, and the next round ends the
  // loop.
  while (position <= path.size()) {
    size_t end = path.find('/', position);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(position, end - position);
    position = end + 1;
    if (component.empty() || component == ".") continue;
    const Node* node = find(current);
    // Search permission is asked only of directories. For another type the request goes on to fail
    // with kNotADirectory, which tells the caller more than a refusal would.
    if (node->attributes.type == 'd' && !permits(*node, caller, node_access::kSearch)) {
      return ns_status::kPermissionDenied;
    }
    if (component == "..") {
      if (node->attributes.type != 'd') return ns_status::kNotADirectory;
      current = node->parent;
      continue;
    }
    if (component.size() > kMaxNameLength) return ns_status::kNameTooLong;
    uint32_t child = 0;
    uint8_t status = findChild(*node, component, caseInsensitive, child);
    if (status != ns_status::kOk) return status;
    current = child;
  }
  inode = current;
  return ns_status::kOk;
}

uint8_t TestNamespace::readDir(uint32_t inode, std::vector<std::pair<std::string, uint32_t>>& entries,
                               const NodeCaller& caller) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'd') return ns_status::kNotADirectory;
  if (!permits(*node, caller, node_access::kRead)) return ns_status::kPermissionDenied;
  entries.assign(node->children.begin(), node->children.end());
  return ns_status::kOk;
}

// Answers from the mode bits even when permission checks are switched off, unlike operations that
// ask permits. Only the lowest three bits of the mask count, and a mask of 0 succeeds for a node
// that exists.
uint8_t TestNamespace::access(uint32_t inode, uint32_t uid, uint32_t gid, uint8_t mask) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  return modeGrants(*node, NodeCaller{uid, gid}, mask & 7) ? ns_status::kOk : ns_status::kPermissionDenied;
}

// Switches the checks made on callers; with them off, permits lets each request pass. Rules about
// names, types and existence hold either way.
void TestNamespace::setPermissionChecks(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  permissionChecks_ = on;
}

bool TestNamespace::permits(const Node& node, const NodeCaller& caller, uint8_t wanted) const {
  return !permissionChecks_ || modeGrants(node, caller, wanted);
}

// Applies exactly one class of bits: the owner's, else the group's, else the others'. They do not
// add up, so an owner facing mode 0077 gets nothing. With 0640, a group member asking to read and
// write (6) has bits 4, and 4 & 6 is not 6, so it is refused. User 0 passes without a look at the
// mode, and stored ACLs are not consulted.
bool TestNamespace::modeGrants(const Node& node, const NodeCaller& caller, uint8_t wanted) const {
  if (caller.uid == 0) return true;
  const NodeAttributes& a = node.attributes;
  const unsigned bits = a.uid == caller.uid            ? (a.mode >> 6) & 7
                        : inGroupLocked(caller, a.gid) ? (a.mode >> 3) & 7
                                                       : a.mode & 7;
  return (bits & wanted) == wanted;
}

// The caller's own group is tried first, which saves asking the source; the source is asked by
// user id.
bool TestNamespace::inGroupLocked(const NodeCaller& caller, uint32_t gid) const {
  if (caller.gid == gid) return true;
  if (!userGroups_) return false;
  const std::vector<uint32_t> groups = userGroups_(caller.uid);
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Adding, removing or renaming an entry takes both write and search permission on the directory;
// one of them alone is refused.
uint8_t TestNamespace::checkChangeable(const Node& directory, const NodeCaller& caller) const {
  return permits(directory, caller, node_access::kWrite | node_access::kSearch) ? ns_status::kOk
                                                                                : ns_status::kPermissionDenied;
}

// In a directory with the sticky bit (01000), only the owner of the entry, the owner of the
// directory or user 0 may remove or rename the entry. It comes on top of checkChangeable and does
// not replace it.
uint8_t TestNamespace::checkSticky(const Node& directory, const Node& entry, const NodeCaller& caller) const {
  if (!permissionChecks_ || caller.uid == 0 || (directory.attributes.mode & 01000) == 0) return ns_status::kOk;
  if (entry.attributes.uid == caller.uid || directory.attributes.uid == caller.uid) return ns_status::kOk;
  return ns_status::kNotPermitted;
}

// Someone who does not own a file may link to it only if it is a regular file, they can read and
// write it, and running it would not raise their rights.
uint8_t TestNamespace::checkHardLinkSource(const Node& node, const NodeCaller& caller) const {
  if (!permissionChecks_ || caller.uid == 0 || node.attributes.uid == caller.uid) return ns_status::kOk;
  const uint16_t mode = node.attributes.mode;
  // A set-group-id file without group execute is a mandatory-lock candidate, not a privilege.
  const bool raisesPrivilege = (mode & 04000) != 0 || (mode & 02010) == 02010;
  const bool safe = node.attributes.type == 'f' && !raisesPrivilege &&
                    modeGrants(node, caller, node_access::kRead | node_access::kWrite);
  return safe ? ns_status::kOk : ns_status::kNotPermitted;
}

// Decides by the prefix of the name first: trusted.* and security.* belong to user 0 on any type
// of node. Other names need a file or a directory, and that holds for user 0 too, which is why the
// type is tested before the user.
uint8_t TestNamespace::checkXattrChange(const Node& node, const std::string& name, const NodeCaller& caller) const {
  if (!permissionChecks_) return ns_status::kOk;
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  if (name.rfind("trusted.", 0) == 0 || name.rfind("security.", 0) == 0) {
    return caller.uid == 0 ? ns_status::kOk : ns_status::kNotPermitted;
  }
  // The mode of a link or a device says who may use what it leads to, not who may tag the node.
  const uint8_t type = node.attributes.type;
  if (type != 'f' && type != 'd') return ns_status::kNotPermitted;
  if (caller.uid == 0) return ns_status::kOk;
  // In a sticky directory many users may write, so write permission is not enough here: only the
  // owner may change its attributes.
  if (type == 'd' && (node.attributes.mode & 01000) != 0 && node.attributes.uid != caller.uid) {
    return ns_status::kNotPermitted;
  }
  return modeGrants(node, caller, node_access::kWrite) ? ns_status::kOk : ns_status::kPermissionDenied;
}

// Shared by listxattr and checkXattrRead, so a name left out of the list also reads as not found
// and its existence is not given away.
bool TestNamespace::xattrHiddenFrom(const std::string& name, const NodeCaller& caller) const {
  return permissionChecks_ && caller.uid != 0 && name.rfind("trusted.", 0) == 0;
}

uint8_t TestNamespace::checkXattrRead(const Node& node, const std::string& name, const NodeCaller& caller) const {
  if (!permissionChecks_) return ns_status::kOk;
  if (xattrHiddenFrom(name, caller)) return ns_status::kAttributeNotFound;
  // Only user.* names depend on the mode; others can be read by whoever may see them.
  if (name.rfind("user.", 0) != 0) return ns_status::kOk;
  // A link or a device carries no user.* names of its own, not even for root.
  const uint8_t type = node.attributes.type;
  if (type != 'f' && type != 'd') return ns_status::kAttributeNotFound;
  return modeGrants(node, caller, node_access::kRead) ? ns_status::kOk : ns_status::kPermissionDenied;
}

uint8_t TestNamespace::checkAclChange(const Node& node, const NodeCaller& caller) const {
  if (!permissionChecks_ || caller.uid == 0 || node.attributes.uid == caller.uid) return ns_status::kOk;
  return ns_status::kNotPermitted;
}

// Changes the attributes whose bits are set: 0x02 the mode, 0x04 the user, 0x08 the group, 0x10
// and 0x20 the modification time, 0x40 and 0x80 the access time. The check covers the whole
// request before the first change, so a refused one leaves nothing half done.
uint8_t TestNamespace::setattr(uint32_t inode, uint8_t setMask, uint16_t mode, uint32_t uid, uint32_t gid,
                               uint32_t atime, uint32_t mtime, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  NodeAttributes& a = node->attributes;
  if (permissionChecks_ && caller.uid != 0) {
    const uint8_t status = checkSetattrLocked(*node, setMask, mode, uid, gid, caller);
    if (status != ns_status::kOk) return status;
  }
  if (setMask & 0x02) a.mode = mode & 07777;
  if (setMask & 0x04) a.uid = uid;
  if (setMask & 0x08) a.gid = gid;
  // A change to the current time carries both bits of that time (0x30, 0xC0) and a time field of
  // 0: the "now" bit wins over the value.
  if (setMask & 0x20) a.mtime = mtime;
  if (setMask & 0x10) a.mtime = now();
  if (setMask & 0x40) a.atime = atime;
  if (setMask & 0x80) a.atime = now();
  a.ctime = now();
  // 0x0E joins the bits for mode, user and group; a change of times alone is not reported.
  if (setMask & 0x0E) reportLocked(change_event::kPermission, chainOf(inode));
  return ns_status::kOk;
}

// Judges a setattr from a caller other than user 0; setattr lets user 0 through without asking.
// Setting an id to the value it already has is allowed, as it changes nothing.
uint8_t TestNamespace::checkSetattrLocked(const Node& node, uint8_t setMask, uint16_t mode, uint32_t uid,
                                          uint32_t gid, const NodeCaller& caller) const {
  const NodeAttributes& a = node.attributes;
  const bool owner = a.uid == caller.uid;
  const bool writer = modeGrants(node, caller, node_access::kWrite);
  // True when a time is set to a given value without its "now" bit. That is kept for the owner,
  // while setting the current time is open to anyone who may write.
  const bool explicitTime = (setMask & 0x30) == 0x20 || (setMask & 0xC0) == 0x40;
  // What the kernel sends after a write, a truncation or a chown by someone other than the owner:
  // the mode it had, less a set-user-id or set-group-id bit. A writer may have that.
  constexpr uint16_t kSetIdBits = 06000;
  const uint16_t before = a.mode & 07777;
  const uint16_t after = mode & 07777;
  // From 04755 to 0755 nothing is added and only 04000 goes, so this is true. From 04755 to 0744
  // the bits 0011 go as well, and the change is left to the owner.
  const bool dropsOnlySetIdBits = after != before && (after & ~before) == 0 && (before & ~after & ~kSetIdBits) == 0;
  if ((setMask & 0x04) && uid != a.uid) return ns_status::kNotPermitted;
  // An owner may hand a file only to a group it belongs to itself.
  if ((setMask & 0x08) && gid != a.gid && !(owner && inGroupLocked(caller, gid))) return ns_status::kNotPermitted;
  if ((setMask & 0x02) && !owner && !(writer && dropsOnlySetIdBits)) return ns_status::kNotPermitted;
  if (explicitTime && !owner) return ns_status::kNotPermitted;
  if ((setMask & 0x90) && !owner && !writer) return ns_status::kPermissionDenied;
  return ns_status::kOk;
}

uint8_t TestNamespace::readlink(uint32_t inode, std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'l') return ns_status::kInvalidArgument;
  target = node->target;
  return ns_status::kOk;
}

// Tests whether a new entry may be added under `parent`. An existing name is tested last, so
// kFileExists also says that the directory and the name are valid; create relies on that and uses
// `directory` after this status.
uint8_t TestNamespace::checkNewName(uint32_t parent, const std::string& name, Node*& directory) {
  directory = find(parent);
  if (!directory) return ns_status::kNoSuchFile;
  if (directory->attributes.type != 'd') return ns_status::kNotADirectory;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return ns_status::kInvalidArgument;
  }
  if (name.size() > kMaxNameLength) return ns_status::kNameTooLong;
  if (directory->children.count(name) != 0) return ns_status::kFileExists;
  return ns_status::kOk;
}

// Makes a node and its first entry; the parent must exist and the name must be free, as
// checkNewName ensures. Times, link count and goal are set here, whatever the given attributes say
// of the first two.
uint32_t TestNamespace::addNode(uint32_t parent, const std::string& name, const NodeAttributes& attributes) {
  const uint32_t inode = nextInode_++;
  Node node;
  node.attributes = attributes;
  node.attributes.atime = node.attributes.mtime = node.attributes.ctime = now();
  node.attributes.nlink = attributes.type == 'd' ? 2 : 1;
  node.parent = parent;
  // This reference is used again after the new node goes into nodes_, so the container must be one
  // that does not move its elements on insertion.
  Node& directory = nodes_.at(parent);
  // The goal is copied when the node is made, so setGoal on a directory affects what is created in
  // it later, not what is there already.
  node.goal = directory.goal;
  nodes_.emplace(inode, std::move(node));
  putEntry(directory, name, inode);
  // A directory starts with two links, its name and its own ".", and its ".." adds one to the
  // parent. rmdir and rename must keep this count.
  if (attributes.type == 'd') directory.attributes.nlink++;
  directory.attributes.mtime = directory.attributes.ctime = now();
  return inode;
}

// Makes a node, or answers a repeated request as if it had just made it. A session id of 0 means
// no session, and then no record is kept for a repeat.
uint8_t TestNamespace::create(uint32_t parent, const std::string& name, uint8_t type, uint16_t mode, uint32_t uid,
                              uint32_t gid, uint32_t& inode, uint32_t rdev, const NodeCaller& caller,
                              uint32_t sessionId, uint64_t link) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* directory = nullptr;
  uint8_t status = checkNewName(parent, name, directory);
  if (status == ns_status::kFileExists && sessionId != 0) {
    // The session's create done here, whose answer was lost with the link it went out on: a
    // master that took over from the one that made it knows whose it was, and answers it as made.
    auto last = lastCreates_.find(sessionId);
    // The tests run in this order for a reason: the name is known to exist, so children.at cannot
    // throw, and only when it still leads to the recorded inode is that inode looked up. A repeat
    // on the same link is not a lost answer and gets kFileExists.
    if (last != lastCreates_.end() && last->second.parent == parent && last->second.name == name &&
        last->second.link != link && directory->children.at(name) == last->second.inode &&
        nodes_.at(last->second.inode).attributes.type == type) {
      inode = last->second.inode;
      // The record serves one repeat only; another create of the same name is then refused as
      // usual.
      lastCreates_.erase(last);
      return ns_status::kOk;
    }
  }
  if (status == ns_status::kOk) status = checkChangeable(*directory, caller);
  if (status != ns_status::kOk) return status;
  NodeAttributes attributes;
  attributes.type = type;
  attributes.mode = mode & 07777;
  attributes.uid = uid;
  attributes.gid = gid;
  // A device's number travels in the upper half of the length field.
  if (type == 'b' || type == 'c') attributes.length = uint64_t{rdev} << 32;
  inode = addNode(parent, name, attributes);
  // Replaces the session's earlier record, so only its latest create can be recognised when
  // repeated.
  if (sessionId != 0) lastCreates_[sessionId] = SessionCreate{parent, name, inode, link};
  reportLocked(change_event::kCreate, chainOf(parent, name, inode));
  return ns_status::kOk;
}

uint8_t TestNamespace::symlink(uint32_t parent, const std::string& name, const std::string& target, uint32_t uid,
                               uint32_t gid, uint32_t& inode, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* directory = nullptr;
  uint8_t status = checkNewName(parent, name, directory);
  if (status == ns_status::kOk) status = checkChangeable(*directory, caller);
  if (status != ns_status::kOk) return status;
  NodeAttributes attributes;
  attributes.type = 'l';
  attributes.mode = 0777;
  attributes.uid = uid;
  attributes.gid = gid;
  // The length of a symbolic link is that of its target in bytes, as stat shows it.
  attributes.length = target.size();
  inode = addNode(parent, name, attributes);
  nodes_.at(inode).target = target;
  reportLocked(change_event::kCreate, chainOf(parent, name, inode));
  return ns_status::kOk;
}

// Adds another name for an existing node. Directories are refused, which keeps the tree free of
// cycles and gives each directory one parent.
uint8_t TestNamespace::link(uint32_t inode, uint32_t parent, const std::string& name, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type == 'd') return ns_status::kNotPermitted;
  Node* directory = nullptr;
  uint8_t status = checkNewName(parent, name, directory);
  if (status == ns_status::kOk) status = checkHardLinkSource(*node, caller);
  if (status == ns_status::kOk) status = checkChangeable(*directory, caller);
  if (status != ns_status::kOk) return status;
  putEntry(*directory, name, inode);
  node->attributes.nlink++;
  node->attributes.ctime = directory->attributes.mtime = directory->attributes.ctime = now();
  reportLocked(change_event::kCreate, chainOf(parent, name, inode));
  return ns_status::kOk;
}

// To be called after the entry is erased. A directory has just one name, so losing it is the end
// of the node whatever its link count. A file goes with its last name, unless a session has it
// open; it then stays at link count 0 until release.
void TestNamespace::dropLink(uint32_t inode) {
  Node& node = nodes_.at(inode);
  if (node.attributes.type == 'd' || --node.attributes.nlink == 0) {
    if (node.openers.empty()) eraseNodeLocked(inode);
    return;
  }
  // The names left see the change of the link count.
  node.attributes.ctime = now();
}

// The chunks are dropped before the node goes, or their reference counts would stay up and the
// release listener would not hear of them.
void TestNamespace::eraseNodeLocked(uint32_t inode) {
  auto found = nodes_.find(inode);
  if (found == nodes_.end()) return;
  for (const auto& [index, chunk] : found->second.chunks) dropChunkLocked(chunk);
  nodes_.erase(found);
}

// Counts references by chunk id and version, since files that share a chunk after a snapshot refer
// to the same pair. Each stored chunk must have one hold and one later drop.
void TestNamespace::holdChunkLocked(const NodeChunk& chunk) {
  if (chunk.chunkId != 0) ++chunkReferences_[{chunk.chunkId, chunk.version}];
}

// Takes one reference away. With the last one the version is released and the listener told.
// Unknown pairs, among them id 0, are ignored.
void TestNamespace::dropChunkLocked(const NodeChunk& chunk) {
  auto found = chunkReferences_.find({chunk.chunkId, chunk.version});
  if (found == chunkReferences_.end() || --found->second > 0) return;
  chunkReferences_.erase(found);
  // A chunk no file refers to at any version has no copies worth knowing of.
  auto next = chunkReferences_.lower_bound({chunk.chunkId, 0});
  if (next == chunkReferences_.end() || next->first.first != chunk.chunkId) copies_.erase(chunk.chunkId);
  if (releaseListener_) releaseListener_(chunk.chunkId, chunk.version);
}

// Moves a chunk to its next version on the servers that hold the current one; `cutAt` is passed on
// for a truncation. Returns false with the chunk and the records unchanged when there were holders
// and none of them followed.
bool TestNamespace::bumpVersionLocked(NodeChunk& chunk, std::optional<uint32_t> cutAt) {
  const NodeChunk old = chunk;
  // Only the servers that hold the current version get the next one: a server that missed a
  // version would carry its old part forward under the new one.
  const std::vector<NodeChunkLocation> holders = currentLocationsLocked(chunk.chunkId);
  const uint32_t next = chunk.version + 1;
  const std::vector<NodeChunkLocation> moved =
      versionListener_ ? versionListener_(chunk.chunkId, old.version, next, holders, cutAt) : holders;
  // Holders that all keep silent (paused) made nothing: the chunk stays where they hold it, rather
  // than moving to a version that no server holds.
  if (!holders.empty() && moved.empty()) return false;
  chunk.version = next;
  // The new version is held before the old one is dropped. The other way round the chunk would be
  // without references for a moment, and dropChunkLocked would forget its copies.
  holdChunkLocked(chunk);
  // Only servers that made the move are recorded at the new version. If A and B hold version 3 and
  // A alone answers, A is at 4 and B stays at 3, so currentLocationsLocked no longer offers B.
  recordCopiesLocked(chunk.chunkId, chunk.version, moved);
  dropChunkLocked(old);
  return true;
}

// Sets the chunk's current version and enters the given servers at it. Other servers keep the
// version they were last known to hold, which is how a stale copy is recognised later.
void TestNamespace::recordCopiesLocked(uint64_t chunkId, uint32_t version,
                                       const std::vector<NodeChunkLocation>& locations) {
  NodeChunkCopies& copies = copies_[chunkId];
  copies.version = version;
  for (const NodeChunkLocation& location : locations) copies.held[{location.ip, location.port}] = version;
}

// Drops the chunks from `first` to the end of the table. Passing end() does nothing; begin()
// empties the table.
void TestNamespace::eraseChunks(Node& node, std::map<uint32_t, NodeChunk>::iterator first) {
  for (auto it = first; it != node.chunks.end(); ++it) dropChunkLocked(it->second);
  node.chunks.erase(first, node.chunks.end());
}

void TestNamespace::setChunkReleaseListener(ChunkReleaseListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseListener_ = std::move(listener);
}

uint32_t TestNamespace::chunkReferences(uint64_t chunkId, uint32_t version) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = chunkReferences_.find({chunkId, version});
  return found == chunkReferences_.end() ? 0 : found->second;
}

// Moves an entry, replacing what the destination name leads to if the types allow it. All the
// refusals come before the first change, so a failed rename leaves both directories as they were.
uint8_t TestNamespace::rename(uint32_t sourceParent, const std::string& sourceName, uint32_t destinationParent,
                              const std::string& destinationName, uint32_t& inode, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* source = find(sourceParent);
  Node* destination = find(destinationParent);
  if (!source || !destination) return ns_status::kNoSuchFile;
  if (source->attributes.type != 'd' || destination->attributes.type != 'd') return ns_status::kNotADirectory;
  for (const Node* directory : {source, destination}) {
    const uint8_t status = checkChangeable(*directory, caller);
    if (status != ns_status::kOk) return status;
  }
  if (destinationName.size() > kMaxNameLength) return ns_status::kNameTooLong;
  if (destinationName.empty() || destinationName == "." || destinationName == "..") {
    return ns_status::kInvalidArgument;
  }
  auto it = source->children.find(sourceName);
  if (it == source->children.end()) return ns_status::kNoSuchFile;
  const uint32_t moved = it->second;
  uint8_t sticky = checkSticky(*source, nodes_.at(moved), caller);
  if (sticky != ns_status::kOk) return sticky;
  // Built before the entry moves, since the event must show the place the node came from.
  std::vector<std::pair<uint32_t, std::string>> from = chainOf(sourceParent, sourceName, moved);
  // A directory must not move below itself.
  for (uint32_t ancestor = destinationParent;; ancestor = nodes_.at(ancestor).parent) {
    if (ancestor == moved) return ns_status::kInvalidArgument;
    if (ancestor == kRootInode) break;
  }
  auto existing = destination->children.find(destinationName);
  if (existing != destination->children.end()) {
    // Both names already lead to the same node, as with two hard links: the request succeeds and
    // both names stay.
    if (existing->second == moved) {
      inode = moved;
      return ns_status::kOk;
    }
    Node& victim = nodes_.at(existing->second);
    sticky = checkSticky(*destination, victim, caller);
    if (sticky != ns_status::kOk) return sticky;
    const bool movedIsDirectory = nodes_.at(moved).attributes.type == 'd';
    if (victim.attributes.type == 'd') {
      if (!movedIsDirectory) return ns_status::kIsADirectory;
      // This also keeps the source directory from being replaced by its own child: it still holds
      // the entry being moved, so it is not empty.
      if (!victim.children.empty()) return ns_status::kDirectoryNotEmpty;
      // The replaced directory's ".." goes. If a directory takes its place, the increment below
      // makes up for it.
      destination->attributes.nlink--;
    } else if (movedIsDirectory) {
      return ns_status::kNotADirectory;
    }
    const uint32_t victimInode = existing->second;
    eraseEntry(*destination, destinationName);
    dropLink(victimInode);
  }
  eraseEntry(*source, sourceName);
  putEntry(*destination, destinationName, moved);
  Node& node = nodes_.at(moved);
  if (node.attributes.type == 'd') {
    // Within one directory the decrement and the increment cancel out, so no special case is
    // needed.
    source->attributes.nlink--;
    destination->attributes.nlink++;
    node.parent = destinationParent;
  }
  const uint32_t time = now();
  node.attributes.ctime = time;
  for (Node* directory : {source, destination}) directory->attributes.mtime = directory->attributes.ctime = time;
  inode = moved;
  reportLocked(change_event::kMoveFrom, std::move(from));
  reportLocked(change_event::kMoveTo, chainOf(destinationParent, destinationName, moved));
  return ns_status::kOk;
}

uint8_t TestNamespace::findEntry(uint32_t parent, const std::string& name, Node*& directory,
                                 uint32_t& inode) {
  directory = find(parent);
  if (!directory) return ns_status::kNoSuchFile;
  return findChild(*directory, name, false, inode);
}

// Removes a name that is not a directory's. The node itself goes only if dropLink finds no other
// name and no opener.
uint8_t TestNamespace::unlink(uint32_t parent, const std::string& name, bool dryRun, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* directory = nullptr;
  uint32_t inode = 0;
  uint8_t status = findEntry(parent, name, directory, inode);
  if (status == ns_status::kOk) status = checkChangeable(*directory, caller);
  if (status == ns_status::kOk) status = checkSticky(*directory, nodes_.at(inode), caller);
  if (status != ns_status::kOk) return status;
  if (nodes_.at(inode).attributes.type == 'd') return ns_status::kNotPermitted;
  // A dry run stops after the last check, so it gives the status a real removal would get and
  // changes nothing.
  if (dryRun) return ns_status::kOk;
  reportLocked(change_event::kDelete, chainOf(parent, name, inode));
  eraseEntry(*directory, name);
  directory->attributes.mtime = directory->attributes.ctime = now();
  dropLink(inode);
  return ns_status::kOk;
}

// Removes an empty directory. The emptiness check matters beyond the status: erasing a directory
// with children would leave nodes that no path leads to.
uint8_t TestNamespace::rmdir(uint32_t parent, const std::string& name, bool dryRun, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* directory = nullptr;
  uint32_t inode = 0;
  uint8_t status = findEntry(parent, name, directory, inode);
  if (status == ns_status::kOk) status = checkChangeable(*directory, caller);
  if (status == ns_status::kOk) status = checkSticky(*directory, nodes_.at(inode), caller);
  if (status != ns_status::kOk) return status;
  const Node& node = nodes_.at(inode);
  if (node.attributes.type != 'd') return ns_status::kNotADirectory;
  if (!node.children.empty()) return ns_status::kDirectoryNotEmpty;
  if (dryRun) return ns_status::kOk;
  reportLocked(change_event::kDelete, chainOf(parent, name, inode));
  eraseEntry(*directory, name);
  directory->attributes.nlink--;
  directory->attributes.mtime = directory->attributes.ctime = now();
  eraseNodeLocked(inode);
  return ns_status::kOk;
}

// Copies a node and, by recursion, what lies below it, and returns the new inode. New nodes get
// fresh times and the goal of their new parent; opens and locks stay with the source. A file with
// two names in the tree becomes two separate files.
uint32_t TestNamespace::copySubtree(uint32_t source, uint32_t destinationParent, const std::string& name) {
  // A copy by value, so the loops below do not depend on the source node while new nodes are
  // added.
  const Node original = nodes_.at(source);
  const uint32_t copy = addNode(destinationParent, name, original.attributes);
  Node& node = nodes_.at(copy);
  node.target = original.target;
  node.xattrs = original.xattrs;
  node.acls = original.acls;
  node.attributes.length = original.attributes.length;
  // The copy refers to the source's chunks; a write to either gets a chunk of its own first.
  for (const auto& [index, chunk] : original.chunks) {
    NodeChunk shared = chunk;
    // A write lock belongs to the file it was granted on; carried over, it would block writes to
    // the copy that no one could end.
    shared.lockId = shared.endedLockId = shared.lockSession = 0;
    node.chunks[index] = shared;
    // This count is what makes unshareLocked see that the chunk has more than one user.
    holdChunkLocked(shared);
  }
  for (const auto& [childName, child] : original.children) copySubtree(child, copy, childName);
  return copy;
}

// Copies a file or a whole tree under a new name without copying data. An existing destination is
// replaced only if the caller allows it and it is not a directory.
uint8_t TestNamespace::snapshot(uint32_t source, uint32_t destinationParent, const std::string& name,
                                bool canOverwrite, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!find(source)) return ns_status::kNoSuchFile;
  Node* directory = find(destinationParent);
  if (!directory) return ns_status::kNoSuchFile;
  if (directory->attributes.type != 'd') return ns_status::kNotADirectory;
  const uint8_t status = checkChangeable(*directory, caller);
  if (status != ns_status::kOk) return status;
  if (name.size() > kMaxNameLength) return ns_status::kNameTooLong;
  // A copy must not land inside what it copies.
  for (uint32_t ancestor = destinationParent;; ancestor = nodes_.at(ancestor).parent) {
    // Without this, a copy inside its own source could become part of what is still to be copied.
    // The climb ends at the root, so the root itself can be no source.
    if (ancestor == source) return ns_status::kInvalidArgument;
    if (ancestor == kRootInode) break;
  }
  auto existing = directory->children.find(name);
  if (existing != directory->children.end()) {
    if (!canOverwrite) return ns_status::kFileExists;
    if (nodes_.at(existing->second).attributes.type == 'd') return ns_status::kFileExists;
    const uint32_t victim = existing->second;
    eraseEntry(*directory, name);
    dropLink(victim);
  }
  const uint32_t copy = copySubtree(source, destinationParent, name);
  reportLocked(change_event::kCreate, chainOf(destinationParent, name, copy));
  return ns_status::kOk;
}

// Records that a session has the file open, which keeps it alive after its last name is gone and
// tells lock reports whom to address.
uint8_t TestNamespace::open(uint32_t sessionId, uint32_t inode, uint8_t flags, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type == 'd') return ns_status::kIsADirectory;
  // The open that follows a create is its creator's, whatever mode the new file got.
  const uint8_t wanted =
      (flags & 0x04) != 0 ? 0 : ((flags & 0x01) ? node_access::kRead : 0) | ((flags & 0x02) ? node_access::kWrite : 0);
  if (!permits(*node, caller, wanted)) return ns_status::kPermissionDenied;
  node->openers.insert(sessionId);
  return ns_status::kOk;
}

// Ends one recorded open of the session. A session without one gets kOk as well, so a repeated
// release does no harm.
uint8_t TestNamespace::release(uint32_t sessionId, uint32_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  auto it = node->openers.find(sessionId);
  if (it != node->openers.end()) node->openers.erase(it);
  // The last opener of a file no name leads to any more: it goes, with its chunks.
  if (node->attributes.type != 'd' && node->attributes.nlink == 0 && node->openers.empty()) eraseNodeLocked(inode);
  return ns_status::kOk;
}

// Goes through a set, so the sessions come back in ascending order and without duplicates.
std::vector<uint32_t> TestNamespace::openers(uint32_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return {};
  std::set<uint32_t> sessions(node->openers.begin(), node->openers.end());
  return std::vector<uint32_t>(sessions.begin(), sessions.end());
}

uint8_t TestNamespace::getxattr(uint32_t inode, const std::string& name, std::string& value,
                                const NodeCaller& caller) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  const uint8_t permitted = checkXattrRead(*node, name, caller);
  if (permitted != ns_status::kOk) return permitted;
  auto it = node->xattrs.find(name);
  if (it == node->xattrs.end()) return ns_status::kAttributeNotFound;
  value = it->second;
  return ns_status::kOk;
}

uint8_t TestNamespace::listxattr(uint32_t inode, std::string& list, const NodeCaller& caller) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  list.clear();
  for (const auto& entry : node->xattrs) {
    if (xattrHiddenFrom(entry.first, caller)) continue;
    list += entry.first;
    // Each name ends in a zero byte, as in "user.a\0user.b\0". It is pushed as a character,
    // because appending "\0" as a string would add nothing.
    list.push_back('\0');
  }
  return ns_status::kOk;
}

uint8_t TestNamespace::setxattr(uint32_t inode, const std::string& name, const std::string& value, uint8_t mode,
                                const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (name.empty()) return ns_status::kInvalidArgument;
  // Before the attribute is looked for: a caller who may not change it learns nothing of it.
  const uint8_t permitted = checkXattrChange(*node, name, caller);
  if (permitted != ns_status::kOk) return permitted;
  const bool exists = node->xattrs.count(name) != 0;
  // Mode 0 sets the value in any case, 1 only creates, 2 only replaces and 3 removes. Removal
  // returns from inside the switch, as the code after it stores the value.
  switch (mode) {
    case 0:
      break;
    case 1:
      if (exists) return ns_status::kFileExists;
      break;
    case 2:
      if (!exists) return ns_status::kAttributeNotFound;
      break;
    case 3:
      if (!exists) return ns_status::kAttributeNotFound;
      node->xattrs.erase(name);
      node->attributes.ctime = now();
      reportLocked(change_event::kXattr, chainOf(inode));
      return ns_status::kOk;
    default:
      return ns_status::kInvalidArgument;
  }
  node->xattrs[name] = value;
  node->attributes.ctime = now();
  reportLocked(change_event::kXattr, chainOf(inode));
  return ns_status::kOk;
}

// Stores an ACL: type 0 governs access to the node, and type 1 is accepted on directories only. A
// type 0 value also sets the permission bits, so mode and list agree.
uint8_t TestNamespace::setAcl(uint32_t inode, uint8_t type, const std::string& value, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (type > 1) return ns_status::kInvalidArgument;
  const uint8_t permitted = checkAclChange(*node, caller);
  if (permitted != ns_status::kOk) return permitted;
  if (type == 1 && node->attributes.type != 'd') return ns_status::kNotPermitted;
  const AclAsMode asMode = aclAsMode(value);
  if (type == 0 && asMode.wellFormed) {
    // The set-id and sticky bits lie outside 0777 and are kept: 04700 with an ACL worth 0755
    // becomes 04755.
    node->attributes.mode = static_cast<uint16_t>((node->attributes.mode & ~0777) | asMode.permissions);
    node->attributes.ctime = now();
  }
  // An earlier list is erased as well, since the mode now says everything; getAcl then answers
  // kAttributeNotFound.
  if (type == 0 && asMode.onlyTheMode) {
    node->acls.erase(type);
  } else {
    node->acls[type] = value;
  }
  reportLocked(change_event::kPermission, chainOf(inode));
  return ns_status::kOk;
}

uint8_t TestNamespace::getAcl(uint32_t inode, uint8_t type, std::string& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  auto it = node->acls.find(type);
  if (it == node->acls.end()) return ns_status::kAttributeNotFound;
  value = it->second;
  return ns_status::kOk;
}

// Removes only the list. Permission bits that an access ACL set before stay as they are.
uint8_t TestNamespace::deleteAcl(uint32_t inode, uint8_t type, const NodeCaller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  const uint8_t permitted = checkAclChange(*node, caller);
  if (permitted != ns_status::kOk) return permitted;
  if (node->acls.erase(type) == 0) return ns_status::kAttributeNotFound;
  reportLocked(change_event::kPermission, chainOf(inode));
  return ns_status::kOk;
}

bool TestNamespace::hasAcl(uint32_t inode, uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  return node && node->acls.count(type) != 0;
}

// Walks the tree below and including `inode` with a stack of its own. counts[0] is the number of
// nodes changed, counts[1] of those that had the mode already, counts[2] of those skipped because
// `uid` does not own them; uid 0 may change any. A file with two names in the tree is met twice,
// so it may count once as changed and once as unchanged.
uint8_t TestNamespace::setModeRecursively(uint32_t inode, uint32_t uid, uint16_t mode, uint32_t counts[3]) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!find(inode)) return ns_status::kNoSuchFile;
  counts[0] = counts[1] = counts[2] = 0;
  std::vector<uint32_t> pending{inode};
  while (!pending.empty()) {
    const uint32_t current = pending.back();
    Node& node = nodes_.at(current);
    pending.pop_back();
    if (uid != 0 && node.attributes.uid != uid) {
      counts[2]++;
    } else if ((node.attributes.mode & 07777) == (mode & 07777)) {
      counts[1]++;
    } else {
      node.attributes.mode = mode & 07777;
      counts[0]++;
      reportLocked(change_event::kPermission, chainOf(current));
    }
    // Children are visited even when their directory was skipped, since they may belong to the
    // caller.
    for (const auto& child : node.children) pending.push_back(child.second);
  }
  return ns_status::kOk;
}

void TestNamespace::setQuota(const NodeQuota& quota) {
  std::lock_guard<std::mutex> lock(mutex_);
  quotas_[{quota.ownerType, quota.ownerId}] = quota;
}

// An owner without a quota gets a default one with its type and id filled in, so callers need no
// separate "not found" case.
NodeQuota TestNamespace::quota(uint8_t ownerType, uint32_t ownerId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = quotas_.find({ownerType, ownerId});
  if (it != quotas_.end()) return it->second;
  NodeQuota empty;
  empty.ownerType = ownerType;
  empty.ownerId = ownerId;
  return empty;
}

// Grants a lock on the whole file or refuses at once; it does not wait. A session's own lock is no
// obstacle, so it can change between shared and exclusive. If sessions 1 and 2 both hold it shared
// and 1 asks for exclusive, 2 stands in the way and 1 keeps its shared lock.
uint8_t TestNamespace::lockFile(uint32_t sessionId, uint32_t inode, bool shared) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  for (const auto& [holder, holderShared] : node->fileLocks) {
    if (holder != sessionId && !(shared && holderShared)) return ns_status::kAlreadyLocked;
  }
  node->fileLocks[sessionId] = shared;
  // Remembers how many reports the session had sent, which fileLocksReported needs to tell a lock
  // given up from one too new to be listed.
  node->fileLockReportsAtGrant[sessionId] = reportsOf(fileLockReports_, sessionId);
  return ns_status::kOk;
}

// Unlocking what is not locked succeeds without an event, so a repeated unlock is harmless.
uint8_t TestNamespace::unlockFile(uint32_t sessionId, uint32_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  node->fileLockReportsAtGrant.erase(sessionId);
  if (node->fileLocks.erase(sessionId) > 0) {
    reportLockLocked(LockEvent::Kind::kFileUnlocked, inode, *node, sessionId);
  }
  return ns_status::kOk;
}

// `ranges` is the full list the session wants to hold, not an addition; an empty list gives up all
// its ranges on the file. Each range is checked before anything is replaced, so a refusal leaves
// the old ones in force.
uint8_t TestNamespace::updateRangeLocks(uint32_t sessionId, uint32_t inode, const std::vector<NodeRange>& ranges) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  for (const NodeRange& wanted : ranges) {
    if (wanted.start > wanted.end) return ns_status::kInvalidArgument;
    for (const auto& [holder, held] : node->rangeLocks) {
      if (holder == sessionId) continue;
      for (const NodeRange& range : held) {
        if (conflict(wanted, range)) return ns_status::kAlreadyLocked;
      }
    }
  }
  // Must come before the replacement: with an empty list replaceRangesLocked erases this entry
  // again, and written afterwards it would stay behind without a lock.
  node->rangeLockReportsAtGrant[sessionId] = reportsOf(rangeLockReports_, sessionId);
  replaceRangesLocked(inode, *node, sessionId, ranges);
  return ns_status::kOk;
}

// Returns the first range of another session that stands in the way, whole and not cut to the
// overlap. An unknown inode gives the same answer as no conflict.
std::optional<NodeRange> TestNamespace::conflictingRange(uint32_t sessionId, uint32_t inode,
                                                         const NodeRange& wanted) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return std::nullopt;
  for (const auto& [holder, held] : node->rangeLocks) {
    if (holder == sessionId) continue;
    for (const NodeRange& range : held) {
      if (conflict(wanted, range)) return range;
    }
  }
  return std::nullopt;
}

std::vector<NodeLock> TestNamespace::locks(uint32_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NodeLock> result;
  const Node* node = find(inode);
  if (!node) return result;
  for (const auto& [holder, shared] : node->fileLocks) {
    // A whole-file lock has no bytes to name, so it is listed with the range 0 to 0, and flag 1
    // for shared or 0 for exclusive.
    result.push_back(NodeLock{inode, holder, NodeRange{shared ? 1u : 0u, 0, 0}});
  }
  for (const auto& [holder, held] : node->rangeLocks) {
    for (const NodeRange& range : held) result.push_back(NodeLock{inode, holder, range});
  }
  return result;
}

// Returns the chunk at an index and makes it if there is none. A new chunk takes the file's goal
// as its own placement for good; without a goal it follows the common locations, even when those
// change later.
NodeChunk& TestNamespace::chunkFor(Node& node, uint32_t index) {
  auto it = node.chunks.find(index);
  if (it != node.chunks.end()) return it->second;
  NodeChunk chunk;
  chunk.chunkId = nextChunkId_++;
  if (!node.goal.empty()) ownLocations_[chunk.chunkId] = node.goal;
  holdChunkLocked(chunk);
  // Nothing of it exists yet: every server it is placed on that is up makes its first version.
  recordCopiesLocked(chunk.chunkId, chunk.version, availableLocked(placedLocked(chunk.chunkId)));
  return node.chunks[index] = chunk;
}

// Gives a file a chunk id of its own when others refer to the same chunk, so a write does not show
// up in their data. With two references to (7,3) and 9 as the next free id, this file's chunk
// becomes (9,3) and the other reference stays on (7,3).
void TestNamespace::unshareLocked(NodeChunk& chunk) {
  auto references = chunkReferences_.find({chunk.chunkId, chunk.version});
  if (references == chunkReferences_.end() || references->second <= 1) return;
  // The count was at least 2, so it stays above 0 and no release has to be reported.
  --references->second;
  const uint64_t sourceId = chunk.chunkId;
  chunk.chunkId = nextChunkId_++;
  holdChunkLocked(chunk);
  auto own = ownLocations_.find(sourceId);
  if (own != ownLocations_.end()) ownLocations_[chunk.chunkId] = own->second;
  const std::vector<NodeChunkLocation> holders = currentLocationsLocked(sourceId);
  recordCopiesLocked(chunk.chunkId, chunk.version,
                     copyListener_ ? copyListener_(sourceId, chunk.version, chunk.chunkId, chunk.version, holders)
                                   : holders);
}

void TestNamespace::setChunkCopyListener(ChunkCopyListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  copyListener_ = std::move(listener);
}

void TestNamespace::setChunkLockTime(Clock& clock, std::chrono::nanoseconds lockTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the address is kept, so the clock must live as long as it is used here.
  lockClock_ = &clock;
  lockTime_ = lockTime;
}

// Tells whether a write to this index must fail because no server can take it:
// kNotEnoughChunkservers when a chunk still to be made has no placement that is up, kChunkLost
// when servers hold the current version but none of them can be reached.
uint8_t TestNamespace::versionHoldersAwayLocked(const Node& node, uint32_t index) const {
  auto it = node.chunks.find(index);
  if (it == node.chunks.end()) {
    const std::vector<NodeChunkLocation>& placed = node.goal.empty() ? locations_ : node.goal;
    return !placed.empty() && availableLocked(placed).empty() ? ns_status::kNotEnoughChunkservers : ns_status::kOk;
  }
  const uint64_t chunkId = it->second.chunkId;
  auto copies = copies_.find(chunkId);
  if (chunkId == 0 || copies == copies_.end()) return ns_status::kOk;
  // Only a chunk some server holds can be lost; one placed nowhere (write locks without locations)
  // is written as before.
  const bool held = std::any_of(copies->second.held.begin(), copies->second.held.end(),
                                [&](const auto& copy) { return copy.second == copies->second.version; });
  return held && currentLocationsLocked(chunkId).empty() ? ns_status::kChunkLost : ns_status::kOk;
}

// At the very moment of expiry the lock no longer holds. Its id stays in the chunk, though, so its
// holder can still renew or end it until another lock is granted.
bool TestNamespace::lockHeldLocked(const NodeChunk& chunk) const {
  return chunk.lockId != 0 && lockClock_->now() < chunk.lockExpiry;
}

// Gives the chunk its own id if it is shared, moves it to a new version and locks it. Unsharing
// comes first: copies are recorded with one current version per chunk id, so moving a shared chunk
// on would leave the other files at a version no server is known to hold.
bool TestNamespace::grantLockLocked(NodeChunk& chunk, uint32_t sessionId, uint64_t link) {
  const NodeChunk shared = chunk;
  unshareLocked(chunk);
  if (!bumpVersionLocked(chunk)) {
    // A refused lock changes nothing: the file keeps sharing the chunk its holders still hold, and
    // the copy made for it goes, or the file would be left on a copy no server may ever have made.
    if (chunk.chunkId != shared.chunkId) {
      dropChunkLocked(chunk);
      ownLocations_.erase(chunk.chunkId);
      chunk = shared;
      // Takes back the reference that unshareLocked gave up, so the count is again what it was
      // before the attempt.
      holdChunkLocked(chunk);
    }
    return false;
  }
  chunk.lockId = nextLockId_++;
  chunk.lockSession = sessionId;
  chunk.lockLink = link;
  chunk.lockExpiry = lockClock_->now() + lockTime_;
  return true;
}

// Marks a server as reachable or not. Its recorded copies stay, so a server that comes back with
// current versions is offered again at once.
void TestNamespace::setChunkserverAvailable(uint32_t ip, uint16_t port, bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (available) {
    unavailable_.erase({ip, port});
  } else {
    unavailable_.insert({ip, port});
  }
}

bool TestNamespace::chunkserverAvailable(uint32_t ip, uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unavailable_.count({ip, port}) == 0;
}

std::vector<NodeChunkLocation> TestNamespace::availableLocked(std::vector<NodeChunkLocation> locations) const {
  if (unavailable_.empty()) return locations;
  locations.erase(std::remove_if(locations.begin(), locations.end(),
                                 [this](const NodeChunkLocation& l) { return unavailable_.count({l.ip, l.port}) != 0; }),
                  locations.end());
  return locations;
}

void TestNamespace::setChunkVersionListener(ChunkVersionListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  versionListener_ = std::move(listener);
}

// A chunk's own placement goes before the common one. The result refers to stored data, so it must
// not be used after the placements change.
const std::vector<NodeChunkLocation>& TestNamespace::placedLocked(uint64_t chunkId) const {
  auto own = ownLocations_.find(chunkId);
  return own != ownLocations_.end() ? own->second : locations_;
}

// The servers a chunk can be read from or moved on by: placed there, up, and recorded at the
// current version. A chunk without any record of copies is taken to be on each placed server that
// is up.
std::vector<NodeChunkLocation> TestNamespace::currentLocationsLocked(uint64_t chunkId) const {
  std::vector<NodeChunkLocation> locations = availableLocked(placedLocked(chunkId));
  auto copies = copies_.find(chunkId);
  if (copies == copies_.end()) return locations;
  std::erase_if(locations, [&copies](const NodeChunkLocation& l) {
    auto held = copies->second.held.find({l.ip, l.port});
    return held == copies->second.held.end() || held->second != copies->second.version;
  });
  return locations;
}

std::optional<NodeChunkCopies> TestNamespace::chunkCopies(uint64_t chunkId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto copies = copies_.find(chunkId);
  if (copies == copies_.end()) return std::nullopt;
  return copies->second;
}

// Compares what a returning server holds with the record and returns the parts it should delete,
// sorted and without duplicates. Stale parts known here and parts the server lists are both looked
// at.
std::vector<NodeHeldChunk> TestNamespace::chunkserverReturned(uint32_t ip, uint16_t port,
                                                              const std::vector<NodeHeldChunk>& listed) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::pair<uint32_t, uint16_t> server{ip, port};
  std::set<NodeHeldChunk> drop;
  for (auto& [chunkId, copies] : copies_) {
    auto held = copies.held.find(server);
    // A server recorded at the current version is left alone. If the chunk is at 5 and this server
    // is recorded at 4, the part (chunk, 4) is to go.
    if (held == copies.held.end() || held->second == copies.version) continue;
    drop.insert(NodeHeldChunk{chunkId, held->second});
    // With its record gone the server counts as having no copy, so missingCopies can propose a new
    // one.
    copies.held.erase(held);
  }
  for (const NodeHeldChunk& part : listed) {
    auto copies = copies_.find(part.chunkId);
    bool keep = false;
    if (copies == copies_.end()) {
      // What a file refers to stays, and so does a chunk newer than the model (a volume loaded
      // from a dump older than the servers' parts): the model would lose data it cannot know of.
      keep = chunkReferences_.count({part.chunkId, part.version}) != 0 || part.chunkId >= nextChunkId_;
    } else if (part.version > copies->second.version) {
      // A version above the recorded one is kept, as it may be the only trace of newer data.
      keep = true;
    } else {
      auto held = copies->second.held.find(server);
      keep = held != copies->second.held.end() && held->second == part.version &&
             part.version == copies->second.version;
    }
    if (!keep) drop.insert(part);
  }
  return {drop.begin(), drop.end()};
}

// Lists the copies this server should receive: chunks placed on it as a standard part of which it
// lacks the current version, each with one server to copy from. A server that is down gets no
// proposals, nor is a chunk without a reachable current copy proposed.
std::vector<NodeChunkRepair> TestNamespace::missingCopies(uint32_t ip, uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NodeChunkRepair> repairs;
  if (unavailable_.count({ip, port}) != 0) return repairs;
  // A chunk locked for writing is not copied: its writes go to the lock's holders alone, so a copy
  // taken meanwhile would be counted current with part of them missing. Every lock taken later
  // moves the version on, which copyMade then refuses.
  std::set<uint64_t> locked;
  for (const auto& [inode, node] : nodes_) {
    for (const auto& [index, chunk] : node.chunks) {
      if (chunk.lockId != 0) locked.insert(chunk.chunkId);
    }
  }
  for (const auto& [chunkId, copies] : copies_) {
    if (locked.count(chunkId) != 0) continue;
    auto held = copies.held.find({ip, port});
    if (held != copies.held.end() && held->second == copies.version) continue;
    const std::vector<NodeChunkLocation>& placed = placedLocked(chunkId);
    auto target = std::find_if(placed.begin(), placed.end(), [&](const NodeChunkLocation& l) {
      return l.ip == ip && l.port == port && l.part.isStandard();
    });
    if (target == placed.end()) continue;
    // The server itself cannot come up as the source, since it was just found not to be current.
    // The first suitable one is enough.
    for (const NodeChunkLocation& source : currentLocationsLocked(chunkId)) {
      if (!source.part.isStandard()) continue;
      repairs.push_back(NodeChunkRepair{chunkId, copies.version, source, *target});
      break;
    }
  }
  return repairs;
}

// Records a finished copy only if the chunk is still at the version that was copied. If a write
// moved it from 5 to 6 meanwhile, a copy of 5 is refused and the server stays without a current
// one.
bool TestNamespace::copyMade(uint32_t ip, uint16_t port, uint64_t chunkId, uint32_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto copies = copies_.find(chunkId);
  if (copies == copies_.end() || copies->second.version != version) return false;
  copies->second.held[{ip, port}] = version;
  return true;
}

uint8_t TestNamespace::setGoal(uint32_t directory, std::vector<NodeChunkLocation> locations) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(directory);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'd') return ns_status::kNotADirectory;
  node->goal = std::move(locations);
  return ns_status::kOk;
}

uint8_t TestNamespace::readChunk(uint32_t inode, uint32_t index, uint64_t& fileLength, NodeChunk& chunk) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'f') return ns_status::kInvalidArgument;
  fileLength = node->attributes.length;
  auto it = node->chunks.find(index);
  // An index without a chunk is a hole and not an error: the zeroed chunk tells the reader so.
  chunk = it == node->chunks.end() ? NodeChunk{0, 0, 0} : it->second;
  return ns_status::kOk;
}

// Gives out or renews the write lock of a chunk, making the chunk if needed; a `lockId` of 0 asks
// for a new lock. The client writes to the servers and then calls writeChunkEnd, which applies the
// length.
uint8_t TestNamespace::writeChunk(uint32_t inode, uint32_t index, uint32_t lockId, uint64_t& fileLength,
                                  NodeChunk& chunk, uint32_t sessionId, uint64_t link) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'f') return ns_status::kInvalidArgument;
  const char* request = lockId == 0 ? "write lock" : "lock renewal";
  // Tested before chunkFor, so a refused write to a hole does not leave a new chunk behind.
  if (const uint8_t away = versionHoldersAwayLocked(*node, index); away != ns_status::kOk) {
    auto existing = node->chunks.find(index);
    const uint64_t chunkId = existing == node->chunks.end() ? 0 : existing->second.chunkId;
    const NodeChunkRefusal::Reason reason =
        away == ns_status::kChunkLost ? NodeChunkRefusal::Reason::kHoldersAway : NodeChunkRefusal::Reason::kPlacementsAway;
    return refused({away, request, inode, index, chunkId, 0, reason, {}},
                   chunkId != 0 ? placedLocked(chunkId) : (node->goal.empty() ? locations_ : node->goal), copies_,
                   unavailable_);
  }
  NodeChunk& stored = chunkFor(*node, index);
  const bool heldBySession =
      lockId == 0 && sessionId != 0 && stored.lockSession == sessionId && stored.lockLink != link;
  // Expiry is not asked here: a lock past its time can still be renewed if no one else took the
  // chunk, because a new grant would have changed the id.
  const bool own = stored.lockId != 0 && (stored.lockId == lockId || heldBySession);
  if (own) {
    // A lock is renewed after a failed write: whatever part of it reached a server must not stand
    // as the chunk's current copy, nor may a server that missed it, so the chunk moves on. (A
    // session asking again for a grant it never heard of wrote nothing under it.)
    if (!heldBySession && !bumpVersionLocked(stored)) {
      return refused({ns_status::kChunkLost, request, inode, index, stored.chunkId, 0, NodeChunkRefusal::Reason::kNoHolderMoved, {}},
                     placedLocked(stored.chunkId), copies_, unavailable_);
    }
    stored.lockExpiry = lockClock_->now() + lockTime_;
  } else {
    // A lock whose time ran out no longer keeps others out (its holder may be gone for good).
    if (lockHeldLocked(stored)) return ns_status::kChunkLocked;
    if (!grantLockLocked(stored, sessionId, link)) {
      return refused({ns_status::kChunkLost, request, inode, index, stored.chunkId, 0, NodeChunkRefusal::Reason::kNoHolderMoved, {}},
                     placedLocked(stored.chunkId), copies_, unavailable_);
    }
  }
  fileLength = node->attributes.length;
  chunk = stored;
  return ns_status::kOk;
}

// Ends the write lock `lockId` and applies the length the client reports. The chunk is searched
// among those of this file only, as a snapshot may refer to the same id.
uint8_t TestNamespace::writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength,
                                     bool keepMtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  for (auto& [index, chunk] : node->chunks) {
    if (chunk.chunkId != chunkId) continue;
    // The length is not applied again: a truncation since the first end must stand.
    if (chunk.lockId == 0 && lockId != 0 && chunk.endedLockId == lockId) return ns_status::kOk;
    if (chunk.lockId == 0 || chunk.lockId != lockId) return ns_status::kWrongLockId;
    // Remembered so that the same end, sent twice, is answered with success the second time.
    chunk.endedLockId = chunk.lockId;
    chunk.lockId = chunk.lockSession = 0;
    const uint64_t oldLength = node->attributes.length;
    // A write can only make the file longer: an end reporting 60 on a file of 100 bytes leaves it
    // at 100.
    node->attributes.length = std::max(node->attributes.length, fileLength);
    // A client that set the file's times while data was still on its way asks to keep them: the data
    // is older than that change, which a stat may have shown already, so the change time stays too.
    if (!keepMtime) node->attributes.mtime = node->attributes.ctime = now();
    if (node->attributes.length != oldLength) reportLocked(change_event::kLength, chainOf(inode));
    return ns_status::kOk;
  }
  return ns_status::kNoSuchChunk;
}

// Works in one of two ways. A cut inside an existing chunk only locks that chunk and returns the
// lock in `lockId`; the length changes when the client calls truncateEnd. Any other change of
// length is done here at once, and `lockId` stays 0.
uint8_t TestNamespace::truncate(uint32_t inode, uint64_t length, uint64_t& oldLength, uint32_t& lockId,
                                uint32_t sessionId, uint64_t link) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'f') return ns_status::kInvalidArgument;
  oldLength = node->attributes.length;
  lockId = 0;
  const uint64_t chunkSize = uint64_t{1} << chunkSizeBits_;
  // With 16 chunk size bits a chunk has 65536 bytes, so a length of 70000 falls into chunk 1, at
  // offset 4464.
  const uint32_t index = static_cast<uint32_t>(length >> chunkSizeBits_);
  auto it = node->chunks.find(index);
  if (length < oldLength && length % chunkSize != 0 && it != node->chunks.end()) {
    NodeChunk& chunk = it->second;
    if (sessionId != 0 && chunk.lockId != 0 && chunk.lockSession == sessionId && chunk.lockLink != link) {
      // The answer to the session's truncation was lost with its master: the lock is its own.
      chunk.lockLink = link;
      chunk.lockExpiry = lockClock_->now() + lockTime_;
      lockId = chunk.lockId;
      return ns_status::kOk;
    }
    if (lockHeldLocked(chunk)) return ns_status::kChunkLocked;
    // Moved on with every holder away, the chunk would be at a version no server holds.
    if (versionHoldersAwayLocked(*node, index) != ns_status::kOk) {
      return refused({ns_status::kChunkLost, "truncation", inode, index, chunk.chunkId, 0, NodeChunkRefusal::Reason::kHoldersAway, {}},
                     placedLocked(chunk.chunkId), copies_, unavailable_);
    }
    if (!grantLockLocked(chunk, sessionId, link)) {
      return refused({ns_status::kChunkLost, "truncation", inode, index, chunk.chunkId, 0, NodeChunkRefusal::Reason::kNoHolderMoved, {}},
                     placedLocked(chunk.chunkId), copies_, unavailable_);
    }
    lockId = chunk.lockId;
    return ns_status::kOk;
  }
  node->attributes.length = length;
  // Past the last 32-bit index no chunk goes: the first one gone would wrap to index 0.
  const uint64_t firstGone = (length + chunkSize - 1) >> chunkSizeBits_;
  eraseChunks(*node, firstGone > std::numeric_limits<uint32_t>::max()
                         ? node->chunks.end()
                         : node->chunks.lower_bound(static_cast<uint32_t>(firstGone)));
  node->attributes.mtime = node->attributes.ctime = now();
  if (length != oldLength) reportLocked(change_event::kLength, chainOf(inode));
  return ns_status::kOk;
}

// Second half of a truncation inside a chunk: has the servers cut the chunk, then drops the chunks
// behind it and sets the length. `length` must be the one given to truncate, as the locked chunk
// is found from it.
uint8_t TestNamespace::truncateEnd(uint32_t inode, uint64_t length, uint32_t lockId) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  const uint32_t index = static_cast<uint32_t>(length >> chunkSizeBits_);
  auto it = node->chunks.find(index);
  if (it == node->chunks.end()) return ns_status::kWrongLockId;
  // A client whose master failed over before answering sends the end again to the new master: an
  // end of a lock given out that would change nothing (the chunk free, the file at that length)
  // has happened, and is answered as such.
  if (it->second.lockId == 0 && lockId != 0 && lockId < nextLockId_ && node->attributes.length == length) {
    return ns_status::kOk;
  }
  if (it->second.lockId == 0 || it->second.lockId != lockId) return ns_status::kWrongLockId;
  // The client wrote zeros only over the stripe of the new end; the servers drop the rest of the
  // chunk, or a later growth of the file would bring it back.
  NodeChunk& chunk = it->second;
  // Moved on with every holder away, the chunk would be at a version no server holds.
  if (versionHoldersAwayLocked(*node, index) != ns_status::kOk) {
    return refused({ns_status::kChunkLost, "truncation end", inode, index, chunk.chunkId, 0, NodeChunkRefusal::Reason::kHoldersAway, {}},
                   placedLocked(chunk.chunkId), copies_, unavailable_);
  }
  const uint64_t chunkSize = uint64_t{1} << chunkSizeBits_;
  // The mask leaves the offset within the chunk: 70000 & 65535 is 4464. If no holder follows, the
  // lock and the old length stay, so the client can send the end again.
  if (!bumpVersionLocked(chunk, static_cast<uint32_t>(length & (chunkSize - 1)))) {
    return refused({ns_status::kChunkLost, "truncation end", inode, index, chunk.chunkId, 0, NodeChunkRefusal::Reason::kNoHolderMoved, {}},
                   placedLocked(chunk.chunkId), copies_, unavailable_);
  }
  chunk.lockId = chunk.lockSession = 0;
  node->attributes.length = length;
  // Starts after `index`, as the chunk that was cut still holds the end of the file.
  eraseChunks(*node, node->chunks.upper_bound(index));
  node->attributes.mtime = node->attributes.ctime = now();
  reportLocked(change_event::kLength, chainOf(inode));
  return ns_status::kOk;
}

uint8_t TestNamespace::exchangeData(uint32_t lhs, uint32_t rhs) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* a = find(lhs);
  Node* b = find(rhs);
  if (!a || !b) return ns_status::kNoSuchFile;
  if (a->attributes.type != 'f' || b->attributes.type != 'f') return ns_status::kInvalidArgument;
  // Only the owner of each reference changes, not the number of them, so the reference counts need
  // no update. Locks move along with their chunks.
  std::swap(a->chunks, b->chunks);
  std::swap(a->attributes.length, b->attributes.length);
  // Equal lengths mean that neither file changed its length, so there is nothing to report.
  if (a->attributes.length != b->attributes.length) {
    reportLocked(change_event::kLength, chainOf(lhs));
    reportLocked(change_event::kLength, chainOf(rhs));
  }
  return ns_status::kOk;
}

std::vector<NodeChunkLocation> TestNamespace::chunkLocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locations_;
}

// Changes the placement of chunks that have none of their own, existing ones too. A server new to
// the list still does not count as current for a chunk with recorded copies until it is recorded
// at that version.
void TestNamespace::setChunkLocations(std::vector<NodeChunkLocation> locations) {
  std::lock_guard<std::mutex> lock(mutex_);
  locations_ = std::move(locations);
}

std::vector<NodeChunkLocation> TestNamespace::chunkLocations(uint64_t chunkId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentLocationsLocked(chunkId);
}

// A positive number withholds the locations that many times, a negative one until this is called
// again, and 0 stops it.
void TestNamespace::withholdWriteLocations(int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  withheldWriteLocations_ = times;
}

bool TestNamespace::takeWithheldWriteLocations() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (withheldWriteLocations_ == 0) return false;
  // Only positive numbers count down, which is what makes a negative one last.
  if (withheldWriteLocations_ > 0) --withheldWriteLocations_;
  return true;
}

// Chunks already stored keep their index, which would then stand for other offsets, so this should
// be set before files have chunks.
void TestNamespace::setChunkSizeBits(uint8_t bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunkSizeBits_ = bits;
}

uint8_t TestNamespace::chunkSizeBits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunkSizeBits_;
}

// Sets the length alone: chunks and times stay, and no event is sent. It lets a test have a file
// whose length does not match its chunks.
uint8_t TestNamespace::setLength(uint32_t inode, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'f') return ns_status::kInvalidArgument;
  node->attributes.length = length;
  return ns_status::kOk;
}

// Makes a hole at an index while the length stays. An index without a chunk is a success as well.
uint8_t TestNamespace::removeChunk(uint32_t inode, uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'f') return ns_status::kInvalidArgument;
  auto found = node->chunks.find(index);
  if (found != node->chunks.end()) {
    dropChunkLocked(found->second);
    node->chunks.erase(found);
  }
  return ns_status::kOk;
}

// Puts a chunk with a chosen id and version into a file, with the servers that hold it. Id 0 is
// refused because it stands for no chunk.
uint8_t TestNamespace::placeChunk(uint32_t inode, uint32_t index, const NodeChunk& chunk,
                                  std::vector<NodeChunkLocation> locations) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'f' || chunk.chunkId == 0) return ns_status::kInvalidArgument;
  NodeChunk placed = chunk;
  placed.lockId = placed.endedLockId = placed.lockSession = 0;
  // Held before the chunk it replaces is dropped. When the same id and version is placed again,
  // the count would otherwise fall to 0 and the release listener be told of a chunk still in use.
  holdChunkLocked(placed);
  auto existing = node->chunks.find(index);
  if (existing != node->chunks.end()) dropChunkLocked(existing->second);
  node->chunks[index] = placed;
  // The test's servers hold what it placed, up or not.
  copies_.erase(chunk.chunkId);
  recordCopiesLocked(chunk.chunkId, chunk.version, locations);
  ownLocations_[chunk.chunkId] = std::move(locations);
  // Keeps later chunks from getting an id already taken: after id 500 is placed, the next one is
  // at least 501.
  nextChunkId_ = std::max(nextChunkId_, chunk.chunkId + 1);
  return ns_status::kOk;
}

// A session has at most one subscription per inode; a second one replaces the first, so a change
// is not matched twice.
uint8_t TestNamespace::subscribe(const NodeSubscription& subscription) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!find(subscription.inode)) return ns_status::kNoSuchFile;
  for (NodeSubscription& existing : subscriptions_) {
    if (existing.sessionId == subscription.sessionId && existing.inode == subscription.inode) {
      existing = subscription;
      return ns_status::kOk;
    }
  }
  subscriptions_.push_back(subscription);
  return ns_status::kOk;
}

uint8_t TestNamespace::unsubscribe(uint32_t sessionId, uint32_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const NodeSubscription& s) {
    return s.sessionId == sessionId && s.inode == inode;
  });
  if (it == subscriptions_.end()) return ns_status::kNoSuchFile;
  subscriptions_.erase(it);
  return ns_status::kOk;
}

std::vector<NodeSubscription> TestNamespace::subscriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscriptions_;
}

uint8_t TestNamespace::setSpecialIds(uint32_t inode, uint32_t value, std::vector<uint32_t> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'd') return ns_status::kNotADirectory;
  node->specialIds[value] = std::move(ids);
  return ns_status::kOk;
}

// A value that was not set gives an empty list and success; only an unknown inode is an error.
uint8_t TestNamespace::specialIds(uint32_t inode, uint32_t value, std::vector<uint32_t>& ids) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  auto it = node->specialIds.find(value);
  ids = it == node->specialIds.end() ? std::vector<uint32_t>{} : it->second;
  return ns_status::kOk;
}

uint8_t TestNamespace::setSubtreeFlags(uint32_t inode, uint64_t first, uint64_t second) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  // The first value selects the bits to change, the second gives them.
  node->subtreeFlags = (node->subtreeFlags & ~first) | (second & first);
  return ns_status::kOk;
}

uint8_t TestNamespace::subtreeFlags(uint32_t inode, uint64_t& flags) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  flags = node->subtreeFlags;
  return ns_status::kOk;
}

// Gives a file its one object link. Name and key are built from the inode, so inode 42 gets
// "link-42" and "objects/42", and a test can predict them.
uint8_t TestNamespace::createObjectLink(uint32_t inode, uint64_t value, std::vector<std::string> metadata,
                                        NodeObjectLink& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (node->attributes.type != 'f') return ns_status::kInvalidArgument;
  if (node->objectLink) return ns_status::kFileExists;
  NodeObjectLink created;
  created.name = "link-" + std::to_string(inode);
  created.key = "objects/" + std::to_string(inode);
  created.metadata = std::move(metadata);
  created.value = value;
  node->objectLink = created;
  link = created;
  return ns_status::kOk;
}

uint8_t TestNamespace::objectLink(uint32_t inode, NodeObjectLink& link) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (!node->objectLink) return ns_status::kNoSuchFile;
  link = *node->objectLink;
  return ns_status::kOk;
}

uint8_t TestNamespace::deleteObjectLink(uint32_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node || !node->objectLink) return ns_status::kNoSuchFile;
  node->objectLink.reset();
  // A stub is defined by its link, since makeStub demands one, so the mark must go along with it.
  node->stub = false;
  return ns_status::kOk;
}

// Collects the links of the node itself and of what lies below it. An unknown inode gives an empty
// list, and a file with two names in the tree is listed twice.
std::vector<NodeObjectLink> TestNamespace::objectLinksBelow(uint32_t inode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NodeObjectLink> result;
  std::vector<uint32_t> pending{inode};
  while (!pending.empty()) {
    const Node* node = find(pending.back());
    pending.pop_back();
    if (!node) continue;
    if (node->objectLink) result.push_back(*node->objectLink);
    for (const auto& child : node->children) pending.push_back(child.second);
  }
  return result;
}

// Drops a file's chunks once it has an object link and marks it, which flagsOf shows as
// kInObjectStorage. The length stays, so the file still shows its size though its chunks are gone.
uint8_t TestNamespace::makeStub(uint32_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(inode);
  if (!node) return ns_status::kNoSuchFile;
  if (!node->objectLink) return ns_status::kInvalidArgument;
  node->stub = true;
  eraseChunks(*node, node->chunks.begin());
  return ns_status::kOk;
}

// Adds up the lengths of files, not what chunks take up: holes count in full, and so does each
// copy that shares chunks after a snapshot.
uint64_t TestNamespace::usedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t used = 0;
  for (const auto& entry : nodes_) {
    if (entry.second.attributes.type == 'f') used += entry.second.attributes.length;
  }
  return used;
}

// Counts the root too, and files without a name that a session still has open.
uint32_t TestNamespace::inodeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(nodes_.size());
}

}  // namespace qar::testbed
