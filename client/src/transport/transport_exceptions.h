// The exceptions the transport raises besides those of the whole family.
#pragma once

#include "qar_common/core/exceptions.h"

namespace qar {

// Members of the Exception family (qar_common/core/exceptions.h) that only the transport raises;
// plain values like their base, any thread.
class TlsException : public Exception {  // TLS socket, its credentials
 public:
  using Exception::Exception;
};
class PacketReaderException : public Exception {  // packet reader
 public:
  using Exception::Exception;
};

}  // namespace qar
