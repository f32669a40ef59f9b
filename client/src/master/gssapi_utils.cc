/*
 * Gives GSSAPI handles an owner and turns the library's status codes into text. The deleters
 * release what a heap cell holds and then free the cell, so a holder can be created empty, filled
 * by the library through get(), and cleaned up on any exit, exceptions included. gssapiServerName
 * relies on this for both its buffer and its name, and calls gssapiError to explain a failed
 * import.
 */
#include "master/gssapi_utils.h"

#include <cstdlib>
#include <cstring>

#include "master/master_exceptions.h"
#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// The first major status that reports a routine or calling error.
constexpr OM_uint32 kFirstErrorStatus = 0x10000;

// No library has that many messages for one status; a message context that never returns to 0
// would otherwise keep the formatter busy for ever.
constexpr int kMaxMajorMessages = 64;

// GSSAPI buffers are counted and need not end in a zero byte, so the length decides.
std::string textOf(const gss_buffer_desc& buffer) {
  return buffer.value == nullptr
             ? std::string()
             : std::string(static_cast<const char*>(buffer.value), buffer.length);
}

}  // namespace

void GSSAPIContextDeleter::operator()(gss_ctx_id_t* context) const {
  // A cell the library never filled still holds the empty handle; then only the cell is freed.
  if (*context != GSS_C_NO_CONTEXT) {
    OM_uint32 minor = 0;
    gss_delete_sec_context(&minor, context, GSS_C_NO_BUFFER);
  }
  delete context;
}

void GSSAPINameDeleter::operator()(gss_name_t* name) const {
  if (*name != GSS_C_NO_NAME) {
    OM_uint32 minor = 0;
    gss_release_name(&minor, name);
  }
  delete name;
}

void GSSAPIBufferDeleter::operator()(gss_buffer_desc* buffer) const {
  OM_uint32 minor = 0;
  // An empty descriptor may be released too, so no test is needed. The call frees the contents,
  // not the descriptor itself.
  gss_release_buffer(&minor, buffer);
  delete buffer;
}

void GSSAPICredentialsDeleter::operator()(gss_cred_id_t* credentials) const {
  if (*credentials != GSS_C_NO_CREDENTIAL) {
    OM_uint32 minor = 0;
    gss_release_cred(&minor, credentials);
  }
  delete credentials;
}

GSSAPIBufferHolder gssapiEmptyBuffer() {
  return GSSAPIBufferHolder(new gss_buffer_desc(GSS_C_EMPTY_BUFFER));
}

GSSAPINameHolder gssapiServerName(const std::string& host) {
  std::string service = "qar@" + host;
  GSSAPIBufferHolder buffer = gssapiEmptyBuffer();
  // The deleter hands this memory to gss_release_buffer, so it must be a heap copy and not a
  // pointer into `service`.
  buffer->value = ::strdup(service.c_str());
  if (buffer->value == nullptr) {
    throw GSSAPIException("out of memory");
  }
  buffer->length = service.size();

  GSSAPINameHolder name(new gss_name_t(GSS_C_NO_NAME));
  OM_uint32 minor = 0;
  OM_uint32 major = gss_import_name(&minor, buffer.get(), GSS_C_NT_HOSTBASED_SERVICE, name.get());
  // Supplementary bits lie below 0x10000 and do not count as failure.
  if (major >= kFirstErrorStatus) {
    throw GSSAPIException("gss_import_name failed: " + gssapiError(major, minor));
  }
  return name;
}

std::string gssapiError(OM_uint32 majorStatus, OM_uint32 minorStatus) {
  return gssapiError(majorStatus, minorStatus, &gss_display_status);
}

std::string gssapiError(OM_uint32 majorStatus, OM_uint32 minorStatus,
                        GSSAPIDisplayStatusFunction displayStatus) {
  std::string result;
  OM_uint32 messageContext = 0;
  for (int count = 0; count < kMaxMajorMessages; ++count) {
    // Released on every path, also when the call failed and left something behind.
    GSSAPIBufferHolder message = gssapiEmptyBuffer();
    // A separate variable keeps the display call from overwriting the minor status that is still
    // to be explained.
    OM_uint32 minor = 0;
    if (displayStatus(&minor, majorStatus, GSS_C_GSS_CODE, GSS_C_NO_OID, &messageContext,
                      message.get()) != GSS_S_COMPLETE) {
      break;
    }
    result += textOf(*message) + ": ";
    if (messageContext == 0) {
      break;
    }
  }

  GSSAPIBufferHolder message = gssapiEmptyBuffer();
  OM_uint32 minor = 0;
  // After a failed call or the 64-message limit the context may be non-zero, which would ask for a
  // later message instead of the first.
  messageContext = 0;
  if (displayStatus(&minor, minorStatus, GSS_C_MECH_CODE, GSS_C_NO_OID, &messageContext,
                    message.get()) == GSS_S_COMPLETE) {
    result += textOf(*message);
  }
  return result;
}

}  // namespace qar
