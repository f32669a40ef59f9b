#include "mount/run_fuse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "diagnostics/execution_log.h"
#include "mount/client_options.h"
#include "mount/daemon_logger.h"
#include "mount/fuse_callbacks.h"
#include "mount/fuse_request.h"
#include "mount/fuse_request_loop.h"
#include "mount/kernel_file_invalidator.h"
#include "mount/kernel_invalidation.h"
#include "mount/qar_client.h"
#include "mount/unix_configuration.h"
#include "qar_common/caller.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

pthread_t fuseThread;

namespace {

constexpr char kMounted = 0x01;
constexpr char kFailed = 0x00;

// The errno of a failed call, as text; taken before anything else can change errno.
std::string systemError() { return strerrno(errno); }

void writeStatus(int fd, char status) {
  if (::write(fd, &status, 1) != 1) {
    const std::string error = systemError();
    QAR_LOG_ERROR << "Failed to write to notification pipe: " << error;
  }
}

// Detaches from the terminal: the starting process waits for the daemon's report, an intermediate
// process leaves at once, the daemon returns the write end of the notification pipe.
int daemonize(const std::string& logFile) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    throw Exception("failed to create pipe to notify of mount success: " + systemError());
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const std::string error = systemError();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw Exception("Failed to fork process to create parent for FUSE daemon: " + error);
  }
  if (child > 0) {
    ::close(pipeFds[1]);
    throw NonDaemonProcessException(waitForMountNotification(pipeFds[0], logFile, std::cerr));
  }
  ::close(pipeFds[0]);
  const int notify = pipeFds[1];
  try {
    if (::setsid() < 0) throw Exception("Failed to setsid() to daemonize process: " + systemError());
    const pid_t daemon = ::fork();
    if (daemon < 0) throw Exception("Failed to fork daemon process: " + systemError());
    if (daemon > 0) {
      ::close(notify);
      throw NonDaemonProcessException(0);
    }
  } catch (const Exception&) {
    writeStatus(notify, kFailed);
    ::close(notify);
    throw;
  }
  if (::chdir("/") != 0) {
    // The daemon serves from wherever it is; nothing depends on its working directory.
  }
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    if (devNull > 2) ::close(devNull);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(notify, 1);
  ::dup2(notify, 2);
  return notify;
}

void ignoreSignal(int) {}

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  // SIGINT and SIGHUP too: a service thread that took one would end the loop without waking it.
  for (int signal : kStopSignals) sigaddset(&signals, signal);
  return signals;
}

// A stop signal notes itself and then runs the library's handler, which ends the loop: a loop ended
// that way before the kernel's init is a stop asked for, not a mount that failed. Written only by
// the signal handler and read after the loop, in the one thread that takes these signals.
volatile sig_atomic_t gStopSignalled = 0;
struct sigaction gLibraryStopActions[std::size(kStopSignals)];

void noteStopSignal(int signal) {
  gStopSignalled = 1;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (kStopSignals[i] == signal) gLibraryStopActions[i].sa_handler(signal);
  }
}

// Puts noteStopSignal in front of every stop handler the library installed (it leaves a signal
// alone that was not at its default, SIGHUP under nohup for instance). Returns whether it did.
bool noteStopSignals() {
  gStopSignalled = 0;
  bool wrapped = false;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction& library = gLibraryStopActions[i];
    if (::sigaction(kStopSignals[i], nullptr, &library) != 0) continue;
    if ((library.sa_flags & SA_SIGINFO) != 0 || library.sa_handler == SIG_DFL || library.sa_handler == SIG_IGN) {
      library.sa_handler = nullptr;
      continue;
    }
    struct sigaction noting = library;
    noting.sa_handler = noteStopSignal;
    wrapped = ::sigaction(kStopSignals[i], &noting, nullptr) == 0 || wrapped;
  }
  return wrapped;
}

// Gives the library its own handlers back, so that it recognises and removes them.
void restoreLibraryStopHandlers() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (gLibraryStopActions[i].sa_handler != nullptr) ::sigaction(kStopSignals[i], &gLibraryStopActions[i], nullptr);
  }
}

bool stillMounted(const std::string& mountPoint) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  // Unreadable: take it as mounted, which keeps the stricter judgement of the loop's end.
  return !mountinfo || mountTableLists(mountinfo, mountPoint);
}

