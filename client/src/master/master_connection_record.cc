// The connection record of one server of the master cluster.

#include "master/master_connection_record.h"

#include <typeinfo>

#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"

namespace qar {

using ConnectionRecord = MasterConnectionRecord;
using ConnectionRole = MasterConnectionRole;
using ConnectionState = MasterConnectionState;
using ClusterState = MasterClusterState;

namespace {

// Every waiter gets an exception object of its own. Waiters catch and drop theirs on their own
// threads; one object shared by all would be freed by whichever finishes last, under a reference
// count kept inside the C++ runtime, out of sight of the thread checker. Only exact types are copied:
// a copy through a base would lose the subclass.
std::exception_ptr copyForOneWaiter(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const QarError& e) {
    return std::make_exception_ptr(e);
  } catch (const MultiplexableException& e) {
    return typeid(e) == typeid(MultiplexableException) ? std::make_exception_ptr(e) : exception;
  } catch (const Exception& e) {
    return typeid(e) == typeid(Exception) ? std::make_exception_ptr(e) : exception;
  } catch (...) {
    return exception;
  }
}

// Fails one waiting request; a reply that is already there stays.
void failWaiter(PendingReply& reply, const std::exception_ptr& exception) {
  reply.setException(copyForOneWaiter(exception));
}

// A caller that reads its own reply on the link takes the socket's wake-ups ahead of the
// dispatcher's watch, so that the dispatcher is not woken out of its poll for it.
std::shared_ptr<QarAsyncConnection> makeLink(AprSocket socket) {
  return std::make_shared<QarAsyncConnection>(std::move(socket), realClock(),
                                              QarAsyncConnection::ReceiveWatch::kKeptByConnection);
}

}  // namespace

MasterConnectionRecord::MasterConnectionRecord(ConnectionRole recordRole, std::string recordUuid,
                                               NetworkAddress recordAddress, QarVersion recordVersion,
                                               std::chrono::nanoseconds retention, const Clock& clock)
    : role(recordRole),
      uuid(std::move(recordUuid)),
      address(recordAddress),
      version(recordVersion),
      connectionTimer(clock),
      disconnectionTimer(clock),
      retentionTime(retention) {}

MasterConnectionRecord::MasterConnectionRecord(ConnectionRole recordRole, std::string recordUuid,
                                               QarVersion recordVersion, AprSocket socket, uint32_t recordSessionId,
                                               std::chrono::nanoseconds retention, const Clock& clock)
    : role(recordRole),
      uuid(std::move(recordUuid)),
      address(socket.getRemoteAddress()),
      version(recordVersion),
      sessionId(recordSessionId),
      connection(makeLink(std::move(socket))),
      connectionState(ConnectionState::kConnected),
      connectionTimer(clock),
      disconnectionTimer(clock),
      retentionTime(retention) {}

MasterConnectionRecord::~MasterConnectionRecord() {
  if (!pendingRequests.empty()) {
    const auto broken =
        std::make_exception_ptr(Exception("connection to the metadata server was broken before receiving response"));
    for (auto& entry : pendingRequests) {
      failWaiter(*entry.second, broken);
    }
  }
}

bool ConnectionRecord::hasConnection() const {
  switch (connectionState) {
    case ConnectionState::kConnected:
    case ConnectionState::kActive:
    case ConnectionState::kError:
      massert(connection != nullptr);
      return true;
    case ConnectionState::kIdle:
    case ConnectionState::kConnecting:
    case ConnectionState::kGivenUp:
    case ConnectionState::kDiscarded:
      massert(connection == nullptr);
      return false;
  }
  QAR_LOG_CRITICAL << "Impossible connection state in ConnectionRecord::hasConnection()";
  std::abort();
}

bool ConnectionRecord::shouldKeepConnecting() const {
  switch (clusterState) {
    case ClusterState::kInCluster:
      return true;
    case ClusterState::kSuperseded:
      return false;
    case ClusterState::kOutOfCluster:
      return disconnectionTimer.elapsedTime() <= retentionTime;
  }
  QAR_LOG_CRITICAL << "Impossible connection state in ConnectionRecord::shouldKeepConnecting()";
  std::abort();
}

void ConnectionRecord::startConnecting(const Connect& connect, bool reconnect) {
  massert(!hasConnection());
  massert(connectingThread == nullptr);
  // The thread waits for the session's main mutex, which the caller holds, so the state is set before
  // the thread looks at it; if the thread cannot be started the record stays as it was.
  connectingThread = std::make_unique<std::thread>(
      [connect, this, reconnect] { connect(*this, reconnect); });
  connectionState = ConnectionState::kConnecting;
}

void ConnectionRecord::startConnectingIfNeeded(const Connect& connect) {
  if (shouldKeepConnecting()) {
    startConnecting(connect, true);
  }
}

void ConnectionRecord::connected(AprSocket socket, uint32_t newSessionId) {
  connection = makeLink(std::move(socket));
  connectionTimer.reset();
  connectionState = ConnectionState::kConnected;
  ++connectionCount;
  sessionId = newSessionId;
}

void ConnectionRecord::activate(Multiplexer& multiplexer) {
  massert(hasConnection());
  multiplexer.addConnection(connection.get());
  connectionState = ConnectionState::kActive;
  connectionTimer.reset();
}

void ConnectionRecord::deactivate(Multiplexer& multiplexer, const std::exception_ptr& exception) {
  massert(hasConnection());
  massert(connectionState == ConnectionState::kActive || connectionState == ConnectionState::kError);
  for (auto& entry : pendingRequests) {
    failWaiter(*entry.second, exception);
  }
  pendingRequests.clear();
  multiplexer.removeConnection(connection.get());
  // A caller reading its reply on the link holds it still: its wait ends now, not at its deadline.
  connection->shutdownSocket();
  connection.reset();
  disconnectionTimer.reset();
  connectionState = ConnectionState::kDiscarded;
}

void ConnectionRecord::discardRequests(const std::exception_ptr& exception) {
  for (auto& entry : pendingRequests) {
    failWaiter(*entry.second, exception);
    entry.second = std::make_shared<PendingReply>();
  }
}

void ConnectionRecord::joinConnectingThread() {
  massert(connectingThread != nullptr);
  massert(connectingThread->joinable());
  connectingThread->join();
  connectingThread.reset();
}

void ConnectionRecord::joinConnectingThreadIfNeeded() {
  if (connectingThread != nullptr) {
    joinConnectingThread();
  }
}

std::string ConnectionRecord::toString(HaNodeRole shownRole) const {
  if (role == ConnectionRole::kTopology) {
    return "the topology advertiser at " + address.toString(':');
  }
  std::string text =
      shownRole == HaNodeRole::kMaster ? "the master metadata server at " : "the shadow metadata server at ";
  text += address.toString(':');
  if (!uuid.empty()) {
    text += " (UUID " + uuid + ")";
  }
  return text;
}

}  // namespace qar
