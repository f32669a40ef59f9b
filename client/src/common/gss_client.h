#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/gssapi_utils.h"

// The initiator of a Kerberos login that completes in one exchange of tokens: the client's token
// goes to the master, the master's token comes back and proves the master's identity (mutual
// authentication).
//
// One object serves one login attempt on one thread: start, the exchange, finish, destruction.
// Throws GssClientException.
class GssClient {
 public:
  virtual ~GssClient();

  // Begins the security context; returns the first token for the master.
  virtual std::vector<uint8_t> start() = 0;
  // Feeds the master's reply token; returns when mutual authentication is complete.
  virtual void finish(const std::vector<uint8_t>& token) = 0;

  // The initiator of this platform, for the service named by the option `master-netbios-name`.
  static std::unique_ptr<GssClient> build();
};

// The initiator over the platform's GSSAPI, with the user's default credentials and the default
// mechanism (Kerberos).
//
// Owns the security context and the master's service name once start has run; releases the name,
// then the context.
class UnixGssClient : public GssClient {
 public:
  // `serviceHost` is the host part of the master's host-based service name "qar@<host>".
  explicit UnixGssClient(std::string serviceHost);
  ~UnixGssClient() override;

  std::vector<uint8_t> start() override;
  // Only after a successful start on the same object.
  void finish(const std::vector<uint8_t>& token) override;

 private:
  std::string serviceHost_;
  GSSAPIContextHolder context_;
  GSSAPINameHolder targetName_;
};
