// QarClient's extended attributes, the names with a meaning of their own among them.
#include <sys/xattr.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/qar_client_fixture.h"
#include "qar_common/core/qar_acl.h"
#include "qar_common/core/qar_version.h"

namespace qar {
namespace qar_client_test {
namespace {

// A version-2 extended-attribute ACL: owner rw-, named user 1234 r--, group r--, mask r--, other ---.
const std::string kAclBlob(
    "\x02\x00\x00\x00"
    "\x01\x00\x06\x00\xff\xff\xff\xff"
    "\x02\x00\x04\x00\xd2\x04\x00\x00"
    "\x04\x00\x04\x00\xff\xff\xff\xff"
    "\x10\x00\x04\x00\xff\xff\xff\xff"
    "\x20\x00\x00\x00\xff\xff\xff\xff",
    44);
// The length is given because the text holds zero bytes: built from a plain C string, it would end
// after the first byte. What is left of the format is the four-byte version header with no entries
// after it.
const std::string kEmptyAcl("\x02\x00\x00\x00", 4);

// The helpers read in two ways: `get`, `length` and `set` go through `qarClient_`, so a test must
// call `makeClient()` before using them, while `atMaster` and `aclAtMaster` ask the test master's
// namespace directly. Comparing the two tells what the client answered by itself from what really
// reached the master.
class QarClientXattrsTest : public QarClientFixture {
 protected:
  // The nodes and the reply form are in place before a test makes its client. "/f" carries the
  // ordinary attributes and "/d" the ACLs.
  void SetUp() override {
    QarClientFixture::SetUp();
    inode_ = createFile("f");
    ASSERT_EQ(ns().create(1, "d", 'd', 0755, kUid, kGid, dir_), testbed::ns_status::kOk);
    // Attribute packs with the flags word, which tells stubs.
    testbed::MetadataReplyForms forms = handlers_->forms();
    forms.attributeFlags = true;
    // The current forms are read, changed in one field and set again, so the other reply settings
    // stay as they were.
    handlers_->setForms(forms);
  }

  // The value getxattr copies into a buffer of exactly `size` bytes (the status when it fails).
  std::string get(const std::string& name, size_t size) { return getOf("/f", name, size); }
  // Lets a QarError pass through to the caller, which is why the failing reads below wrap it in
  // `statusThrownBy`. The guard check runs only for a read that succeeded.
  std::string getOf(const std::string& path, const std::string& name, size_t size) {
    // One byte more than the client is told about, filled with '#'. A write past `size` changes
    // that last byte, and the expectation below sees it.
    std::vector<char> buffer(size + 1, '#');
    const size_t length = qarClient_->getxattr(kCaller, path, name, buffer.data(), size);
    EXPECT_EQ(buffer[size], '#') << "written past the buffer";
    // With size 0 the call returns the full length of the value and copies nothing. Taking that
    // length here would read beyond the one-byte buffer, so the result is an empty string instead.
    return std::string(buffer.data(), size == 0 ? 0 : length);
  }
  // A null buffer of size 0 asks for the length alone, as getxattr(2) does.
  size_t length(const std::string& name) { return qarClient_->getxattr(kCaller, "/f", name, nullptr, 0); }
  void set(const std::string& name, const std::string& value, int flags = 0) {
    qarClient_->setxattr(kCaller, "/f", name, value.data(), value.size(), flags);
  }
  std::string atMaster(const std::string& name) {
    std::string value;
    return ns().getxattr(inode_, name, value) == testbed::ns_status::kOk ? value : "<none>";
  }
  // ACLs are set on the directory "/d": only directories have default ACLs.
  std::string aclAtMaster(uint8_t type) {
    std::string value;
    return ns().getAcl(dir_, type, value) == testbed::ns_status::kOk ? value : "<none>";
  }
  // The attribute and ACL requests only: reports of open files and held locks go out by themselves.
  size_t masterRequests() {
    // A running total over the master's whole log. A test takes it before and after a step and
    // compares, so an equal count means the step sent none of these five requests.
    size_t requests = 0;
    for (uint32_t type : {testbed::op::kGetxattr, testbed::op::kSetxattr, testbed::op::kSetAcl, testbed::op::kGetAcl,
                          testbed::op::kDeleteAcl}) {
      requests += master_->log().count(type);
    }
    return requests;
  }

