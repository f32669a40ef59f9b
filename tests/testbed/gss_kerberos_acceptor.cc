/*
 * Answers a client's Kerberos token through GSSAPI in a single round. accept() copies the reply
 * token, frees what GSSAPI allocated, and only then looks at the result, so its throwing paths
 * release the same things as the successful one. Failures carry both the general and the
 * mechanism's message, gathered by statusText().
 */
#include "testbed/gss_kerberos_acceptor.h"

#include <gssapi/gssapi.h>

#include <stdexcept>
#include <string>

namespace {

std::string statusText(OM_uint32 status, int type) {
  std::string text;
  OM_uint32 context = 0;
  // One status may hold several messages; each call returns one and leaves context non-zero while
  // more remain.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &message);
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(message.value), message.length);
    gss_release_buffer(&minor, &message);
  } while (context != 0);
  return text;
}

}  // namespace

std::vector<uint8_t> GssKerberosAcceptor::accept(const std::vector<uint8_t>& clientToken) {
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc input;
  input.length = clientToken.size();
  input.value = const_cast<uint8_t*>(clientToken.data());
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input,
                                           GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &output,
                                           nullptr, nullptr, nullptr);
  std::vector<uint8_t> reply(static_cast<const uint8_t*>(output.value),
                             static_cast<const uint8_t*>(output.value) + output.length);
  // A separate variable keeps the cleanup calls from overwriting minor, which the error text below
  // still needs.
  OM_uint32 ignored = 0;
  gss_release_buffer(&ignored, &output);
  if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
  if (GSS_ERROR(major)) {
    throw std::runtime_error("gss_accept_sec_context failed: " +
                             statusText(major, GSS_C_GSS_CODE) + ": " +
                             statusText(minor, GSS_C_MECH_CODE));
  }
  // GSS_ERROR does not cover this flag, so a half-finished exchange needs its own test.
  if (major & GSS_S_CONTINUE_NEEDED) {
    throw std::runtime_error("gss_accept_sec_context wants another round, which the login has not");
  }
  return reply;
}
