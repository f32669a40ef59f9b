#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "master/periodic_packet.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/element_eraser_guard.h"
#include "transport/socket.h"

namespace qar {

// What other subsystems hang on the master session: the routines run on each new link by role,
// the routines run when the master's pushes may have been missed, the periodic packets, and the
// handlers of unsolicited packets by type.
//
// Owns the four registries and their two locks. Any thread may add to them; an entry added
// through a guard leaves when the guard goes (unless kept forever). The session runs routines and
// walks the periodic packets with routinesMutex() held, which may be held for a whole dispatcher
// round; a handler runs with the handlers' lock held, so a handler must not register another.
// Throws what the routines and handlers throw (runHandler wraps the latter).
class MasterSessionRegistry {
 public:
  using Routine = std::function<void(Socket&, QarVersion)>;
  using RoutineList = std::list<Routine>;
  using PeriodicPacketList = std::list<PeriodicPacket>;
  // Run, with no link of their own, whenever the session goes on where pushes of the master (lock
  // releases, change notices) may have been lost: after a reclaim on a new link, when another
  // server became the master, also on a link the client had made to it as a shadow, which runs no
  // routine of a new link, and after a new session replaced one the master forgot (not after the
  // first session). They must not block on the master: the session runs them on its connecting or
  // dispatcher thread.
  using MasterChangeRoutine = std::function<void()>;
  using MasterChangeRoutineList = std::list<MasterChangeRoutine>;
  using SpecialPacketHandler = std::function<void(const NetworkPacket&, const std::string&)>;

  enum RoutineRole : int {
    kPreRegister = 0,
    kPostRegister = 1,
    kPostReconnect = 2,
  };

  MasterSessionRegistry() = default;
  MasterSessionRegistry(const MasterSessionRegistry&) = delete;
  MasterSessionRegistry& operator=(const MasterSessionRegistry&) = delete;

  ElementEraserGuard<RoutineList> addRoutine(RoutineRole role, Routine routine) EXCLUDES(routinesMutex_);
  ElementEraserGuard<MasterChangeRoutineList> addMasterChangeRoutine(MasterChangeRoutine routine)
      EXCLUDES(routinesMutex_);
  ElementEraserGuard<PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet) EXCLUDES(routinesMutex_);
  // Replaces the handler of `type`.
  void setHandler(uint32_t type, SpecialPacketHandler handler) EXCLUDES(handlersMutex_);
  // Runs the handler of the packet's type; false when there is none. A handler's Exception comes
  // back as MasterConnectionException, with `malformed` set when it could not read the packet.
  bool runHandler(const NetworkPacket& packet, const std::string& sourceUuid, bool& malformed)
      EXCLUDES(handlersMutex_);
  // As above, for a caller that need not tell a malformed packet from another failure.
  bool runHandler(const NetworkPacket& packet, const std::string& sourceUuid) EXCLUDES(handlersMutex_) {
    bool malformed = false;
    return runHandler(packet, sourceUuid, malformed);
  }
  // runHandler for the packets that arrive unasked during a synchronous exchange on a socket of its
  // own (a login, a topology request), whose source is named by no UUID yet.
  std::function<bool(const NetworkPacket&)> unsolicitedHandler() {
    return [this](const NetworkPacket& packet) { return runHandler(packet, ""); };
  }

  Mutex& routinesMutex() RETURN_CAPABILITY(routinesMutex_) { return routinesMutex_; }
  // Runs the routines of `role` in the order they were added; the first failure ends the run.
  void runRoutines(RoutineRole role, Socket& socket, QarVersion version) REQUIRES(routinesMutex_);
  // Runs every master-change routine in the order they were added. A routine's Exception is logged
  // and the others still run: no link is to blame for it, and the session goes on.
  void runMasterChangeRoutines() REQUIRES(routinesMutex_);
  PeriodicPacketList& periodicPackets() REQUIRES(routinesMutex_) { return periodicPackets_; }

 private:
  Mutex routinesMutex_;
  std::map<RoutineRole, RoutineList> routines_ GUARDED_BY(routinesMutex_);
  MasterChangeRoutineList masterChangeRoutines_ GUARDED_BY(routinesMutex_);
  PeriodicPacketList periodicPackets_ GUARDED_BY(routinesMutex_);
  Mutex handlersMutex_;
  std::map<uint32_t, SpecialPacketHandler> handlers_ GUARDED_BY(handlersMutex_);
};

}  // namespace qar
