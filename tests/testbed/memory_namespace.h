// An in-memory namespace (inodes with attributes, directory entries, symbolic-link targets) that
// answers the metadata operations of a test master through its OperationTable.
#ifndef QAR_TESTS_TESTBED_MEMORY_NAMESPACE_H_
#define QAR_TESTS_TESTBED_MEMORY_NAMESPACE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/operation_table.h"
#include "testbed/wire_cursor.h"

// The attributes of one node, as the attribute pack carries them.
struct MemoryNodeAttributes {
  char type = 'f';  // 'f', 'd', 'l', 'b', 'c', 'q', 's'
  uint16_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint32_t ctime = 0;
  uint32_t nlink = 1;
  uint64_t length = 0;
};

// Owns the nodes; inode 1 is the root directory. Thread-safe: every operation takes the
// namespace's mutex, so handlers installed on a server's table may run on any connection
// thread. Requests that cannot be decoded throw WireFormatError (the server then closes the
// link); everything else is answered, failures by a status. No permission checks are made:
// every caller is treated as the owner.
//
// Answers: 402 fsStats, 404 access, 428 getDir (with "." and ".." first), 4407 lookupPath
// (version 2 replies), 410 setattr, 412 readlink, 414 symlink, 1416 mknod, 1418 mkdir,
// 420/4424 unlink, 422/4426 rmdir, 4420 canUnlink, 4422 canRmdir, 424/4428 rename, 430 open,
// 4430 sharingOpen, 4600 release, 4602 updateAccess.
class MemoryNamespace {
 public:
  static constexpr uint32_t kRootInode = 1;

  MemoryNamespace();

  // Registers the handlers of every answered operation on `table` (replacing earlier ones).
  // The namespace must outlive the table's use of them.
  void install(OperationTable& table);

  // Time stamps given to new and changed nodes; 0 (default) means the wall clock.
  void setFixedTime(uint32_t seconds);
  // Answer attribute packs in the older 35-byte form instead of the newer 47-byte one.
  void setLegacyAttributes(bool legacy);

  // Fixture helpers; paths are absolute, parents must exist. Return the new inode, or the
  // status that the equivalent request would have been answered with.
  uint32_t makeDirectory(const std::string& path, uint16_t mode = 0755);
  uint32_t makeFile(const std::string& path, uint64_t length = 0, uint16_t mode = 0644);
  uint32_t makeSymlink(const std::string& path, const std::string& target);
  std::optional<uint32_t> resolve(const std::string& path) const;
  std::optional<MemoryNodeAttributes> attributes(uint32_t inode) const;
  // Names in a directory, in listing order ("." and ".." left out).
  std::vector<std::string> list(uint32_t inode) const;

  // Writes one attribute pack (either form) of `a`; exposed for golden tests.
  static void writeAttributes(WireWriter& out, const MemoryNodeAttributes& a, bool legacy);

 private:
  struct Node {
    MemoryNodeAttributes attributes;
    uint32_t parent = kRootInode;
    std::map<std::string, uint32_t> entries;  // directories
    std::string target;                       // symbolic links
  };

  uint32_t now() const;
  Node* node(uint32_t inode);
  const Node* node(uint32_t inode) const;
  // Walks `path` from `start`; status 3 or 2 on failure.
  uint8_t walk(uint32_t start, const std::string& path, uint32_t& inode) const;
  uint8_t create(uint32_t parent, const std::string& name, char type, uint16_t mode, uint32_t uid,
                 uint32_t gid, uint32_t& inode);
  uint8_t remove(uint32_t parent, const std::string& name, bool directory, bool dryRun);
  uint8_t rename(uint32_t fromParent, const std::string& fromName, uint32_t toParent,
                 const std::string& toName, uint32_t& inode);
  uint32_t makeAt(const std::string& path, char type, uint16_t mode);
  void nodeInfo(WireWriter& out, uint32_t inode) const;
  void attributesOf(WireWriter& out, uint32_t inode) const;

  mutable std::mutex mutex_;
  std::map<uint32_t, Node> nodes_;
  uint32_t nextInode_ = 2;
  uint32_t fixedTime_ = 0;
  bool legacyAttributes_ = false;
};

#endif  // QAR_TESTS_TESTBED_MEMORY_NAMESPACE_H_
