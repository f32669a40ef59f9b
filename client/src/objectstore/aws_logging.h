#pragma once

#include <string>

namespace qar {

// The object store's own log and the one-time set-up of the HTTP library its requests run on.
//
// Object-store requests are made over libcurl by a thin layer of this client. While forwarding is
// on, that layer finds an AwsLogger through objectStoreLogSystem() and hands it its formatted
// statements, which end up in the program log; while it is off the hook is null and nothing is
// formatted.

// Receives finished object-store log statements and writes each one, prefixed with "[AWS] ", at
// INFO into the program log. Holds no state; any thread may call it. Throws nothing.
class AwsLogger {
 public:
  AwsLogger() = default;
  virtual ~AwsLogger() = default;

  AwsLogger(const AwsLogger&) = delete;
  AwsLogger& operator=(const AwsLogger&) = delete;

  // Every statement is written as it comes, so there is nothing to flush.
  virtual void Flush() {}
  virtual void ProcessFormattedStatement(std::string statement);
};

// The forwarding switch. Process-wide; any thread may call it.
class AwsLogging {
 public:
  // Turns forwarding on or off (off until the first call turns it on). The first call creates the
  // process-wide AwsLogger, kept until exit; every call initialises the HTTP library once per
  // process. A call that does not change the state changes nothing. Throws Exception when the HTTP
  // library cannot be initialised.
  static void setAwsDebugLogging(bool enable);
};

// Initialises libcurl's global state on the first call in the process (thread-safe, exactly once)
// and releases it at process exit. Later calls do nothing. Throws Exception when libcurl refuses;
// the next call then tries again.
void ensureAwsSdkInitialized();

// The log system object-store requests consult: the process-wide AwsLogger while forwarding is on,
// null while it is off. Any thread.
AwsLogger* objectStoreLogSystem();

// While forwarding is on, formats one statement of the object-store layer as
// "[<LEVEL>] <UTC date and time with milliseconds> <tag> [<thread id>] <text>" and hands it to the
// AwsLogger; while it is off, does nothing (and formats nothing). Any thread; never throws.
void logObjectStoreStatement(const char* level, const char* tag, const std::string& text);

}  // namespace qar
