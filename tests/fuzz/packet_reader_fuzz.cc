// Feeds an arbitrary byte stream, cut into arbitrary read sizes, to the packet reader in both modes.
// The first input byte picks the mode and the cut pattern. The reader may refuse the stream only with
// PacketReaderException; the packets it delivers must be exactly the stream's leading packets, and a
// mode-0 reader must never take a byte beyond the packet it assembles.
//
// A header may announce up to 512 MiB, and the reader rightly makes room for all of it before the
// data comes; to stay within the fuzzer's memory limit, announced lengths between the input's size
// and that cap are folded below 4 KiB. Lengths above the cap are left alone: they must be refused
// before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/packet_reader.h"
#include "transport/socket.h"
#include "transport/transport_exceptions.h"

using namespace qar;

namespace {

// Delivers the stream in reads of at most `step` bytes (and sometimes nothing at all).
class StreamSocket : public Socket {
 public:
  StreamSocket(const uint8_t* data, size_t size, uint32_t step) : data_(data), size_(size), step_(step) {}

  uint32_t read(uint8_t* buffer, uint32_t size) override {
    if (++calls_ % 5 == 0) {
      return 0;  // nothing available this time
    }
    size_t n = std::min<size_t>({size, step_, size_ - offset_});
    std::memcpy(buffer, data_ + offset_, n);
    offset_ += n;
    return static_cast<uint32_t>(n);
  }
  uint32_t write(const uint8_t*, uint32_t) override { return 0; }
  uint32_t writev(const std::vector<OutgoingData>&) override { return 0; }
  bool waitForDataToRead(std::chrono::microseconds) override { return offset_ < size_; }
  bool waitToWriteData(std::chrono::microseconds) override { return false; }

  size_t offset() const { return offset_; }
  bool exhausted() const { return offset_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t step_;
  size_t offset_ = 0;
  uint64_t calls_ = 0;
};

uint32_t lengthAt(const uint8_t* p) {
  return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | uint32_t(p[7]);
}

void setLengthAt(uint8_t* p, uint32_t length) {
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

std::vector<uint8_t> foldLargeLengths(const uint8_t* data, size_t size) {
  std::vector<uint8_t> stream(data, data + size);
  size_t position = 0;
  while (position + 8 <= stream.size()) {
    uint64_t length = lengthAt(&stream[position]);
    if (length + 8 > PacketReader::kMaxPacketSize) {
      break;
    }
    if (length > 4096) {
      length %= 4096;
      setLengthAt(&stream[position], static_cast<uint32_t>(length));
    }
    position += 8 + length;
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const auto mode = (data[0] & 1) ? PacketReaderMode::kReadAhead : PacketReaderMode::kUntilPacketEnd;
  const uint32_t step = 1 + (data[0] >> 1);
  const std::vector<uint8_t> stream = foldLargeLengths(data + 1, size - 1);
  data = stream.data();
  size = stream.size();

  StreamSocket socket(data, size, step);
  PacketReader reader(socket, mode);
  size_t consumed = 0;  // bytes of the stream delivered as packets
  try {
    for (int round = 0; round < 100000 && !socket.exhausted(); ++round) {
      reader.readData();
      while (reader.isPacketComplete()) {
        NetworkPacket packet = reader.pickPacket();
        if (packet.size() < 8 || consumed + packet.size() > size ||
            std::memcmp(packet.data(), data + consumed, packet.size()) != 0 ||
            packet.size() != 8 + size_t(lengthAt(packet.data()))) {
          std::abort();
        }
        consumed += packet.size();
      }
      if (mode == PacketReaderMode::kUntilPacketEnd) {
        // Never more than the rest of the current packet (or header) has been taken.
        size_t taken = socket.offset() - consumed;
        size_t limit = 8;
        if (taken >= 8) {
          limit = 8 + size_t(lengthAt(data + consumed));
        }
        if (taken > limit) {
          std::abort();
        }
      }
    }
  } catch (const PacketReaderException&) {
    // A header above the cap: refused, which is allowed.
  }
  return 0;
}