  uint32_t inode_ = 0;
  uint32_t dir_ = 0;
};

TEST_F(QarClientXattrsTest, ClientVersionAndAbsentMasterProxy) {
  QarClient& client = makeClient();
  EXPECT_EQ(length(QarClient::kClientVersionAttribute), 4u);
  uint32_t version = 0;
  EXPECT_EQ(client.getxattr(kCaller, "/f", QarClient::kClientVersionAttribute, reinterpret_cast<char*>(&version), 4),
            4u);
  // Major, minor and patch are packed as 16, 8 and 8 bits: 5.13.1 gives 327680 + 3328 + 1 =
  // 331009.
  EXPECT_EQ(version, (5u << 16) | (13u << 8) | 1u);
  EXPECT_EQ(version, kImplementedProtocolVersion.toUint32());
  // The value is never cut short: each size below its four bytes fails outright.
  for (size_t size : {1, 2, 3}) {
    EXPECT_EQ(statusThrownBy([&] { get(QarClient::kClientVersionAttribute, size); }), kResultTooLarge) << size;
  }
  // No master proxy runs: every one of its names is absent, whatever the buffer.
  for (const char* name : {QarClient::kMasterProxyUnixSocketAttribute, QarClient::kMasterProxyIpAttribute,
                           QarClient::kMasterProxyPortAttribute, QarClient::kMasterProxyChunkSizeAttribute,
                           QarClient::kMasterProxyVersionAttribute}) {
    // Size 0 is among them because a mere length query must fail too, not answer 0.
    for (size_t size : {0, 1, 4, 100}) {
      EXPECT_EQ(statusThrownBy([&] { get(name, size); }), kAttributeNotFound) << name << " " << size;
    }
  }
}

TEST_F(QarClientXattrsTest, MasterProxyEndpointOfEitherKind) {
  // The process id keeps test processes running at the same time out of each other's socket
  // directory.
  const std::string directory = ::testing::TempDir() + "qar_proxy_xattrs_" + std::to_string(::getpid());
  std::filesystem::create_directories(directory);
  for (const bool unixSocket : {false, true}) {
    SCOPED_TRACE(unixSocket ? "Unix socket" : "TCP");
    configure([&](UnixConfiguration& u) {
      u.masterProxy = true;
      // Whether a directory is given chooses the kind of endpoint: with one the proxy listens on a
      // Unix socket, with none on TCP.
      u.masterProxyUnixSocketDir = unixSocket ? std::optional<std::string>(directory) : std::nullopt;
      u.masterProxyUnixSocketMode = 0600;
    });
    QarClient& client = makeClient();
    const MasterProxy* proxy = client.services().masterProxy();
    // Asserted, since the expectations below dereference the pointer.
    ASSERT_NE(proxy, nullptr);
    // Binary values in the machine's byte order, each refused whole by a buffer one byte short.
    auto binary = [&](const char* name, size_t size) {
      // Starts at zero because the two-byte port fills only part of it.
      uint32_t value = 0;
      EXPECT_EQ(client.getxattr(kCaller, "/f", name, nullptr, 0), size) << name;
      EXPECT_EQ(client.getxattr(kCaller, "/f", name, reinterpret_cast<char*>(&value), size), size) << name;
      EXPECT_EQ(statusThrownBy([&] { get(name, size - 1); }), kResultTooLarge) << name;
      return value;
    };
    EXPECT_EQ(binary(QarClient::kMasterProxyChunkSizeAttribute, 4), client.dataService().chunkSizeBits());
    const uint32_t version = binary(QarClient::kMasterProxyVersionAttribute, 4);
    EXPECT_EQ(version, client.metadataService().masterVersion().toUint32());
    EXPECT_EQ(version, (5u << 16) | (13u << 8) | 1u);  // the test master's 5.13.1
    if (unixSocket) {
      const std::string path = get(QarClient::kMasterProxyUnixSocketAttribute, 200);
      EXPECT_EQ(path, proxy->unixSocketPath());
      // `rfind` from position 0 can match only at the start, so this tests that the path begins
      // with the configured directory.
      EXPECT_EQ(path.rfind(directory, 0), 0u) << path;
      // The value is the bare path without a closing zero byte, so one byte less than its size is
      // already too small.
      EXPECT_EQ(statusThrownBy([&] { get(QarClient::kMasterProxyUnixSocketAttribute, path.size() - 1); }),
                kResultTooLarge);
      // The sizes would fit the values, so the failure comes from the kind of endpoint and not
      // from the buffer. The TCP round checks the reverse with the socket's name.
      EXPECT_EQ(statusThrownBy([&] { get(QarClient::kMasterProxyIpAttribute, 4); }), kAttributeNotFound);
      EXPECT_EQ(statusThrownBy([&] { get(QarClient::kMasterProxyPortAttribute, 2); }), kAttributeNotFound);
    } else {
      EXPECT_EQ(binary(QarClient::kMasterProxyIpAttribute, 4), proxy->listenAddress());
      const uint16_t port = static_cast<uint16_t>(binary(QarClient::kMasterProxyPortAttribute, 2));
      EXPECT_EQ(port, proxy->listenPort());
      EXPECT_NE(port, 0);
      EXPECT_EQ(statusThrownBy([&] { get(QarClient::kMasterProxyUnixSocketAttribute, 200); }), kAttributeNotFound);
    }
    // Ends this round's client, and with it the services that own `proxy`, before the next
    // configuration is made and before the socket directory is removed.
    qarClient_.reset();
  }
  std::filesystem::remove_all(directory);
}

TEST_F(QarClientXattrsTest, OrdinaryAttributesAndTheSizeRule) {
  QarClient& client = makeClient();
  set("user.a", "xyz");
  set("user.bb", "12345");
  EXPECT_EQ(atMaster("user.a"), "xyz");
  // The size rule on a value of three bytes: size 0 gives the length, 3 and 10 both give "xyz",
  // and 2 fails without a partial value.
  EXPECT_EQ(length("user.a"), 3u);
  EXPECT_EQ(get("user.a", 3), "xyz");
  EXPECT_EQ(get("user.a", 10), "xyz");
  EXPECT_EQ(statusThrownBy([&] { get("user.a", 2); }), kResultTooLarge);
  EXPECT_EQ(statusThrownBy([&] { get("user.none", 10); }), kAttributeNotFound);

  // Names stand one after another, each closed by a zero byte: 7 bytes for "user.a" and 8 for
  // "user.bb". The explicit 15 keeps the zero bytes in the string.
  const std::string list("user.a\0user.bb\0", 15);
  EXPECT_EQ(client.listxattr(kCaller, "/f", nullptr, 0), list.size());
  std::vector<char> buffer(40, '#');
  EXPECT_EQ(client.listxattr(kCaller, "/f", buffer.data(), list.size()), list.size());
  EXPECT_EQ(std::string(buffer.data(), list.size()), list);
  // The list ends exactly at the given size, so the byte after it is still the filler.
  EXPECT_EQ(buffer[list.size()], '#');
  EXPECT_EQ(statusThrownBy([&] { client.listxattr(kCaller, "/f", buffer.data(), list.size() - 1); }), kResultTooLarge);

  client.removexattr(kCaller, "/f", "user.a");
  EXPECT_EQ(atMaster("user.a"), "<none>");
  // Only "user.bb" and its zero byte are left.
  EXPECT_EQ(client.listxattr(kCaller, "/f", buffer.data(), buffer.size()), 8u);
}

TEST_F(QarClientXattrsTest, SetxattrFlagsGiveTheMode) {
  struct Case {
    int flags;
    uint8_t mode;
  };
  // Just one flag alone gives a mode of its own. Both together, or a bit that is neither, fall
  // back to mode 0.
  const std::vector<Case> cases = {
      {0, 0}, {XATTR_CREATE, 1}, {XATTR_REPLACE, 2}, {XATTR_CREATE | XATTR_REPLACE, 0}, {0x10, 0}};
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Refused by the test master when the mode does not fit; only the mode sent matters here.
    try {
      // The first case creates "user.m", so XATTR_CREATE then meets an existing name and is
      // refused. The request has been logged by then, which is all the check below needs.
      client.setxattr(kCaller, "/f", "user.m", "v", 1, c.flags);
    } catch (const QarError&) {
    }
    // The mode is the last byte of the request.
    EXPECT_EQ(fieldsAfterId(lastRequest(testbed::op::kSetxattr)).back(), c.mode);
  }
}

TEST_F(QarClientXattrsTest, AclNamesFollowTheChangePermission) {
  struct Case {
    bool allowed;
    std::string name;
    uint8_t type;
  };
  // The type is the master's number for the list: 0 for access, 1 for default. The refused cases
  // come first, while "/d" has had no ACL yet.
  const std::vector<Case> cases = {{false, "system.posix_acl_access", 0},
                                   {false, "system.posix_acl_default", 1},
                                   {true, "system.posix_acl_access", 0},
                                   {true, "system.posix_acl_default", 1}};
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.allowed ? " allowed" : " not allowed"));
    // Changed after the client was made, so these cases also need the client to look at the
    // setting on each call rather than once at its start.
    configuration_->allowChangingPermissions = c.allowed;
    const size_t before = masterRequests();
    // Called without `statusThrownBy` in both cases: when changes are not allowed the call must
    // succeed quietly and send nothing. Only reading the name reports an error.
    client.setxattr(kCaller, "/d", c.name, kAclBlob.data(), kAclBlob.size(), 0);
    if (!c.allowed) {
      EXPECT_EQ(statusThrownBy([&] { getOf("/d", c.name, 100); }), kAttributeNotFound);
      client.removexattr(kCaller, "/d", c.name);
      EXPECT_EQ(masterRequests(), before);
      EXPECT_EQ(aclAtMaster(c.type), "<none>");
      continue;
    }
    EXPECT_NE(aclAtMaster(c.type), "<none>");
    // The blob comes back byte for byte, though the master keeps the list in between. Its 44 bytes
    // fit into 100, and 43 below are too few.
    EXPECT_EQ(getOf("/d", c.name, 100), kAclBlob);
    EXPECT_EQ(client.getxattr(kCaller, "/d", c.name, nullptr, 0), kAclBlob.size());
    EXPECT_EQ(statusThrownBy([&] { getOf("/d", c.name, kAclBlob.size() - 1); }), kResultTooLarge);
    // An ACL without entries deletes the list, by setxattr and by removexattr alike.
    client.setxattr(kCaller, "/d", c.name, kEmptyAcl.data(), kEmptyAcl.size(), 0);
    EXPECT_EQ(aclAtMaster(c.type), "<none>");
    EXPECT_EQ(statusThrownBy([&] { getOf("/d", c.name, 100); }), kAttributeNotFound);
    // Sets the list once more, as the empty ACL has just deleted it and `removexattr` would
    // otherwise have nothing to remove.
    client.setxattr(kCaller, "/d", c.name, kAclBlob.data(), kAclBlob.size(), 0);
    client.removexattr(kCaller, "/d", c.name);
    EXPECT_EQ(aclAtMaster(c.type), "<none>");
  }
}