// The system log takes over a daemon's standard error once the pipe to its parent is gone.
void moveLogToSystemLog() {
  auto* logger = dynamic_cast<DaemonLogger*>(LoggerProvider::internalInstance().get());
  if (logger == nullptr) return;
  ::openlog("qar-client", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  logger->switchToSystemLog();
}

// A daemon's quiet start-up lines wait for the outcome instead of reaching the terminal.
void holdQuietStartUpLines() {
  auto* logger = dynamic_cast<DaemonLogger*>(LoggerProvider::internalInstance().get());
  if (logger != nullptr) logger->holdQuietLines();
}

// The type of the mount point's node (S_IFMT bits), 0 when it cannot be told; FUSE then says why.
mode_t mountPointType(const std::string& mountPoint) {
  struct stat status {};
  return ::stat(mountPoint.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// A root of another type than the mount point would mount, and then fail every call with EIO.
void refuseARootOfAnotherType(QarClient& client, const UnixConfiguration& config, const std::string& mountPoint,
                              mode_t mountPointType) {
  // A delayed start has no session yet to ask, and the mount must come up without one.
  if (mountPointType == 0 || config.delayedInit) return;
  struct stat root {};
  client.unpackAttributes(client.metadataService().getattr(Caller::client(), "/").attributes, root);
  const std::string mismatch = rootTypeMismatch(mountPointType, root.st_mode & S_IFMT, mountPoint, config.subfolder);
  if (!mismatch.empty()) throw Exception(mismatch);
}

// What the serving process owns from the mount on; released in the order FUSE wants.
struct Mount {
  std::string mountPoint;
  fuse_chan* channel = nullptr;
  struct fuse* instance = nullptr;
  bool signalHandlers = false;

  void tearDown() {
    if (signalHandlers) {
      restoreLibraryStopHandlers();
      fuse_remove_signal_handlers(fuse_get_session(instance));
    }
    signalHandlers = false;
    if (channel != nullptr) fuse_unmount(mountPoint.c_str(), channel);
    channel = nullptr;
    // Runs the destroy callback when init ran.
    if (instance != nullptr) fuse_destroy(instance);
    instance = nullptr;
  }
};

int mountAndServe(const UnixConfiguration& config, fuse_args& args, const std::string& mountPoint, bool multithreaded,
                  int statusFd, const fuse_operations& operations) {
  // From the start: a daemon's standard error is a pipe whose reader leaves as soon as it has the
  // outcome, and a line written after that must not end the process with its mount left behind.
  struct sigaction pipeAction {};
  pipeAction.sa_handler = ignoreSignal;
  sigemptyset(&pipeAction.sa_mask);
  ::sigaction(SIGPIPE, &pipeAction, nullptr);
  if (!config.eventFile.empty()) ExecutionLog::instance().startRecording(config.eventFile);
  FuseMountContext context;
  context.notificationFd = statusFd;
  if (statusFd != -1 && config.logFile == "-") context.parentReleased = moveLogToSystemLog;
  Mount mount{mountPoint};
  const sigset_t signals = stopSignals();
  try {
    // Every service thread starts with the stop signals blocked, so that they reach the loop's
    // thread. Blocked before the mount appears: a stop sent as soon as it shows then waits for the
    // loop's handlers instead of killing the process with the mount left behind.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    context.requestedReadAhead = requestedReadAhead(args);
    const mode_t mountPointKind = mountPointType(mountPoint);
    mount.channel = fuse_mount(mountPoint.c_str(), &args);
    if (mount.channel == nullptr) throw Exception("failed to mount FUSE mountpoint");
    if (context.requestedReadAhead != 0) {
      std::ifstream mountinfo("/proc/self/mountinfo");
      context.readAheadControl = readAheadControlPath(mountinfo, mountPoint);
    }
    // Dropping a file's pages waits for reads of them in flight, which a single loop thread busy
    // with the drop would never answer.
    if (multithreaded) {
      std::ifstream mountinfo("/proc/self/mountinfo");
      if (const std::optional<dev_t> device = mountedDevice(mountinfo, mountPoint)) {
        try {
          context.kernelFiles.emplace(KernelFileInvalidator::forFuse(mountPoint, *device, mount.channel));
        } catch (const std::exception& e) {
          // The mount works without: the kernel keeps its pages at grants for its time-outs.
          QAR_LOG_WARNING << "Cannot make the kernel drop its pages of files locked here: " << e.what();
        }
      }
    }
    fuseThread = pthread_self();
    const KernelCacheTimeouts kernelTimeouts = requestedKernelCacheTimeouts(args);
    if (!KernelCacheInvalidator::libraryInvalidatesPaths()) QAR_LOG_INFO << kernelCacheBoundsText(kernelTimeouts);
    context.client = std::make_unique<QarClient>([] { pthread_kill(fuseThread, SIGTERM); }, qarServicesOptions(config),
                                                 kernelTimeouts);
    refuseARootOfAnotherType(*context.client, config, mountPoint, mountPointKind);
    gFuseRequestEnvironment.requestHistogram = &context.client->services().environment().histograms().requests;
    gFuseRequestEnvironment.decomposePaths = config.decomposePaths;
    gFuseRequestEnvironment.failureLines = &context.failureLines;
    mount.instance = fuse_new(mount.channel, &args, &operations, sizeof(operations), &context);
    if (mount.instance == nullptr) throw Exception("failed to create FUSE structure");
    if (fuse_set_signal_handlers(fuse_get_session(mount.instance)) != 0) {
      throw Exception("failed to set FUSE signal handlers");
    }
    mount.signalHandlers = true;
    noteStopSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    context.client->setMetadataChangeHandler(KernelCacheInvalidator::forFuse(mount.instance, context.client->oplog()));
  } catch (const Exception& e) {
    QAR_LOG_CRITICAL << "Failed to initialize client: " << e.what();
    // Torn down before the failure is reported: whoever started the client may use the mount point
    // as soon as he hears of it, and must find nothing mounted there.
    context.destroyClient();
    context.kernelFiles.reset();
    mount.tearDown();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    if (context.notificationFd != -1) {
      writeStatus(context.notificationFd, kFailed);
    } else if (const std::string text = failedToInitializeText(config.logFile); !text.empty()) {
      std::cerr << text << std::endl;
    }
    return 1;
  }

  const int served =
      multithreaded ? FuseRequestLoop::serve(mount.instance) : FuseRequestLoop::serveOnThisThread(mount.instance);
  int status = 0;
  const LoopEnd end{context.initialized, gStopSignalled != 0, !stillMounted(mountPoint), served != 0};
  if (loopEndIsFailure(end)) {
    if (end.initialized) {
      QAR_LOG_CRITICAL << "Serving mount point " << mountPoint
                       << " failed: the FUSE device could not be read or no thread could be started to serve it";
    } else {
      QAR_LOG_CRITICAL << "An internal FUSE error has occurred; check that mount point " << mountPoint
                       << " is empty.";
    }
    // Whoever started or supervises the client must not take this end for a clean one.
    status = 1;
  }
  // Without init the library never calls destroy.
  if (!context.initialized) context.destroyClient();
  // Its descriptor of the FUSE device would keep the connection, and every call of a program that
  // keeps a file of the mount open would wait instead of failing, until it closed.
  context.kernelFiles.reset();
  mount.tearDown();
  context.destroyClient();
  return status;
}

}  // namespace

bool loopEndIsFailure(const LoopEnd& end) {
  if (end.stopSignalled) return false;
  return end.deviceFailed || (!end.initialized && !end.unmounted);
}

namespace {

struct MountTableLine {
  std::string device;
};

// The lines of a table in the form of /proc/self/mountinfo that list `mountPoint`, in table order
// (the last is the mount on top).
std::vector<MountTableLine> mountTableLines(std::istream& mountinfo, const std::string& mountPoint) {
  std::vector<MountTableLine> lines;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    // The table writes space, tab, newline and backslash as a backslash and three octal digits.
    std::string unescaped;
    auto octal = [&point](size_t at) { return at < point.size() && point[at] >= '0' && point[at] <= '7'; };
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped == mountPoint) lines.push_back({device});
  }
  return lines;
}

std::optional<std::string> mountTableDevice(std::istream& mountinfo, const std::string& mountPoint) {
  const std::vector<MountTableLine> lines = mountTableLines(mountinfo, mountPoint);
  if (lines.empty()) return std::nullopt;
  return lines.front().device;
}

}  // namespace

