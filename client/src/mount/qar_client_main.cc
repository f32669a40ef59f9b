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

// A password file readable by others would leak the master password.
bool passwordFileIsSafe(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    // Taken before the log line is built, which may itself change errno.
    const std::string reason = std::strerror(errno);
    QAR_LOG_CRITICAL << "Can't stat() password file: " << reason;
    return false;
  }
  if ((status.st_mode & 0007) != 0) {
    QAR_LOG_CRITICAL << "Password file is world-accessible";
    return false;
  }
  return true;
}

}  // namespace

int qarClientMain(int argc, char** argv) {
  apr_initialize();
  std::atexit(apr_terminate);

  LoggerProvider::internalInstance() =
      std::make_unique<LevelAwareLogger>(&std::cerr, LogSeverity::kInfo, TimePrecision::kSeconds);

  UnixConfigurationProvider provider;
  try {
    std::unique_ptr<UnixConfiguration> configuration = provider.handleOptions(argc, argv);
    // Every local user may read the arguments of every process.
    scrubPasswordArguments(argc, argv, configuration->password);

    if (configuration->action == kActionHelp) {
      std::cerr << provider.getHelpMessage(configuration->hiddenOptions) << "\n";
      std::cerr.flush();
      return 0;
    }
    if (configuration->action == kActionVersion) {
      std::cout << getVersionInformation();
      std::cout.flush();
      return 0;
    }

    installConfiguredLogger(*configuration);
    AwsLogging::setAwsDebugLogging(configuration->objectStorageDebug);

    if (!configuration->passwordFile.empty() && !passwordFileIsSafe(configuration->passwordFile)) {
      return 1;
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
