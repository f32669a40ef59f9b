#include "diagnostics/log_control_special_file.h"

#include "diagnostics/mount_target.h"

namespace qar {

namespace {

void refuseTargetInsideTheMount(const std::string& path, const LogControlOptions& options) {
  // The same words as a file that cannot be opened: to the user it is one.
  if (liesInsideMount(path, options.mountPoint)) throw Exception("could not open file '" + path + "' for logging");
}

}  // namespace

void LogControlTarget<LoggerProvider>::start(LoggerProvider& target, const std::string& path,
                                             const LogControlOptions& options) {
  refuseTargetInsideTheMount(path, options);
  target.startTeeing(path, options.precision);
}

void LogControlTarget<LoggerProvider>::stop(LoggerProvider& target) { target.stopTeeing(); }

std::string LogControlTarget<LoggerProvider>::status(LoggerProvider& target) { return target.fullStatus(); }

void LogControlTarget<ReplayLog>::start(ReplayLog& target, const std::string& path,
                                        const LogControlOptions& /*options*/) {
  // The replay log refuses its own mount (it was given the mount point when it was made).
  target.startLoggingToFile(path);
}

void LogControlTarget<ReplayLog>::stop(ReplayLog& target) { target.stopLoggingToFile(); }

std::string LogControlTarget<ReplayLog>::status(ReplayLog& target) { return target.status(); }

void LogControlTarget<ExecutionLog>::start(ExecutionLog& target, const std::string& path,
                                           const LogControlOptions& options) {
  // Its writer would not hang, but the client would record into itself and write its own
  // requests back into the log. Refused in the words of a file that cannot be opened.
  if (liesInsideMount(path, options.mountPoint)) {
    throw Exception("can't open " + path + " for the execution log");
  }
  target.startRecording(path);
}

void LogControlTarget<ExecutionLog>::stop(ExecutionLog& target) { target.stopRecording(); }

std::string LogControlTarget<ExecutionLog>::status(ExecutionLog& target) {
  return target.isRecording() ? "log recording in progress" : "log recording stopped";
}

void LogControlTarget<Oplog<char>>::start(Oplog<char>& target, const std::string& path,
                                          const LogControlOptions& options) {
  refuseTargetInsideTheMount(path, options);
  target.startLoggingToFile(path);
}

void LogControlTarget<Oplog<char>>::stop(Oplog<char>& target) { target.stopLoggingToFile(); }

std::string LogControlTarget<Oplog<char>>::status(Oplog<char>& target) { return target.status(); }

template class LogControlSpecialFile<LoggerProvider>;
template class LogControlSpecialFile<ReplayLog>;
template class LogControlSpecialFile<ExecutionLog>;
template class LogControlSpecialFile<Oplog<char>>;
template class LevelAwareLogControlSpecialFile<LoggerProvider>;

}  // namespace qar