std::optional<dev_t> mountedDevice(std::istream& mountinfo, const std::string& mountPoint) {
  const std::vector<MountTableLine> lines = mountTableLines(mountinfo, mountPoint);
  if (lines.empty()) return std::nullopt;
  unsigned int major = 0, minor = 0;
  char end = 0;
  if (std::sscanf(lines.back().device.c_str(), "%u:%u%c", &major, &minor, &end) != 2) return std::nullopt;
  return makedev(major, minor);
}

bool mountTableLists(std::istream& mountinfo, const std::string& mountPoint) {
  return mountTableDevice(mountinfo, mountPoint).has_value();
}

std::string readAheadControlPath(std::istream& mountinfo, const std::string& mountPoint) {
  const std::optional<std::string> device = mountTableDevice(mountinfo, mountPoint);
  return device ? "/sys/class/bdi/" + *device + "/read_ahead_kb" : "";
}

uint32_t requestedReadAhead(const fuse_args& args) {
  // libfuse's own parser, so that the option is found in every form the library accepts; it
  // parses a copy whose texts it does not own, and the last value given wins, as in the library.
  fuse_args copy = FUSE_ARGS_INIT(args.argc, args.argv);
  unsigned int bytes = 0;
  const fuse_opt specs[] = {{"max_readahead=%u", 0, 0}, FUSE_OPT_END};
  const int parsed = fuse_opt_parse(&copy, &bytes, specs, nullptr);
  if (copy.allocated != 0) fuse_opt_free_args(&copy);
  return parsed == 0 ? bytes : 0;
}

