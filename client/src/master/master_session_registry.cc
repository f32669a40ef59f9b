/*
 * Keeps callbacks in lists under one lock and packet handlers in a map under another, and runs
 * them on request. Each adding function hands back a guard bound to the new element, its list and
 * the lock. The two functions that run routines rely on the caller holding that lock, while
 * runHandler takes the handlers' lock itself.
 */
#include "master/master_session_registry.h"

#include <iterator>
#include <utility>

#include "master/master_exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/packet_header.h"

namespace qar {

ElementEraserGuard<MasterSessionRegistry::RoutineList> MasterSessionRegistry::addRoutine(RoutineRole role,
                                                                                         Routine routine) {
  MutexLock lock(routinesMutex_);
  // The first routine of a role creates its list. A map's elements stay in place when others are
  // added, so the guard can keep referring to this list.
  RoutineList& list = routines_[role];
  list.push_back(std::move(routine));
  // The element before end() is the one just added. List iterators survive other insertions and
  // removals, so each guard still points at its own entry later.
  return ElementEraserGuard<RoutineList>(list, std::prev(list.end()), &routinesMutex_.native());
}

ElementEraserGuard<MasterSessionRegistry::MasterChangeRoutineList> MasterSessionRegistry::addMasterChangeRoutine(
    MasterChangeRoutine routine) {
  MutexLock lock(routinesMutex_);
  masterChangeRoutines_.push_back(std::move(routine));
  return ElementEraserGuard<MasterChangeRoutineList>(masterChangeRoutines_, std::prev(masterChangeRoutines_.end()),
                                                     &routinesMutex_.native());
}

ElementEraserGuard<MasterSessionRegistry::PeriodicPacketList> MasterSessionRegistry::addPeriodicPacket(
    PeriodicPacket packet) {
  MutexLock lock(routinesMutex_);
  periodicPackets_.push_back(std::move(packet));
  return ElementEraserGuard<PeriodicPacketList>(periodicPackets_, std::prev(periodicPackets_.end()),
                                                &routinesMutex_.native());
}

void MasterSessionRegistry::setHandler(uint32_t type, SpecialPacketHandler handler) {
  MutexLock lock(handlersMutex_);
  // Waits while a handler is running, since runHandler holds the same lock throughout the call.
  handlers_[type] = std::move(handler);
}

bool MasterSessionRegistry::runHandler(const NetworkPacket& packet, const std::string& sourceUuid, bool& malformed) {
  PacketHeader header;
  // Stands outside the try block, so a failure to read the header reaches the caller unwrapped and
  // with `malformed` unchanged.
  deserialize(packet.bytes(), header);
  MutexLock lock(handlersMutex_);
  auto it = handlers_.find(header.type);
  if (it == handlers_.end()) {
    return false;
  }
  try {
    it->second(packet, sourceUuid);
  } catch (const IncorrectDeserializationException& e) {
    // The flag is raised here and never lowered, so the caller has to pass it in as false.
    malformed = true;
    throw MasterConnectionException("failure running a special packet handler type=" + std::to_string(header.type),
                                    e);
  } catch (const Exception& e) {
    throw MasterConnectionException("failure running a special packet handler type=" + std::to_string(header.type),
                                    e);
  }
  return true;
}

void MasterSessionRegistry::runRoutines(RoutineRole role, Socket& socket, QarVersion version) {
  // A role without routines gets an empty list here and nothing runs.
  for (const Routine& routine : routines_[role]) {
    routine(socket, version);
  }
}

void MasterSessionRegistry::runMasterChangeRoutines() {
  // The list is walked in place under the caller's lock, so a routine must not add another one:
  // addMasterChangeRoutine takes that same lock.
  for (const MasterChangeRoutine& routine : masterChangeRoutines_) {
    try {
      routine();
    } catch (const std::exception& e) {
      // Also what the standard library throws: the dispatcher thread that runs them must go on.
      QAR_LOG_WARNING << "Exception running a routine of a master change: " << e.what();
    }
  }
}

}  // namespace qar
