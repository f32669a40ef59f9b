#include "master/pending_reply.h"

namespace qar {

void PendingReply::setValue(NetworkPacket packet) { fill(std::move(packet), nullptr); }

void PendingReply::setException(std::exception_ptr exception) { fill(std::nullopt, std::move(exception)); }

void PendingReply::fill(std::optional<NetworkPacket> packet, std::exception_ptr exception) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_) {
    return;
  }
  packet_ = std::move(packet);
  exception_ = std::move(exception);
  ready_ = true;
  filled_.notify_all();
}

bool PendingReply::waitUntil(Clock& clock, Clock::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return clock.waitUntil(filled_, lock, deadline, [this] { return ready_; });
}

bool PendingReply::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

NetworkPacket PendingReply::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exception_) {
    std::rethrow_exception(exception_);
  }
  NetworkPacket packet = std::move(*packet_);
  packet_.reset();
  return packet;
}

}  // namespace qar
