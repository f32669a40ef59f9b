// The echo type: a request no master assigns, answered with its own message id and body.
#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

std::vector<TestbedPacket> echo(MetadataCall& c) {
  return {TestbedPacket(c.request.packet.type + 1, c.request.packet.data)};
}

}  // namespace

void addEchoHandler(MetadataHandlerTable& table) { table[op::kEcho] = echo; }

}  // namespace qar::testbed
