// The in-memory metadata of a test master: inodes with attributes, directory entries, symbolic
// links, extended attributes, ACLs, quotas, open files, whole-file and range locks, chunks with
// versions, locations and write locks, subtree settings and object-storage links. It knows nothing
// of the wire: metadata_handlers.h decodes requests into calls of this model and encodes its
// answers.
#ifndef QAR_TESTS_TESTBED_MASTER_TEST_NAMESPACE_H_
#define QAR_TESTS_TESTBED_MASTER_TEST_NAMESPACE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "qar_common/core/clock.h"

namespace qar::testbed {

// Statuses the model answers with (the master's status codes).
namespace ns_status {
constexpr uint8_t kOk = 0;
constexpr uint8_t kNotPermitted = 1;
constexpr uint8_t kNotADirectory = 2;
constexpr uint8_t kNoSuchFile = 3;
constexpr uint8_t kPermissionDenied = 4;
constexpr uint8_t kFileExists = 5;
constexpr uint8_t kInvalidArgument = 6;
constexpr uint8_t kDirectoryNotEmpty = 7;
constexpr uint8_t kChunkLost = 8;
constexpr uint8_t kChunkLocked = 11;
constexpr uint8_t kNotEnoughChunkservers = 12;
constexpr uint8_t kNoSuchChunk = 13;
constexpr uint8_t kIsADirectory = 19;
constexpr uint8_t kAttributeNotFound = 38;
constexpr uint8_t kNotSupported = 39;
constexpr uint8_t kWrongLockId = 47;
constexpr uint8_t kNameTooLong = 53;
constexpr uint8_t kAlreadyLocked = 60;
}  // namespace ns_status

// Attributes of one node as the master reports them. `type` is a letter: 'f' file, 'd' directory,
// 'l' symbolic link, 'c' and 'b' devices, 'q' FIFO, 's' socket. `flags` is what the 47-byte pack
// carries; the model works it out whenever it hands attributes out.
struct NodeAttributes {
  static constexpr uint64_t kNoExtendedAttributes = 0x01;  // no xattr and no ACL
  static constexpr uint64_t kInObjectStorage = 0x02;       // a stub: its data went to object storage

