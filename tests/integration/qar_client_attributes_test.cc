// QarClient's attributes, namespace and volume statistics against the test master.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "integration/qar_client_fixture.h"

namespace qar {
namespace qar_client_test {
namespace {

// The fields of a setattr request after the caller's ids: mask, mode, uid, gid, atime, mtime, sugid rule.
struct SetattrRequest {
  uint8_t mask = 0;
  uint16_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint8_t sugid = 0;
  // Compares memberwise, so an EXPECT_EQ on two requests fails when any of the seven fields
  // differs.
  bool operator==(const SetattrRequest&) const = default;
};

// Lets a failed comparison print readable fields. The one-byte fields go through int because a
// stream would print them as characters; the mode comes out in decimal, so 04751 reads 2537.
std::ostream& operator<<(std::ostream& out, const SetattrRequest& r) {
  return out << "mask=" << int(r.mask) << " mode=" << r.mode << " uid=" << r.uid << " gid=" << r.gid
             << " atime=" << r.atime << " mtime=" << r.mtime << " sugid=" << int(r.sugid);
}

class QarClientAttributesTest : public QarClientFixture {
 protected:
  // Decodes the latest setattr request the master received. Each read moves the reader forward, so
  // the reads must keep the order of the fields on the wire.
  SetattrRequest lastSetattr() {
    // The reader reads from the packet, which must outlive it.
    const TestbedPacket request = lastRequest(testbed::op::kSetattr);
    WireReader in = request.fields();
    // These four results are dropped on purpose: the reads only bring the reader to the mask.
    in.u32();  // message id
    in.u32();  // inode
    in.u32();  // caller's uid
    in.u32();  // caller's gid
    SetattrRequest r;
    r.mask = in.u8();
    r.mode = in.u16();
    r.uid = in.u32();
    r.gid = in.u32();
    r.atime = in.u32();
    r.mtime = in.u32();
    r.sugid = in.u8();
    return r;
  }

