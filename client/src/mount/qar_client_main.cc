#include "mount/qar_client_main.h"

#include <apr_general.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/password_arguments.h"
#include "objectstore/aws_logging.h"
#include "diagnostics/execution_log.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/version_information.h"
#include "mount/daemon_logger.h"
#include "mount/run_fuse.h"
#include "mount/unix_configuration_provider.h"

namespace qar {

namespace {

void installConfiguredLogger(const Configuration& configuration) {
  const TimePrecision precision =
      configuration.logMicroseconds ? TimePrecision::kMicroseconds : TimePrecision::kSeconds;
  auto& holder = LoggerProvider::internalInstance();
  if (configuration.logFile == "-") {
    // Standard error until a daemon's parent is released, the system log after (run_fuse).
    holder = std::make_unique<DaemonLogger>(&std::cerr, configuration.minLogSeverity, precision);
  } else if (configuration.logFile == "syslog") {
    ::openlog("qar-client", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    holder = std::make_unique<SyslogLogger>(configuration.minLogSeverity);
  } else {
    holder = std::make_unique<LevelAwareLogger>(configuration.logFile,
                                                configuration.minLogSeverity, precision);
  }
}

// A mistake in what the user gave (an option, its value, a file): one line on standard error, in
// the form every command-line tool uses, instead of a log line that reads like a crash. Stops the
// execution log, as every failed start does, and gives the exit status.
int usageFailure(const std::string& message) {
  std::string line = "qar-client: " + message;
  // A chained cause continues the sentence.
  const std::string causedBy = kExceptionCausedBy;
  for (size_t at; (at = line.find(causedBy)) != std::string::npos;) line.replace(at, causedBy.size(), ": ");
  std::cerr << line << std::endl;
  ExecutionLog::instance().stopRecording();
  return 1;
}

// What makes the password file unsafe to use (empty: nothing): one that others may read would leak
// the master password. The refusal is the user's to mend, so it is a usage error.
std::string passwordFileProblem(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    // Taken before the text is built, which may itself change errno.
    const std::string reason = std::strerror(errno);
    return "Can't stat() password file '" + path + "': " + reason;
  }
  if ((status.st_mode & 0007) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "Password file is world-accessible: '" + path + "' has mode " + mode + " (chmod o= '" + path + "')";
  }
  return "";
}

}  // namespace

int qarClientMain(int argc, char** argv) {
  apr_initialize();
  std::atexit(apr_terminate);

  LoggerProvider::internalInstance() =
      std::make_unique<LevelAwareLogger>(&std::cerr, LogSeverity::kInfo, TimePrecision::kSeconds);

  UnixConfigurationProvider provider;
  std::unique_ptr<UnixConfiguration> configuration;
  try {
    configuration = provider.handleOptions(argc, argv);
  } catch (const Exception& e) {
    // Everything that fails here is about the command line and what it names.
    return usageFailure(e.what());
  }
  try {
    // Every local user may read the arguments of every process.
    scrubPasswordArguments(argc, argv, provider.shortFormsWithValues());

    // Asked for, so it is the command's output, which a pager or grep takes.
    if (configuration->action == kActionHelp) {
      std::cout << provider.getHelpMessage(configuration->hiddenOptions) << "\n";
      std::cout.flush();
      return 0;
    }
    if (configuration->action == kActionVersion) {
      std::cout << getVersionInformation();
      std::cout.flush();
      return 0;
    }

    try {
      installConfiguredLogger(*configuration);
    } catch (const Exception& e) {
      // A log file that cannot be opened is a mistake in the command line, like an unknown option.
      return usageFailure(e.what());
    }
    AwsLogging::setAwsDebugLogging(configuration->objectStorageDebug);

    if (!configuration->passwordFile.empty()) {
      const std::string problem = passwordFileProblem(configuration->passwordFile);
      if (!problem.empty()) {
        // Logged as well where the log is not the terminal.
        if (configuration->logFile != "-") QAR_LOG_CRITICAL << problem;
        return usageFailure(problem);
      }
    }

    std::vector<char*> fuseArgv;
    for (const std::string& argument : provider.fuseArguments()) {
      fuseArgv.push_back(const_cast<char*>(argument.c_str()));
    }
    return run_fuse(*configuration, static_cast<int>(fuseArgv.size()), fuseArgv.data());
  } catch (const Exception& e) {
    QAR_LOG_CRITICAL << "Uncaught exception: " << e.what();
    // Whatever was recorded up to the failure is worth keeping.
    ExecutionLog::instance().stopRecording();
    return 1;
  }
}

}  // namespace qar
