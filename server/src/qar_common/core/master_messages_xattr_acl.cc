#include "qar_common/core/master_messages_xattr_acl.h"

#include "qar_common/core/exceptions.h"

void verifyXattrValueLength(const std::string& value) {
  if (value.size() > kMaxXattrValueLength) {
    throw QarError(QarStatus::kValueOrSizeTooBig);
  }
}