  uint8_t type = 'f';
  uint16_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint32_t ctime = 0;
  uint32_t nlink = 1;
  uint64_t length = 0;
  uint64_t flags = 0;
  bool operator==(const NodeAttributes&) const = default;
};

// Who asks: the uid and gid a request carries. Root (uid 0), the default of every call a test makes
// on the model directly, passes every permission check.
struct NodeCaller {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Permission bits a check asks for, as in a mode's owner, group and other triplets.
namespace node_access {
constexpr uint8_t kRead = 4;
constexpr uint8_t kWrite = 2;
constexpr uint8_t kSearch = 1;  // execute, on a directory: may look names up in it
}  // namespace node_access

// One chunkserver location of a chunk copy or part.
struct NodeChunkLocation {
  uint32_t ip = 0x7F000001;
  uint16_t port = 9422;
  ChunkPart part;  // the standard copy unless set
};

struct NodeChunk {
  uint64_t chunkId = 0;
  uint32_t version = 1;
  uint32_t lockId = 0;  // 0: not locked
  // The lock given back last. A client whose master failed over before answering sends the end of
  // a lock again to the new master; that end has already happened and is answered as such.
  uint32_t endedLockId = 0;
  // The session that holds the lock (0: none known) and the link its grant went out on.
  uint32_t lockSession = 0;
  uint64_t lockLink = 0;
  // When the lock stops keeping others out, on the model's clock (see setChunkLockTime).
  Clock::TimePoint lockExpiry{};
};

// A version of a chunk that a chunkserver holds, lists or is to drop.
struct NodeHeldChunk {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  auto operator<=>(const NodeHeldChunk&) const = default;
};

// What the master knows of a chunk's copies: the chunk's current version and the version each
// chunkserver (ip, port) holds. Only a server that holds the current version is a location of the
// chunk (of reads and of write locks) and is given the chunk's next version; one that missed a
// version keeps its entry at the old one until it comes back and is told to drop it.
struct NodeChunkCopies {
  uint32_t version = 0;
  std::map<std::pair<uint32_t, uint16_t>, uint32_t> held;
  bool operator==(const NodeChunkCopies&) const = default;
};

// A copy of a chunk that a chunkserver lacks: its part at `target` is to be made from the same
// part at `source`, which holds the chunk at `version`.
struct NodeChunkRepair {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  NodeChunkLocation source;
  NodeChunkLocation target;
};

// A byte-range lock as the lock messages carry it: bit 0 of flags = shared.
struct NodeRange {
  uint32_t flags = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool shared() const { return (flags & 1) != 0; }
  bool operator==(const NodeRange&) const = default;
};

struct NodeLock {
  uint32_t inode = 0;
  uint32_t sessionId = 0;
  NodeRange range;  // whole-file locks: start and end 0
};

// What a change of locks tells the sessions that have the inode open; the master turns it into its
// notices (lock_notices.h).
struct LockEvent {
  enum class Kind {
    kFileUnlocked,           // a whole-file lock went
    kRangeLocksChanged,      // a session's ranges shrank or went
    kMandatoryLocksChanged,  // the inode's mandatory ranges changed
  };
  Kind kind = Kind::kFileUnlocked;
  uint32_t inode = 0;
  std::vector<uint32_t> sessions;  // who is told, ascending
  // kMandatoryLocksChanged: the inode's change number (from 1) and its mandatory ranges by session.
  uint64_t changeId = 0;
  std::map<uint32_t, std::vector<NodeRange>> mandatory;
};

// Called with every lock event, under the model's lock; must not call the model.
using LockEventListener = std::function<void(const LockEvent&)>;

struct NodeQuota {
  uint8_t ownerType = 0;
  uint32_t ownerId = 0;
  uint64_t values[6] = {0, 0, 0, 0, 0, 0};
};

// Where a file's data lives in object storage, and the link's record as kept by the model.
struct NodeObjectLink {
  std::string name;                   // link name
  std::string key;                    // object key
  std::vector<std::string> metadata;  // the five S3 metadata strings
  uint64_t value = 0;
};

struct NodeSubscription {
  uint32_t sessionId = 0;
  uint32_t inode = 0;
  uint16_t events = 0;
  uint16_t flags = 0;
  bool operator==(const NodeSubscription&) const = default;
};

// Event bits of a change, as subscriptions select them and notifications carry them.
namespace change_event {
constexpr uint16_t kCreate = 0x01;      // create, mkdir, mknod, symlink, link, snapshot
constexpr uint16_t kDelete = 0x02;      // unlink, rmdir
constexpr uint16_t kPermission = 0x04;  // mode, owner, group, ACL
constexpr uint16_t kLength = 0x08;      // length
constexpr uint16_t kMoveFrom = 0x10;    // rename, on the source
constexpr uint16_t kMoveTo = 0x20;      // rename, on the target
constexpr uint16_t kXattr = 0x40;       // extended attributes
}  // namespace change_event

// One change of the model. `chain` names the changed entry by the path it was reached by: the
// root first (name empty), then every directory down to the entry itself (inode, name in its
// parent). `subscriptions` are those whose node lies on the chain.
struct NodeChange {
  uint16_t events = 0;
  uint32_t originSession = 0;  // 0: not a client session (the test, as another client)
  std::vector<std::pair<uint32_t, std::string>> chain;
  std::vector<NodeSubscription> subscriptions;
  uint32_t inode() const { return chain.empty() ? 0 : chain.back().first; }
};

// Called when a chunk gets a new version (a write lock, its renewal, a two-step truncation and its
// end take it), with the locations that hold the old one, under the model's lock; must not call the
// model. A master tells those chunkservers to make the new version from the old one; a test world
// does the same for its own. With `cutAt` (the end of a two-step truncation, whose new end falls in
// the chunk) the new version keeps only the chunk's first cutAt bytes: what lay past the new end
// must not come back when the file grows again. Returns the locations that now hold the new
// version: one not reached (stopped, paused) or refusing keeps the old version and is no location
// of the chunk from then on.
using ChunkVersionListener = std::function<std::vector<NodeChunkLocation>(
    uint64_t chunkId, uint32_t oldVersion, uint32_t version, const std::vector<NodeChunkLocation>& locations,
    std::optional<uint32_t> cutAt)>;

// Called when a version of a chunk loses its last reference (its file deleted, truncated below it,
// a new version taken, a chunk replaced or removed), under the model's lock; must not call the
// model. A master has its chunkservers free that version; a test world does the same for its own.
using ChunkReleaseListener = std::function<void(uint64_t chunkId, uint32_t version)>;

// Called when a chunk that several files shared (a snapshot shares its source's chunks) is about to
// be written for one of them: the writer gets chunk `chunkId` at `version`, a copy of `sourceId` at
// `sourceVersion`, which the others keep. A master has the chunkservers at `locations` duplicate
// the chunk. Under the model's lock; must not call the model. Returns the locations that made the
// copy: only they hold the new chunk.
using ChunkCopyListener = std::function<std::vector<NodeChunkLocation>(
    uint64_t sourceId, uint32_t sourceVersion, uint64_t chunkId, uint32_t version,
    const std::vector<NodeChunkLocation>& locations)>;

// The groups a uid belongs to besides the gid its requests carry, as a master's user database
// gives them (a request carries one gid). Called under the model's lock; must not call the model.
using UserGroupSource = std::function<std::vector<uint32_t>(uint32_t uid)>;

// The seconds since the epoch that the model stamps its changes with.
using NodeTimeSource = std::function<uint32_t()>;

// Called with every change, under the model's lock (so in the order the changes happened); must
// not call the model.
using NodeChangeListener = std::function<void(const NodeChange&)>;

// Names the client session on whose behalf the current thread changes the model, until its end.
// The request handlers set one per request; a change made outside any has origin 0.
class ChangeOriginScope {
 public:
  explicit ChangeOriginScope(uint32_t sessionId);
  ~ChangeOriginScope();
  ChangeOriginScope(const ChangeOriginScope&) = delete;
  ChangeOriginScope& operator=(const ChangeOriginScope&) = delete;
  static uint32_t current();

