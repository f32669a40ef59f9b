// Writes: a session per link, from its 1210 to its 1213; each 1212 answered by one 1211 after the
// own store and, in a chain, the next holder's status.
#include "testbed/chunkserver/write_handlers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "qar_common/core/qar_status.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/read_block_sender.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

// How long a holder waits for the next one in its chain: to connect, and for each status.
constexpr int kDownstreamConnectMs = 5000;
constexpr int kDownstreamReceiveMs = 10000;
constexpr size_t kStatusPacketBytes = TestbedPacket::kHeaderSize + chunk_message::kWriteStatusLength;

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

// The packet as it came, header and data, without copying the data.
bool forward(int fd, const TestbedPacket& packet) {
  WireWriter header;
  header.u32(packet.type).u32(static_cast<uint32_t>(packet.data.size()));
  const std::vector<uint8_t> head = header.take();
  iovec pieces[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                     {const_cast<uint8_t*>(packet.data.data()), packet.data.size()}};
  size_t left = head.size() + packet.data.size();
  iovec* next = pieces;
  int count = 2;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left -= static_cast<size_t>(sent);
    size_t done = static_cast<size_t>(sent);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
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
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

RequestPredicate onWriteId(uint32_t writeId) {
  return [writeId](const RequestView& r) { return r.messageId == writeId; };
}

struct WriteHandlers::Session {
  // A write whose answer is due: its status, once known (its own, or the next holder's).
  struct Pending {
    uint32_t writeId = 0;
    uint16_t blockInPart = 0;
    std::optional<uint8_t> status;
  };

  ~Session() { closeDownstream(); }
  void closeDownstream() {
    if (downstream >= 0) ::close(downstream);
    downstream = -1;
  }
  // The next holder is gone or spoke nonsense: every write waiting for it fails with status 22, and
  // so does every later one.
  void failDownstream() {
    closeDownstream();
    broken = true;
    for (Pending& write : pending) {
      if (!write.status) write.status = statusByte(QarStatus::kIoError);
    }
  }
  // Takes the statuses the next holder sent so far; false when it closed or failed.
  bool takeStatuses() {
    uint8_t buffer[64 * kStatusPacketBytes];
    while (true) {
      const ssize_t got = ::recv(downstream, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) return false;
      received.insert(received.end(), buffer, buffer + got);
      size_t used = 0;
      for (; received.size() - used >= kStatusPacketBytes; used += kStatusPacketBytes) {
        WireReader in(received.data() + used, kStatusPacketBytes);
        const uint32_t type = in.u32();
        const uint32_t length = in.u32();
        in.u32();  // version
        in.u64();  // chunk id
        const uint32_t id = in.u32();
        const uint8_t status = in.u8();
        if (type != chunk_message::kWriteStatus || length != chunk_message::kWriteStatusLength) return false;
        settle(id, status);
      }
      received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(used));
      // A short read took all there was: the caller's poll reports what comes later, so no call
      // is spent to hear that nothing is left.
      if (static_cast<size_t>(got) < sizeof(buffer)) return true;
    }
  }
  // A status of the next holder: for its write; an error for another id (the init's, say) counts
  // for the first write still waiting.
  void settle(uint32_t id, uint8_t status) {
    Pending* first = nullptr;
    for (Pending& write : pending) {
      if (write.status) continue;
      if (write.writeId == id) {
        write.status = status;
        return;
      }
      if (!first) first = &write;
    }
    if (status != 0 && first) first->status = status;
  }

  bool initialized = false;
  bool partReady = false;  // the part of this session's version exists in the store
  WriteInitRequest init;
  int downstream = -1;
  bool broken = false;
  std::deque<Pending> pending;
  std::vector<uint8_t> received;               // from the next holder, not yet a whole status
  std::vector<uint8_t> coalesced;              // goes out in front of the next status
  std::vector<std::vector<uint8_t>> deferred;  // go out after the next status
  std::vector<std::vector<uint8_t>> untilEnd;  // go out when the end message arrives
};

WriteHandlers::WriteHandlers(std::shared_ptr<PartStore> parts)
    : parts_(parts ? std::move(parts) : PartStore::inMemory()) {}
WriteHandlers::~WriteHandlers() = default;

