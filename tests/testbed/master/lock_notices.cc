/*
 * Turns a watched model's lock events into packets pushed to sessions, and takes in the one-way
 * lock packets that clients send back. Outbound, watch() registers a listener that leads to
 * changed(), which encodes one packet and hands it to push_ for each session the event names.
 * Inbound, received() parses a packet, passes held-lock reports to the model, then stores them
 * under mutex_ and wakes the waiting calls. The model link has its own mutex, watchMutex_, so
 * reports and the link are locked independently.
 */
#include "testbed/master/lock_notices.h"

#include <set>
#include <string>

#include "testbed/master/metadata_call.h"

namespace qar::testbed {

namespace {

constexpr uint32_t kMaxCount = 1'000'000;

// Checks a count before anything is allocated or looped over for it. With 40 bytes left after the
// count, 10 passes and 11 throws; once more than 4,000,000 bytes remain, kMaxCount is the tighter
// bound.
uint32_t readCount(WireReader& in, const char* what) {
  const uint32_t count = in.u32();
  // Each element takes at least four bytes, so a larger count cannot be honest.
  if (count > kMaxCount || count > in.remaining() / 4) {
    throw WireFormatError(std::string(what) + ": count " + std::to_string(count) + " exceeds the packet");
  }
  return count;
}

void expectVersion0(const TestbedPacket& packet) {
  if (packet.packetVersion() != 0) {
    throw WireFormatError("packet type " + std::to_string(packet.type) + " of version " +
                          std::to_string(packet.packetVersion()));
  }
}

}  // namespace

TestbedPacket encodeFileUnlocked(uint32_t inode) {
  WireWriter body;
  body.u32(inode);
  return TestbedPacket::make(lock_packet::kFileUnlocked, 0, body);
}

TestbedPacket encodeRangeLocksChanged(uint32_t inode) {
  WireWriter body;
  body.u32(inode);
  return TestbedPacket::make(lock_packet::kRangeLocksChanged, 0, body);
}

// Nested layout: a 17-byte head (inode, change id, mode, session count), then per session its id,
// a range count and 20 bytes per range. One session with one range gives 17 + 8 + 20 = 45 bytes.
// Nothing is validated, so hand-made notices go out as given.
TestbedPacket encodeMandatoryLocksChanged(const MandatoryLocksNotice& notice) {
  WireWriter body;
  body.u32(notice.inode).u64(notice.changeId).u8(notice.confirmationMode);
  body.u32(static_cast<uint32_t>(notice.locks.size()));
  for (const auto& [session, ranges] : notice.locks) {
    body.u32(session).u32(static_cast<uint32_t>(ranges.size()));
    for (const NodeRange& range : ranges) writeRange(body, range);
  }
  return TestbedPacket::make(lock_packet::kMandatoryLocksChanged, 0, body);
}

LockNotices::LockNotices(Push push) : push_(std::move(push)) {}

// The listener captures this, so it has to be removed from the model before the members go.
LockNotices::~LockNotices() { watch(nullptr); }

void LockNotices::watch(std::shared_ptr<TestNamespace> model) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  // The old listener is removed while model_ still points at the model that issued its id; after
  // the move the id would mean nothing.
  if (model_) model_->removeLockListener(listenerId_);
  model_ = std::move(model);
  listenerId_ = 0;
  if (model_) listenerId_ = model_->addLockListener([this](const LockEvent& event) { changed(event); });
}

std::shared_ptr<TestNamespace> LockNotices::watched() const {
  std::lock_guard<std::mutex> lock(watchMutex_);
  return model_;
}

void LockNotices::sessionEnded(uint32_t sessionId) {
  // Works on its own shared pointer, outside watchMutex_, so the model stays alive during the call
  // even if watch() replaces it meanwhile.
  if (std::shared_ptr<TestNamespace> model = watched()) model->dropSessionLocks(sessionId);
}

LockNoticeOptions LockNotices::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

void LockNotices::setOptions(const LockNoticeOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
}

void LockNotices::changed(const LockEvent& event) {
  TestbedPacket packet;
  switch (event.kind) {
    case LockEvent::Kind::kFileUnlocked:
      packet = encodeFileUnlocked(event.inode);
      break;
    case LockEvent::Kind::kRangeLocksChanged:
      packet = encodeRangeLocksChanged(event.inode);
      break;
    case LockEvent::Kind::kMandatoryLocksChanged:
      // options() copies under mutex_ and releases it, so push_ below runs without that lock.
      packet = encodeMandatoryLocksChanged(
          MandatoryLocksNotice{event.inode, event.changeId, options().confirmationMode, event.mandatory});
      break;
  }
  for (uint32_t session : event.sessions) push_(session, packet);
}

