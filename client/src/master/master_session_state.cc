#include "master/master_session_state.h"

#include <utility>

namespace qar {

namespace {

MasterSessionState::RecordView viewOf(const MasterConnectionRecord& record) {
  MasterSessionState::RecordView view;
  view.role = record.role;
  view.uuid = record.uuid;
  view.address = record.address;
  view.hasConnection = record.hasConnection();
  view.sessionId = record.sessionId;
  view.connectionState = record.connectionState;
  view.clusterState = record.clusterState;
  return view;
}

}  // namespace

MasterSessionState::MasterSessionState(const Clock& clock, ConnectionRecord::Connect connect,
                                       std::chrono::milliseconds receiveTimeout)
    : masterLostTimer(clock), connect_(std::move(connect)) {
  multiplexer.setReceiveTimeout(receiveTimeout);
  multiplexer.setWriteBeforePoll(true);
}

bool MasterSessionState::isConnectedToMaster() const {
  if (currentSession.sessionId == 0 || masterUuid == kMissingMasterUuid) {
    return false;
  }
  auto it = metadataConnections.find(masterUuid);
  return it != metadataConnections.end() && it->second->hasConnection();
}

void MasterSessionState::wakeDispatcher() {
  // A dispatcher that is busy with a round looks at every link before it polls again, so only one
  // that may be asleep in its poll needs the system call, and one wake-up serves every packet
  // queued until it polls again.
  multiplexer.interruptIfPolling();
}

std::string MasterSessionState::describe(const ConnectionRecord& record) const {
  return record.toString(record.uuid == masterUuid ? HaNodeRole::kMaster : HaNodeRole::kShadow);
}

std::string MasterSessionState::knownUuids() const {
  std::string text;
  for (const auto& entry : metadataConnections) {
    if (!text.empty()) {
      text += ", ";
    }
    text += entry.first;
  }
  return text;
}

std::vector<std::string> MasterSessionState::recordUuids() const {
  std::vector<std::string> uuids;
  uuids.reserve(metadataConnections.size());
  for (const auto& entry : metadataConnections) {
    uuids.push_back(entry.first);
  }
  return uuids;
}

MasterSessionState::StateView MasterSessionState::view() const {
  StateView view;
  MutexLock lock(mutex);
  view.records.reserve(metadataConnections.size());
  for (const auto& entry : metadataConnections) {
    view.records.push_back(viewOf(*entry.second));
  }
  if (topologyAdvertiser != nullptr) {
    view.advertiser = viewOf(*topologyAdvertiser);
  }
  view.masterUuid = masterUuid;
  return view;
}

uint64_t MasterSessionState::stateChangeCount() const {
  MutexLock lock(mutex);
  return stateChanges_;
}

bool MasterSessionState::waitForStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  UniqueMutexLock lock(mutex);
  return stateChanged_.wait_until(lock.native(), deadline, [&] {
    mutex.assertHeld();
    return stateChanges_ != seen;
  });
}

bool MasterSessionState::waitForState(const std::function<bool()>& satisfied,
                                      std::chrono::steady_clock::time_point deadline) const {
  while (true) {
    // Taken before the look, so that a change between the look and the wait ends the wait at once.
    const uint64_t seen = stateChangeCount();
    if (satisfied()) {
      return true;
    }
    if (!waitForStateChange(seen, deadline)) {
      return satisfied();
    }
  }
}

void MasterSessionState::noteStateChange() {
  if (isConnectedToMaster()) changesWithSession.fetch_add(1, std::memory_order_release);
  ++stateChanges_;
  stateChanged_.notify_all();
}

}  // namespace qar
