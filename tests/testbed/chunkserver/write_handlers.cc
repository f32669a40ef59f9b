// Writes: a session per link, from its 1210 to its 1213; each 1212 answered by one 1211 after the
// own store and, in a chain, the next holder's status.
#include "testbed/chunkserver/write_handlers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "qar_common/core/qar_status.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

// How long a holder waits for the next one in its chain: to connect, and for each status.
constexpr int kDownstreamConnectMs = 5000;
constexpr int kDownstreamReceiveSeconds = 10;

uint8_t statusByte(QarStatus status) { return static_cast<uint8_t>(status); }

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool receiveAll(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, data + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// A blocking connection to the next holder, or -1 when it cannot be made in time.
int connectDownstream(const ChainAddress& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(address.ip);
  peer.sin_port = htons(address.port);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    connected = ::poll(&waiting, 1, kDownstreamConnectMs) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  timeval limit{kDownstreamReceiveSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

}  // namespace

RequestPredicate onWriteId(uint32_t writeId) {
  return [writeId](const RequestView& r) { return r.messageId == writeId; };
}

struct WriteHandlers::Session {
  ~Session() { closeDownstream(); }
  void closeDownstream() {
    if (downstream >= 0) ::close(downstream);
    downstream = -1;
  }
  // The next holder's status for `writeId` (an error status of its init counts for the first
  // write); an I/O error or a malformed answer reads as status 22.
  uint8_t downstreamStatus(uint32_t writeId) {
    while (true) {
      uint8_t packet[TestbedPacket::kHeaderSize + chunk_message::kWriteStatusLength];
      if (!receiveAll(downstream, packet, sizeof(packet))) return statusByte(QarStatus::kIoError);
      WireReader in(packet, sizeof(packet));
      const uint32_t type = in.u32();
      const uint32_t length = in.u32();
      in.u32();  // version
      in.u64();  // chunk id
      const uint32_t id = in.u32();
      const uint8_t status = in.u8();
      if (type != chunk_message::kWriteStatus || length != chunk_message::kWriteStatusLength) {
        return statusByte(QarStatus::kIoError);
      }
      if (id == writeId || status != 0) return status;
    }
  }

  bool initialized = false;
  WriteInitRequest init;
  int downstream = -1;
  std::vector<uint8_t> coalesced;               // goes out in front of the next status
  std::vector<std::vector<uint8_t>> deferred;   // go out after the next status
  std::vector<std::vector<uint8_t>> untilEnd;   // go out when the end message arrives
};

WriteHandlers::WriteHandlers() = default;
WriteHandlers::~WriteHandlers() = default;

void WriteHandlers::install(ChunkserverHandlers& handlers) {
  std::optional<ChunkserverHandler> read = handlers.find(chunk_message::kRead);
  handlers.set(chunk_message::kWriteInit, [this](ChunkserverCall& call) { handleInit(call); });
  handlers.set(chunk_message::kWriteData, [this](ChunkserverCall& call) { handleData(call); });
  handlers.set(chunk_message::kWriteEnd, [this](ChunkserverCall& call) { handleEnd(call); });
  handlers.set(chunk_message::kRead, [this, read](ChunkserverCall& call) {
    if (!serveWrittenRead(call) && read) (*read)(call);
  });
}

void WriteHandlers::addFault(WriteFault fault, RequestPredicate when, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{fault, std::move(when), times});
}

void WriteHandlers::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

std::optional<WriteFault> WriteHandlers::faultFor(const RequestView& view) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (rule->when && !rule->when(view)) continue;
    const WriteFault fault = rule->fault;
    if (rule->remaining != FaultScript::kForever && --rule->remaining == 0) rules_.erase(rule);
    return fault;
  }
  return std::nullopt;
}

WriteHandlers::Session& WriteHandlers::sessionOf(uint64_t connectionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<Session>& session = sessions_[connectionId];
  if (!session) session = std::make_unique<Session>();
  return *session;
}

void WriteHandlers::notify() { changed_.notify_all(); }

void WriteHandlers::handleInit(ChunkserverCall& call) {
  const WriteInitRequest request = parseWriteInit(call.request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inits_.push_back(WriteInitRecord{call.connectionId, request});
    notify();
  }
  Session& session = sessionOf(call.connectionId);
  session.closeDownstream();
  session.coalesced.clear();
  session.deferred.clear();
  session.untilEnd.clear();
  session.init = request;
  session.initialized = true;
  uint8_t status = 0;
  if (!request.chain.empty()) {
    session.downstream = connectDownstream(request.chain.back());
    WriteInitRequest next = request;
    next.chain.pop_back();
    if (session.downstream < 0 || !sendAll(session.downstream, writeInitPacket(next).bytes())) {
      session.closeDownstream();
      status = statusByte(QarStatus::kCantConnect);
    }
  }
  answer(call, session, 0, 0, status);
}

