#pragma once

#include <gssapi/gssapi.h>

#include <memory>
#include <string>

namespace qar {

// Owners of GSSAPI handles. Each handle lives in a heap cell; the deleter releases the handle
// (ignoring the minor status) and frees the cell. No state; any thread.
struct GSSAPIContextDeleter {
  void operator()(gss_ctx_id_t* context) const;
};
struct GSSAPINameDeleter {
  void operator()(gss_name_t* name) const;
};
struct GSSAPIBufferDeleter {
  void operator()(gss_buffer_desc* buffer) const;
};
struct GSSAPICredentialsDeleter {
  void operator()(gss_cred_id_t* credentials) const;
};

using GSSAPIContextHolder = std::unique_ptr<gss_ctx_id_t, GSSAPIContextDeleter>;
using GSSAPINameHolder = std::unique_ptr<gss_name_t, GSSAPINameDeleter>;
using GSSAPIBufferHolder = std::unique_ptr<gss_buffer_desc, GSSAPIBufferDeleter>;
using GSSAPICredentialsHolder = std::unique_ptr<gss_cred_id_t, GSSAPICredentialsDeleter>;

// An empty buffer descriptor for the library to fill; released with what it holds.
GSSAPIBufferHolder gssapiEmptyBuffer();

// The host-based service name "qar@<host>" of a master. Throws GSSAPIException.
GSSAPINameHolder gssapiServerName(const std::string& host);

// The library's texts for a status pair: every message of the major status followed by ": ", then
// the message of the minor status. Never throws except std::bad_alloc.
std::string gssapiError(OM_uint32 majorStatus, OM_uint32 minorStatus);

// The same over any function with the signature of gss_display_status, so that the formatter's
// handling of a misbehaving library can be tried.
using GSSAPIDisplayStatusFunction = OM_uint32 (*)(OM_uint32* minorStatus, OM_uint32 statusValue,
                                                  int statusType, gss_OID mechanism,
                                                  OM_uint32* messageContext,
                                                  gss_buffer_t statusString);
std::string gssapiError(OM_uint32 majorStatus, OM_uint32 minorStatus,
                        GSSAPIDisplayStatusFunction displayStatus);

}  // namespace qar
