/*
 * Limits the bandwidth of I/O per storage node group, as configured by packets from the master. A
 * configuration decides which groups have an entry in the limiter map; I/O on a listed group then
 * finds or creates a limiter there and waits on it, and I/O on other groups passes straight
 * through. One mutex guards the map and the per-user setting, and is not held while a caller waits
 * for bandwidth. Idle limiters are removed by a separate collection call, and a special file shows
 * the current ones as a table.
 */
#include "data/qos_service.h"

#include <algorithm>
#include <cstdio>

#include "qar_common/core/logging.h"
#include "qar_common/table.h"

namespace qar {

QosService::QosService(MasterClient& client, Clock& clock, BandwidthLimiterOptions limiterOptions)
    : client_(client), clock_(clock), limiterOptions_(limiterOptions) {
  client_.registerSpecialPacket(matocl::iolimitsConfig::kType,
                                [this](const NetworkPacket& packet, const std::string&) {
                                  handleConfigurationPacket(packet);
                                });
}

QosService::~QosService() {
  // The callback registered by the constructor holds `this`; an empty one takes its place, so that
  // later configuration packets are not passed to a destroyed service.
  client_.registerSpecialPacket(matocl::iolimitsConfig::kType, [](const NetworkPacket&, const std::string&) {});
}

void QosService::handleConfigurationPacket(const NetworkPacket& packet) {
  // Only version 1 carries a configuration; any other turns limiting off.
  onConfigurationChange(matocl::iolimitsConfig::deserializeAnyVersion(packet));
}

void QosService::onConfigurationChange(const QosClientConfiguration& configuration) {
  std::lock_guard<std::mutex> lock(mutex_);
  limitPerUid_ = (configuration.flags & QosClientConfiguration::kPerUserFlag) != 0;
  // Groups missing from the new list go first. An empty list therefore removes every group and
  // ends limiting for new I/O.
  for (auto group = limiters_.begin(); group != limiters_.end();) {
    const auto& listed = configuration.storageNodeGroups;
    if (std::find(listed.begin(), listed.end(), group->first) != listed.end()) {
      ++group;
      continue;
    }
    QAR_LOG_INFO << "Disabling QoS for storage node group " << group->first;
    // Callers inside wait() hold their own reference to a limiter, so erasing the entry alone
    // would not reach them; each limiter is told before it leaves the map.
    for (auto& [key, limiter] : group->second) limiter->disable();
    group = limiters_.erase(group);
  }
  for (const std::string& name : configuration.storageNodeGroups) {
    // emplace leaves an existing group as it is, so its limiters survive a repeated configuration
    // and only a new name is logged.
    if (limiters_.emplace(name, Limiters()).second) {
      QAR_LOG_INFO << "Enabling QoS for storage node group " << name;
    }
  }
  configurations_.note();
}

void QosService::waitForIo(const Caller& caller, const std::string& group, uint64_t bytes, const Timeout& timeout) {
  waitForIo(caller, group, bytes, timeout.deadline());
}

void QosService::waitForIo(const Caller& caller, const std::string& group, uint64_t bytes, Clock::TimePoint deadline) {
  std::shared_ptr<BandwidthLimiter> limiter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = limiters_.find(group);
    if (found == limiters_.end()) return;
    // Without per-user limiting all callers of a group share the limiter under key 0.
    const uint32_t key = limitPerUid_ ? caller.uid : 0;
    auto slot = found->second.find(key);
    if (slot == found->second.end()) {
      // Built before it enters the map, so that a failed allocation leaves no empty entry behind.
      const std::string name = limitPerUid_ ? group + std::to_string(caller.uid) : group;
      auto made = std::make_shared<BandwidthLimiter>(name, std::make_shared<MasterBandwidthSource>(client_, group),
                                                     clock_, limiterOptions_);
      slot = found->second.emplace(key, std::move(made)).first;
    }
    // This copy keeps the limiter alive once the mutex is released, and raises the use count that
    // garbageCollectLimiters() checks. Waiting under the mutex would stall every other caller and
    // configuration changes.
    limiter = slot->second;
  }
  limiter->wait(caller, bytes, deadline);
}

void QosService::garbageCollectLimiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [group, limiters] : limiters_) {
    for (auto limiter = limiters.begin(); limiter != limiters.end();) {
      // A use count of 1: only the map holds it, so nobody is inside wait().
      if (limiter->second.use_count() == 1 && limiter->second->expired()) {
        // References are handed out only under the mutex, so a count of 1 cannot grow between the
        // check and this erase. The group's own entry stays even when empty, since its presence is
        // what marks the group as limited.
        limiter = limiters.erase(limiter);
      } else {
        ++limiter;
      }
    }
  }
}

std::unique_ptr<QosService::QosSpecialFile> QosService::getQosSpecialFile() {
  return std::make_unique<QosSpecialFile>(*this);
}

std::string QosService::QosSpecialFile::getDataString() {
  Table table(0);
  table.addRow("storage-node-group", "uid", "req-waiting-count", "req-waiting-size", "throughput");
  // Held until the text is done, so that the rows and the per-user setting belong to the same
  // configuration.
  std::lock_guard<std::mutex> lock(service_.mutex_);
  for (const auto& [group, limiters] : service_.limiters_) {
    // A group that is limited but has no limiter at the moment still gets a row, with dashes for
    // its figures.
    if (limiters.empty()) {
      table.addRow(group, "-", "-", "-", "-");
      continue;
    }
    for (const auto& [key, limiter] : limiters) {
      const BandwidthLimiterInfo info = limiter->getInfo();
      char throughput[64];
      std::snprintf(throughput, sizeof(throughput), "%5.1f MiB/s", info.throughput / 1024 / 1024);
      // The key is a uid only under per-user limiting; otherwise it is the shared 0 and is shown
      // as "-".
      table.addRow(group, service_.limitPerUid_ ? std::to_string(key) : std::string("-"), info.requestsWaiting,
                   info.bytesWaiting, std::string(throughput));
    }
  }
  return table.toString("", Table::Align::kLeft) + "\n";
}

}  // namespace qar