void WriteHandlers::handleData(ChunkserverCall& call) {
  const WriteDataHead head = parseWriteData(call.request);
  Session& session = sessionOf(call.connectionId);
  if (!session.initialized) throw WireFormatError("cltocs::writeData before cltocs::writeInit");
  if (head.polynomial != chunk_message::kPolynomialCrc32C) {
    throw WireFormatError("cltocs::writeData with CRC polynomial " + std::to_string(head.polynomial));
  }
  const uint8_t* bytes = call.request.data.data() + kWriteDataBytesOffset;
  const bool crcMatches = crc32cOf(bytes, head.size) == head.crc;
  uint8_t status = 0;
  if (head.size == 0 || head.size > kChunkserverBlockSize) {
    status = statusByte(QarStatus::kIncorrectSize);
  } else if (head.offset > kChunkserverBlockSize - head.size) {
    status = statusByte(QarStatus::kIncorrectOffset);
  } else if (!crcMatches) {
    status = statusByte(QarStatus::kCrcError);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(WriteDataRecord{call.connectionId, head, crcMatches});
    if (!crcMatches) ++crcMismatches_;
    notify();
  }
  if (status == 0 && !sink_) store(head, session.init.part, bytes);
  if (status == 0 && session.downstream >= 0) {
    status = sendAll(session.downstream, call.request.bytes()) ? session.downstreamStatus(head.writeId)
                                                               : statusByte(QarStatus::kIoError);
  }
  answer(call, session, head.writeId, head.blockInPart, status);
}

void WriteHandlers::handleEnd(ChunkserverCall& call) {
  const uint64_t chunkId = parseWriteEnd(call.request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(WriteEndRecord{call.connectionId, chunkId});
    notify();
  }
  Session& session = sessionOf(call.connectionId);
  if (session.downstream >= 0) {
    sendAll(session.downstream, writeEndPacket(chunkId).bytes());
    session.closeDownstream();
  }
  for (std::vector<uint8_t>& held : session.untilEnd) {
    call.out.sendGathered({iovec{held.data(), held.size()}});
  }
  session.untilEnd.clear();
  session.initialized = false;
}

void WriteHandlers::answer(ChunkserverCall& call, Session& session, uint32_t writeId, uint16_t blockInPart,
                           uint8_t status) {
  const RequestView view{call.request, call.request.packetVersion(), writeId, std::nullopt, std::nullopt,
                         session.init.chunkId, session.init.part.hash(), blockInPart};
  const std::optional<WriteFault> fault = faultFor(view);
  using Kind = WriteFault::Kind;
  const Kind kind = fault ? fault->kind : Kind::kErrorStatus;
  uint32_t type = chunk_message::kWriteStatus;
  uint32_t version = chunk_message::kWriteStatusVersion;
  uint64_t chunkId = session.init.chunkId;
  uint32_t id = writeId;
  if (fault) {
    switch (kind) {
      case Kind::kErrorStatus: status = static_cast<uint8_t>(fault->value); break;
      case Kind::kDelay: call.out.pause(fault->delay); break;
      case Kind::kNoStatus: return;
      case Kind::kClose: call.out.closeNow("closed instead of a write status");
      case Kind::kWrongChunkId:
        chunkId += 1;
        if (fault->value != 0) status = static_cast<uint8_t>(fault->value);
        break;
      case Kind::kUnknownWriteId: id += fault->value; break;
      case Kind::kOtherType: type = fault->value; break;
      case Kind::kVersion: version = fault->value; break;
      default: break;
    }
  }
  const bool trailing = fault && kind == Kind::kTrailingByte;
  WireWriter out;
  out.u32(type).u32(chunk_message::kWriteStatusLength + (trailing ? 1 : 0)).u32(version).u64(chunkId).u32(id).u8(status);
  if (trailing) out.u8(0);
  std::vector<uint8_t> bytes = out.take();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(WriteStatusRecord{call.connectionId, chunkId, id, status});
    notify();
  }
  if (fault && kind == Kind::kCoalesce) {
    session.coalesced.insert(session.coalesced.end(), bytes.begin(), bytes.end());
    return;
  }
  if (fault && (kind == Kind::kDefer || kind == Kind::kDeferToEnd)) {
    (kind == Kind::kDefer ? session.deferred : session.untilEnd).push_back(std::move(bytes));
    return;
  }
  std::vector<uint8_t> segment = std::move(session.coalesced);
  session.coalesced.clear();
  const int copies = fault && kind == Kind::kDuplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) segment.insert(segment.end(), bytes.begin(), bytes.end());
  call.out.sendGathered({iovec{segment.data(), segment.size()}});
  std::vector<std::vector<uint8_t>> deferred = std::move(session.deferred);
  session.deferred.clear();
  for (std::vector<uint8_t>& held : deferred) call.out.sendGathered({iovec{held.data(), held.size()}});
}