KernelCacheTimeouts requestedKernelCacheTimeouts(const fuse_args& args) {
  fuse_args copy = FUSE_ARGS_INIT(args.argc, args.argv);
  KernelCacheTimeouts timeouts;
  const fuse_opt specs[] = {{"attr_timeout=%lf", offsetof(KernelCacheTimeouts, attributes), 0},
                            {"entry_timeout=%lf", offsetof(KernelCacheTimeouts, entries), 0},
                            {"negative_timeout=%lf", offsetof(KernelCacheTimeouts, absentNames), 0},
                            FUSE_OPT_END};
  const int parsed = fuse_opt_parse(&copy, &timeouts, specs, nullptr);
  if (copy.allocated != 0) fuse_opt_free_args(&copy);
  return parsed == 0 ? timeouts : KernelCacheTimeouts{};
}

std::string rootTypeMismatch(mode_t mountPointType, mode_t rootType, const std::string& mountPoint,
                             const std::string& subfolder) {
  if (mountPointType == rootType) return "";
  auto kind = [](mode_t type) -> std::string {
    switch (type) {
      case S_IFDIR:
        return "a directory";
      case S_IFREG:
        return "a regular file";
      case S_IFLNK:
        return "a symbolic link";
      case S_IFIFO:
        return "a named pipe";
      case S_IFSOCK:
        return "a socket";
      case S_IFCHR:
        return "a character device";
      case S_IFBLK:
        return "a block device";
      default:
        return "of unknown type";
    }
  };
  return "mount point '" + mountPoint + "' is " + kind(mountPointType) + " but the folder mounted, '" +
         (subfolder.empty() ? std::string("/") : subfolder) + "', is " + kind(rootType) +
         "; the kernel would fail every call on such a mount";
}

std::string kernelCacheBoundsText(const KernelCacheTimeouts& kernel) {
  std::ostringstream text;
  text << "This FUSE library cannot tell the kernel of other clients' changes: the kernel keeps file attributes for "
       << kernel.attributes << " s, names for " << kernel.entries << " s and absent names for " << kernel.absentNames
       << " s (attr_timeout, entry_timeout, negative_timeout) after this client learns of a change; an open after "
          "another client's close reads what that client had stored when its close returned (what it synced, or "
          "all it wrote with flush-on-close)";
  return text.str();
}

std::string failedToInitializeText(const std::string& logFile) {
  if (logFile == "-") return "";
  const std::string where = logFile == "syslog" ? "system log" : "log file '" + logFile + "'";
  return "Failed to initialize client; see the " + where + " for details.";
}

int waitForMountNotification(int fd, const std::string& logFile, std::ostream& err) {
  char buffer[1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      const std::string error = systemError();
      QAR_LOG_CRITICAL << "Failed to read from notification pipe: " << error;
      ::close(fd);
      return 1;
    }
    ssize_t status = 0;
    while (status < count && static_cast<unsigned char>(buffer[status]) >= 0x02) ++status;
    err.write(buffer, status);
    err.flush();
    if (count > 0 && status == count) continue;
    ::close(fd);
    if (count > 0 && buffer[status] == kMounted) return 0;
    if (const std::string text = failedToInitializeText(logFile); !text.empty()) {
      err << text << std::endl;
    }
    return 1;
  }
}

