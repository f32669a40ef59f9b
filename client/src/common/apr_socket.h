// Sockets over the Apache Portable Runtime.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include <string>

#include "qar_common/core/exceptions.h"

// Failure of a socket or of a name lookup. Always status 22 ("IO error").
class SocketException : public OsException {
 public:
  // The message followed by APR's text for `status` in parentheses; the
  // status text "IO error" is appended after that.
  SocketException(const std::string& message, apr_status_t status);
  // The message unchanged, status 22.
  explicit SocketException(const std::string& message);
};

// A TCP socket built on APR.
//
// Thread safety: the static helpers may be called from any thread.
// Throws `SocketException`.
class AprSocket {
 public:
  // The local host name as the platform reports it, dots included. Works in
  // `pool`, or in a temporary pool of its own when `pool` is null.
  static std::string getHostname(apr_pool_t* pool = nullptr);
};
