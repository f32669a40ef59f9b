/*
 * Accepts a client's GSSAPI token with the keys of one keytab and returns the token to send back.
 * Each login acquires its own credentials and context and releases them before it returns, so
 * logins share only the list of accepted principals, which the mutex guards. Failures become
 * exceptions that carry the texts of both status codes.
 */
#include "testbed/master/gss_acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <stdexcept>

namespace qar::testbed {

namespace {

std::string statusTexts(OM_uint32 status, int type) {
  std::string text;
  OM_uint32 context = 0;
  // One status can stand for several messages, which the library hands out one per call, with
  // context keeping the place; 0 means the last was given. The bound of 16 ends the loop in any
  // case.
  for (int i = 0; i < 16; ++i) {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    if (gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &message) !=
        GSS_S_COMPLETE) {
      gss_release_buffer(&minor, &message);
      break;
    }
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(message.value), message.length);
    gss_release_buffer(&minor, &message);
    if (context == 0) break;
  }
  return text;
}

[[noreturn]] void fail(const std::string& call, OM_uint32 major, OM_uint32 minor) {
  throw std::runtime_error(call + " failed: " + statusTexts(major, GSS_C_GSS_CODE) + " (" +
                           statusTexts(minor, GSS_C_MECH_CODE) + ")");
}

}  // namespace

GssAcceptor::GssAcceptor(std::string keytabPath) : keytabPath_(std::move(keytabPath)) {}

std::vector<uint8_t> GssAcceptor::accept(const std::vector<uint8_t>& clientToken) {
  OM_uint32 minor = 0;
  // The element only points at the path, which the member keeps alive through the call.
  gss_key_value_element_desc element{"keytab", keytabPath_.c_str()};
  gss_key_value_set_desc store{1, &element};
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                          GSS_C_ACCEPT, &store, &credentials, nullptr, nullptr);
  if (GSS_ERROR(major)) fail("gss_acquire_cred_from", major, minor);

  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc input{clientToken.size(), const_cast<uint8_t*>(clientToken.data())};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_name_t client = GSS_C_NO_NAME;
  major = gss_accept_sec_context(&minor, &context, credentials, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                 &client, nullptr, &output, nullptr, nullptr, nullptr);
  // Cleanup calls write their minor status here, so that the one from the accept call survives for
  // the error text.
  OM_uint32 ignored = 0;
  gss_release_cred(&ignored, &credentials);
  // The reply must be copied before the buffer is released; an empty output gives an empty vector.
  std::vector<uint8_t> reply(static_cast<uint8_t*>(output.value),
                             static_cast<uint8_t*>(output.value) + output.length);
  gss_release_buffer(&ignored, &output);
  // Only the outcome of the login is wanted, so the context is dropped at once, whether or not it
  // was completed.
  if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
  if (GSS_ERROR(major)) {
    gss_release_name(&ignored, &client);
    fail("gss_accept_sec_context", major, minor);
  }
  // GSS_ERROR does not cover GSS_S_CONTINUE_NEEDED, so an exchange that needs a second token gets
  // past the check above and is refused here.
  if (major != GSS_S_COMPLETE) {
    gss_release_name(&ignored, &client);
    throw std::runtime_error("gss_accept_sec_context wants another token");
  }
  gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
  std::string principal;
  // If the name cannot be displayed, the login still succeeds and an empty string is recorded.
  if (gss_display_name(&ignored, client, &name, nullptr) == GSS_S_COMPLETE) {
    principal.assign(static_cast<const char*>(name.value), name.length);
  }
  gss_release_buffer(&ignored, &name);
  gss_release_name(&ignored, &client);
  std::lock_guard<std::mutex> lock(mutex_);
  accepted_.push_back(principal);
  return reply;
}

std::vector<std::string> GssAcceptor::acceptedPrincipals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

}  // namespace qar::testbed
