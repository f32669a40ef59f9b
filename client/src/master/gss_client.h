#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "master/gssapi_utils.h"
#include "master/master_exceptions.h"

namespace qar {

// The initiator of a Kerberos login that completes in one exchange of tokens: the client's token
// goes to the master, the master's token comes back and proves the master's identity (mutual
// authentication).
//
// One object serves one login attempt on one thread: start, the exchange, finish, destruction.
// Throws GssClientException and nothing else.
class GssClient {
 public:
  virtual ~GssClient();

  // Begins the security context; returns the first token for the master.
  virtual std::vector<uint8_t> start() = 0;
  // Feeds the master's reply token; returns when mutual authentication is complete.
  virtual void finish(const std::vector<uint8_t>& token) = 0;

  // The initiator of this platform, for the master's service at `serviceHost` (the option
  // `master-netbios-name`).
  static std::unique_ptr<GssClient> build(const std::string& serviceHost);
};

// The initiator over the platform's GSSAPI, with the user's default credentials and the default
// mechanism (Kerberos).
//
// Owns the security context and the master's service name once start has run; releases the name,
// then the context.
class UnixGssClient : public GssClient {
 public:
  // A function with the signature of gss_init_sec_context, so that the initiator's handling of
  // every outcome of the library can be tried.
  using InitSecContextFunction = OM_uint32 (*)(OM_uint32* minorStatus, gss_cred_id_t credentials,
                                               gss_ctx_id_t* context, gss_name_t target,
                                               gss_OID mechanism, OM_uint32 requestedFlags,
                                               OM_uint32 time, gss_channel_bindings_t bindings,
                                               gss_buffer_t inputToken, gss_OID* actualMechanism,
                                               gss_buffer_t outputToken, OM_uint32* grantedFlags,
                                               OM_uint32* validity);

  // `serviceHost` is the host part of the master's host-based service name "qar@<host>".
  explicit UnixGssClient(std::string serviceHost,
                         InitSecContextFunction initSecContext = &gss_init_sec_context);
  ~UnixGssClient() override;

  std::vector<uint8_t> start() override;
  // Only after a successful start on the same object.
  void finish(const std::vector<uint8_t>& token) override;

 private:
  // One step of the context on the kept context and target name: feeds `input` (none for the
  // first step) and returns the major status, leaving the library's output token in `output`.
  OM_uint32 initContext(gss_buffer_t input, gss_buffer_desc* output, OM_uint32* minor);
  std::vector<uint8_t> startContext();
  void finishContext(const std::vector<uint8_t>& token);
  // Inside a catch block: rethrows a GssClientException unchanged, anything else chained in one.
  [[noreturn]] static void rethrowAsGssClientException();

  std::string serviceHost_;
  InitSecContextFunction initSecContext_;
  GSSAPIContextHolder context_;
  GSSAPINameHolder targetName_;
};

}  // namespace qar