 private:
  uint32_t previous_;
};

// Owns the whole model. Thread-safe: every operation takes the model's mutex. Operations return a
// status (ns_status) and fill their results only on kOk; nothing throws except std::bad_alloc.
// Inode 1 is the root directory, owned by uid 0 with mode 0777.
//
// Permissions (once setPermissionChecks(true)): the operations that take a NodeCaller check as a
// master does, by the mode bits of
// the owner, the owning group (the caller's gid or one of its groups, setUserGroupSource) or the
// others (the first that matches the caller); uid 0 passes. A
// lookup needs search on every directory it walks through, a listing read on the directory;
// creating, linking, removing and renaming need write and search on each directory changed, and in
// a sticky directory (mode 01000) removing or renaming an entry is for the entry's or the
// directory's owner only; an open needs read or write as its flags ask, except the open that
// follows a create (flag 0x04); setattr lets only the owner change the mode, the group (to one the
// caller is in) or set explicit times, anyone with write permission set the times to now or take
// the set-user-id and set-group-id bits away (the kernel asks that after a write by someone other
// than the owner, and on a truncation or chown), and only root change the owner. A hard link of a
// node the caller does not own needs a regular file without the set-user-id bit (nor set-group-id
// with group execute) that the caller may read and write: a user may not pin another's file under
// a name of his (protected hard links). Setting or removing an extended attribute named
// "trusted.*" or "security.*" is root's; any other name (user.* and the rest) goes only on regular
// files and directories (for root too), needs write permission on the node, and on a sticky
// directory is for its owner only; setting or deleting an ACL is the owner's. Refusals are
// kPermissionDenied, or kNotPermitted for what only the owner or root may do.
//
// Times as a master keeps them: a new entry (create, mknod, mkdir, symlink, link, snapshot), a
// removed one (unlink, rmdir) and a rename set the modification and change times of each directory
// changed; link, a rename and setattr set the node's change time, and a name gone (unlink, a rename
// over it) that of the node when other names of it remain.
class TestNamespace {
 public:
  static constexpr uint32_t kRootInode = 1;
  static constexpr uint32_t kMaxNameLength = 255;
  // The chunk size of a new namespace: 2^26 bytes.
  static constexpr uint32_t kChunkSizeBits = 26;

  TestNamespace();

  // Attributes and lookups.
  uint8_t attributes(uint32_t inode, NodeAttributes& out) const;
  uint8_t lookup(uint32_t parent, const std::string& path, bool caseInsensitive, uint32_t& inode,
                 const NodeCaller& caller = {}) const;
  // Entries of a directory in name order.
  uint8_t readDir(uint32_t inode, std::vector<std::pair<std::string, uint32_t>>& entries,
                  const NodeCaller& caller = {}) const;
  // Makes the permission checks above (off at first: the callers of a test of the client's layers
  // are whoever it needs, owners or not); a LocalCluster, the world a client mounts, makes them.
  void setPermissionChecks(bool on);
  // Replaces the source of the callers' other groups (null: a caller is in its gid alone).
  void setUserGroupSource(UserGroupSource source);
  // Replaces the clock of the times the model stamps (null: the system's clock).
  void setTimeSource(NodeTimeSource source);
  // The access request is always answered from the mode bits.
  uint8_t access(uint32_t inode, uint32_t uid, uint32_t gid, uint8_t mask) const;
  // setMask: 0x02 mode, 0x04 owner, 0x08 group, 0x20 mtime, 0x10 mtime to now, 0x40 atime, 0x80
  // atime to now (the "now" bit wins where both bits of a time are set).
  uint8_t setattr(uint32_t inode, uint8_t setMask, uint16_t mode, uint32_t uid, uint32_t gid, uint32_t atime,
                  uint32_t mtime, const NodeCaller& caller = {});
  uint8_t readlink(uint32_t inode, std::string& target) const;

