/*
 * Reports the local host name through APR and builds the exceptions for socket failures. The
 * status of a failed APR call goes through withAprText, which adds the library's own text in
 * parentheses before the base exception is constructed.
 */
#include "common/apr_socket.h"

#include <apr_network_io.h>
#include <apr_strings.h>

#include "qar_common/core/qar_status.h"

namespace {

std::string withAprText(const std::string& message, apr_status_t status) {
  char buffer[1024];
  apr_strerror(status, buffer, sizeof(buffer));
  return message + " (" + buffer + ")";
}

}  // namespace

SocketException::SocketException(const std::string& message, apr_status_t status)
    : OsException(withAprText(message, status), QarStatus::kIoError) {}

SocketException::SocketException(const std::string& message) : OsException(message) {}

std::string AprSocket::getHostname(apr_pool_t* pool) {
  apr_pool_t* temporary = nullptr;
  if (pool == nullptr) {
    apr_pool_create_unmanaged_ex(&temporary, nullptr, nullptr);
    pool = temporary;
  }
  char buffer[APRMAXHOSTLEN + 1];  // 257 bytes: up to 256 characters and the terminator
  const apr_status_t status = apr_gethostname(buffer, sizeof(buffer), pool);
  // The temporary pool is destroyed before the status is checked, so the throw below cannot leak
  // it.
  if (temporary != nullptr) {
    apr_pool_destroy(temporary);
  }
  if (status != APR_SUCCESS) {
    throw SocketException("cannot retrieve local hostname", status);
  }
  return buffer;
}
