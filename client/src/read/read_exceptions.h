// The exceptions the read path raises.
#pragma once

#include "qar_common/core/exceptions.h"

namespace qar {

// Members of the Exception family (qar_common/core/exceptions.h) that the read path raises (and the
// write path, which speaks the same chunkserver protocol); plain values like their base, any thread.
class StripeReaderException : public Exception {  // stripe reader
 public:
  using Exception::Exception;
};
class ChunkserversUnresponsiveException : public StripeReaderException {
 public:
  using StripeReaderException::StripeReaderException;
};
// A copy does not hold the chunk version the stripe reader asked for, when the version came from
// chunk information kept since an earlier answer of the master: that information may be out of date.
class ChunkVersionNotCurrentException : public StripeReaderException {
 public:
  using StripeReaderException::StripeReaderException;
};
class ConnectionException : public Exception {  // chunkserver protocol
 public:
  using Exception::Exception;
};

}  // namespace qar