  // Namespace changes; each gives the new (or moved) node's inode. A block or character device keeps
  // `rdev`, which its attributes carry in the upper 32 bits of the length.
  // The caller of create and symlink is the new node's owner (uid, gid); the check is the caller's.
  // A create by a session on a link (`sessionId`, `link`) is remembered, the session's last one
  // only: the same session asking for the same entry again on another link is the request whose
  // answer died with the master that made it (the client asks the next master again after a
  // failover) and gets the node it made, once, where another caller gets kFileExists.
  uint8_t create(uint32_t parent, const std::string& name, uint8_t type, uint16_t mode, uint32_t uid, uint32_t gid,
                 uint32_t& inode, uint32_t rdev = 0, const NodeCaller& caller = {}, uint32_t sessionId = 0,
                 uint64_t link = 0);
  uint8_t symlink(uint32_t parent, const std::string& name, const std::string& target, uint32_t uid, uint32_t gid,
                  uint32_t& inode, const NodeCaller& caller = {});
  uint8_t link(uint32_t inode, uint32_t parent, const std::string& name, const NodeCaller& caller = {});
  uint8_t rename(uint32_t sourceParent, const std::string& sourceName, uint32_t destinationParent,
                 const std::string& destinationName, uint32_t& inode, const NodeCaller& caller = {});
  uint8_t unlink(uint32_t parent, const std::string& name, bool dryRun, const NodeCaller& caller = {});
  uint8_t rmdir(uint32_t parent, const std::string& name, bool dryRun, const NodeCaller& caller = {});
  // The copy shares the source's chunks (see ChunkCopyListener for what a write to one does).
  uint8_t snapshot(uint32_t source, uint32_t destinationParent, const std::string& name, bool canOverwrite,
                   const NodeCaller& caller = {});

  // Open files of sessions. flags: 0x01 read, 0x02 write, 0x04 just created by this client.
  uint8_t open(uint32_t sessionId, uint32_t inode, uint8_t flags = 0, const NodeCaller& caller = {});
  uint8_t release(uint32_t sessionId, uint32_t inode);
  std::vector<uint32_t> openers(uint32_t inode) const;

  // Extended attributes: mode 0 create or replace, 1 create only, 2 replace only, 3 remove.
  // Other users than root read as Linux lets them: trusted.* is not there for them, user.* needs
  // read permission.
  uint8_t getxattr(uint32_t inode, const std::string& name, std::string& value, const NodeCaller& caller = {}) const;
  // The names, each followed by a NUL; trusted.* names only for root.
  uint8_t listxattr(uint32_t inode, std::string& list, const NodeCaller& caller = {}) const;
  uint8_t setxattr(uint32_t inode, const std::string& name, const std::string& value, uint8_t mode,
                   const NodeCaller& caller = {});

  // ACLs by type (0 access, 1 default), kept as the value of their extended attribute.
  uint8_t setAcl(uint32_t inode, uint8_t type, const std::string& value, const NodeCaller& caller = {});
  uint8_t getAcl(uint32_t inode, uint8_t type, std::string& value) const;
  uint8_t deleteAcl(uint32_t inode, uint8_t type, const NodeCaller& caller = {});
  bool hasAcl(uint32_t inode, uint8_t type) const;
  // Recursive chmod of a subtree with the given mode bits; counts changed, unchanged, refused.
  uint8_t setModeRecursively(uint32_t inode, uint32_t uid, uint16_t mode, uint32_t counts[3]);

  // Quotas.
  void setQuota(const NodeQuota& quota);
  NodeQuota quota(uint8_t ownerType, uint32_t ownerId) const;

  // Whole-file locks (BSD). A conflicting request gets kAlreadyLocked.
  uint8_t lockFile(uint32_t sessionId, uint32_t inode, bool shared);
  uint8_t unlockFile(uint32_t sessionId, uint32_t inode);
  // Replaces a session's ranges on an inode, unless one conflicts with another session's.
  uint8_t updateRangeLocks(uint32_t sessionId, uint32_t inode, const std::vector<NodeRange>& ranges);
  // A range of another session conflicting with `range`, if any.
  std::optional<NodeRange> conflictingRange(uint32_t sessionId, uint32_t inode, const NodeRange& range) const;
  std::vector<NodeLock> locks(uint32_t inode) const;
  // Drops every whole-file and range lock of the session, as when it ended, with the events that
  // gives. Its open files stay.
  void dropSessionLocks(uint32_t sessionId);
  // A session's periodic report of the whole-file locks it holds (their inodes) and of its range
  // locks (inode -> ranges): what the session holds here and no longer lists goes, with the events
  // that gives, and a range set shrinks to the bytes listed. A report never grants: what it lists
  // and the session does not hold, and the mode it names, change nothing. A lock granted or changed
  // after the session's report before this one is left alone: the session may have made this report
  // before it was granted and sent it after its request.
  void fileLocksReported(uint32_t sessionId, const std::set<uint32_t>& inodes);
  void rangeLocksReported(uint32_t sessionId, const std::map<uint32_t, std::vector<NodeRange>>& ranges);
  // Lock events from now on: after an unlock, a shrunk range set or a session's dropped locks,
  // kFileUnlocked or kRangeLocksChanged to the inode's other openers; after a change of the
  // inode's mandatory ranges (flag bit 2), kMandatoryLocksChanged to all its openers, the holder
  // included. Removal waits for a call in progress.
  uint64_t addLockListener(LockEventListener listener);
  void removeLockListener(uint64_t id);

