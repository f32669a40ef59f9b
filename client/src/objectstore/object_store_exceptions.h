// The exceptions the object-store layer raises.
#pragma once

#include "qar_common/core/exceptions.h"

namespace qar {

// An answer of the object store that asking again would only repeat: a refusal (HTTP 4xx other
// than 408 and 429: a bad signature, an unknown key, a range the object does not hold), a permanent
// redirect (301, 308), a well-formed answer without the bytes asked for (short, another range,
// longer than the range), or no answer for a reason no attempt changes (the store's certificate is
// not trusted or names another host, the CA file cannot be read: S3Error::permanent).
// The reader's caller fails the read with it at once instead of trying again until its time-out.
// A plain value like its base; any thread.
class ObjectStoreRefusalException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qar