void LockNotices::pushMandatoryLocksChanged(uint32_t sessionId, const MandatoryLocksNotice& notice) {
  push_(sessionId, encodeMandatoryLocksChanged(notice));
}

bool LockNotices::isClientLockPacket(uint32_t type) {
  return type == lock_packet::kFileLocksHeld || type == lock_packet::kRangeLocksHeld ||
         type == lock_packet::kMandatoryLocksAcknowledged;
}

// Each case reads its packet to the end before touching the model or any member, so a malformed
// packet throws and leaves no trace.
void LockNotices::received(uint32_t sessionId, const TestbedPacket& packet) {
  expectVersion0(packet);
  WireReader in = packet.fields();
  switch (packet.type) {
    case lock_packet::kFileLocksHeld: {
      std::vector<ReportedFileLock> locks(readCount(in, "fileLocksHeld"));
      // An entry takes five bytes, so the count check alone isn't enough: 3 entries with 12 bytes
      // left pass it (12 / 4 = 3), but need 15, and the reader throws.
      for (ReportedFileLock& lock : locks) {
        lock.inode = in.u32();
        lock.mode = in.u8();
      }
      in.expectEnd("fileLocksHeld");
      std::set<uint32_t> inodes;
      for (const ReportedFileLock& held : locks) inodes.insert(held.inode);
      // The model is called before mutex_ is taken, since a lock event it raises may reach
      // changed(), which locks mutex_ through options().
      if (std::shared_ptr<TestNamespace> model = watched()) model->fileLocksReported(sessionId, inodes);
      std::lock_guard<std::mutex> lock(mutex_);
      fileLocksHeld_[sessionId] = std::move(locks);
      ++reports_;
      received_.note();
      break;
    }
    case lock_packet::kRangeLocksHeld: {
      SessionRanges byInode;
      for (uint32_t inodes = readCount(in, "rangeLocksHeld"); inodes > 0; --inodes) {
        const uint32_t inode = in.u32();
        // An inode listed with no ranges still gets an entry, and one listed twice has its ranges
        // joined.
        std::vector<NodeRange>& ranges = byInode[inode];
        for (uint32_t n = readCount(in, "rangeLocksHeld"); n > 0; --n) ranges.push_back(readRange(in));
      }
      in.expectEnd("rangeLocksHeld");
      if (std::shared_ptr<TestNamespace> model = watched()) model->rangeLocksReported(sessionId, byInode);
      std::lock_guard<std::mutex> lock(mutex_);
      rangeLocksHeld_[sessionId] = std::move(byInode);
      ++reports_;
      received_.note();
      break;
    }
    case lock_packet::kMandatoryLocksAcknowledged: {
      // Acknowledgements are only recorded: they don't go to the model and don't count in
      // reports_.
      MandatoryAcknowledgement acknowledgement{sessionId, in.u32(), 0};
      acknowledgement.changeId = in.u64();
      in.expectEnd("acknowledgeRemoteMandatoryLocks");
      std::lock_guard<std::mutex> lock(mutex_);
      acknowledgements_.push_back(acknowledgement);
      received_.note();
      break;
    }
    default:
      throw WireFormatError("packet type " + std::to_string(packet.type) + " is no lock report");
  }
  // The case's lock has been released here, so a woken waiter can take mutex_ at once.
  arrived_.notify_all();
}

std::optional<std::vector<ReportedFileLock>> LockNotices::lastFileLocksHeld(uint32_t sessionId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fileLocksHeld_.find(sessionId);
  if (it == fileLocksHeld_.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionRanges> LockNotices::lastRangeLocksHeld(uint32_t sessionId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rangeLocksHeld_.find(sessionId);
  if (it == rangeLocksHeld_.end()) return std::nullopt;
  return it->second;
}

size_t LockNotices::reportsReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<MandatoryAcknowledgement> LockNotices::acknowledgements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acknowledgements_;
}

// Counts from construction, not from the call: to await one more after two have arrived, pass 3.
bool LockNotices::waitForAcknowledgements(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return acknowledgements_.size() >= n; });
}

bool LockNotices::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  // The timeout becomes one fixed deadline, so repeated wake-ups don't extend the wait.
  return received_.waitUntil(mutex_, std::chrono::steady_clock::now() + timeout, condition);
}

bool LockNotices::waitForReports(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return reports_ >= n; });
}

}  // namespace qar::testbed
