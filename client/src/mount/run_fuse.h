// Mounting and serving: the FUSE loop of the process, with daemonising and its report to the
// waiting parent, and the init and destroy callbacks that close that report and tear down.
#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "mount/fuse_mount_context.h"
#include "mount/kernel_cache_timeouts.h"
#include "mount/unix_configuration.h"

namespace qar {

// How the FUSE loop ended, and so what the serving process reports: a loop ended on purpose (a stop
// signal, an unmount) is a clean end whether or not the kernel's init had come; a loop that ended by
// itself before init means the mount never worked, and one that could not read the device (or start
// a thread to serve it) stopped serving a mount that was in use.
struct LoopEnd {
  bool initialized = false;
  bool stopSignalled = false;
  bool unmounted = false;
  bool deviceFailed = false;
};
// True when the loop's end is a failure to report ("An internal FUSE error has occurred...", 1).
bool loopEndIsFailure(const LoopEnd& end);

// Whether `mountPoint` appears in a mount table in the form of /proc/self/mountinfo (its fifth
// field, with the table's octal escapes).
bool mountTableLists(std::istream& mountinfo, const std::string& mountPoint);

// The device (third field) of the mount on top at `mountPoint` in a table in the form of
// /proc/self/mountinfo, its last line that lists it: the file system's own, which bind mounts and
// other mount namespaces' copies of the mount share. Nullopt when no line lists it.
std::optional<dev_t> mountedDevice(std::istream& mountinfo, const std::string& mountPoint);

// The file that holds the kernel's read-ahead of the mount at `mountPoint` (its bdi's
// read_ahead_kb, named by the device number the mount's line of a table in the form of
// /proc/self/mountinfo gives), or "" when the table does not list the mount.
std::string readAheadControlPath(std::istream& mountinfo, const std::string& mountPoint);

// The read-ahead in bytes that the FUSE option max_readahead asks for among `args` (the last value
// given), 0 when none is given or the arguments do not parse.
uint32_t requestedReadAhead(const fuse_args& args);

// How long the kernel keeps what it is told, in seconds, by the FUSE options among `args`
// (attr_timeout, entry_timeout, negative_timeout; the last value given wins), libfuse's defaults
// for those not given, and all of them when the arguments do not parse.
KernelCacheTimeouts requestedKernelCacheTimeouts(const fuse_args& args);

// Why a root of file type `rootType` (the S_IFMT bits of its mode) cannot be served at
// `mountPoint`, of type `mountPointType`: the kernel gives the root the mount point's type and
// fails every call once the root shows another ("" when they agree). `subfolder` is the folder of
// the volume mounted as the root.
std::string rootTypeMismatch(mode_t mountPointType, mode_t rootType, const std::string& mountPoint,
                             const std::string& subfolder);

// The start-up line of a FUSE library that cannot tell the kernel of other clients' changes: how
// long the kernel's caches may show what was before them.
std::string kernelCacheBoundsText(const KernelCacheTimeouts& kernel);

// Carries the exit status of a process that leaves run_fuse without serving: the waiting parent
// and the intermediate process of daemonising.
class NonDaemonProcessException : public std::exception {
 public:
  explicit NonDaemonProcessException(int status) : status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The thread that runs run_fuse and the FUSE loop; the fatal-error hook signals it.
extern pthread_t fuseThread;

// Parses the FUSE arguments, daemonises unless told to stay in the foreground, mounts, builds the
// client into the mount's FuseMountContext (the FUSE instance's private data), serves the FUSE
// loop until unmounted or stopped by SIGTERM, SIGINT or SIGHUP, and tears down. Returns the exit
// status of the calling process: the waiting parent's 0 once the daemon reported its mount, 1 on
// its failure; the serving process's 0 after a clean unmount or a
// stop signal, 1 when start-up failed or the loop ended by itself before the kernel's init. A daemon
// logging to standard error ("-") holds its lines below WARNING until the outcome and moves its log
// to the system log once its parent is released, so a mount that comes up prints nothing. A failed
// start-up is reported only after its mount is gone, so the mount point is free when the parent
// returns 1. `config` must outlive the call: the mounted client reads it until the loop ends. Call
// once per process, from the thread that may receive the stop signals.
int run_fuse(const UnixConfiguration& config, int argc, char** argv);

// The waiting parent's side of the notification pipe: copies daemon output to `err` until a status
// byte (0x01: mounted, 0 returned; 0x00 or the end: failure, 1 returned, with the pointer to the
// log unless the log went to standard error). Closes `fd`.
int waitForMountNotification(int fd, const std::string& logFile, std::ostream& err);

// "Failed to initialize client; see the <where> for details." for a log file (`log-file`), or ""
// when the log went to standard error ("-").
std::string failedToInitializeText(const std::string& logFile);

// The descriptors init takes over in the daemon: once the mount is reported, standard output and
// error become what standard input is ("/dev/null"), so that later output leaves the pipe.
struct StandardStreams {
  int in = 0;
  int out = 1;
  int err = 2;
};

namespace qar_fuse {

// FUSE init: marks the mount initialised, logs "init()", asks for the caller's umask when the
// kernel can pass it (FuseMountContext::haveUmask) and reports the mount to the waiting parent.
// Returns the mount (the user data given to fuse_new), which libfuse then hands every callback as
// its private data.
void* init(fuse_conn_info* connection);
// FUSE destroy: logs "destroy()" and destroys the mount's client, which shuts the services down.
void destroy(void* privateData);

// The background requests (reads ahead) the kernel lets wait on the client at once, unless the
// mount's -o max_background names another number.
inline constexpr unsigned kDefaultMaxBackground = 64;

// What init does with its mount, on the given descriptors; calls mount.parentReleased just before
// reporting the mount. A read-ahead the mount asks for beyond what the kernel offers is first set as
// the mount's own (mount.readAheadControl) and then answered in `connection`; when that file cannot
// be written the kernel's offer stands and a WARNING says so. A max_background of 0 (none given)
// becomes kDefaultMaxBackground.
void initialize(FuseMountContext& mount, fuse_conn_info* connection, const StandardStreams& streams);

}  // namespace qar_fuse

}  // namespace qar
