/*
 * Builds a password registration by hand, with trailing fields chosen by form.
 */
#include "testbed/master/master_packets.h"

#include "testbed/engine/testbed_version.h"

namespace qar::testbed {

TestbedPacket passwordLoginRequest(uint32_t form, const std::string& user, const std::string& password,
                                   uint64_t flags) {
  WireWriter body;
  body.version(kTestbedProtocolVersion).string(user).string(password).string("/mnt").string("/");
  // Form 8 meets both conditions, so its flags precede the host name; form 0 meets neither.
  if (form >= 5) body.u64(flags);
  if (form == 8) body.string("h");
  return TestbedPacket::make(testbed_type::kRegisterClient, form, body);
}

}  // namespace qar::testbed
