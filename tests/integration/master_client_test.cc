// MasterClient against a test master whose in-memory namespace answers every operation: the
// sequences behave as with a real master, and the requests carry the bytes they must.
#include <gtest/gtest.h>

#include <algorithm>

#include "transport/chunkserver_connections.h"

#include "integration/master_client_fixture.h"

namespace qar {

namespace master_client_test {
namespace {

// Adds one way of opening a session to the fixture. connectSubscribedInRoot installs a routine
// before the session exists, which a client that is already connected when the test gets hold of
// it would not allow. The remaining tests use client_ after start(), or further clients from
// connect().
class MasterClientTest : public MasterClientFixture {
 protected:
  // A client that subscribes for changes in its root on every registration, its session opened.
  void connectSubscribedInRoot() {
    clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
    // The client sits on the heap behind a unique pointer, so this reference, which the routine
    // below captures too, stays valid when clients_ grows. It must not outlive the client's entry
    // in clients_.
    MasterClient& client = *clients_.back();
    // Has to come before initializeSession. A routine added after the first registration would
    // miss it, and the tests that look for exactly one subscription would find none.
    client.addRoutine(MasterConnection::kPostRegister, [&client](Socket& socket, QarVersion) {
            client.subscribeForChangesInRoot(socket, 0x1F, 9);
          })
        .keepForever();
    // The callers read ns().subscriptions() straight after this without waiting, so they rely on
    // the routine having finished by the time the session is open.
    client.initializeSession();
  }
};

// The names of a listing after the leading "." and "..".
std::vector<std::string> entryNames(const std::vector<QarDirEntry>& entries) {
  // Keeps the order in which the master listed the entries, so callers compare order as well as
  // content: ".", "..", "dir", "renamed" becomes "dir", "renamed".
  std::vector<std::string> names;
  for (const QarDirEntry& entry : entries) names.push_back(entry.name);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The condition below therefore has to guard the indexing and the erase itself when the
  // listing is too short.
  EXPECT_GE(names.size(), 2u);
  if (names.size() >= 2) {
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    names.erase(names.begin(), names.begin() + 2);
  }
  return names;
}

TEST_F(MasterClientTest, CreateLookUpListRenameRemove) {
  start();
  MasterClient& client = *client_;
  // Each step builds on the one before: the directory holds the file, the rename empties the
  // directory, and only an empty directory can be removed at the end.
  const QarNodeInfo dir = client.mkdir(kCaller, MasterClient::kVolumeRootInode, "dir", 0755, 022, false);
  EXPECT_EQ(dir.attributes.type, 'd');
  const QarNodeInfo file = client.mknod(kCaller, dir.inode, "file", 0644, 022, QarFileType::kFile, 0);
  EXPECT_EQ(file.attributes.type, 'f');
  EXPECT_EQ(file.attributes.uid, kUid);

  const QarLookupResult found = client.lookupAbsolutePath(kCaller, "/dir/file");
  EXPECT_EQ(found.inode, file.inode);
  EXPECT_EQ(found.name, "file");
  EXPECT_EQ(entryNames(client.readDir(kCaller, dir.inode)), std::vector<std::string>{"file"});

  QarFileAttributes sourceParent;
  QarFileAttributes destinationParent;
  // Starts as false so that the true expected below can come only from the rename.
  bool haveParents = false;
  const QarNodeInfo moved = client.rename(kCaller, dir.inode, "file", MasterClient::kVolumeRootInode, "renamed",
                                          sourceParent, destinationParent, haveParents);
  // A rename moves the name and leaves the node alone, so the inode must be the one that mknod
  // returned.
  EXPECT_EQ(moved.inode, file.inode);
  EXPECT_TRUE(haveParents);
  EXPECT_EQ(destinationParent.type, 'd');
  EXPECT_TRUE(entryNames(client.readDir(kCaller, dir.inode)).empty());
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping.
  // The comma between the two names would otherwise split the macro's arguments. The one-name
  // lists elsewhere have no comma and do without.
  EXPECT_EQ(entryNames(client.readDir(kCaller, MasterClient::kVolumeRootInode)),
            (std::vector<std::string>{"dir", "renamed"}));

  // These two ask whether a removal would succeed and must change nothing, since the real unlink
  // and rmdir below still need both entries.
  EXPECT_EQ(client.canRmdir(kCaller, MasterClient::kVolumeRootInode, "dir"), kOk);
  EXPECT_EQ(client.canUnlink(kCaller, MasterClient::kVolumeRootInode, "renamed"), kOk);
  QarFileAttributes parent;
  bool haveParent = false;
  client.unlink(kCaller, MasterClient::kVolumeRootInode, "renamed", parent, haveParent);
  EXPECT_TRUE(haveParent);
  client.rmdir(kCaller, MasterClient::kVolumeRootInode, "dir", parent, haveParent);
  EXPECT_TRUE(haveParent);
  // A directory without subdirectories conventionally has two links, and each subdirectory adds
  // one. With "dir" gone the root is back at 2, so the parent attributes must describe the state
  // after the removal, not before it.
  EXPECT_EQ(parent.nlink, 2u);
  EXPECT_TRUE(entryNames(client.readDir(kCaller, MasterClient::kVolumeRootInode)).empty());
  EXPECT_EQ(statusThrownBy([&] { client.lookupAbsolutePath(kCaller, "/dir"); }), kNoSuchFileOrDirectory);
  EXPECT_EQ(statusThrownBy([&] { client.readDir(kCaller, 4242); }), kNoSuchFileOrDirectory);
}

TEST_F(MasterClientTest, QuestionsReturnTheStatusInsteadOfThrowingIt) {
  start();
  const QarNodeInfo dir = client_->mkdir(kCaller, MasterClient::kVolumeRootInode, "d", 0755, 0, false);
  client_->mknod(kCaller, dir.inode, "f", 0644, 0, QarFileType::kFile, 0);
  // The directory still holds "f", so the answer is a refusal. It arrives as a return value:
  // statusThrownBy is left out on purpose, and a thrown status would fail the test as an
  // unexpected exception.
  EXPECT_EQ(client_->canRmdir(kCaller, MasterClient::kVolumeRootInode, "d"), kDirectoryNotEmpty);
  EXPECT_EQ(client_->canUnlink(kCaller, MasterClient::kVolumeRootInode, "missing"), kNoSuchFileOrDirectory);
}

TEST_F(MasterClientTest, LinksSymlinksAndReadlink) {
  start();
  // Parent 1 is the volume root, written as a plain number here and in the tests below.
  const QarNodeInfo file = client_->mknod(kCaller, 1, "f", 0644, 0, QarFileType::kFile, 0);
  const QarNodeInfo linked = client_->link(kCaller, 1, "hard", file.inode);
  EXPECT_EQ(linked.inode, file.inode);
  // Both names lead to one node, so the reply for the new name already counts two links.
  EXPECT_EQ(linked.attributes.nlink, 2u);
  // The existing inode goes before the parent on the wire.
  const std::vector<uint8_t> linkFields = fieldsAfterId(lastRequest(426));
  WireReader fields(linkFields);
  EXPECT_EQ(fields.u32(), file.inode);
  EXPECT_EQ(fields.u32(), 1u);

  // Far longer than the 255 bytes allowed for a name: the limit applies to the link's own name,
  // and a target of 1000 bytes has to pass and come back whole.
  const std::string target(1000, 't');
  const QarNodeInfo symlink = client_->symlink(kCaller, 1, "s", target);
  EXPECT_EQ(symlink.attributes.type, 'l');
  EXPECT_EQ(client_->readlink(symlink.inode), target);
  // The file is a regular one, so it has no target to read.
  EXPECT_EQ(statusThrownBy([&] { client_->readlink(file.inode); }), kInvalidArgument);
  EXPECT_EQ(statusThrownBy([&] { client_->link(kCaller, 1, "hard", file.inode); }), kFileExists);
}

TEST_F(MasterClientTest, AttributesOpenAndClose) {
  start();
  const QarNodeInfo file = client_->mknod(kCaller, 1, "f", 0600, 0, QarFileType::kFile, 0);
  // The two bits in the mask go with the two values checked below, mode 0640 and mtime 12345. The
  // other values are passed as zeros.
  const QarFileAttributes changed =
      client_->setattr(kCaller, file.inode, 0x02 | 0x20, 0640, 0, 0, 0, 12345, kClientSugidClearMode);
  // The mask keeps the low twelve bits, so any higher bits the master puts into mode do not
  // disturb the comparison.
  EXPECT_EQ(changed.mode & 07777, 0640);
  EXPECT_EQ(changed.mtime, 12345u);
  EXPECT_EQ(lastRequest(410).data.size(), 36u);

  std::string label;
  const QarFileAttributes opened = client_->open(kCaller, file.inode, 0x03, SharingInfo{}, label);
  EXPECT_EQ(opened.mode & 07777, 0640);
  EXPECT_EQ(label, "_");
  // Looks into the test master's own state, so the open is confirmed there and not just by the
  // client's reply.
  EXPECT_EQ(ns().openers(file.inode).size(), 1u);
  client_->updateInodeAccess(file.inode, SharingInfo{});
  // The openers are read directly afterwards, so close may return only once the master has dealt
  // with it. The unknown inode 999 below also shows that the master's refusal reaches the caller.
  client_->close(file.inode);
  EXPECT_TRUE(ns().openers(file.inode).empty());
  EXPECT_EQ(statusThrownBy([&] { client_->close(999); }), kNoSuchFileOrDirectory);

  // Success has no return value to check; the call passes by not throwing. The next caller has
  // other ids, and mode 0640 grants nothing to users outside the owner and group, so its request
  // is denied.
  client_->access(kCaller, file.inode, 4);
  EXPECT_EQ(statusThrownBy([&] { client_->access(Caller{2000, 2000, 0}, file.inode, 2); }), kPermissionDenied);
}

TEST_F(MasterClientTest, AccessRequestBytes) {
  start();
  const QarNodeInfo file = client_->mknod(kCaller, 1, "f", 0644, 0, QarFileType::kFile, 0);
  client_->access(Caller{1000, 20, 0}, file.inode, 4);
  const TestbedPacket request = lastRequest(404);
  ASSERT_EQ(request.data.size(), 17u);
  // Thirteen bytes in big-endian order: inode, uid 1000 as 0x03e8, gid 20 as 0x14, then the mask
  // 4. With the four bytes of the message id that makes the 17 above. The cast is right only while
  // the inode is below 256, as it is for the first nodes of a fresh namespace.
  const std::vector<uint8_t> expected = {0, 0, 0, static_cast<uint8_t>(file.inode), 0, 0, 3, 0xe8, 0, 0, 0, 0x14, 4};
  EXPECT_EQ(fieldsAfterId(request), expected);
}

TEST_F(MasterClientTest, LookupRequestBytes) {
  start();
  uint32_t abc = 0;
  // Created directly in the namespace, without a request from the client, so the lookup is what
  // the test sends.
  ns().create(1, "abc", 'd', 0755, 0, 0, abc);
  client_->lookupRelativePath(Caller{1000, 20, 0}, 1, "abc", FollowSymlinksMode::kNever,
                              CaseSensitivity::kCaseSensitive);
  const TestbedPacket request = lastRequest(4407);
  // 37 bytes in all: header, version 0, id, inode 1, "abc", flags 5, uid 1000, gid 20.
  EXPECT_EQ(request.bytes().size(), 37u);
  EXPECT_EQ(request.packetVersion(), 0u);
  // The name travels with a four-byte length that counts its closing zero byte: "abc" gives 4,
  // then three letters and the zero. These 21 bytes, the 8 of the header, 4 of version and 4 of id
  // make 37.
  const std::vector<uint8_t> expected = {0, 0, 0, 1, 0, 0, 0, 4, 'a', 'b', 'c', 0, 5, 0, 0, 3, 0xe8, 0, 0, 0, 0x14};
  EXPECT_EQ(fieldsAfterId(request), expected);
  EXPECT_EQ(*request.messageId() != MasterClient::kMessageIdPlaceholder, true);
}

TEST_F(MasterClientTest, RequestLengthsOfEveryOperation) {
  start();
  // The rows share these two nodes, so both must exist before the table runs.
  const uint32_t dir = client_->mkdir(kCaller, 1, "dir", 0755, 0, false).inode;
  const uint32_t file = client_->mknod(kCaller, dir, "file", 0644, 0, QarFileType::kFile, 0).inode;
  QarFileAttributes a;
  QarFileAttributes b;
  bool have = false;
  std::string label;
  WriteChunkResult lock;  // taken by the writeChunk row, given back by the writeChunkEnd row
  // The rows run in order and depend on it. "sl" is made before readlink, "node" is made, renamed
  // to "node2" and then unlinked, "sub2" is made before it is removed, and the attribute and the
  // object link are set before they are read. The lambdas capture by reference, so writeChunkEnd
  // sees the lock that writeChunk stored. Move a row only together with those it relies on.
  struct Case {
    const char* what;
    uint32_t type;
    // Sums keep variable parts apart from the fixed part. For lookupRelativePath, 4 is the name
    // "file" and 26 the rest: version 4, id 4, inode 4, name length 4, closing zero 1, flags 1,
    // uid and gid 8. For rename, 4 and 5 are the names "node" and "node2". The version counts
    // towards the length in requests that have one.
    uint32_t length;  // the header's length field
    std::function<void()> call;
  } cases[] = {
      {"getStatistics", 402, 4, [&] { client_->getStatistics(); }},
      {"getQuota", 1541, 21, [&] { client_->getQuota(kCaller, dir, QuotaOwnerType::kGroup); }},
      {"readDir", 428, 17, [&] { client_->readDir(kCaller, dir); }},
      {"access", 404, 17, [&] { client_->access(kCaller, file, 4); }},
      {"lookupRelativePath", 4407, 4 + 26,
       [&] {
         client_->lookupRelativePath(kCaller, dir, "file", FollowSymlinksMode::kServerDefault,
                                     CaseSensitivity::kCaseSensitive);
       }},
      {"subscribeForChanges", 4554, 16, [&] { client_->subscribeForChanges(dir, 1, 2); }},
      {"unsubscribeFromChanges", 4556, 12, [&] { client_->unsubscribeFromChanges(dir); }},
      {"makeSnapshot", 468, 4 + 22, [&] { client_->makeSnapshot(kCaller, 1, "snap", dir, false); }},
      {"lockFile", 4570, 16, [&] { client_->lockFile(file, FileLockMode::kShared, BlockingMode::kBlocking); }},
      {"unlockFile", 4572, 12, [&] { client_->unlockFile(file); }},
      {"updateRangeLocks", 4590, 20 + 60,
       [&] {
         // Three ranges at 20 bytes each give the 60 in the expected length; the 20 before it is
         // what a request without ranges takes. The start of r1 keeps its default.
         LockedRange r1;
         LockedRange r2;
         LockedRange r3;
         r1.end = 1;
         r2.start = 2;
         r2.end = 3;
         r3.start = 4;
         r3.end = 5;
         client_->updateRangeLocks(file, BlockingMode::kBlocking, {r1, r2, r3});
       }},
      {"canLockFileRange", 4593, 32, [&] { client_->canLockFileRange(file, LockedRange{}); }},
      {"listLocks", 4576, 12, [&] { client_->listLocks(file); }},
      {"listOpenFiles", 4578, 12, [&] { client_->listOpenFiles(file); }},
      {"setattr", 410, 36, [&] { client_->setattr(kCaller, file, 0x02, 0600, 0, 0, 0, 0, kClientSugidClearMode); }},
      {"open", 430, 17, [&] { client_->open(kCaller, file, 1); }},
      {"open with sharing", 4430, 29, [&] { client_->open(kCaller, file, 1, SharingInfo{}, label); }},
      {"close", 4600, 12, [&] { client_->close(file); }},
      {"updateInodeAccess", 4602, 20, [&] { client_->updateInodeAccess(file, SharingInfo{}); }},
      {"symlink", 414, 2 + 6 + 22, [&] { client_->symlink(kCaller, dir, "sl", "target"); }},
      {"readlink", 412, 8, [&] { client_->readlink(client_->lookupAbsolutePath(kCaller, "/dir/sl").inode); }},
      {"link", 426, 4 + 21, [&] { client_->link(kCaller, dir, "hard", file); }},
      {"mknod", 1416, 4 + 30, [&] { client_->mknod(kCaller, dir, "node", 0644, 0, QarFileType::kFifo, 0); }},
      {"mkdir", 1418, 4 + 26, [&] { client_->mkdir(kCaller, dir, "sub2", 0755, 0, true); }},
      {"rename", 4428, 4 + 5 + 34, [&] { client_->rename(kCaller, dir, "node", dir, "node2", a, b, have); }},
      {"canUnlink", 4420, 5 + 25, [&] { client_->canUnlink(kCaller, dir, "node2"); }},
      {"canRmdir", 4422, 4 + 25, [&] { client_->canRmdir(kCaller, dir, "sub2"); }},
      {"unlink", 4424, 5 + 25, [&] { client_->unlink(kCaller, dir, "node2", a, have); }},
      {"rmdir", 4426, 4 + 25, [&] { client_->rmdir(kCaller, dir, "sub2", a, have); }},
      {"setAcl", 1531, 3 + 26, [&] { client_->setAcl(kCaller, dir, AclType::kAccess, "acl"); }},
      {"getAclXattr", 1533, 22, [&] { client_->getAclXattr(kCaller, dir, AclType::kAccess); }},
      {"deleteAcl", 1535, 21, [&] { client_->deleteAcl(kCaller, dir, AclType::kAccess); }},
      {"getPermissions", 4622, 28, [&] { client_->getPermissions(kCaller, dir); }},
      {"setPermissions", 4620, 49 + 8 + 17 + 13,
       [&] {
         // One default entry in each list and two extra ids in the caller, so that every variable
         // part adds to the length. The two ids account for the 8, and a change without entries or
         // extra ids takes the 49 seen in AclsAndPermissions.
         SetPermissionsRequest request;
         request.changed.resize(1);
         request.removed.resize(1);
         client_->setPermissions(Caller{kUid, kGid, 0, {1, 2}}, dir, request);
       }},
      {"readChunk", 1432, 16, [&] { client_->readChunk(file, 0); }},
      {"writeChunk", 1434, 21, [&] { lock = client_->writeChunk(file, 0, 0, MtimeUpdateMode::kUpdateMtime); }},
      {"writeChunkEnd", 1436, 33,
       [&] { client_->writeChunkEnd(lock.chunkId, file, lock.lockId, 10, MtimeUpdateMode::kUpdateMtime); }},
      {"truncate", 1464, 29, [&] { client_->truncate(kCaller, file, true, 20); }},
      {"setxattr", 480, 23 + 6 + 2,
       [&] { client_->setxattr(kCaller, file, "user.a", "vv", SetxattrMode::kCreateOrReplace); }},
      {"xattrLength", 478, 19 + 6, [&] { client_->xattrLength(kCaller, file, "user.a"); }},
      {"getxattr", 478, 19 + 6, [&] { client_->getxattr(kCaller, file, "user.a"); }},
      {"exchangeData", 4484, 24, [&] { client_->exchangeData(kCaller, file, file); }},
      {"subtreeSetSpecialIds", 4596, 29, [&] { client_->subtreeSetSpecialIds(kCaller, dir, 1, SpecialIdRole{}, {}); }},
      {"subtreeGetSpecialIds", 4598, 25, [&] { client_->subtreeGetSpecialIds(kCaller, dir, 1, SpecialIdRole{}); }},
      {"subtreeSetFlags", 4638, 36, [&] { client_->subtreeSetFlags(kCaller, dir, 1, 1); }},
      {"subtreeGetFlags", 4640, 20, [&] { client_->subtreeGetFlags(kCaller, dir); }},
      {"createObjectStorageLink", 4624, 53 + 5,
       [&] {
         // Five one-letter strings add 5 bytes to the 53 that a link with empty metadata takes.
         client_->createObjectStorageLink(kCaller, file, 0,
                                          ObjectStorageLink::AmazonS3Metadata({"a", "b", "c", "d", "e"}));
       }},
      {"getObjectStorageLink", 4626, 20, [&] { client_->getObjectStorageLink(kCaller, file); }},
      {"readObject", 4636, 12, [&] { client_->readObject(file); }},
      {"findObjectStorageLinks", 4630, 32, [&] { client_->findObjectStorageLinks(kCaller, dir, 0, {}); }},
      {"makeObjectStorageStub", 4632, 28, [&] { client_->makeObjectStorageStub(kCaller, file, 0); }},
      {"deleteObjectStorageLink", 4628, 28, [&] { client_->deleteObjectStorageLink(kCaller, file, 0); }},
      {"iolimit", 1529, 37 + 1, [&] { client_->iolimit(kCaller, "g", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A status is caught and recorded so that one failing row does not end the loop and hide the
    // results of the rows after it.
    try {
      c.call();
    } catch (const QarError& e) {
      ADD_FAILURE() << "status " << int(e.status());
    } catch (const QarDetailedError& e) {
      ADD_FAILURE() << "detailed status " << int(e.status());
    }
    // Chosen by type, so other requests a row sends do not matter: the readlink row first looks up
    // a path. The last of its type is taken because set-up calls and earlier rows can share a
    // type, as xattrLength and getxattr do.
    const TestbedPacket request = lastRequest(c.type);
    EXPECT_EQ(request.data.size(), c.length);
    // Fatal because the next line dereferences the id.
    ASSERT_TRUE(request.messageId().has_value());
    // The placeholder id belongs to requests sent from within session routines, as the subfolder
    // tests show. An ordinary request carrying it would not have an id of its own to match its
    // reply.
    EXPECT_NE(*request.messageId(), MasterClient::kMessageIdPlaceholder);
  }
}

TEST_F(MasterClientTest, ExtendedAttributesWithCreateAndReplaceModes) {
  start();
  const uint32_t inode = client_->mknod(kCaller, 1, "f", 0644, 0, QarFileType::kFile, 0).inode;
  // Nothing is set yet, so replace-only has nothing to replace. Create-only then succeeds once and
  // fails the second time.
  EXPECT_EQ(statusThrownBy([&] { client_->setxattr(kCaller, inode, "user.a", "1", SetxattrMode::kReplaceOnly); }),
            kAttributeNotFound);
  client_->setxattr(kCaller, inode, "user.a", "1", SetxattrMode::kCreateOnly);
  EXPECT_EQ(statusThrownBy([&] { client_->setxattr(kCaller, inode, "user.a", "2", SetxattrMode::kCreateOnly); }),
            kFileExists);
  // The explicit length 3 keeps the zero byte in the middle; built from the literal alone the
  // string would end after "v". Reading back all three bytes shows that values are not handled as
  // C strings.
  client_->setxattr(kCaller, inode, "user.a", std::string("v\0w", 3), SetxattrMode::kReplaceOnly);
  // An attribute with an empty value still exists, which is why the list below contains it.
  client_->setxattr(kCaller, inode, "user.b", "", SetxattrMode::kCreateOrReplace);
  EXPECT_EQ(client_->getxattr(kCaller, inode, "user.a"), std::string("v\0w", 3));
  EXPECT_EQ(client_->xattrLength(kCaller, inode, "user.a"), 3u);
  EXPECT_EQ(client_->listxattr(kCaller, inode), (std::vector<std::string>{"user.a", "user.b"}));
  // Each name counts with its closing zero byte: 7 for "user.a" and 7 for "user.b" make 14. The
  // request is fetched right after this call because getxattr and xattrLength use type 478 too,
  // and a later one would take its place as the last.
  EXPECT_EQ(client_->xattrListLength(kCaller, inode), 14u);
  // The list-length request: name length byte 0, mode byte 1, data length 19.
  const TestbedPacket lengthRequest = lastRequest(478);
  EXPECT_EQ(lengthRequest.data.size(), 19u);
  EXPECT_EQ(lengthRequest.data.back(), 1);
  EXPECT_EQ(lengthRequest.data[lengthRequest.data.size() - 2], 0);

  // A removal travels as a set request of type 480 with mode byte 3 and no value: 23 fixed bytes
  // and 6 for the name give the 29 below.
  client_->removexattr(kCaller, inode, "user.b");
  const TestbedPacket removal = lastRequest(480);
  EXPECT_EQ(removal.data.size(), 29u);
  EXPECT_EQ(removal.data.back(), 3);
  EXPECT_EQ(client_->listxattr(kCaller, inode), std::vector<std::string>{"user.a"});
  EXPECT_EQ(statusThrownBy([&] { client_->getxattr(kCaller, inode, "user.b"); }), kAttributeNotFound);
  EXPECT_EQ(statusThrownBy([&] { client_->removexattr(kCaller, inode, "user.b"); }), kAttributeNotFound);
}

TEST_F(MasterClientTest, ExtendedAttributeLimitsAreCheckedBeforeSending) {
  start();
  const uint32_t inode = client_->mknod(kCaller, 1, "f", 0644, 0, QarFileType::kFile, 0).inode;
  // Pairs on both sides of each limit: 255 bytes of name and 65536 of value are accepted, one more
  // of either is refused.
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const std::string value65536(65536, 'v');
  const std::string value65537(65537, 'v');
  client_->setxattr(kCaller, inode, name255, value65536, SetxattrMode::kCreateOrReplace);
  EXPECT_EQ(client_->getxattr(kCaller, inode, name255), value65536);
  // Taken after the accepted calls. If the total is the same at the end, none of the refused calls
  // reached the master.
  const size_t sent = count(480) + count(478);
  struct Case {
    const char* what;
    std::function<void()> call;
    QarStatus expected;
  } cases[] = {
      {"set long name", [&] { client_->setxattr(kCaller, inode, name256, "v", SetxattrMode::kCreateOrReplace); },
       kNameTooLong},
      {"set big value",
       [&] { client_->setxattr(kCaller, inode, "user.x", value65537, SetxattrMode::kCreateOrReplace); },
       kValueOrSizeTooBig},
      {"name before value",
       [&] { client_->setxattr(kCaller, inode, name256, value65537, SetxattrMode::kCreateOrReplace); }, kNameTooLong},
      {"get", [&] { client_->getxattr(kCaller, inode, name256); }, kNameTooLong},
      {"length", [&] { client_->xattrLength(kCaller, inode, name256); }, kNameTooLong},
      {"remove", [&] { client_->removexattr(kCaller, inode, name256); }, kNameTooLong},
  };
  // In the row where both name and value are too long the name's error is expected, which fixes
  // the order of the two checks.
  for (const Case& c : cases) EXPECT_EQ(statusThrownBy(c.call), c.expected) << c.what;
  EXPECT_EQ(count(480) + count(478), sent);
}

TEST_F(MasterClientTest, NameLengthChecksOfNamespaceChanges) {
  start(TestbedVersion(5, 4, 5));  // legacy rename, new unlink
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  // The longest permitted name must get through before one byte more is refused.
  const uint32_t made = client_->mkdir(kCaller, 1, name255, 0755, 0, false).inode;
  EXPECT_EQ(lastRequest(1418).data.size(), 255u + 26u);
  client_->makeSnapshot(kCaller, 1, std::string(255, 's'), made, false);
  EXPECT_EQ(lastRequest(468).data.size(), 277u);
  // The whole log is compared, not one type, so a refused call may not cause any request at all.
  const size_t before = master_->log().size();
  QarFileAttributes a;
  QarFileAttributes b;
  // Starts as true so that the check after the failed rename proves something: the flag must be
  // cleared even when the call throws before sending.
  bool have = true;
  EXPECT_EQ(statusThrownBy([&] { client_->mkdir(kCaller, 1, name256, 0755, 0, false); }), kNameTooLong);
  EXPECT_EQ(statusThrownBy([&] { client_->mknod(kCaller, 1, name256, 0644, 0, QarFileType::kFile, 0); }), kNameTooLong);
  EXPECT_EQ(statusThrownBy([&] { client_->symlink(kCaller, 1, name256, "t"); }), kNameTooLong);
  // Inode 1 is a directory and would be a poor source for a hard link, but the name is tested
  // first, so the master is not asked.
  EXPECT_EQ(statusThrownBy([&] { client_->link(kCaller, 1, name256, 1); }), kNameTooLong);
  EXPECT_EQ(statusThrownBy([&] { client_->makeSnapshot(kCaller, 1, name256, 1, false); }), kNameTooLong);
  EXPECT_EQ(statusThrownBy([&] { client_->rename(kCaller, 1, "a", 1, name256, a, b, have); }), kNameTooLong);
  EXPECT_FALSE(have);
  // The source name is tested only on the legacy path (masters below 5.4.6).
  EXPECT_EQ(statusThrownBy([&] { client_->rename(kCaller, 1, name256, 1, "b", a, b, have); }), kNameTooLong);
  EXPECT_EQ(master_->log().size(), before);
  // unlink is new-style from 5.0.1: a long name goes to the master, which refuses it.
  EXPECT_EQ(statusThrownBy([&] { client_->unlink(kCaller, 1, std::string(300, 'x'), a, have); }),
            kNoSuchFileOrDirectory);
  // The counterpart to the unchanged log above: this long name was sent, and the error came from
  // the master.
  EXPECT_EQ(count(4424), 1u);
}

TEST_F(MasterClientTest, AclsAndPermissions) {
  start();
  const uint32_t dir = client_->mkdir(kCaller, 1, "d", 0750, 0, false).inode;
  EXPECT_EQ(client_->getAclXattr(kCaller, dir, AclType::kAccess), "");
  // The length is given because the bytes contain zeros; without it the string would stop after
  // the first byte.
  const std::string acl("\x02\x00\x00\x00", 4);
  client_->setAcl(kCaller, dir, AclType::kDefault, acl);
  const TestbedPacket request = lastRequest(1531);
  EXPECT_EQ(request.packetVersion(), 1u);
  // Four bytes of ACL and 26 fixed ones, 30 in all.
  EXPECT_EQ(request.data.size(), acl.size() + 26u);
  EXPECT_EQ(client_->getAclXattr(kCaller, dir, AclType::kDefault), acl);
  EXPECT_EQ(lastRequest(1533).data.back(), 1);  // the extended-attribute form
  const FilePermissions permissions = client_->getPermissions(kCaller, dir);
  // Compared for equality, so no other flag may be set: a default ACL was stored and no access
  // ACL.
  EXPECT_EQ(permissions.flags, FilePermissions::kHasDefaultAcl);
  EXPECT_EQ(permissions.attributes.mode & 0777, 0750);
  EXPECT_EQ(lastRequest(4622).data.size(), 28u);
  client_->deleteAcl(kCaller, dir, AclType::kDefault);
  // The first deletion really removed the ACL, so a second one finds nothing.
  EXPECT_EQ(statusThrownBy([&] { client_->deleteAcl(kCaller, dir, AclType::kDefault); }), kAttributeNotFound);

  SetPermissionsRequest change;
  change.second = 0700;
  const RecursiveOperationResult result = client_->setPermissions(kCaller, dir, change);
  EXPECT_EQ(result.first, 1u);
  EXPECT_EQ(lastRequest(4620).data.size(), 49u);
}

TEST_F(MasterClientTest, WholeFileAndRangeLocksConflictBetweenSessions) {
  start();
  // A second session is needed because locks held by the same session do not conflict with each
  // other, as the later check on the client's own range shows.
  MasterClient& other = connect();
  const uint32_t inode = client_->mknod(kCaller, 1, "f", 0644, 0, QarFileType::kFile, 0).inode;
  client_->lockFile(inode, FileLockMode::kExclusive, BlockingMode::kNonBlocking);
  EXPECT_EQ(statusThrownBy([&] { other.lockFile(inode, FileLockMode::kShared, BlockingMode::kNonBlocking); }),
            kResourceAlreadyLocked);
  EXPECT_EQ(lastRequest(4570).data.size(), 16u);
  EXPECT_EQ(fieldsAfterId(lastRequest(4570)).back(), 0x3);  // shared, do not wait
  client_->unlockFile(inode);
  // Succeeds only because the exclusive lock is gone. This shared lock is not released and counts
  // in the listing further down.
  other.lockFile(inode, FileLockMode::kShared, BlockingMode::kNonBlocking);

  LockedRange range;
  range.start = 0;
  range.end = 100;
  client_->updateRangeLocks(inode, BlockingMode::kNonBlocking, {range});
  EXPECT_EQ(lastRequest(4590).data.size(), 40u);
  LockedRange wanted;
  wanted.start = 50;
  wanted.end = 60;
  // Returns the lock that stands in the way, 0 to 100, not the part that overlaps the wanted 50 to
  // 60. A null pointer means that nothing does.
  std::unique_ptr<LockedRange> conflict = other.canLockFileRange(inode, wanted);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->start, 0u);
  EXPECT_EQ(conflict->end, 100u);
  EXPECT_EQ(client_->canLockFileRange(inode, wanted), nullptr);
  EXPECT_EQ(statusThrownBy([&] { other.updateRangeLocks(inode, BlockingMode::kNonBlocking, {wanted}); }),
            kResourceAlreadyLocked);
  // One is the whole-file lock of the other session, the other this session's range. The refused
  // attempt above left nothing behind.
  EXPECT_EQ(client_->listLocks(inode).size(), 2u);
  // The list replaces the ranges this session holds, so an empty one releases them. Its request is
  // the bare 20 bytes, against 40 with one range.
  client_->updateRangeLocks(inode, BlockingMode::kNonBlocking, {});
  EXPECT_EQ(lastRequest(4590).data.size(), 20u);
  EXPECT_EQ(other.canLockFileRange(inode, wanted), nullptr);
}

TEST_F(MasterClientTest, OpenFilesListedPerSession) {
  start();
  MasterClient& other = connect();
  const uint32_t inode = client_->mknod(kCaller, 1, "f", 0644, 0, QarFileType::kFile, 0).inode;
  client_->open(kCaller, inode, 0x01);
  // All bits are set on purpose. The master receives 0x87, so the client strips 0x78 from the
  // flags before sending.
  other.open(kCaller, inode, 0xFF);
  EXPECT_EQ(lastRequest(430).data.back(), 0x87);
  const std::vector<SessionOpenFileInfo> files = client_->listOpenFiles(inode);
  ASSERT_EQ(files.size(), 2u);
  // The field must tell the two sessions apart, as both have the same file open.
  EXPECT_NE(files[0].number1, files[1].number1);
}

TEST_F(MasterClientTest, ChunkWriteLockAndTruncationInOneAndTwoSteps) {
  start();
  const uint32_t inode = client_->mknod(kCaller, 1, "f", 0644, 0, QarFileType::kFile, 0).inode;
  const WriteChunkResult lock = client_->writeChunk(inode, 0, 0, MtimeUpdateMode::kUpdateMtime);
  EXPECT_NE(lock.lockId, 0u);
  EXPECT_NE(lock.chunkId, 0u);
  ASSERT_EQ(lock.locations.size(), 1u);
  EXPECT_EQ(lastRequest(1434).packetVersion(), 1u);
  // The lock from the first call is still held, so the chunk cannot be opened for writing again.
  EXPECT_EQ(statusThrownBy([&] { client_->writeChunk(inode, 0, 0, MtimeUpdateMode::kUpdateMtime); }), kChunkLocked);
  // A wrong lock id must be refused without giving up the lock, or the correct call after it could
  // not succeed.
  EXPECT_EQ(statusThrownBy([&] { client_->writeChunkEnd(lock.chunkId, inode, lock.lockId + 1, 1000,
                                                        MtimeUpdateMode::kUpdateMtime); }),
            kWrongLockId);
  client_->writeChunkEnd(lock.chunkId, inode, lock.lockId, 1000, MtimeUpdateMode::kUpdateMtime);
  const QarReadChunkResponse read = client_->readChunk(inode, 0);
  // The length passed to writeChunkEnd becomes the file's length, since the file was empty before.
  EXPECT_EQ(read.fileLength, 1000u);
  EXPECT_EQ(read.chunkId, lock.chunkId);
  EXPECT_EQ(read.locations.size(), 1u);

  // Two steps: the new end falls inside the chunk.
  const QarTruncateResponse twoStep = client_->truncate(kCaller, inode, true, 400);
  EXPECT_EQ(twoStep.oldLength, 1000u);
  // Fatal, because the second step needs this lock id. The first step returns the lock and the old
  // length 1000; truncateEnd then gives the lock back and the new length 400 can be read.
  ASSERT_NE(twoStep.lockId, 0u);
  EXPECT_EQ(lastRequest(1464).data.size(), 29u);
  client_->truncateEnd(kCaller, inode, 400, twoStep.lockId);
  EXPECT_EQ(lastRequest(1497).data.size(), 32u);
  EXPECT_EQ(client_->readChunk(inode, 0).fileLength, 400u);

  // One step: growing.
  const QarTruncateResponse oneStep = client_->truncate(kCaller, inode, true, 5000);
  EXPECT_EQ(oneStep.lockId, 0u);
  // Without a lock the old length is reported as 0, although the file had 400 bytes. Callers can
  // use oldLength only together with a non-zero lockId.
  EXPECT_EQ(oneStep.oldLength, 0u);
  EXPECT_EQ(client_->readChunk(inode, 0).fileLength, 5000u);
}

TEST_F(MasterClientTest, SnapshotsExchangeAndStatistics) {
  start();
  const uint32_t dir = client_->mkdir(kCaller, 1, "d", 0755, 0, false).inode;
  const uint32_t a = client_->mknod(kCaller, dir, "a", 0644, 0, QarFileType::kFile, 0).inode;
  const uint32_t b = client_->mknod(kCaller, dir, "b", 0644, 0, QarFileType::kFile, 0).inode;
  client_->makeSnapshot(kCaller, 1, "copy", dir, false);
  // Source inode first on the wire, then the destination parent, its name, the caller, the flag.
  const std::vector<uint8_t> snapshotFields = fieldsAfterId(lastRequest(468));
  WireReader fields(snapshotFields);
  EXPECT_EQ(fields.u32(), dir);
  EXPECT_EQ(fields.u32(), 1u);
  EXPECT_EQ(fields.shortString(), "copy");
  EXPECT_EQ(fields.u32(), kUid);
  EXPECT_EQ(fields.u32(), kGid);
  EXPECT_EQ(fields.u8(), 0);
  // Nothing may follow the flag. With the message id the parts add up to 26: id 4, two inodes 8, a
  // length byte and "copy" 5, uid and gid 8, flag 1.
  EXPECT_EQ(fields.remaining(), 0u);
  EXPECT_EQ(lastRequest(468).data.size(), 4u + 22u);
  // The snapshot has to contain the directory's children, not just the directory.
  EXPECT_EQ(client_->lookupAbsolutePath(kCaller, "/copy/a").attributes.type, 'f');
  EXPECT_EQ(statusThrownBy([&] { client_->makeSnapshot(kCaller, 1, "copy", dir, false); }), kFileExists);

  // Growing an empty file takes one step, so no truncateEnd is needed before the exchange.
  client_->truncate(kCaller, a, true, 10);
  client_->exchangeData(kCaller, a, b);
  // The length 10 was given to a and is now found under b: the contents changed places while the
  // inodes kept their numbers.
  EXPECT_EQ(client_->readChunk(b, 0).fileLength, 10u);
  EXPECT_EQ(lastRequest(4484).data.size(), 24u);

  const QarVolumeStats stats = client_->getStatistics();
  EXPECT_EQ(stats.totalSpace, 1ULL << 40);
  EXPECT_EQ(stats.inodeCount, ns().inodeCount());
}

TEST_F(MasterClientTest, QuotasSubscriptionsAndBroadcasts) {
  start();
  NodeQuota quota;
  quota.ownerType = 1;
  quota.ownerId = 1;
  // The two slots come back as sizeLimit and sizeUsed. Different values are used so that a mix-up
  // of the two would show.
  quota.values[4] = 1000;
  quota.values[5] = 10;
  ns().setQuota(quota);
  const QuotaInformation group = client_->getQuota(kCaller, 1, QuotaOwnerType::kGroup);
  EXPECT_EQ(group.sizeLimit, 1000u);
  EXPECT_EQ(group.sizeUsed, 10u);
  EXPECT_EQ(lastRequest(1541).data.size(), 21u);
  EXPECT_EQ(lastRequest(1541).packetVersion(), 2u);

  client_->subscribeForChanges(1, 0xFF, 9);
  ASSERT_EQ(ns().subscriptions().size(), 1u);
  EXPECT_EQ(ns().subscriptions()[0].flags, 9);
  client_->unsubscribeFromChanges(1);
  EXPECT_TRUE(ns().subscriptions().empty());
  EXPECT_EQ(statusThrownBy([&] { client_->unsubscribeFromChanges(1); }), kNoSuchFileOrDirectory);

  client_->broadcastMetadataChange(7, 0x40);
  client_->acknowledgeRemoteMandatoryLocks(7, 99);
  // Neither call is followed by a reply the test could rely on, so it waits for the master's log.
  // Waiting for the acknowledgement is enough for both, as it was sent second and the broadcast
  // goes ahead of it.
  ASSERT_TRUE(master_->log().waitForCount(4606, 1, milliseconds(5000)));
  const TestbedPacket broadcast = lastRequest(4559);
  EXPECT_EQ(broadcast.data.size(), 10u);
  // Four zero bytes, then 7 in four bytes and 0x40 in two, the high byte first.
  EXPECT_EQ(broadcast.data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 7, 0, 0x40}));
  EXPECT_EQ(lastRequest(4606).data.size(), 16u);
}

TEST_F(MasterClientTest, SubtreeSettingsObjectLinksAndBandwidth) {
  start();
  const uint32_t dir = client_->mkdir(kCaller, 1, "d", 0755, 0, false).inode;
  const uint32_t file = client_->mknod(kCaller, dir, "f", 0644, 0, QarFileType::kFile, 0).inode;
  client_->subtreeSetSpecialIds(kCaller, dir, 5, SpecialIdRole{}, {1, 2, 3});
  // Three ids of four bytes on top of the 29 that the request takes with an empty list.
  EXPECT_EQ(lastRequest(4596).data.size(), 41u);
  EXPECT_EQ(client_->subtreeGetSpecialIds(kCaller, dir, 5, SpecialIdRole{}), (std::vector<uint32_t>{1, 2, 3}));
  client_->subtreeSetFlags(kCaller, dir, 0xF0, 0x30);
  EXPECT_EQ(client_->subtreeGetFlags(kCaller, dir), 0x30u);

  const ObjectStorageLink::AmazonS3Metadata metadata{};
  const ObjectStorageLinkDetails created = client_->createObjectStorageLink(kCaller, file, 1, metadata);
  EXPECT_EQ(lastRequest(4624).data.size(), 53u);
  EXPECT_EQ(client_->getObjectStorageLink(kCaller, file), created);
  EXPECT_EQ(client_->findObjectStorageLinks(kCaller, dir, 0, {}).size(), 1u);
  EXPECT_EQ(lastRequest(4630).data.size(), 32u);
  client_->findObjectStorageLinks(kCaller, dir, 0, {{"k", "vv"}});
  // The pair adds 13 bytes to the 32 without a filter: each string has a four-byte length and a
  // closing zero, so "k" takes 6 and "vv" 7.
  EXPECT_EQ(lastRequest(4630).data.size(), 45u);
  const QarReadObjectResponse object = client_->readObject(file);
  const AwsS3AccessInfo access = client_->getObjectStorageLinkAccess(object.linkName);
  EXPECT_EQ(access.bucket, "bucket");
  EXPECT_EQ(lastRequest(4634).data.size(), 13u + object.linkName.size());
  client_->makeObjectStorageStub(kCaller, file, 0);
  client_->deleteObjectStorageLink(kCaller, file, 0);
  // Caught by hand because the text in the error is checked as well as the status. FAIL also ends
  // the test if nothing is thrown.
  try {
    client_->deleteObjectStorageLink(kCaller, file, 0);
    FAIL() << "a missing link was deleted";
  } catch (const QarDetailedError& e) {
    EXPECT_EQ(e.status(), kNoSuchFileOrDirectory);
    EXPECT_EQ(e.first(), "test master");
  }

  const QosBandwidthGrant grant = client_->iolimit(kCaller, "abc", 65536);
  EXPECT_EQ(grant.grantedBytes, 65536u);
  const TestbedPacket request = lastRequest(1529);
  EXPECT_EQ(request.packetVersion(), 1u);
  // The 37 fixed bytes and the three letters of the group name.
  EXPECT_EQ(request.data.size(), 40u);
}

TEST_F(MasterClientTest, ForwardedPacketsTravelWithAFreshIdAndComeBackWithIdZero) {
  start();
  WireWriter fields;
  fields.u32(0);  // message id 0, as a tool sends it
  fields.u32(1).u32(0).u32(0).u8(1);
  const TestbedPacket toolRequest = TestbedPacket::legacy(428, fields);
  std::vector<uint8_t> bytes = toolRequest.bytes();
  const NetworkPacket reply = client_->forwardPacketAndReceiveResponse(NetworkPacket(bytes));
  // Starts as 1 so that the 0 below must have been read from the reply.
  uint32_t id = 1;
  reply.deserializeData(id);
  EXPECT_EQ(id, 0u);
  // The client swaps in an id of its own to match the reply, then puts the 0 back for the sender.
  // The sender sees neither change.
  EXPECT_NE(*lastRequest(428).messageId(), 0u);

  // The header takes 8 bytes and the big-endian id the next four, so offset 11 is the id's lowest
  // byte.
  bytes[11] = 5;  // message id 5
  const size_t before = count(428);
  EXPECT_EQ(messageThrownBy([&] { client_->forwardPacketAndReceiveResponse(NetworkPacket(bytes)); }),
            "trying to forward a packet with a non-zero message ID");
  // The packet was refused before sending, not answered with an error by the master.
  EXPECT_EQ(count(428), before);
}

TEST_F(MasterClientTest, SessionRoutinesLearnTheChunkSize) {
  MasterClient unconnected([] {}, MasterClient::Options());
  // Before any session the size is 1 and not 0.
  EXPECT_EQ(unconnected.chunkSize(), 1u);
  start();
  EXPECT_EQ(client_->chunkSizeBits(), 26);
  // 26 bits and 64 MiB are the same size: 1 shifted left by 26 is 67108864.
  EXPECT_EQ(client_->chunkSize(), 64u << 20);
  EXPECT_EQ(client_->getRootDirectoryInode(), 1u);
  EXPECT_NE(client_->currentSessionId(), 0u);
  EXPECT_EQ(client_->masterVersion(), QarVersion(5, 13, 1));
}

TEST_F(MasterClientTest, MountedSubfolderBecomesTheRoot) {
  startMaster(kTestbedProtocolVersion, [](Configuration& c) { c.subfolder = "/a/b"; });
  uint32_t a = 0;
  uint32_t b = 0;
  // The folders must exist before connect(), because opening the session looks the subfolder up.
  ns().create(1, "a", 'd', 0755, 0, 0, a);
  ns().create(a, "b", 'd', 0755, 0, 0, b);
  uint32_t file = 0;
  ns().create(b, "file", 'f', 0644, 0, 0, file);
  MasterClient& client = connect();
  EXPECT_EQ(client.getRootDirectoryInode(), b);
  EXPECT_EQ(client.lookupAbsolutePath(kCaller, "file").attributes.type, 'f');
  // The first lookup in the log is the one made for the root; the lookup of "file" came later and
  // has the same type. It carries the placeholder id because it was sent while the session was
  // being set up.
  const TestbedPacket rootLookup = master_->log().ofType(4407).front().packet;
  EXPECT_EQ(*rootLookup.messageId(), MasterClient::kMessageIdPlaceholder);
  const std::vector<uint8_t> fields = fieldsAfterId(rootLookup);
  // Inode, name length, the four characters of the path with a closing zero, flags, and the two
  // ids. The flags therefore sit at offset 4 + 4 + 5 = 13, which the next check uses.
  EXPECT_EQ(fields.size(), 4u + 4u + 5u + 1u + 8u);
  EXPECT_EQ(fields[13], 5);  // never follow, overriding the master's setting
}

TEST_F(MasterClientTest, SubscriptionInRootLooksTheSubfolderUpOnTheRoutineSocket) {
  startMaster(kTestbedProtocolVersion, [](Configuration& c) { c.subfolder = "/a"; });
  uint32_t a = 0;
  ns().create(1, "a", 'd', 0755, 0, 0, a);
  connectSubscribedInRoot();
  ASSERT_EQ(ns().subscriptions().size(), 1u);
  // The subscription is for the mounted subfolder, not for inode 1.
  EXPECT_EQ(ns().subscriptions()[0].inode, a);
  EXPECT_EQ(*lastRequest(4554).messageId(), MasterClient::kMessageIdPlaceholder);
}

TEST_F(MasterClientTest, SubscriptionInTheVolumeRootNeedsNoLookup) {
  startMaster();
  connectSubscribedInRoot();
  ASSERT_EQ(ns().subscriptions().size(), 1u);
  EXPECT_EQ(ns().subscriptions()[0].inode, 1u);
  // With no subfolder the root's inode is known, so the routine can subscribe without asking.
  EXPECT_EQ(count(4407), 0u);
}

TEST_F(MasterClientTest, LookupsWithoutASessionFailAsTheSessionWaitFails) {
  // A short timeout, since the lookup below has to wait it out before it can fail.
  startMaster(kTestbedProtocolVersion, [](Configuration& c) { c.requestTimeout = milliseconds(200); });
  MasterClient unconnected([] {}, clientOptions());
  try {
    unconnected.lookupAbsolutePath(kCaller, "/x");
    ADD_FAILURE() << "a lookup without a session succeeded";
  } catch (const Exception& e) {
    // rfind with position 0 returns 0 exactly when the text begins with the prefix. The error must
    // be the one from waiting for the session, passed on without a prefix from this class.
    EXPECT_NE(std::string(e.what()).rfind("MasterClient::", 0), 0u) << e.what();
  }
  EXPECT_EQ(count(4407), 0u);
  // Closing must also work on a client whose session was not opened.
  unconnected.closeSession();
}

TEST_F(MasterClientTest, ChunkserverVersionsFromTheListAndItsPeriodicReplies) {
  // Ports of their own, so that other tests' entries (and earlier repetitions') cannot interfere.
  static uint16_t nextPort = 61001;
  const uint16_t firstPort = nextPort++;
  const uint16_t secondPort = nextPort++;
  const NetworkAddress first(0x7F000001, firstPort);
  const NetworkAddress second(0x7F000001, secondPort);
  startMaster();
  master_->updateOptions([&](TestMasterOptions& o) {
    o.chunkservers = {ChunkserverEntry{TestbedVersion(256, 0, 0), 0x7F000001, firstPort, "_"},
                      ChunkserverEntry{TestbedVersion(5, 13, 1), 0x7F000001, secondPort, "_"}};
  });
  MasterClient& client = connect();
  ServerStatistics& statistics = connections_.connections.statistics();
  EXPECT_EQ(statistics.getVersion(second), QarVersion(5, 13, 1));
  // The list marks this chunkserver as disconnected with version 256.0.0. That must not be stored
  // as a real version, so the value stays at 0.0.0, as for one not heard of.
  EXPECT_EQ(statistics.getVersion(first), QarVersion(0, 0, 0));

  // An unsolicited list refreshes the versions; a disconnected chunkserver keeps its earlier one.
  master_->updateOptions([&](TestMasterOptions& o) {
    // The roles are swapped: the first chunkserver now has a real version and the second is
    // disconnected. One list thus covers both an update and a value that must be kept.
    o.chunkservers = {ChunkserverEntry{TestbedVersion(4, 0, 0), 0x7F000001, firstPort, "_"},
                      ChunkserverEntry{TestbedVersion(256, 0, 0), 0x7F000001, secondPort, "_"}};
  });
  master_->sendChunkserverList();
  // The list comes before the reply on the same link, and the dispatcher hands packets on in order.
  client.getStatistics();
  EXPECT_EQ(statistics.getVersion(first), QarVersion(4, 0, 0));
  EXPECT_EQ(statistics.getVersion(second), QarVersion(5, 13, 1));
}

TEST(MasterClientStaticTest, RecoverableStatuses) {
  for (QarStatus status : {kChunkLost, kChunkLocked, kNotEnoughChunkServers, kChunkBusy,
                           kOperationTemporarilyNotPossible}) {
    EXPECT_TRUE(MasterClient::isErrorRecoverable(status)) << int(status);
  }
  // Plain numbers converted to statuses, so renumbering the enumeration would silently change
  // which statuses this loop covers.
  for (int status : {0, 9, 10, 13, 48, 50}) {
    EXPECT_FALSE(MasterClient::isErrorRecoverable(static_cast<QarStatus>(status))) << status;
  }
}

TEST(MasterClientStaticTest, XattrNameListSplitting) {
  // Each zero byte ends a name, and a last name without one still counts. Two in a row therefore
  // give an empty name between "a" and "b", and a single zero byte gives one empty name. The
  // explicit lengths keep the embedded zeros in the literals.
  struct Case {
    std::string list;
    std::vector<std::string> names;
  } cases[] = {
      {std::string("a\0b\0", 4), {"a", "b"}},
      {std::string("a\0\0b", 4), {"a", "", "b"}},
      {"abc", {"abc"}},
      {"", {}},
      {std::string("\0", 1), {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(MasterClient::splitXattrNameList(c.list), c.names);
}

}  // namespace
}  // namespace master_client_test

}  // namespace qar