TEST_F(QarClientXattrsTest, PermissionsStubAndReadOnlyNames) {
  // The owner and group in the text below must be the node's own even with this setting off.
  configure([](UnixConfiguration& u) { u.showRealOwners = false; });
  QarClient& client = makeClient();
  const std::string permissions = "type=f\nposix_mode=0o644\nuid=1000\ngid=100\n";
  EXPECT_EQ(length(QarClient::kFilePermissionsAttribute), permissions.size());
  EXPECT_EQ(get(QarClient::kFilePermissionsAttribute, permissions.size()), permissions);
  EXPECT_EQ(statusThrownBy([&] { get(QarClient::kFilePermissionsAttribute, 5); }), kResultTooLarge);
  // With ACLs the text names them: the access list, then the default list. The access list sets
  // the mode it stands for (owner rw-, mask r--, other ---).
  ASSERT_EQ(ns().setAcl(dir_, 0, kAclBlob), testbed::ns_status::kOk);
  // Both lists go straight into the namespace, so the client's permission setting plays no part.
  ASSERT_EQ(ns().setAcl(dir_, 1, kAclBlob), testbed::ns_status::kOk);
  QarAcl access;
  access.setPosixModeBits(0640);
  // "/d" was created with mode 0755, so 0640 in this text can only come from the access list.
  const std::string withAcls = "type=d\nposix_mode=0o640\nuid=1000\ngid=100\naccess_acl=" + access.toString() +
                               "\ndefault_acl=" + QarAcl().toString() + "\n";
  EXPECT_EQ(getOf("/d", QarClient::kFilePermissionsAttribute, 200), withAcls);

  // The value is text, not a number: "false" needs five bytes and "true" only four, so the buffer
  // of 4 that fails here is enough once the file is a stub.
  EXPECT_EQ(get(QarClient::kObjectStorageStubAttribute, 5), "false");
  EXPECT_EQ(statusThrownBy([&] { get(QarClient::kObjectStorageStubAttribute, 4); }), kResultTooLarge);
  // Any value makes the file a stub, even "false". The master makes stubs of linked files only.
  testbed::NodeObjectLink link;
  // Without this link the master would not make a stub of "/f" in the next step.
  ASSERT_EQ(ns().createObjectLink(inode_, 7, {}, link), testbed::ns_status::kOk);
  set(QarClient::kObjectStorageStubAttribute, "false");
  // The reads above may have left the file's old attributes in the client's cache. Dropping them
  // makes the next read fetch the flags anew.
  client.metadataService().invalidateCaches("/f");
  EXPECT_EQ(get(QarClient::kObjectStorageStubAttribute, 4), "true");
  // Setting the name changes the node's state and stores no attribute under it.
  EXPECT_EQ(atMaster(QarClient::kObjectStorageStubAttribute), "<none>");

  // The proxy's socket name is an ordinary attribute at the master, while reading it asks the proxy.
  set(QarClient::kMasterProxyUnixSocketAttribute, "/run/x");
  EXPECT_EQ(atMaster(QarClient::kMasterProxyUnixSocketAttribute), "/run/x");
  EXPECT_EQ(statusThrownBy([&] { get(QarClient::kMasterProxyUnixSocketAttribute, 100); }), kAttributeNotFound);
  client.removexattr(kCaller, "/f", QarClient::kMasterProxyUnixSocketAttribute);
  EXPECT_EQ(atMaster(QarClient::kMasterProxyUnixSocketAttribute), "<none>");

  // Counted only now, because the sets and removals above did reach the master.
  const size_t before = masterRequests();
  for (std::string_view name : QarClient::kReadOnlyExtendedAttributes) {
    SCOPED_TRACE(name);
    // Setting and removing are refused alike, and the unchanged count at the end shows that the
    // client decides this without asking the master.
    EXPECT_EQ(statusThrownBy([&] { set(std::string(name), "1"); }), kPermissionDenied);
    EXPECT_EQ(statusThrownBy([&] { client.removexattr(kCaller, "/f", std::string(name)); }), kPermissionDenied);
  }
  for (std::string_view name : QarClient::kUnsupportedAttributes) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(QarClient::isUnsupportedAttribute(name));
    EXPECT_EQ(statusThrownBy([&] { set(std::string(name), "1"); }), kOperationNotSupported);
    EXPECT_EQ(statusThrownBy([&] { client.removexattr(kCaller, "/f", std::string(name)); }), kOperationNotSupported);
  }
  EXPECT_EQ(masterRequests(), before);
  // A longer name must not match by its beginning.
  EXPECT_FALSE(QarClient::isUnsupportedAttribute("security.capability2"));
  // These two were set through the client above, so they must stay out of the read-only names
  // although reading them gives an answer of the client's own.
  EXPECT_FALSE(QarClient::isReadOnlyAttribute(QarClient::kMasterProxyUnixSocketAttribute));
  EXPECT_FALSE(QarClient::isReadOnlyAttribute(QarClient::kObjectStorageStubAttribute));
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