int run_fuse(const UnixConfiguration& config, int argc, char** argv) {
  fuse_operations operations = fuseOperations(config);
  operations.init = qar_fuse::init;
  operations.destroy = qar_fuse::destroy;

  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  char* mountPointText = nullptr;
  int multithreaded = 0;
  int foreground = 0;
  if (fuse_parse_cmdline(&args, &mountPointText, &multithreaded, &foreground) == -1) {
    QAR_LOG_CRITICAL << "Failed to parse FUSE command line";
    fuse_opt_free_args(&args);
    std::free(mountPointText);
    return 1;
  }
  const std::string mountPoint = mountPointText != nullptr ? mountPointText : "";
  std::free(mountPointText);
  struct ArgumentsRelease {
    fuse_args& args;
    ~ArgumentsRelease() { fuse_opt_free_args(&args); }
  } release{args};

  int statusFd = -1;
  try {
    if (foreground) {
      if (::chdir("/") != 0) {
        // As in the daemon: the working directory does not matter.
      }
    } else {
      statusFd = daemonize(config.logFile);
      holdQuietStartUpLines();
    }
  } catch (const NonDaemonProcessException& e) {
    return e.status();
  } catch (const Exception& e) {
    QAR_LOG_CRITICAL << "Failed to start client process: " << e.what();
    return 1;
  }
  return mountAndServe(config, args, mountPoint, multithreaded != 0, statusFd, operations);
}

namespace qar_fuse {

namespace {

// Linux offers a FUSE file system at most the read-ahead its mount already has (128 KiB for a new
// one) and takes the smaller of that and the init answer, so a larger max_readahead would be cut
// without a word. The mount's own setting is raised first; the kernel, applying the answer after
// init returns, then keeps it.
void raiseReadAhead(const FuseMountContext& mount, fuse_conn_info& connection) {
  if (mount.requestedReadAhead <= connection.max_readahead) return;
  const uint32_t kib = mount.requestedReadAhead / 1024;
  bool written = false;
  if (!mount.readAheadControl.empty()) {
    std::ofstream control(mount.readAheadControl);
    control << kib << '\n';
    control.close();
    written = control.good();
  }
  if (!written) {
    QAR_LOG_WARNING << "Cannot set the kernel's read-ahead of the mount to " << kib << " KiB (max_readahead) in '"
                    << mount.readAheadControl << "'; it stays at " << connection.max_readahead / 1024 << " KiB";
    return;
  }
  connection.max_readahead = mount.requestedReadAhead;
}

// Reads ahead are background requests, and the kernel holds back those beyond max_background
// before the client sees them. With its default of 12, the thirteenth reader of a server that does
// not answer starts its own time-out only when one of the first twelve has used up its time, so it
// fails after two. Each request waits on a thread of its own here; a value given with
// -o max_background stands.
void raiseMaxBackground(fuse_conn_info& connection) {
  if (connection.max_background == 0) connection.max_background = kDefaultMaxBackground;
}

}  // namespace

void initialize(FuseMountContext& mount, fuse_conn_info* connection, const StandardStreams& streams) {
  mount.initialized = true;
  if (mount.client && mount.client->oplog().isActive()) mount.client->oplog().addEntry("init()");
  mount.haveUmask = false;
  if (connection != nullptr && (connection->capable & FUSE_CAP_DONT_MASK) != 0) {
    connection->want |= FUSE_CAP_DONT_MASK;
    mount.haveUmask = true;
  }
  if (connection != nullptr) {
    raiseReadAhead(mount, *connection);
    raiseMaxBackground(*connection);
  }
  if (mount.notificationFd == -1) return;
  // The log leaves the pipe before the parent hears of the mount: a line logged by another thread
  // once the parent has gone would otherwise be written into a pipe nobody reads.
  if (mount.parentReleased) mount.parentReleased();
  writeStatus(mount.notificationFd, kMounted);
  ::close(mount.notificationFd);
  mount.notificationFd = -1;
  ::dup2(streams.in, streams.out);
  ::dup2(streams.in, streams.err);
}

void* init(fuse_conn_info* connection) {
  // In init the private data is still the user data given to fuse_new; what init returns becomes
  // the private data of every later callback.
  auto* mount = static_cast<FuseMountContext*>(fuse_get_context()->private_data);
  initialize(*mount, connection, StandardStreams{});
  return mount;
}

void destroy(void* privateData) {
  auto* mount = static_cast<FuseMountContext*>(privateData);
  if (mount == nullptr) return;
  if (mount->client && mount->client->oplog().isActive()) mount->client->oplog().addEntry("destroy()");
  mount->destroyClient();
}

}  // namespace qar_fuse

}  // namespace qar
