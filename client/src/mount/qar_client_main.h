// Process start-up of qar-client.
#pragma once

namespace qar {

// Runs the client with the process's arguments and returns its exit status:
// brings up APR and the boot logger, builds the configuration record, answers
// help and version requests (on standard output), installs the configured
// logger, refuses an unsafe password file and mounts with the record, which it
// owns until the mount ends. A command line that cannot be read (an unknown
// option, a bad value, a missing mount point, an unreadable or unsafe password
// file) is reported as "qar-client: <what is wrong>" on standard error, status
// 1. Any other `Exception` that reaches it is logged at CRITICAL ("Uncaught
// exception: ..."), status 1. Either failure stops the execution log.
// Call once per process, from the initial thread.
int qarClientMain(int argc, char** argv);

}  // namespace qar