void WriteHandlers::store(const WriteDataHead& head, const ChunkPart& part, const uint8_t* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t>& block = blocks_[BlockKey{head.chunkId, part.hash(), head.blockInPart}];
  if (block.empty()) block.assign(kChunkserverBlockSize, 0);
  std::memcpy(block.data() + head.offset, bytes, head.size);
  notify();
}

bool WriteHandlers::serveWrittenRead(ChunkserverCall& call) {
  const ChunkReadRequest request = parseChunkRead(call.request);
  std::vector<std::vector<uint8_t>> blocks;
  const uint32_t first = request.offset / kChunkserverBlockSize;
  const uint32_t count = request.size / kChunkserverBlockSize;
  // The range comes from the wire: past the chunk's blocks it is refused, as the read handler does,
  // before anything is gathered for it.
  const bool pastTheChunk = first >= kChunkserverChunkBlocks || count > kChunkserverChunkBlocks - first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto any = blocks_.lower_bound(BlockKey{request.chunkId, request.part.hash(), 0});
    if (any == blocks_.end() || std::get<0>(any->first) != request.chunkId ||
        std::get<1>(any->first) != request.part.hash()) {
      return false;
    }
    for (uint32_t b = first; !pastTheChunk && b < first + count; ++b) {
      auto found = blocks_.find(BlockKey{request.chunkId, request.part.hash(), b});
      blocks.push_back(found != blocks_.end() ? found->second : std::vector<uint8_t>(kChunkserverBlockSize, 0));
    }
  }
  call.record.addRead(call.connectionId, request);
  if (call.out.silent()) return true;
  if (pastTheChunk) {
    const QarStatus status = first >= kChunkserverChunkBlocks ? QarStatus::kIncorrectOffset : QarStatus::kIncorrectSize;
    call.out.send(chunkReadStatusPacket(request.chunkId, statusByte(status)));
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t>& data = blocks[i];
    auto header = chunkReadDataHeader(chunk_message::kReadData, chunk_message::kReadDataLength,
                                      chunk_message::kReadDataVersion, request.chunkId,
                                      (first + i) * kChunkserverBlockSize, kChunkserverBlockSize,
                                      chunk_message::kPolynomialCrc32C, crc32cOf(data.data(), data.size()));
    call.out.sendGathered({iovec{header.data(), header.size()}, iovec{data.data(), data.size()}});
  }
  call.out.send(chunkReadStatusPacket(request.chunkId, 0));
  return true;
}

std::vector<WriteInitRecord> WriteHandlers::inits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inits_;
}

std::vector<WriteDataRecord> WriteHandlers::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<WriteEndRecord> WriteHandlers::ends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ends_;
}

std::vector<WriteStatusRecord> WriteHandlers::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

size_t WriteHandlers::crcMismatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return crcMismatches_;
}

bool WriteHandlers::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

bool WriteHandlers::waitForInits(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return inits_.size() >= n; }, timeout);
}

bool WriteHandlers::waitForWrites(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return writes_.size() >= n; }, timeout);
}

bool WriteHandlers::waitForEnds(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return ends_.size() >= n; }, timeout);
}

bool WriteHandlers::waitForStatuses(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return statuses_.size() >= n; }, timeout);
}

bool WriteHandlers::holds(uint64_t chunkId, ChunkPart part, uint32_t blockInPart) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.count(BlockKey{chunkId, part.hash(), blockInPart}) == 1;
}

std::vector<uint8_t> WriteHandlers::block(uint64_t chunkId, ChunkPart part, uint32_t blockInPart) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = blocks_.find(BlockKey{chunkId, part.hash(), blockInPart});
  return found != blocks_.end() ? found->second : std::vector<uint8_t>(kChunkserverBlockSize, 0);
}

std::vector<uint32_t> WriteHandlers::versions(uint64_t chunkId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> result;
  for (const WriteInitRecord& init : inits_) {
    if (init.request.chunkId == chunkId) result.push_back(init.request.version);
  }
  return result;
}

void WriteHandlers::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.clear();
  rules_.clear();
  inits_.clear();
  writes_.clear();
  ends_.clear();
  statuses_.clear();
  crcMismatches_ = 0;
}

}  // namespace qar::testbed