  // Chunks. Chunk size is 2^chunkSizeBits(): truncation and a test's file layouts follow it; tests
  // set it (17 to 20 make chunks of 2 to 16 blocks) to what the master announces, before files exist.
  void setChunkSizeBits(uint8_t bits);
  uint8_t chunkSizeBits() const;
  uint64_t chunkSize() const { return uint64_t{1} << chunkSizeBits(); }
  // Sets a file's length as a test wants it, chunks untouched (data past them reads as zeros).
  uint8_t setLength(uint32_t inode, uint64_t length);
  // Forgets chunk `index` of the file: it reads as a hole (chunk id 0) from then on.
  uint8_t removeChunk(uint32_t inode, uint32_t index);
  uint8_t readChunk(uint32_t inode, uint32_t index, uint64_t& fileLength, NodeChunk& chunk) const;
  // Locks (creating when needed) a chunk for writing; lockId 0 asks for a new lock. A session that
  // asks with lockId 0, on another link, for a chunk that it holds already gets its lock back: the
  // link that the grant went out on died before the answer reached it (a master failed over), and
  // the request came again. On the same link the chunk is locked, as for anyone else. While every
  // server that holds the chunk's current version is unavailable, or when none of them makes the
  // next version (the version listener's answer: paused ones never answer), the lock or its renewal
  // is refused (kChunkLost), and so is a new chunk's while every server it would be placed on is
  // (kNotEnoughChunkservers): clients retry both, and the chunk never moves to a version that no
  // server holds.
  uint8_t writeChunk(uint32_t inode, uint32_t index, uint32_t lockId, uint64_t& fileLength, NodeChunk& chunk,
                     uint32_t sessionId = 0, uint64_t link = 0);
  // keepMtime: the write leaves the modification time alone (the request's mode byte 1).
  uint8_t writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength,
                        bool keepMtime = false);
  // Truncation: when the new end falls inside an existing chunk and shrinks the file, that chunk is
  // locked and lockId is set (two-step); otherwise the length changes at once and lockId is 0. The
  // lock is the session's, given out on `link`: the same session asking again on another link (its
  // master failed over before the answer came) gets the lock it holds. The end of a two-step
  // truncation (after the client wrote zeros over the stripe the new end falls in) gives the chunk
  // its next version cut at the new end (see ChunkVersionListener); when no server holding the chunk
  // makes it, the end is refused (kChunkLost) and the lock stays, for the client to end it again.
  uint8_t truncate(uint32_t inode, uint64_t length, uint64_t& oldLength, uint32_t& lockId, uint32_t sessionId = 0,
                   uint64_t link = 0);
  uint8_t truncateEnd(uint32_t inode, uint64_t length, uint32_t lockId);
  uint8_t exchangeData(uint32_t lhs, uint32_t rhs);
  // The locations of every chunk that has none of its own.
  std::vector<NodeChunkLocation> chunkLocations() const;
  void setChunkLocations(std::vector<NodeChunkLocation> locations);
  // The locations of one chunk: its own, else the common ones; those on unavailable chunkservers
  // and those that do not hold the chunk's current version (see NodeChunkCopies) left out.
  std::vector<NodeChunkLocation> chunkLocations(uint64_t chunkId) const;
  // What the model knows of a chunk's copies; none for a chunk it does not track.
  std::optional<NodeChunkCopies> chunkCopies(uint64_t chunkId) const;
  // A chunkserver that comes back (started again, resumed, found again) with the chunk versions it
  // `listed`: what it is to drop. That is every version the model does not count it as holding at
  // the chunk's current version (one the chunk moved past while the server was away, one no file
  // refers to), and every stale version the model counted it as holding, which it forgets: the
  // server is no location of those chunks until it holds their current version again. A version
  // newer than the model knows of, or a chunk id it has not given out yet, stays.
  std::vector<NodeHeldChunk> chunkserverReturned(uint32_t ip, uint16_t port, const std::vector<NodeHeldChunk>& listed);
  // The copies a chunkserver lacks of the chunks whose locations name it as a standard copy, each
  // with an available server that holds the current version, so that the chunk gets back to its
  // goal; a chunk locked for writing is left until its lock ends. copyMade records a copy made:
  // false (and nothing recorded) when the chunk moved on meanwhile, so that the copy is stale and is
  // to be dropped.
  std::vector<NodeChunkRepair> missingCopies(uint32_t ip, uint16_t port) const;
  bool copyMade(uint32_t ip, uint16_t port, uint64_t chunkId, uint32_t version);
  // A directory's goal: where the new chunks of files below it lie. Files and directories made in
  // it afterwards take its goal (renamed ones keep their own); a chunk takes its file's goal when
  // it is made. Empty: the common locations. Gives kNoSuchFile or kNotADirectory.
  uint8_t setGoal(uint32_t directory, std::vector<NodeChunkLocation> locations);
  // Replaces the listener of chunk versions (null: none).
  void setChunkVersionListener(ChunkVersionListener listener);
  // Replaces the listener of released chunk versions (null: none). A new version is reported to the
  // version listener before the old one is released.
  void setChunkReleaseListener(ChunkReleaseListener listener);
  // How many chunk entries of files name this version of the chunk.
  uint32_t chunkReferences(uint64_t chunkId, uint32_t version) const;
  // Replaces the listener of chunk copies (null: none).
  void setChunkCopyListener(ChunkCopyListener listener);
  // Write locks are timed on `clock` (which must outlive the model; the real clock by default) and
  // last `lockTime` (120 s by default): once that has passed, anyone may lock the chunk afresh. Until
  // then, and afterwards as long as nobody else has, the holder may renew or end its lock.
  void setChunkLockTime(Clock& clock, std::chrono::nanoseconds lockTime);
  // The master's view of a chunkserver: one found stopped or unreachable is named in no location
  // (of reads or of new write locks) until it is available again. All are available at first.
  void setChunkserverAvailable(uint32_t ip, uint16_t port, bool available);
  bool chunkserverAvailable(uint32_t ip, uint16_t port) const;
  // The next `times` write locks (-1: every one) name no locations, as when every holder is gone;
  // takeWithheldWriteLocations() tells one lock whether it is among them.
  void withholdWriteLocations(int times);
  bool takeWithheldWriteLocations();
  // Makes `chunk` (unlocked) chunk `index` of file `inode`, at `locations`: a test's chunk whose
  // data its chunkservers hold. New chunks get larger ids afterwards.
  uint8_t placeChunk(uint32_t inode, uint32_t index, const NodeChunk& chunk,
                     std::vector<NodeChunkLocation> locations);

