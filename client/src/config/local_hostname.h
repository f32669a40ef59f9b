#pragma once

#include <apr_pools.h>

#include <string>

namespace qar {

// The machine's host name as APR reports it. The configuration needs it before any socket exists,
// so it lives below the transport; AprSocket::getHostname answers with it.
//
// `pool` may be null: the lookup then makes a pool of its own, or does without one when APR is not
// initialised yet (the lookup needs none on this platform). Any thread may call it.
// Throws OsException ("cannot retrieve local hostname (<APR text>)", status kIoError) on failure.
std::string localHostname(apr_pool_t* pool = nullptr);

}  // namespace qar