  // Asks the test namespace directly, past the client and its caches. Any failed status becomes 0,
  // which the tests below take as "no such name"; parent 1 is the root.
  uint32_t lookup(const std::string& name, uint32_t parent = 1) {
    uint32_t inode = 0;
    return ns().lookup(parent, name, false, inode) == testbed::ns_status::kOk ? inode : 0;
  }
};

TEST_F(QarClientAttributesTest, AttributePackToStat) {
  struct Case {
    uint8_t type;
    uint64_t length;
    bool realOwners;
    bool sizeSummary;
    mode_t mode;
    off_t size;
    blkcnt_t blocks;
    dev_t rdev;
  };
  // The upper half holds the device number and the lower half is filler: the cases expect st_rdev
  // to be 0x0803, with 0x1234 gone.
  const uint64_t device = (uint64_t{0x0803} << 32) | 0x1234;
  // Blocks are 512 bytes, rounded up: 513 bytes take 2 and 70000 take 137. Devices, pipes, sockets
  // and 'X' show no size whatever the pack's length says, and '?' gets permission bits without a
  // file type.
  const std::vector<Case> cases = {
      {'f', 0, false, true, S_IFREG | 04755, 0, 0, 0},
      {'f', 1, false, true, S_IFREG | 04755, 1, 1, 0},
      {'f', 512, false, true, S_IFREG | 04755, 512, 1, 0},
      {'f', 513, true, true, S_IFREG | 04755, 513, 2, 0},
      {'d', 70000, false, true, S_IFDIR | 04755, 70000, 137, 0},
      {'d', 70000, false, false, S_IFDIR | 04755, 0, 0, 0},
      {'l', 11, true, true, S_IFLNK | 04755, 11, 1, 0},
      {'X', 11, false, true, S_IFLNK | 04755, 0, 0, 0},
      {'b', device, false, true, S_IFBLK | 04755, 0, 0, 0x0803},
      {'c', device, true, true, S_IFCHR | 04755, 0, 0, 0x0803},
      {'q', 9, false, true, S_IFIFO | 04755, 0, 0, 0},
      {'s', 9, false, true, S_IFSOCK | 04755, 0, 0, 0},
      {'?', 9, false, true, 04755, 0, 0, 0},
  };
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.type)) + " " + std::to_string(c.length));
    // The configuration is changed under a live client, so these cases also rely on the client
    // reading it at each call.
    configuration_->showRealOwners = c.realOwners;
    configuration_->directorySizeSummary = c.sizeSummary;
    QarFileAttributes pack;
    pack.type = c.type;
    pack.mode = 0174755;  // bits above 07777 are not the pack's to give
    pack.uid = 1001;
    pack.gid = 1002;
    pack.atime = 1003;
    pack.mtime = 1004;
    pack.ctime = 1005;
    pack.nlink = 6;
    pack.length = c.length;
    struct stat out;
    // Filled with a non-zero pattern so that a field unpackAttributes forgets to write fails the
    // checks for zero below.
    std::memset(&out, 0x5C, sizeof(out));
    client.unpackAttributes(pack, out);
    EXPECT_EQ(out.st_mode, c.mode);
    EXPECT_EQ(out.st_size, c.size);
    EXPECT_EQ(out.st_blocks, c.blocks);
    EXPECT_EQ(out.st_rdev, c.rdev);
    EXPECT_EQ(out.st_uid, c.realOwners ? 1001u : kFakeUid);
    EXPECT_EQ(out.st_gid, c.realOwners ? 1002u : kFakeGid);
    EXPECT_EQ(out.st_nlink, 6u);
    EXPECT_EQ(out.st_atim.tv_sec, 1003);
    EXPECT_EQ(out.st_mtim.tv_sec, 1004);
    EXPECT_EQ(out.st_ctim.tv_sec, 1005);
    EXPECT_EQ(out.st_atim.tv_nsec + out.st_mtim.tv_nsec + out.st_ctim.tv_nsec, 0);
    // The inode number is not filled in at this step; the next test checks it in a complete stat.
    EXPECT_EQ(out.st_ino, 0u);
    EXPECT_EQ(out.st_blksize, 0);
    EXPECT_EQ(out.st_dev, 0u);
  }
}

TEST_F(QarClientAttributesTest, GetattrAndReaddirGiveTheInodes) {
  const uint32_t file = createFile("f");
  uint32_t dir = 0;
  ASSERT_EQ(ns().create(1, "d", 'd', 0750, kUid, kGid, dir), testbed::ns_status::kOk);
  QarClient& client = makeClient();
  const struct stat f = statOf("/f");
  EXPECT_EQ(f.st_ino, file);
  EXPECT_EQ(f.st_mode, S_IFREG | 0644);
  EXPECT_EQ(f.st_uid, kFakeUid);
  EXPECT_EQ(statOf("/d").st_mode, S_IFDIR | 0750);
  EXPECT_EQ(client.opendir(kCaller, "/d"), dir);
  // Opening a directory asks for read permission on it.
  EXPECT_EQ(fieldsAfterId(lastRequest(testbed::op::kAccess)).back(), R_OK);

  using Entry = DirectorySnapshot::Entry;
  std::vector<Entry> named;
  const std::shared_ptr<const DirectorySnapshot> listing = client.listDirectory(kCaller, "/", 1);
  for (const Entry& e : listing->entries()) {
    // Other entries of the root's listing are passed over, so the comparison depends on these two
    // alone.
    if (e.name == "f" || e.name == "d") named.push_back(e);
  }
  // The order counts too: "d" is expected first although "f" was made first.
  const std::vector<Entry> expected = {{"d", dir, S_IFDIR | 0750}, {"f", file, S_IFREG | 0644}};
  EXPECT_EQ(named, expected);
  EXPECT_EQ(statusThrownBy([&] { statOf("/missing"); }), kNoSuchFileOrDirectory);
}

