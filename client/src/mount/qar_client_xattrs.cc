// QarClient: extended attributes, among them the names with a meaning of their own.
#include <sys/xattr.h>

#include <cstring>
#include <optional>
#include <sstream>

#include "mount/qar_client.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"

namespace qar {

namespace {

// Bit of the attribute pack's flags word set on object-storage stubs.
constexpr uint64_t kObjectStorageStubFlag = 0x02;

// getxattr, setxattr and removexattr each test the name with this before they treat it as a stored
// attribute. An empty result means the name is not an ACL name and the caller goes on to its other
// cases.
std::optional<AclType> aclTypeOf(const std::string& name) {
  if (name == QarClient::kAccessAclAttribute) return AclType::kAccess;
  if (name == QarClient::kDefaultAclAttribute) return AclType::kDefault;
  return std::nullopt;
}

// The POSIX size rule: size 0 asks for the length only; a smaller buffer is refused whole.
size_t answer(const void* value, size_t length, char* buffer, size_t size) {
  // Comes before the buffer is touched, so a length query may pass a null buffer.
  if (size == 0) return length;
  // Thrown before the copy, so a refused buffer stays as it was: a 10-byte value asked for with
  // size 8 fails, with size 10 it is copied whole.
  if (size < length) throw QarError(kResultTooLarge);
  std::memcpy(buffer, value, length);
  return length;
}

// The text is copied without a terminating null, so the returned length alone tells where it ends:
// "true" gives 4.
size_t answer(const std::string& value, char* buffer, size_t size) {
  return answer(value.data(), value.size(), buffer, size);
}

// Binary values travel in the machine's byte order.
template <typename T>
size_t answerBinary(T value, char* buffer, size_t size) {
  // The template argument fixes the length a reader sees: 4 bytes for uint32_t, 2 for uint16_t.
  return answer(&value, sizeof(value), buffer, size);
}

std::string permissionsText(const FilePermissions& permissions) {
  std::ostringstream text;
  text << "type=" << static_cast<char>(permissions.attributes.type) << "\n";
  // std::oct stays in force on the stream until std::dec; without the reset a uid of 1000 would be
  // printed as 1750.
  text << "posix_mode=0o" << std::oct << permissions.attributes.mode << std::dec << "\n";
  text << "uid=" << permissions.attributes.uid << "\n";
  text << "gid=" << permissions.attributes.gid << "\n";
  if (permissions.flags & FilePermissions::kHasAccessAcl) {
    text << "access_acl=" << permissions.accessAcl.toString() << "\n";
  }
  if (permissions.flags & FilePermissions::kHasDefaultAcl) {
    text << "default_acl=" << permissions.defaultAcl.toString() << "\n";
  }
  return text.str();
}

// Keep these names in step with getMasterProxyAttribute: one missing here would be looked up as an
// ordinary attribute and never reach that method.
bool isMasterProxyAttribute(const std::string& name) {
  return name == QarClient::kMasterProxyUnixSocketAttribute || name == QarClient::kMasterProxyIpAttribute ||
         name == QarClient::kMasterProxyPortAttribute || name == QarClient::kMasterProxyChunkSizeAttribute ||
         name == QarClient::kMasterProxyVersionAttribute;
}

}  // namespace

size_t QarClient::getxattr(const Caller& caller, const std::string& path, const std::string& name, char* buffer,
                           size_t size) {
  if (const std::optional<AclType> type = aclTypeOf(name)) {
    // With permission changes off, both ACL names read as absent and the metadata service is not
    // asked.
    if (!configuration_.allowChangingPermissions) throw QarError(kAttributeNotFound);
    const std::string value = metadataService_.getAclXattr(caller, path, *type);
    // An empty text stands for no ACL, so it is reported as a missing attribute and not as a value
    // of length 0.
    if (value.empty()) throw QarError(kAttributeNotFound);
    return answer(value, buffer, size);
  }
  if (name == kFilePermissionsAttribute) {
    return answer(permissionsText(metadataService_.getPermissions(caller, path)), buffer, size);
  }
  if (name == kObjectStorageStubAttribute) {
    const bool stub = metadataService_.getattr(caller, path).attributes.flags & kObjectStorageStubFlag;
    return answer(stub ? "true" : "false", buffer, size);
  }
  if (name == kClientVersionAttribute) {
    return answerBinary<uint32_t>(kImplementedProtocolVersion.toUint32(), buffer, size);
  }
  if (isMasterProxyAttribute(name)) return getMasterProxyAttribute(name, buffer, size);
  // A length query fetches no value. The value may have grown by the time it is read, which
  // answer() then refuses if the buffer has become too small.
  if (size == 0) return metadataService_.xattrLength(caller, path, name);
  return answer(metadataService_.getxattr(caller, path, name), buffer, size);
}

size_t QarClient::getMasterProxyAttribute(const std::string& name, char* buffer, size_t size) {
  // Each value exists only while a proxy listens in the way it describes.
  const MasterProxy* proxy = services_.masterProxy();
  if (proxy != nullptr) {
    if (name == kMasterProxyUnixSocketAttribute && proxy->usesUnixSocket()) {
      return answer(proxy->unixSocketPath(), buffer, size);
    }
    if (name == kMasterProxyIpAttribute && proxy->usesTCPSocket()) {
      return answerBinary<uint32_t>(proxy->listenAddress(), buffer, size);
    }
    if (name == kMasterProxyPortAttribute && proxy->usesTCPSocket()) {
      return answerBinary<uint16_t>(proxy->listenPort(), buffer, size);
    }
    // This name and the version below need a proxy but do not depend on its kind of socket.
    if (name == kMasterProxyChunkSizeAttribute) {
      return answerBinary<uint32_t>(dataService_.chunkSizeBits(), buffer, size);
    }
    if (name == kMasterProxyVersionAttribute) {
      return answerBinary<uint32_t>(metadataService_.masterVersion().toUint32(), buffer, size);
    }
  }
  // Reached without a proxy, and also when the proxy listens the other way, for instance when the
  // port is asked for and no TCP socket is in use.
  throw QarError(kAttributeNotFound);
}

// Names are packed one after another, each with its terminating null: "user.a" and "user.bc" take
// 7 + 8 = 15 bytes.
size_t QarClient::listxattr(const Caller& caller, const std::string& path, char* buffer, size_t size) {
  if (size == 0) return metadataService_.xattrListLength(caller, path);
  size_t used = 0;
  for (const std::string& name : metadataService_.listxattr(caller, path)) {
    // The subtraction cannot wrap, because this check let each earlier name in only if it fitted,
    // so used stays at or below size. With size 10 and 7 bytes used, a name needing 8 is refused.
    if (size - used < name.size() + 1) throw QarError(kResultTooLarge);
    std::memcpy(buffer + used, name.c_str(), name.size() + 1);
    used += name.size() + 1;
  }
  return used;
}

void QarClient::setxattr(const Caller& caller, const std::string& path, const std::string& name, const char* value,
                         size_t size, int flags) {
  if (isUnsupportedAttribute(name)) throw QarError(kOperationNotSupported);
  if (isReadOnlyAttribute(name)) throw QarError(kPermissionDenied);
  // Built from pointer and size, so null bytes inside a binary value are kept.
  const std::string data(value, size);
  if (const std::optional<AclType> type = aclTypeOf(name)) {
    // The call then succeeds without changing anything, while getxattr reports the same name as
    // absent.
    if (!configuration_.allowChangingPermissions) return;
    changeEndingFreezeRefusals(caller, path, [&] {
      // Writing this one value removes the ACL instead of storing it, the same deletion that
      // removexattr makes.
      if (data == kEmptyAclValue) {
        metadataService_.deleteAcl(caller, path, *type);
      } else {
        metadataService_.setAcl(caller, path, *type, data);
      }
    });
    return;
  }
  if (name == kObjectStorageStubAttribute) {
    metadataService_.makeObjectStorageStub(caller, path);
    return;
  }
  // Flags of 0 keep this default; the two XATTR flags narrow it to a name that must be new or one
  // that must exist.
  SetxattrMode mode = SetxattrMode::kCreateOrReplace;
  if (flags == XATTR_CREATE) mode = SetxattrMode::kCreateOnly;
  if (flags == XATTR_REPLACE) mode = SetxattrMode::kReplaceOnly;
  metadataService_.setxattr(caller, path, name, data, mode);
}

void QarClient::removexattr(const Caller& caller, const std::string& path, const std::string& name) {
  if (isUnsupportedAttribute(name)) throw QarError(kOperationNotSupported);
  if (isReadOnlyAttribute(name)) throw QarError(kPermissionDenied);
  if (const std::optional<AclType> type = aclTypeOf(name)) {
    if (configuration_.allowChangingPermissions) {
      changeEndingFreezeRefusals(caller, path, [&] { metadataService_.deleteAcl(caller, path, *type); });
    }
    return;
  }
  metadataService_.removexattr(caller, path, name);
}

}  // namespace qar
