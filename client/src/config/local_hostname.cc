/*
 * Asks APR for the machine's name, making a temporary pool when the caller passes none, and turns
 * an APR error into an OsException that carries APR's text.
 */
#include "config/local_hostname.h"

#include <apr_network_io.h>
#include <apr_strings.h>

#include <memory>

#include "qar_common/core/exceptions.h"

namespace qar {

std::string localHostname(apr_pool_t* pool) {
  struct PoolDestroyer {
    void operator()(apr_pool_t* p) const { apr_pool_destroy(p); }
  };
  // Stays empty when the caller passed a pool, so only a pool made here is destroyed on return or
  // throw.
  std::unique_ptr<apr_pool_t, PoolDestroyer> guard;
  if (pool == nullptr && apr_pool_create_unmanaged(&pool) == APR_SUCCESS) {
    guard.reset(pool);
  }
  char buffer[APRMAXHOSTLEN + 1];
  apr_status_t status = apr_gethostname(buffer, sizeof(buffer), pool);
  if (status != APR_SUCCESS) {
    char text[1024];
    apr_strerror(status, text, sizeof(text));
    throw OsException(std::string("cannot retrieve local hostname (") + text + ")", QarStatus::kIoError);
  }
  return buffer;
}

}  // namespace qar