  // Change subscriptions. A session subscribing again to the same node replaces its record.
  uint8_t subscribe(const NodeSubscription& subscription);
  uint8_t unsubscribe(uint32_t sessionId, uint32_t inode);
  std::vector<NodeSubscription> subscriptions() const;
  // Every later change goes to the listener (see NodeChangeListener) until it is removed; removal
  // waits for a call in progress.
  uint64_t addChangeListener(NodeChangeListener listener);
  void removeChangeListener(uint64_t id);

  // Subtree settings.
  uint8_t setSpecialIds(uint32_t inode, uint32_t value, std::vector<uint32_t> ids);
  uint8_t specialIds(uint32_t inode, uint32_t value, std::vector<uint32_t>& ids) const;
  uint8_t setSubtreeFlags(uint32_t inode, uint64_t first, uint64_t second);
  uint8_t subtreeFlags(uint32_t inode, uint64_t& flags) const;

  // Object-storage links.
  uint8_t createObjectLink(uint32_t inode, uint64_t value, std::vector<std::string> metadata, NodeObjectLink& link);
  uint8_t objectLink(uint32_t inode, NodeObjectLink& link) const;
  uint8_t deleteObjectLink(uint32_t inode);
  std::vector<NodeObjectLink> objectLinksBelow(uint32_t inode) const;
  uint8_t makeStub(uint32_t inode);

  // Volume figures.
  uint64_t usedBytes() const;
  uint32_t inodeCount() const;

  // What a master keeps of its volume across a restart, and what the shadow that takes over from it
  // gets (test_namespace_dump.cc): the tree with attributes, links, extended attributes, ACLs,
  // chunks (the whole record: version, write lock with its holder, the time it has left and the
  // lock ended last) with their own locations and the version each chunkserver holds
  // (NodeChunkCopies), goals, quotas, object links, the next inode, chunk and lock ids, and what the
  // sessions hold: open files, whole-file and range locks, subscriptions, each one's last create.
  // What the world sets (common locations, listeners, checks, clocks) is not kept. load() replaces
  // all that with a dump's (the links of chunk locks and creates forgotten: they died with the
  // process that dumped it), dropping the files removed while open that nobody holds open any more
  // (their chunks go to the release listener); it throws WireFormatError for bytes that are not a
  // dump and leaves the model as it was then.
  std::vector<uint8_t> dump() const;
  void load(const std::vector<uint8_t>& bytes);

