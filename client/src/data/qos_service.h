// Bandwidth limits per storage node group, as the master configures them: every read and write on a
// file of a limited group waits until the master has granted its bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "control/special_file.h"
#include "data/bandwidth_limiter.h"
#include "master/master_client.h"
#include "qar_common/caller.h"
#include "qar_common/core/change_count.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/timeout.h"

namespace qar {

// Holds the configuration that the master pushes (iolimitsConfig) and one BandwidthLimiter per
// limited group, or per group and uid when the master asks for per-user limits, each backed by
// iolimit requests to the master. Groups come and go with configurations; limiters are made on a
// group's first I/O and collected once their grant has run out.
//
// Any thread may call any member; the mutex guards only the map and is never held while a caller
// waits or the master is asked (it comes before a limiter's mutex). waitForIo throws the limiter's
// TimeoutException; the configuration handler throws the reader's IncorrectDeserializationException
// for a malformed version 1 (the configuration stays); the others throw only std::bad_alloc.
class QosService {
 public:
  // Asks the master for bandwidth on behalf of one group.
  class MasterBandwidthSource : public BandwidthSource {
   public:
    MasterBandwidthSource(MasterClient& client, std::string group) : client_(&client), group_(std::move(group)) {}
    QosBandwidthGrant request(const Caller& caller, uint64_t bytes) override {
      return client_->iolimit(caller, group_, bytes);
    }

   private:
    MasterClient* client_;
    std::string group_;
  };

  // The "/.-qos" control file: one row per limiter (or per limited group without one).
  class QosSpecialFile : public CachedReadSpecialFile {
   public:
    explicit QosSpecialFile(QosService& service) : service_(service) {}

   protected:
    std::string getDataString() override;

   private:
    QosService& service_;
  };

  // Registers the iolimitsConfig handler with `client`. `clock` times the limiters and must outlive
  // the service; `limiterOptions` are handed to every limiter.
  explicit QosService(MasterClient& client, Clock& clock = realClock(),
                      BandwidthLimiterOptions limiterOptions = BandwidthLimiterOptions());
  // Replaces the handler with one that does nothing before the limiters go.
  ~QosService();
  QosService(const QosService&) = delete;
  QosService& operator=(const QosService&) = delete;

  // Returns when `bytes` may move for `caller` on `group` (at once for an unlimited group); throws
  // TimeoutException at the time-out's deadline. With limits per uid the caller's uid picks the
  // limiter; the master is asked in the caller's name.
  void waitForIo(const Caller& caller, const std::string& group, uint64_t bytes, const Timeout& timeout);
  void waitForIo(const Caller& caller, const std::string& group, uint64_t bytes, Clock::TimePoint deadline);

  void onConfigurationChange(const QosClientConfiguration& configuration);
  // Drops the limiters that nobody uses and whose grant has run out; groups stay.
  void garbageCollectLimiters();

  std::unique_ptr<QosSpecialFile> getQosSpecialFile();

 private:
  // Tests wait for configurations to be applied.
  friend class QosServiceTestPeer;

  using Limiters = std::map<uint32_t, std::shared_ptr<BandwidthLimiter>>;

  void handleConfigurationPacket(const NetworkPacket& packet);

  MasterClient& client_;
  Clock& clock_;
  const BandwidthLimiterOptions limiterOptions_;
  std::mutex mutex_;
  std::map<std::string, Limiters> limiters_;
  bool limitPerUid_ = false;
  ChangeCount configurations_;  // with mutex_: one note per configuration applied
};

}  // namespace qar
