/*
 * Carries one-line commands and one-line answers between processes over a Unix stream socket. One
 * table of verbs drives the parser, the usage text and the lookup of which verbs name a
 * chunkserver. On the serving side start() binds the socket and launches a thread that takes one
 * connection at a time: read a line, split it into words, parse, run the handler, write the
 * answer, close. stop() wakes that thread through a pipe and joins it before closing the
 * descriptors they share. On the sending side the words are joined with spaces and the first line
 * of the reply is returned.
 */
#include "testbed/cluster_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qar::testbed {

namespace {

// The parser tests for a null help before anything else, so in such a row the two takes... flags
// do not restrict the words.
struct VerbName {
  ControlVerb verb;
  const char* name;
  bool takesChunkserver;
  const char* help;  // null: not for people, takes any words
  bool takesWords = false;  // words after N
};

// Scanned from the top by name or by enum value; the usage text keeps this order. A verb without a
// row here is refused as unknown.
constexpr VerbName kVerbs[] = {
    {ControlVerb::kStatus, "status", false, "every server: role, port, process id, state"},
    {ControlVerb::kStopChunkserver, "stop-chunkserver", true, "stop chunkserver N cleanly (SIGTERM)"},
    {ControlVerb::kKillChunkserver, "kill-chunkserver", true, "kill chunkserver N (SIGKILL)"},
    {ControlVerb::kStartChunkserver, "start-chunkserver", true, "start chunkserver N again, same port and data"},
    {ControlVerb::kPauseChunkserver, "pause-chunkserver", true,
     "SIGSTOP chunkserver N: connections stay open, nothing answered"},
    {ControlVerb::kResumeChunkserver, "resume-chunkserver", true, "SIGCONT chunkserver N"},
    {ControlVerb::kFaultChunkserver, "fault-chunkserver", true,
     "chunkserver N (in the cluster's process) answers every read block with FAULT (below)",
     true},
    {ControlVerb::kClearChunkserverFaults, "clear-faults", true, "chunkserver N answers reads normally again"},
    {ControlVerb::kStopMaster, "stop-master", false,
     "stop the active master (with --masters >= 2 a shadow takes over)"},
    {ControlVerb::kRestartMaster, "restart-master", false,
     "start the stopped master again (a shadow when another took over)"},
    {ControlVerb::kPauseMaster, "pause-master", false, "the active master answers nothing, connections stay"},
    {ControlVerb::kResumeMaster, "resume-master", false, "the paused master answers again"},
    {ControlVerb::kHoldReplication, "hold-replication", false,
     "the master makes no chunk copies (stale parts still go) until released"},
    {ControlVerb::kReleaseReplication, "release-replication", false, "the master makes missing copies again"},
    {ControlVerb::kLoseNotices, "lose-notices", false,
     "the active master's pushes (change and lock notices) reach no client until it stops"},
    {ControlVerb::kForgetSessions, "forget-sessions", false,
     "the active master ends every client session (locks go) and closes the links: reclaims are refused"},
    {ControlVerb::kSetTopology, "set-topology", false, nullptr},
};

// A connected Unix socket to `path`.
int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating NUL: a 108-byte
  // sun_path holds a path of at most 107 bytes.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("no cluster answers at " + path + ": " + std::strerror(error));
  }
  return fd;
}

// Reads up to the first newline (or the end) within `timeout`; nothing on time-out.
bool readLine(int fd, std::string& line, std::chrono::milliseconds timeout) {
  // One deadline for the whole line, so a peer that trickles bytes cannot stretch the wait: of
  // 5000 ms, a piece arriving after 3000 leaves 2000 for the next poll.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  line.clear();
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    // Checked before poll(), which would take a negative count as waiting without limit. The cast
    // truncates, so less than a full millisecond counts as expired.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // At the end of the stream a last line without a newline still counts; a peer that closed
    // without sending anything gives false.
    if (n <= 0) return !line.empty();
    line.append(buffer, static_cast<size_t>(n));
  }
  // Drops the newline and whatever was read after it.
  line.erase(line.find('\n'));
  return true;
}

// send() may take only part of the text, so the loop resumes at `done`. MSG_NOSIGNAL turns a peer
// that has gone into an error return instead of a SIGPIPE; the rest of the text is then dropped
// without telling the caller.
void writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Runs of whitespace separate words, so no word is empty and a blank line gives none.
std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

