/*
 * Runs the initiator's side of a GSSAPI login in two steps: start creates the name and an empty
 * context and returns the first token, and finish feeds the reply into that same context. Both
 * steps go through initContext, with context_ and targetName_ carrying the state between them. The
 * public methods wrap private ones so that failures leave as GssClientException.
 */
#include "master/gss_client.h"

#include "master/master_exceptions.h"
#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// Supplementary bits such as GSS_S_CONTINUE_NEEDED lie below this value, routine and calling
// errors at or above it.
constexpr OM_uint32 kFirstErrorStatus = 0x10000;
constexpr OM_uint32 kRequestedFlags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG;

}  // namespace

GssClient::~GssClient() = default;

std::unique_ptr<GssClient> GssClient::build(const std::string& serviceHost) {
  return std::make_unique<UnixGssClient>(serviceHost);
}

UnixGssClient::UnixGssClient(std::string serviceHost, InitSecContextFunction initSecContext)
    : serviceHost_(std::move(serviceHost)), initSecContext_(initSecContext) {}

OM_uint32 UnixGssClient::initContext(gss_buffer_t input, gss_buffer_desc* output, OM_uint32* minor) {
  // The context is passed by pointer because the library creates it on the first call and updates
  // it on the next.
  return initSecContext_(minor, GSS_C_NO_CREDENTIAL, context_.get(), *targetName_, GSS_C_NO_OID,
                         kRequestedFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, input, nullptr, output,
                         nullptr, nullptr);
}

UnixGssClient::~UnixGssClient() {
  targetName_.reset();
  context_.reset();
}

std::vector<uint8_t> UnixGssClient::start() {
  try {
    return startContext();
  } catch (...) {
    rethrowAsGssClientException();
  }
}

void UnixGssClient::finish(const std::vector<uint8_t>& token) {
  try {
    finishContext(token);
  } catch (...) {
    rethrowAsGssClientException();
  }
}

void UnixGssClient::rethrowAsGssClientException() {
  try {
    // Rethrows the exception the caller's catch block is handling; with none active this would
    // terminate the program.
    throw;
  } catch (const GssClientException&) {
    throw;
  } catch (...) {
    // The library is C and throws nothing, but copying what it hands over may fail; the master's
    // token must not make anything but this class's own exception leave the login.
    throw GssClientException("GSSAPI initiator failed", std::current_exception());
  }
}

std::vector<uint8_t> UnixGssClient::startContext() {
  try {
    targetName_ = gssapiServerName(serviceHost_);
  } catch (const GSSAPIException& e) {
    throw GssClientException(e.message());
  }
  context_.reset(new gss_ctx_id_t(GSS_C_NO_CONTEXT));

  GSSAPIBufferHolder output = gssapiEmptyBuffer();
  OM_uint32 minor = 0;
  OM_uint32 major = initContext(GSS_C_NO_BUFFER, output.get(), &minor);
  if (major >= kFirstErrorStatus) {
    // Dropping the context makes a later finish report that none was started.
    context_.reset();
    throw GssClientException("gss_init_sec_context failed: " + gssapiError(major, minor));
  }
  if (major != GSS_S_CONTINUE_NEEDED) {
    // Without the master's answer the master would stay unverified.
    throw GssClientException(
        "gss_init_sec_context succeeded without waiting for mutual authentication");
  }
  const auto* bytes = static_cast<const uint8_t*>(output->value);
  // Copied because the holder releases the library's buffer on return.
  return std::vector<uint8_t>(bytes, bytes + output->length);
}

void UnixGssClient::finishContext(const std::vector<uint8_t>& token) {
  if (!context_ || !targetName_) {
    throw GssClientException("gss_init_sec_context failed: no context was started");
  }
  gss_buffer_desc input;
  input.length = token.size();
  // The buffer type has no const variant; the library only reads an input token.
  input.value = const_cast<uint8_t*>(token.data());

  GSSAPIBufferHolder output = gssapiEmptyBuffer();
  OM_uint32 minor = 0;
  OM_uint32 major = initContext(&input, output.get(), &minor);
  if (major >= kFirstErrorStatus) {
    throw GssClientException("gss_init_sec_context failed: " + gssapiError(major, minor));
  }
  // One reply has to be enough, so a request to continue is an error here, unlike in startContext.
  if (major != GSS_S_COMPLETE) {
    throw GssClientException("gss_init_sec_context thinks there's more authentication to do");
  }
  // The exchange has no further message that could carry another token to the master.
  if (output->length != 0) {
    throw GssClientException("gss_init_sec_context gave us a second token");
  }
}

}  // namespace qar