TEST_F(QarClientAttributesTest, SetattrMasksOfChmodChownAndUtimens) {
  struct Case {
    std::string label;
    // Goes into allowChangingPermissions. When false, chmod and chown return without an error and
    // without a request, while utimens is sent all the same.
    bool allow;
    std::function<void(QarClient&)> call;
    bool sent;
    SetattrRequest expected;
  };
  const timespec now{0, UTIME_NOW};
  const timespec omit{0, UTIME_OMIT};
  // The odd nanoseconds show that only whole seconds are sent.
  const timespec at1{1'700'000'001, 5};
  const timespec at2{1'700'000'002, 6};
  // Mask bits seen here: 0x02 mode, 0x04 uid, 0x08 gid, 0x20 mtime, 0x40 atime. "Now" for both
  // times adds 0x90, so 0x60 becomes 0xF0 and the times stay 0. An id of 0xFFFFFFFF means "leave
  // it": its bit is clear though the value still travels. A call that changes nothing is still
  // sent, with mask 0.
  const std::vector<Case> cases = {
      {"chmod",
       true,
       [](QarClient& c) { c.chmod(kCaller, "/f", S_IFREG | 04751); },
       true,
       {0x02, 04751, 0, 0, 0, 0, 4}},
      {"chmod refused quietly", false, [](QarClient& c) { c.chmod(kCaller, "/f", 0600); }, false, {}},
      {"chown both", true, [](QarClient& c) { c.chown(kCaller, "/f", 12, 34); }, true, {0x0C, 0, 12, 34, 0, 0, 4}},
      {"chown uid",
       true,
       [](QarClient& c) { c.chown(kCaller, "/f", 12, 0xFFFFFFFF); },
       true,
       {0x04, 0, 12, 0xFFFFFFFF, 0, 0, 4}},
      {"chown neither",
       true,
       [](QarClient& c) { c.chown(kCaller, "/f", 0xFFFFFFFF, 0xFFFFFFFF); },
       true,
       {0x00, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 4}},
      {"chown refused quietly", false, [](QarClient& c) { c.chown(kCaller, "/f", 12, 34); }, false, {}},
      {"utimens both set",
       false,
       [&](QarClient& c) {
         // As in utimensat, the first element is the access time and the second the modification
         // time; swapped, the two expected seconds would trade places.
         const timespec t[2] = {at1, at2};
         c.utimens(kCaller, "/f", t);
       },
       true,
       {0x60, 0, 0, 0, 1'700'000'001, 1'700'000'002, 4}},
      {"utimens both now",
       false,
       [&](QarClient& c) {
         const timespec t[2] = {now, now};
         c.utimens(kCaller, "/f", t);
       },
       true,
       {0xF0, 0, 0, 0, 0, 0, 4}},
      {"utimens both omitted",
       false,
       [&](QarClient& c) {
         const timespec t[2] = {omit, omit};
         c.utimens(kCaller, "/f", t);
       },
       true,
       {0x00, 0, 0, 0, 0, 0, 4}},
      {"utimens atime only",
       false,
       [&](QarClient& c) {
         const timespec t[2] = {at1, omit};
         c.utimens(kCaller, "/f", t);
       },
       true,
       {0x40, 0, 0, 0, 1'700'000'001, 0, 4}},
  };
  createFile("f");
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    configuration_->allowChangingPermissions = c.allow;
    // Requests of earlier cases stay in the master's log, so only the difference tells whether
    // this call sent one.
    const size_t before = count(testbed::op::kSetattr);
    c.call(client);
    // Must stop the test on failure: with nothing sent, lastSetattr would decode an earlier case's
    // request.
    ASSERT_EQ(count(testbed::op::kSetattr), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(lastSetattr(), c.expected);
    }
  }
}

TEST_F(QarClientAttributesTest, VolumeStatisticsOfAHundredTebibytes) {
  struct Case {
    uint64_t total;
    uint64_t available;
    uint32_t inodes;
    uint64_t fragment;
    fsblkcnt_t blocks;
    fsblkcnt_t free;
    fsfilcnt_t freeFiles;
  };
  const uint64_t kTiB = uint64_t{1} << 40;
  // 100 TiB in 4096-byte fragments is 100 * 2^28 = 26'843'545'600. The free count drops the
  // partial fragment: 60 TiB gives 16'106'127'360, the extra 12288 bytes give 3 more, and 17 bytes
  // are lost. Free inodes are 4'294'967'294 less those used, and stop at 0 when the master reports
  // more. An all-ones amount is lowered by one.
  const std::vector<Case> cases = {
      // Beyond 2^32 fragments: 64-bit counts, not capped.
      {100 * kTiB, 60 * kTiB + 4096 * 3 + 17, 1000, 4096, 26'843'545'600, 16'106'127'363, 4'294'966'294},
      {100 * kTiB, 1, 4'294'967'294, 1, 109'951'162'777'600, 1, 0},
      {~uint64_t{0}, ~uint64_t{0}, 4'294'967'295, 1, ~uint64_t{0} - 1, ~uint64_t{0} - 1, 0},
  };
  // With both quotas off, the figures can come only from the master's volume statistics.
  configure([](UnixConfiguration& u) {
    u.showQuota = false;
    u.showProjectQuota = false;
    u.blockSize = DataAmount(1 << 20);
    u.statfsCacheTimeout = std::chrono::microseconds(0);  // every case asks the master
  });
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.fragment));
    configuration_->fragmentSize = DataAmount(c.fragment);
    // The answer has to be in place before statfs asks. Its fields run total, available, two
    // zeros, then the inodes in use.
    answerWith(testbed::op::kFsStats,
               master_client_test::legacyReply(403, WireWriter().u64(c.total).u64(c.available).u64(0).u64(0).u32(c.inodes)));
    struct statvfs out;
    std::memset(&out, 0x5C, sizeof(out));
    client.statfs(kCaller, "/", &out);
    // The block size stays at 1 MiB while the fragment size changes by case; the block counts are
    // in fragments, not in blocks of this size.
    EXPECT_EQ(out.f_bsize, 1u << 20);
    EXPECT_EQ(out.f_frsize, c.fragment);
    EXPECT_EQ(out.f_blocks, c.blocks);
    EXPECT_EQ(out.f_bfree, c.free);
    EXPECT_EQ(out.f_bavail, c.free);
    EXPECT_EQ(out.f_files, 4'294'967'294u);
    EXPECT_EQ(out.f_ffree, c.freeFiles);
    EXPECT_EQ(out.f_favail, c.freeFiles);
    EXPECT_EQ(out.f_fsid, 0u);
    EXPECT_EQ(out.f_flag, 0u);
    EXPECT_EQ(out.f_namemax, 255u);
  }
  // Refused when the options are parsed; a record made otherwise gets an error, not a division by zero.
  configuration_->fragmentSize = DataAmount(0);
  struct statvfs out;
  EXPECT_THROW(client.statfs(kCaller, "/", &out), Exception);
}

// Most of these calls take two strings or two numbers of like type, so a swap would compile. Each
// result is therefore checked in the master's namespace or request log.
TEST_F(QarClientAttributesTest, NamespaceCallsKeepTheirArgumentOrder) {
  const uint32_t file = createFile("f");
  QarClient& client = makeClient();
  // The target comes before the new name, as in symlink(2).
  client.symlink(kCaller, "/target/of/link", "/l");
  std::string target;
  ASSERT_EQ(ns().readlink(lookup("l"), target), testbed::ns_status::kOk);
  EXPECT_EQ(target, "/target/of/link");
  client.link(kCaller, "/f", "/hard");
  // A hard link leads to the same inode, which also lets the rename below be followed by number.
  EXPECT_EQ(lookup("hard"), file);
  // The umask travels to the master, which applies it.
  client.mkdir(kCaller, "/d", S_IFDIR | 0777, 022);
  EXPECT_EQ(statOf("/d").st_mode, S_IFDIR | 0755);
  client.rename(kCaller, "/hard", "/d/moved");
  EXPECT_EQ(lookup("moved", lookup("d")), file);
  EXPECT_EQ(lookup("hard"), 0u);
  client.unlink(kCaller, "/d/moved");
  // "/d" must still exist here: if its lookup gave 0, this check would pass without proving the
  // unlink.
  EXPECT_EQ(lookup("moved", lookup("d")), 0u);
  client.rmdir(kCaller, "/d");
  EXPECT_EQ(lookup("d"), 0u);
  // The 0x100 bit is no access mode. It is masked off rather than refused, and the request ends
  // with 6, R_OK | W_OK.
  EXPECT_NO_THROW(client.access(kCaller, "/f", R_OK | W_OK | 0x100));
  EXPECT_EQ(fieldsAfterId(lastRequest(testbed::op::kAccess)).back(), R_OK | W_OK);
}

TEST_F(QarClientAttributesTest, ReadlinkCutsToTheBuffer) {
  const std::string longTarget(300, 't');
  QarClient& client = makeClient();
  client.symlink(kCaller, longTarget, "/long");
  client.symlink(kCaller, "short", "/short");
  // Filled with 'x' so that a missing terminator or an untouched tail can be seen.
  std::vector<char> buffer(256, 'x');
  client.readlink(kCaller, "/long", buffer.data(), buffer.size());
  // A 256-byte buffer holds 255 characters of the 300 and the terminator; the cut is not reported
  // as an error.
  EXPECT_EQ(std::string(buffer.data()), std::string(255, 't'));
  std::fill(buffer.begin(), buffer.end(), 'x');
  client.readlink(kCaller, "/short", buffer.data(), buffer.size());
  EXPECT_EQ(std::string(buffer.data()), "short");
  // The rest of the buffer is zeroed, not just the byte after the text: 251 zeros follow the 5
  // characters.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '\0'), 256 - 5);
}

TEST_F(QarClientAttributesTest, MknodTypes) {
  struct Case {
    mode_t type;
    char expected;  // 0: refused, nothing made
  };
  // A type of 0 is refused here, whereas mknod(2) takes it as a regular file. Directories and
  // symbolic links have calls of their own.
  const std::vector<Case> cases = {{S_IFIFO, 'q'}, {S_IFCHR, 'c'}, {S_IFBLK, 'b'}, {S_IFREG, 'f'}, {S_IFSOCK, 's'}, {S_IFDIR, 0}, {S_IFLNK, 0}, {0, 0}};
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    const std::string name = "n" + std::to_string(c.type);
    SCOPED_TRACE(name);
    if (c.expected == 0) {
      EXPECT_EQ(statusThrownBy([&] { client.mknod(kCaller, "/" + name, c.type | 0640, 0, 0); }), kInvalidArgument);
      EXPECT_EQ(lookup(name), 0u);
      continue;
    }
    // A umask of 027 takes nothing from 0640, so the stored mode must come out unchanged. The
    // device number is passed for every accepted type, pipes and regular files included.
    client.mknod(kCaller, "/" + name, c.type | 0640, 027, 0x0A0B0C0D);
    // The request ends with the mode, the umask, the caller's ids and the device number.
    const std::vector<uint8_t> fields = fieldsAfterId(lastRequest(testbed::op::kMknod));
    // Guards the iterator arithmetic below, which counts back 16 bytes from the end.
    ASSERT_GE(fields.size(), 16u);
    // Two bytes each, high byte first: 0640 is 0x01A0, without the file type bits, and then the
    // umask as given.
    EXPECT_EQ(std::vector<uint8_t>(fields.end() - 16, fields.end() - 12), (std::vector<uint8_t>{0x01, 0xA0, 0x00, 027}));
    EXPECT_EQ(std::vector<uint8_t>(fields.end() - 4, fields.end()), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
    testbed::NodeAttributes attributes;
    ASSERT_EQ(ns().attributes(lookup(name), attributes), testbed::ns_status::kOk);
    EXPECT_EQ(attributes.type, c.expected);
    EXPECT_EQ(attributes.mode & 07777, 0640);
  }
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
