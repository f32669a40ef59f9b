#include "testbed/master/chunk_refusal.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>

namespace qar::testbed {

namespace {

const char* statusText(uint8_t status) {
  switch (status) {
    case 8:
      return "Chunk lost";
    case 12:
      return "Not enough chunk servers";
    default:
      return "refused";
  }
}

std::string reasonText(const NodeChunkRefusal& refusal) {
  switch (refusal.reason) {
    case NodeChunkRefusal::Reason::kHoldersAway:
      return "every server holding version " + std::to_string(refusal.version) + " is unavailable";
    case NodeChunkRefusal::Reason::kNoHolderMoved:
      return "no server holding version " + std::to_string(refusal.version) + " made version " +
             std::to_string(refusal.version + 1);
    case NodeChunkRefusal::Reason::kPlacementsAway:
      return "every server the new chunk would be placed on is unavailable";
  }
  return "";
}

// The time of day to the millisecond, so that the line can be set beside a client's log.
std::string wallClockStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::mutex& listenerMutex() {
  static std::mutex mutex;
  return mutex;
}

ChunkRefusalListener& installedListener() {
  static ChunkRefusalListener listener;
  return listener;
}

std::string addressOf(uint32_t ip, uint16_t port) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF) + ":" + std::to_string(port);
}

}  // namespace

std::string NodeChunkRefusal::describe() const {
  std::ostringstream line;
  line << "test master: refused the " << request << " of chunk " << index << " of inode " << inode;
  if (chunkId != 0) line << " (chunk id " << chunkId << ", version " << version << ")";
  line << " with status " << static_cast<int>(status) << " (" << statusText(status) << "): " << reasonText(*this)
       << "; servers:";
  if (servers.empty()) line << " none";
  for (const NodeChunkServerState& server : servers) {
    line << " " << addressOf(server.ip, server.port) << " ";
    if (!server.heldVersion) {
      line << "holds none";
    } else {
      line << "holds version " << *server.heldVersion << (*server.heldVersion == version ? "" : " (stale)");
    }
    line << (server.available ? ", available" : ", unavailable") << (server.placed ? "" : ", not placed") << ";";
  }
  std::string text = line.str();
  if (text.back() == ';') text.pop_back();
  return text;
}

ChunkRefusalListener setChunkRefusalListener(ChunkRefusalListener listener) {
  std::lock_guard<std::mutex> lock(listenerMutex());
  std::swap(installedListener(), listener);
  return listener;
}

void reportChunkRefusal(const NodeChunkRefusal& refusal) {
  std::lock_guard<std::mutex> lock(listenerMutex());
  if (installedListener()) {
    installedListener()(refusal);
  } else {
    std::cerr << wallClockStamp() << " " << refusal.describe() << std::endl;
  }
}

}  // namespace qar::testbed
