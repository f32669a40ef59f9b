/*
 * Turns a refused chunk write into one line of text and hands it to a process-wide listener, or to
 * standard error when none is installed. The listener lives in a function-local static, and both
 * the setter and the reporter take the same mutex before touching it. describe() only reads the
 * refusal and takes no lock of its own.
 */
#include "testbed/master/chunk_refusal.h"

#include <iostream>
#include <mutex>
#include <sstream>

#include "qar_common/core/logging.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/qar_status.h"

namespace qar::testbed {

namespace {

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
  // Reached only when reason holds a value outside the enumerators.
  return "";
}

std::mutex& listenerMutex() {
  static std::mutex mutex;
  return mutex;
}

ChunkRefusalListener& installedListener() {
  static ChunkRefusalListener listener;
  return listener;
}

}  // namespace

std::string NodeChunkRefusal::describe() const {
  std::ostringstream line;
  line << "test master: refused the " << request << " of chunk " << index << " of inode " << inode;
  if (chunkId != 0) line << " (chunk id " << chunkId << ", version " << version << ")";
  line << " with status " << static_cast<int>(status) << " (" << errorString(static_cast<QarStatus>(status))
       << "): " << reasonText(*this)
       << "; servers:";
  if (servers.empty()) line << " none";
  for (const NodeChunkServerState& server : servers) {
    line << " " << NetworkAddress(server.ip, server.port).toString() << " ";
    if (!server.heldVersion) {
      line << "holds none";
    } else {
      // The test is equality: with current version 5, a copy at 4 is marked stale, and so is one
      // at 6.
      line << "holds version " << *server.heldVersion << (*server.heldVersion == version ? "" : " (stale)");
    }
    line << (server.available ? ", available" : ", unavailable") << (server.placed ? "" : ", not placed") << ";";
  }
  std::string text = line.str();
  // Each server entry ends in a semicolon, so the last one is cut; after "none" there is nothing
  // to cut.
  if (text.back() == ';') text.pop_back();
  return text;
}

ChunkRefusalListener setChunkRefusalListener(ChunkRefusalListener listener) {
  std::lock_guard<std::mutex> lock(listenerMutex());
  // The swap leaves the replaced listener in the parameter, which is then returned. Reports run
  // the listener under this mutex, so the replaced one is no longer running once this returns.
  std::swap(installedListener(), listener);
  return listener;
}

void reportChunkRefusal(const NodeChunkRefusal& refusal) {
  // Held through the call itself; the mutex is not recursive, so a listener that set the listener
  // would block here.
  std::lock_guard<std::mutex> lock(listenerMutex());
  if (installedListener()) {
    installedListener()(refusal);
  } else {
    // Stamped as the client's log lines are, so that the two can be set side by side.
    std::cerr << timestampString(TimePrecision::kMicroseconds) << " " << refusal.describe() << std::endl;
  }
}

}  // namespace qar::testbed
