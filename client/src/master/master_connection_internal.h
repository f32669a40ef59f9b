#pragma once

// Shared between the source files of MasterConnection only.

#include "qar_common/core/exceptions.h"

namespace qar {

// A packet whose contents make no sense although it could be read (an empty topology, say). Like a
// packet that cannot be read, it closes the link of its sender only.
class MalformedPacketException : public MasterConnectionException {
 public:
  using MasterConnectionException::MasterConnectionException;
};

// Set by the dispatcher while a handler runs for a packet that came on the topology advertiser's
// link, whose record has no UUID to tell it apart from a connecting socket's packets.
extern thread_local bool tHandlingAdvertiserPacket;

}  // namespace qar
