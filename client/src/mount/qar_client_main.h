// Process start-up of qar-client.
#pragma once

namespace qar {

// Runs the client with the process's arguments and returns its exit status:
// brings up APR and the boot logger, builds the configuration record, answers
// help and version requests, installs the configured logger, refuses an
// unsafe password file and mounts with the record, which it owns until the mount ends.
// Any `Exception` that reaches it is logged at CRITICAL, stops the execution
// log and gives status 1.
// Call once per process, from the initial thread.
int qarClientMain(int argc, char** argv);

}  // namespace qar