void WriteHandlers::install(ChunkserverHandlers& handlers) {
  std::optional<ChunkserverHandler> read = handlers.find(chunk_message::kRead);
  handlers.set(chunk_message::kWriteInit, [this](ChunkserverCall& call) { handleInit(call); });
  handlers.set(chunk_message::kWriteData, [this](ChunkserverCall& call) { handleData(call); });
  handlers.set(chunk_message::kWriteEnd, [this](ChunkserverCall& call) { handleEnd(call); });
  handlers.set(chunk_message::kRead, [this, read](ChunkserverCall& call) {
    // Answers go out in the order of the requests: a write session's first.
    pump(call, sessionOf(call.connectionId), false);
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
  pump(call, session, false);
  session.closeDownstream();
  session.broken = false;
  session.partReady = false;
  session.received.clear();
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
    if (session.downstream < 0 || !forward(session.downstream, writeInitPacket(next))) {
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
  if (status == 0 && !sink_ && !store(call, session, head, bytes)) status = statusByte(QarStatus::kWrongChunkVersion);
  Session::Pending write{head.writeId, head.blockInPart, status};
  if (status == 0 && session.broken) {
    write.status = statusByte(QarStatus::kIoError);
  } else if (status == 0 && session.downstream >= 0) {
    if (forward(session.downstream, call.request)) {
      write.status.reset();
    } else {
      session.failDownstream();
      write.status = statusByte(QarStatus::kIoError);
    }
  }
  if (session.pending.empty() && write.status) {
    answer(call, session, write.writeId, write.blockInPart, *write.status);
    return;
  }
  session.pending.push_back(write);
  pump(call, session, true);
}

void WriteHandlers::pump(ChunkserverCall& call, Session& session, bool untilRequest) {
  while (!session.pending.empty()) {
    while (!session.pending.empty() && session.pending.front().status) {
      const Session::Pending write = session.pending.front();
      session.pending.pop_front();
      answer(call, session, write.writeId, write.blockInPart, *write.status);
    }
    if (session.pending.empty()) return;
    const bool room = untilRequest && session.pending.size() < kForwardWindow;
    // The client's next request read ahead already: the socket may never show it.
    if (room && call.out.inputBuffered() && !session.pending.front().status) return;
    pollfd sockets[2] = {{session.downstream, POLLIN, 0}, {room ? call.out.fd() : -1, POLLIN, 0}};
    const int ready = ::poll(sockets, 2, kDownstreamReceiveMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      session.failDownstream();
      continue;
    }
    if (sockets[0].revents != 0 && !session.takeStatuses()) session.failDownstream();
    if (sockets[1].revents != 0) {
      // The client sent more: take it first, unless what came down the chain settles the next answer.
      if (session.pending.front().status) continue;
      return;
    }
  }
}

void WriteHandlers::handleEnd(ChunkserverCall& call) {
  const uint64_t chunkId = parseWriteEnd(call.request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(WriteEndRecord{call.connectionId, chunkId});
    notify();
  }
  Session& session = sessionOf(call.connectionId);
  pump(call, session, false);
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
      case Kind::kErrorStatus:
        status = static_cast<uint8_t>(fault->value);
        break;
      case Kind::kDelay:
        call.out.pause(fault->delay);
        break;
      case Kind::kNoStatus:
        return;
      case Kind::kClose:
        call.out.closeNow("closed instead of a write status");
      case Kind::kWrongChunkId:
        chunkId += 1;
        if (fault->value != 0) status = static_cast<uint8_t>(fault->value);
        break;
      case Kind::kUnknownWriteId:
        id += fault->value;
        break;
      case Kind::kOtherType:
        type = fault->value;
        break;
      case Kind::kVersion:
        version = fault->value;
        break;
      default:
        break;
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

bool WriteHandlers::store(ChunkserverCall& call, Session& session, const WriteDataHead& head,
                          const uint8_t* bytes) {
  const ChunkPart part = session.init.part;
  const PartKey key{session.init.chunkId, session.init.version, part.hash()};
  if (!parts_->holds(key)) {
    // A block of a version the part has moved past since (a lock renewed after this session failed
    // elsewhere) is refused, as a chunkserver does: stored, it would make the old version again.
    if (session.partReady) return false;
    const std::optional<uint32_t> older = parts_->newestVersion(key.chunkId, part);
    if (older && *older > key.version) return false;
    // As a chunkserver keeps a chunk's data from version to version: the newest older version, else
    // the contents the test put in the store.
    std::shared_ptr<const ChunkContents> holder;
    const PartBlocks* blocks = nullptr;
    const std::optional<uint32_t> stored = call.store.version(key.chunkId);
    if (older) {
      // Nobody made this version for the server (a test without a master that tells it): the
      // write takes the part on to it, and the old version goes, as a chunkserver keeps one.
      parts_->copy(PartKey{key.chunkId, *older, key.part}, key);
      if (*older < key.version) parts_->remove(PartKey{key.chunkId, *older, key.part});
    } else if (stored && call.store.find(key.chunkId, *stored, part, holder, blocks) == ChunkStore::Found::kYes) {
      for (uint32_t k = 0; k < blocks->dataBlocks(); ++k) {
        parts_->write(key, k, 0, blocks->block(k), kChunkserverBlockSize, blocks->crc(k));
      }
    }
    parts_->create(key);
  }
  session.partReady = true;
  parts_->write(key, head.blockInPart, head.offset, bytes, head.size, head.crc);
  std::lock_guard<std::mutex> lock(mutex_);
  notify();
  return true;
}

void WriteHandlers::createPart(uint64_t chunkId, ChunkPart part, uint32_t version) {
  parts_->create(PartKey{chunkId, version, part.hash()});
}

bool WriteHandlers::serveWrittenRead(ChunkserverCall& call) {
  const ChunkReadRequest request = parseChunkRead(call.request);
  const PartKey key{request.chunkId, request.version, request.part.hash()};
  const bool held = parts_->holds(key);
  if (!held) {
    // Another version of a written part is refused, as a chunkserver does: its bytes are not the
    // asked version's, and a reader given them would take old data for current. The contents a test
    // put in the store at the asked version are still served by the read handler.
    const std::optional<uint32_t> other = parts_->newestVersion(request.chunkId, request.part);
    if (!other || call.store.version(request.chunkId) == request.version) return false;
  }
  const uint32_t first = request.offset / kChunkserverBlockSize;
  const uint32_t count = request.size / kChunkserverBlockSize;
  call.record.addRead(call.connectionId, request);
  if (call.out.silent()) return true;
  if (!held) {
    call.out.send(chunkReadStatusPacket(request.chunkId, statusByte(QarStatus::kWrongChunkVersion)));
    return true;
  }
  // The range comes from the wire: past the chunk's blocks it is refused, as the read handler does.
  if (first >= kChunkserverChunkBlocks || count > kChunkserverChunkBlocks - first) {
    const QarStatus status = first >= kChunkserverChunkBlocks ? QarStatus::kIncorrectOffset : QarStatus::kIncorrectSize;
    call.out.send(chunkReadStatusPacket(request.chunkId, statusByte(status)));
    return true;
  }
  for (uint32_t b = first; b < first + count; ++b) {
    // Sent from where the block lies: a read call and a copy per block would make this server the
    // slower end of a random-read benchmark.
    PartStore::BlockView block;
    if (!parts_->view(key, b, block)) {
      // Released since the request came.
      call.out.send(chunkReadStatusPacket(request.chunkId, statusByte(QarStatus::kNoSuchChunk)));
      return true;
    }
    // The read faults act on written parts as on the parts a test put.
    const ReadBlockBytes bytes{block.bytes, block.crc, block.changing};
    if (sendReadBlock(call, request, b, bytes, b + 1 == first + count) != BlockSent::kBlockOnly) return true;
  }
  if (std::optional<TestbedPacket> status = finalReadStatus(call, request, first + count - 1)) {
    call.out.send(*status);
  }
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
  const std::optional<uint32_t> version = parts_->newestVersion(chunkId, part);
  return version && parts_->holdsBlock(PartKey{chunkId, *version, part.hash()}, blockInPart);
}

std::vector<uint8_t> WriteHandlers::block(uint64_t chunkId, ChunkPart part, uint32_t blockInPart) const {
  std::vector<uint8_t> bytes(kChunkserverBlockSize, 0);
  const std::optional<uint32_t> version = parts_->newestVersion(chunkId, part);
  uint32_t crc = 0;
  if (version) parts_->read(PartKey{chunkId, *version, part.hash()}, blockInPart, bytes.data(), crc);
  return bytes;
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
  parts_->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  inits_.clear();
  writes_.clear();
  ends_.clear();
  statuses_.clear();
  crcMismatches_ = 0;
}

}  // namespace qar::testbed
