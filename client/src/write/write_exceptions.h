// The exceptions the write path raises.
#pragma once

#include "qar_common/core/exceptions.h"

namespace qar {

// Members of the Exception family (qar_common/core/exceptions.h) that only the write path raises;
// plain values like their base, any thread.
class BlockWriterException : public Exception {  // block writers
 public:
  using Exception::Exception;
};
class WriteCacheException : public Exception {  // write cache
 public:
  using Exception::Exception;
};

}  // namespace qar
