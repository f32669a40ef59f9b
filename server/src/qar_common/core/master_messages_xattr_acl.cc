/*
 * Enforces the setxattr value limit in bytes: 65536 pass, 65537 throw QarError.
 */
#include "qar_common/core/master_messages_xattr_acl.h"

#include "qar_common/core/exceptions.h"

namespace qar {

void verifyXattrValueLength(const std::string& value) {
  if (value.size() > kMaxXattrValueLength) {
    throw QarError(QarStatus::kValueOrSizeTooBig);
  }
}

}  // namespace qar
