// Opening the files that logs write into.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

namespace qar {

// Every log file of the client (the process log and its tee, the operation log's file, the replay
// log, the execution log) is opened here, so that all of them refuse the same things: a symbolic
// link at the log's name (a planted link would make a privileged client write wherever it points)
// is not followed, a FIFO without a reader is refused instead of waited for (the open would hold the
// log's lock), and the descriptor is not inherited by programs the client starts. A new file
// gets mode 0600 whatever the umask (the logs name other users' files, uids and pids); an existing
// file keeps its mode, so that an administrator may share it on purpose, but one that another user
// owns, or that has another name (a hard link), is refused (EPERM) and left as it is; so is a FIFO or
// device that belongs to another user than root or the process's own.
//
// Plain functions of any thread. They report failure by a null result with errno set, never by an
// exception (besides std::bad_alloc), so that each log keeps its own failure message.
enum class LogFileOpening {
  kAppend,    // existing content kept, every write goes to the end
  kTruncate,  // existing content dropped
};

// The descriptor of the opened file, or -1.
int openLogFileDescriptor(const std::string& path, LogFileOpening opening);

// An output stream on the file that owns (and closes) it, or null.
std::unique_ptr<std::ostream> openLogFileStream(const std::string& path, LogFileOpening opening);

// A C stdio stream on the file, to be closed with fclose, or null.
FILE* openLogFileStdio(const std::string& path, LogFileOpening opening);

}  // namespace qar