 private:
  struct Node {
    NodeAttributes attributes;
    uint32_t parent = 0;
    std::map<std::string, uint32_t> children;  // changed through putEntry and eraseEntry only
    // The names of `children` by the inode they name, so that a node's name in its parent is found
    // without a walk of the whole directory.
    std::map<uint32_t, std::set<std::string>> namesByInode;
    std::string target;
    std::map<std::string, std::string> xattrs;
    std::map<uint8_t, std::string> acls;
    std::map<uint32_t, NodeChunk> chunks;
    std::map<uint32_t, bool> fileLocks;                     // session -> shared
    std::map<uint32_t, std::vector<NodeRange>> rangeLocks;  // session -> ranges
    // Session -> how many reports of the kind it had sent when its lock was last granted or changed.
    std::map<uint32_t, uint64_t> fileLockReportsAtGrant;
    std::map<uint32_t, uint64_t> rangeLockReportsAtGrant;
    uint64_t mandatoryChangeId = 0;                         // of the last kMandatoryLocksChanged
    std::multiset<uint32_t> openers;
    std::map<uint32_t, std::vector<uint32_t>> specialIds;
    uint64_t subtreeFlags = 0;
    std::optional<NodeObjectLink> objectLink;
    bool stub = false;
    std::vector<NodeChunkLocation> goal;  // empty: the common locations
  };

  // A session's last create, until the session creates again or asks for it again on another link.
  struct SessionCreate {
    uint32_t parent = 0;
    std::string name;
    uint32_t inode = 0;
    uint64_t link = 0;
  };

  // A directory's entry `name` names `inode` from now on (replacing what it named) or is gone.
  static void putEntry(Node& directory, const std::string& name, uint32_t inode);
  static void eraseEntry(Node& directory, const std::string& name);
  Node* find(uint32_t inode);
  const Node* find(uint32_t inode) const;
  uint8_t findChild(const Node& directory, const std::string& name, bool caseInsensitive, uint32_t& inode) const;
  // The directory `parent` and its entry `name` (case-sensitive); mutex_ held.
  uint8_t findEntry(uint32_t parent, const std::string& name, Node*& directory, uint32_t& inode);
  uint32_t addNode(uint32_t parent, const std::string& name, const NodeAttributes& attributes);
  void dropLink(uint32_t inode);
  // Removes a node with its chunk references. mutex_ held.
  void eraseNodeLocked(uint32_t inode);
  // A chunk entry of a file now names `chunk` (hold), or no longer does (drop: the last reference
  // gone is reported to the release listener). Every change of a node's chunks goes through these.
  // mutex_ held.
  void holdChunkLocked(const NodeChunk& chunk);
  void dropChunkLocked(const NodeChunk& chunk);
  // Removes the node's chunk entries from `first` on. mutex_ held.
  void eraseChunks(Node& node, std::map<uint32_t, NodeChunk>::iterator first);
  // A chunk entry takes its next version (cut at `cutAt` bytes, see ChunkVersionListener): reported,
  // then the old one dropped. False, and nothing changed, when servers hold the chunk and none of
  // them made the next version. mutex_ held.
  bool bumpVersionLocked(NodeChunk& chunk, std::optional<uint32_t> cutAt = std::nullopt);
  uint32_t copySubtree(uint32_t source, uint32_t destinationParent, const std::string& name);
  uint8_t checkNewName(uint32_t parent, const std::string& name, Node*& directory);
  // Whether the caller has every bit of `wanted` (node_access) on the node.
  // modeGrants whatever the checks; permits only while they are on. mutex_ held.
  bool modeGrants(const Node& node, const NodeCaller& caller, uint8_t wanted) const;
  // Whether the caller is in group `gid`. mutex_ held.
  bool inGroupLocked(const NodeCaller& caller, uint32_t gid) const;
  // The checks of setattr for a caller other than root; kOk when it may. mutex_ held.
  uint8_t checkSetattrLocked(const Node& node, uint8_t setMask, uint16_t mode, uint32_t uid, uint32_t gid,
                             const NodeCaller& caller) const;
  bool permits(const Node& node, const NodeCaller& caller, uint8_t wanted) const;
  // Write and search on a directory that an entry is added to or removed from.
  uint8_t checkChangeable(const Node& directory, const NodeCaller& caller) const;
  // A sticky directory's entry may go only for its owner or the directory's.
  uint8_t checkSticky(const Node& directory, const Node& entry, const NodeCaller& caller) const;
  // Whether the caller may give the node another name (protected hard links).
  uint8_t checkHardLinkSource(const Node& node, const NodeCaller& caller) const;
  // Whether the caller may set or remove the node's extended attribute `name`.
  uint8_t checkXattrChange(const Node& node, const std::string& name, const NodeCaller& caller) const;
  // Whether the caller may read the node's extended attribute `name`, and whether he sees it at all.
  uint8_t checkXattrRead(const Node& node, const std::string& name, const NodeCaller& caller) const;
  bool xattrHiddenFrom(const std::string& name, const NodeCaller& caller) const;
  // Whether the caller may set or delete the node's ACLs: its owner and root.
  uint8_t checkAclChange(const Node& node, const NodeCaller& caller) const;
  // Whether someone's write lock on the chunk still keeps others out. mutex_ held.
  bool lockHeldLocked(const NodeChunk& chunk) const;
  // Why chunk `index` of `node` cannot take a new version now (kOk when it can): see writeChunk.
  uint8_t versionHoldersAwayLocked(const Node& node, uint32_t index) const;
  // Gives the chunk a lock of its own from now on, at its next version; false (no lock) when that
  // version could not be made (bumpVersionLocked). mutex_ held.
  bool grantLockLocked(NodeChunk& chunk, uint32_t sessionId, uint64_t link);
  // A chunk about to be written for one file stops being shared with others: that file's entry
  // gets a copy under a new id. mutex_ held.
  void unshareLocked(NodeChunk& chunk);
  // Locations left once those on unavailable chunkservers go. mutex_ held.
  std::vector<NodeChunkLocation> availableLocked(std::vector<NodeChunkLocation> locations) const;

