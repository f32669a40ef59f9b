#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace qar {

// A connected byte stream. Reads and writes never block: a result of 0 means that nothing is possible
// right now, never that the stream ended (the end of a stream is always an exception). Waiting is done
// explicitly with the two wait operations.
//
// Time-outs are microseconds: 0 does not wait at all, a negative value waits without limit.
//
// Implementations are used by one thread at a time; ownership moves between threads only by moving the
// object that implements this interface.
class Socket {
 public:
  // One buffer of a gathered write.
  struct OutgoingData {
    const uint8_t* data;
    uint32_t size;
  };

  virtual ~Socket() = default;

  // Receives at most `size` bytes into `buffer`; returns how many arrived (0: nothing available now).
  virtual uint32_t read(uint8_t* buffer, uint32_t size) = 0;

  // Sends at most `size` bytes; returns how many the stream accepted (0: no room now).
  virtual uint32_t write(const uint8_t* data, uint32_t size) = 0;

  // Gathered write; returns the total number of bytes accepted from the buffers, in order.
  virtual uint32_t writev(const std::vector<OutgoingData>& buffers) = 0;

  // Waits until data can be read; false when the time-out passed first.
  virtual bool waitForDataToRead(std::chrono::microseconds timeout) = 0;

  // Waits until data can be written; false when the time-out passed first.
  virtual bool waitToWriteData(std::chrono::microseconds timeout) = 0;
};

}  // namespace qar
