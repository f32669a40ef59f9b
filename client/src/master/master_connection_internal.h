#pragma once

// Shared between the source files of the master session only: the dispatcher sets it, the topology
// follower reads it.

namespace qar {

// Set by the dispatcher while a handler runs for a packet that came on the topology advertiser's
// link, whose record has no UUID to tell it apart from a connecting socket's packets.
extern thread_local bool tHandlingAdvertiserPacket;

}  // namespace qar