ControlCommand parseControlCommand(const std::vector<std::string>& words) {
  if (words.empty()) throw std::invalid_argument("--control: missing verb");
  for (const VerbName& verb : kVerbs) {
    if (words[0] != verb.name) continue;
    ControlCommand command;
    command.verb = verb.verb;
    // Has to precede the argument checks below, which would refuse the free words of such a verb.
    if (verb.help == nullptr) {
      command.arguments.assign(words.begin() + 1, words.end());
      return command;
    }
    if (!verb.takesChunkserver) {
      if (words.size() > 1) throw std::invalid_argument(words[0] + ": unexpected argument '" + words[1] + "'");
      return command;
    }
    // "fault-chunkserver 2 x" passes with arguments {x}, while "kill-chunkserver 2 x" throws
    // because exactly one word must follow.
    if (verb.takesWords ? words.size() < 2 : words.size() != 2) {
      throw std::invalid_argument(words[0] + ": expected one chunkserver number");
    }
    command.arguments.assign(words.begin() + 2, words.end());
    const std::string& text = words[1];
    // Parses into an unsigned type, so "-1" fails, as does a number too large for it. The
    // comparison with the end refuses "2x", where parsing stops after the 2. Whether chunkserver N
    // exists is not checked here.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), command.chunkserver);
    if (ec != std::errc() || end != text.data() + text.size()) {
      throw std::invalid_argument(words[0] + ": bad chunkserver number '" + text + "'");
    }
    return command;
  }
  throw std::invalid_argument("--control: unknown verb '" + words[0] + "'");
}

bool controlVerbTakesChunkserver(ControlVerb verb) {
  for (const VerbName& name : kVerbs) {
    if (name.verb == verb) return name.takesChunkserver;
  }
  return false;
}

std::string controlUsage() {
  std::string text;
  for (const VerbName& verb : kVerbs) {
    if (verb.help == nullptr) continue;
    std::string name = std::string(verb.name) + (verb.takesChunkserver ? " N" : "") + (verb.takesWords ? " FAULT" : "");
    // Pads to a 23-character column but keeps at least one space: "status" is filled up to 23,
    // while "fault-chunkserver N FAULT", 25 long, becomes 26.
    name.resize(std::max<size_t>(name.size() + 1, 23), ' ');
    text += "    " + name + verb.help + "\n";
  }
  return text;
}

std::string controlSocketPath(const std::string& clusterDir) { return clusterDir + "/control.sock"; }

ClusterControl::ClusterControl(std::string path, Handler handle) : path_(std::move(path)), handle_(std::move(handle)) {}

// Destroying a std::thread that is still joinable would terminate the process.
ClusterControl::~ClusterControl() { stop(); }

void ClusterControl::start() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("the control socket's path is too long (at most " +
                             std::to_string(sizeof(address.sun_path) - 1) + " bytes): " + path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());  // left by a cluster that was killed
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The chain stops at the first call that fails, so errno below belongs to that call.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int error = errno;
    // No thread runs yet, so this just closes whichever descriptors were opened and removes the
    // path.
    stop();
    throw std::runtime_error("cannot serve " + path_ + ": " + std::strerror(error));
  }
  // Started last, because serve() reads listener_ and wake_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

// Waits for a command in progress to finish. The handler must not call this: it runs on the very
// thread being joined.
void ClusterControl::stop() {
  if (thread_.joinable()) {
    ::write(wake_[1], "x", 1);
    thread_.join();
  }
  // Closed after the join, so the thread never polls a closed or reused descriptor. The reset to
  // -1 makes a second call close nothing.
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  ::unlink(path_.c_str());
}

void ClusterControl::serve() {
  for (;;) {
    // Built anew on every turn, so revents are zero when a signal interrupts poll() and the loop
    // simply polls again.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the listener, so a stop wins over a client that is waiting to connect. The
    // byte is never read, as the thread ends here.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void ClusterControl::answer(int connection) {
  std::string line;
  // Bounds how long a silent client can keep the others waiting; it is then closed without an
  // answer.
  if (!readLine(connection, line, std::chrono::seconds(5))) return;
  std::string reply;
  try {
    // Inside the try, both a parse error and a throwing handler become an answer; an exception
    // leaving the thread would end the process.
    reply = handle_(parseControlCommand(wordsOf(line)));
  } catch (const std::exception& e) {
    reply = std::string("error ") + e.what();
  }
  // The client stops reading at the first newline, so the handler's text must not contain one.
  writeAll(connection, reply + "\n");
}

std::string sendControlCommand(const std::string& clusterDir, const std::vector<std::string>& words,
                               std::chrono::milliseconds timeout) {
  return sendControlCommandTo(controlSocketPath(clusterDir), words, timeout);
}

// An "error ..." answer is returned like any other, not thrown. The timeout covers the wait for
// the reply, not the connecting.
std::string sendControlCommandTo(const std::string& socketPath, const std::vector<std::string>& words,
                                 std::chrono::milliseconds timeout) {
  const int fd = connectTo(socketPath);
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  writeAll(fd, line + "\n");
  std::string reply;
  // Kept in a variable so that the descriptor is closed before the throw below.
  const bool answered = readLine(fd, reply, timeout);
  ::close(fd);
  if (!answered) throw std::runtime_error("the cluster did not answer '" + line + "'");
  return reply;
}

}  // namespace qar::testbed
