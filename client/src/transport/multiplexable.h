#pragma once

#include <apr_file_io.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "transport/apr_socket.h"
#include "qar_common/core/exceptions.h"

namespace qar {

// A non-blocking connection driven by a Multiplexer. The multiplexer asks it before every poll whether it
// wants to send or receive and lets it do its own I/O when its socket is ready.
//
// Every operation is called on the thread that runs the multiplexer; implementations say which of their
// own operations other threads may use.
class Multiplexable {
 public:
  virtual ~Multiplexable() = default;

  // Called once when the asynchronous connect of the socket has completed.
  virtual void doneConnecting() { getSocket().doneConnecting(); }

  virtual bool wantReceive() = 0;
  // A file that polls readable whenever the socket holds data for the multiplexer's thread, armed
  // and disarmed by the connection itself from any thread (disarmed while another thread reads the
  // socket). When there is one, the multiplexer polls it in place of the socket's readability and
  // no longer asks wantReceive() before its polls, so that taking reading over and giving it back
  // needs no wake-up of a poll in progress. None by default; it must stay the same while registered.
  virtual apr_file_t* receiveWatch() { return nullptr; }
  // Reads what the socket holds; never blocks.
  virtual void receiveData() = 0;
  virtual std::chrono::microseconds timeSinceDataReceived() const = 0;

  virtual bool wantSend() = 0;
  // Writes what the socket takes; never blocks.
  virtual void sendData() = 0;
  virtual std::chrono::microseconds timeSinceDataSent() const = 0;

  virtual std::chrono::microseconds timeSinceLastActivity() const {
    return std::min(timeSinceDataReceived(), timeSinceDataSent());
  }

  virtual AprSocket& getSocket() = 0;
};

// The failure of one connection of a multiplexer; names the connection so that its owner can drop or
// reconnect it and keep the others.
class MultiplexableException : public Exception {
 public:
  MultiplexableException(const std::string& message, Multiplexable* multiplexable)
      : Exception(message), multiplexable_(multiplexable) {}
  MultiplexableException(const std::string& message, const Exception& cause, Multiplexable* multiplexable)
      : Exception(message, cause), multiplexable_(multiplexable) {}

  Multiplexable* multiplexable() const { return multiplexable_; }

 private:
  Multiplexable* multiplexable_;
};

}  // namespace qar