  uint32_t now() const;
  NodeChunk& chunkFor(Node& node, uint32_t index);
  uint64_t flagsOf(const Node& node) const;
  // The chain of `inode` reached through directory `parent` under `name`; of the root alone when
  // `inode` is the root. mutex_ held.
  std::vector<std::pair<uint32_t, std::string>> chainOf(uint32_t parent, const std::string& name,
                                                        uint32_t inode) const;
  // The chain of a node by its recorded parent (hard-linked files: the parent they were made in).
  std::vector<std::pair<uint32_t, std::string>> chainOf(uint32_t inode) const;
  // Replaces (empty: drops) a session's ranges on a node and tells the lock listeners what that
  // changed. mutex_ held.
  void replaceRangesLocked(uint32_t inode, Node& node, uint32_t sessionId, std::vector<NodeRange> ranges);
  void reportLockLocked(LockEvent::Kind kind, uint32_t inode, const Node& node, uint32_t skippedSession);
  // Where a chunk is placed: its own locations, else the common ones. mutex_ held.
  const std::vector<NodeChunkLocation>& placedLocked(uint64_t chunkId) const;
  // The available locations that hold the chunk's current version. mutex_ held.
  std::vector<NodeChunkLocation> currentLocationsLocked(uint64_t chunkId) const;
  // The chunk's copies are `locations`, at `version`, from now on. mutex_ held.
  void recordCopiesLocked(uint64_t chunkId, uint32_t version, const std::vector<NodeChunkLocation>& locations);
  // Tells the listeners. mutex_ held.
  void reportLocked(uint16_t events, std::vector<std::pair<uint32_t, std::string>> chain);

  mutable std::mutex mutex_;
  std::map<uint32_t, Node> nodes_;
  uint32_t nextInode_ = 2;
  uint64_t nextChunkId_ = 1;
  uint8_t chunkSizeBits_ = kChunkSizeBits;
  uint32_t nextLockId_ = 1;
  std::vector<NodeChunkLocation> locations_;
  std::map<uint64_t, std::vector<NodeChunkLocation>> ownLocations_;  // by chunk id
  std::map<uint64_t, NodeChunkCopies> copies_;                       // by chunk id, while referred to
  int withheldWriteLocations_ = 0;
  ChunkVersionListener versionListener_;
  ChunkReleaseListener releaseListener_;
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> chunkReferences_;  // (id, version) -> entries
  ChunkCopyListener copyListener_;
  Clock* lockClock_ = &realClock();
  std::chrono::nanoseconds lockTime_ = std::chrono::seconds(120);
  std::set<std::pair<uint32_t, uint16_t>> unavailable_;  // ip, port
  bool permissionChecks_ = false;
  UserGroupSource userGroups_;
  NodeTimeSource timeSource_;
  std::map<std::pair<uint8_t, uint32_t>, NodeQuota> quotas_;
  std::vector<NodeSubscription> subscriptions_;
  std::map<uint32_t, SessionCreate> lastCreates_;  // by session
  std::map<uint64_t, NodeChangeListener> listeners_;
  uint64_t nextListenerId_ = 1;
  std::map<uint64_t, LockEventListener> lockListeners_;
  // Session -> the reports of its whole-file and of its range locks received so far.
  std::map<uint32_t, uint64_t> fileLockReports_;
  std::map<uint32_t, uint64_t> rangeLockReports_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_TEST_NAMESPACE_H_
