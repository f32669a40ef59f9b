#include "transport/multiplexer.h"

#include <utility>

#include "qar_common/core/logging.h"
#include "qar_common/core/duration.h"

namespace qar {

namespace {

constexpr apr_int16_t kFailureEvents = APR_POLLERR | APR_POLLHUP | APR_POLLNVAL;

std::string addressText(Multiplexable* connection) {
  return connection->getSocket().getRemoteAddress().toString(':');
}

}  // namespace

MultiplexerException::MultiplexerException(const std::string& message, apr_status_t status)
    : Exception(message + "(" + aprErrorString(status) + ")", QarStatus::kIoError) {}

Multiplexer::Multiplexer() {
  apr_status_t status = apr_pool_create_unmanaged(&pool_);
  if (status != APR_SUCCESS) {
    pool_ = nullptr;
    throw MultiplexerException("failed to allocate memory pool", status);
  }
}

Multiplexer::Multiplexer(unsigned size) : Multiplexer() {
  createPollset(size, 0);
}

void Multiplexer::createPollset(unsigned size, apr_uint32_t flags) {
  apr_status_t status = apr_pollset_create_ex(&pollset_, size, pool_, flags, APR_POLLSET_POLL);
  if (status != APR_SUCCESS) {
    pollset_ = nullptr;
    apr_pool_destroy(std::exchange(pool_, nullptr));
    throw MultiplexerException("failed to create pollset", status);
  }
}

Multiplexer::Multiplexer(Multiplexer&& other) noexcept
    : pollset_(std::exchange(other.pollset_, nullptr)),
      descriptors_(std::move(other.descriptors_)),
      pool_(std::exchange(other.pool_, nullptr)),
      connectTimeout_(other.connectTimeout_),
      receiveTimeout_(other.receiveTimeout_) {
  other.descriptors_.clear();
}

Multiplexer& Multiplexer::operator=(Multiplexer&& other) noexcept {
  std::swap(pollset_, other.pollset_);
  std::swap(descriptors_, other.descriptors_);
  std::swap(pool_, other.pool_);
  std::swap(connectTimeout_, other.connectTimeout_);
  std::swap(receiveTimeout_, other.receiveTimeout_);
  return *this;
}

Multiplexer::~Multiplexer() {
  try {
    clearConnections();
  } catch (const Exception&) {
    // The poll set goes away just below; nothing to save.
  }
  if (pollset_ != nullptr) {
    apr_pollset_destroy(pollset_);
  }
  if (pool_ != nullptr) {
    apr_pool_destroy(pool_);
  }
}

void Multiplexer::addDescriptor(apr_pollfd_t* descriptor) {
  apr_status_t status = apr_pollset_add(pollset_, descriptor);
  if (status != APR_SUCCESS) {
    throw MultiplexerException("failed to add descriptor to pollset", status);
  }
}

void Multiplexer::removeDescriptor(apr_pollfd_t* descriptor) {
  apr_status_t status = apr_pollset_remove(pollset_, descriptor);
  if (status != APR_SUCCESS) {
    throw MultiplexerException("failed to remove descriptor from pollset", status);
  }
}

void Multiplexer::addConnection(Multiplexable* connection) {
  apr_pollfd_t descriptor{};
  descriptor.p = pool_;
  descriptor.desc_type = APR_POLL_SOCKET;
  descriptor.reqevents = 0;
  descriptor.desc.s = connection->getSocket().aprSocket();
  descriptor.client_data = connection;
  addDescriptor(&descriptor);
  descriptors_.push_back(descriptor);
}

void Multiplexer::removeConnection(Multiplexable* connection) {
  for (auto it = descriptors_.begin(); it != descriptors_.end(); ++it) {
    if (it->client_data == connection) {
      removeDescriptor(&*it);
      descriptors_.erase(it);
      return;
    }
  }
}

void Multiplexer::clearConnections() {
  for (auto& descriptor : descriptors_) {
    removeDescriptor(&descriptor);
  }
  descriptors_.clear();
}

void Multiplexer::updateRequestedEvents(apr_pollfd_t& descriptor) {
  auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
  bool connected = connection->getSocket().isConnected();
  apr_int16_t wanted = 0;
  if (connected && connection->wantReceive()) {
    wanted |= APR_POLLIN;
  }
  if (!connected || connection->wantSend()) {
    wanted |= APR_POLLOUT;
  }
  if (wanted != descriptor.reqevents) {
    removeDescriptor(&descriptor);
    descriptor.reqevents = wanted;
    addDescriptor(&descriptor);
  }
}

void Multiplexer::dispatch(const apr_pollfd_t& descriptor) {
  auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
  std::string address = addressText(connection);
  apr_int16_t events = descriptor.rtnevents;

  // A connect that failed reports an error together with writability: it never was connected.
  if ((events & kFailureEvents) && !connection->getSocket().isConnected()) {
    throw MultiplexableException("error signaled while polling on " + address, connection);
  }
  if (events & APR_POLLIN) {
    try {
      connection->receiveData();
    } catch (const Exception& e) {
      throw MultiplexableException("error while receiving data from " + address, e, connection);
    }
  }
  if (events & APR_POLLOUT) {
    if (!connection->getSocket().isConnected()) {
      try {
        connection->doneConnecting();
      } catch (const Exception& e) {
        throw MultiplexableException("error after connecting to" + address, e, connection);
      }
    }
    if (connection->wantSend()) {
      try {
        connection->sendData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while sending data to " + address, e, connection);
      }
    }
  }
  if (events & kFailureEvents) {
    throw MultiplexableException("error signaled while polling on " + address, connection);
  }
}

void Multiplexer::checkTimeouts() {
  for (auto& descriptor : descriptors_) {
    auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
    bool connected = connection->getSocket().isConnected();
    if (connectTimeout_.count() != 0 && !connected &&
        connection->timeSinceLastActivity() > connectTimeout_) {
      throw MultiplexableException("could not connect to " + addressText(connection) + " within " +
                                       durationToString(connectTimeout_, DurationFormat::kLong),
                                   connection);
    }
    if (receiveTimeout_.count() != 0 && connected &&
        connection->timeSinceDataReceived() > receiveTimeout_) {
      throw MultiplexableException("no data received from " + addressText(connection) + " within " +
                                       durationToString(receiveTimeout_, DurationFormat::kLong),
                                   connection);
    }
  }
}

void Multiplexer::waitAndHandleEvents(std::chrono::microseconds timeout) {
  for (auto& descriptor : descriptors_) {
    updateRequestedEvents(descriptor);
  }

  apr_int32_t count = 0;
  const apr_pollfd_t* signalled = nullptr;
  apr_status_t status = apr_pollset_poll(pollset_, timeout.count(), &count, &signalled);
  if (status != APR_SUCCESS && !APR_STATUS_IS_EINTR(status) && !APR_STATUS_IS_TIMEUP(status)) {
    throw MultiplexerException("failed to call poll() on pollset", status);
  }
  if (APR_STATUS_IS_TIMEUP(status)) {
    count = 0;
  }
  // A wake-up is reported as an interruption; whatever was returned with it is still handled.
  if (signalled != nullptr) {
    for (apr_int32_t i = 0; i < count; ++i) {
      dispatch(signalled[i]);
    }
  }

  checkTimeouts();
}

void Multiplexer::handleEvents() {
  for (auto& descriptor : descriptors_) {
    auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
    if (connection->getSocket().isConnected() && connection->wantSend()) {
      try {
        connection->sendData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while sending data to " + addressText(connection), e,
                                     connection);
      }
    }
    if (connection->getSocket().isConnected() && connection->wantReceive()) {
      try {
        connection->receiveData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while receiving data from " + addressText(connection), e,
                                     connection);
      }
    }
  }
}

InterruptibleMultiplexer::InterruptibleMultiplexer(unsigned size) : Multiplexer() {
  createPollset(size, APR_POLLSET_WAKEABLE);
}

void InterruptibleMultiplexer::interrupt() {
  apr_status_t status = apr_pollset_wakeup(pollset_);
  if (status != APR_SUCCESS) {
    QAR_LOG_WARNING << "Failed to interrupt poll on pollset: " << aprErrorString(status);
  }
}

}  // namespace qar
