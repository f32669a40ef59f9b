/*
 * Hands the text of a command to the process log as one INFO entry and reports it as parsed,
 * whatever it says.
 */
#include "diagnostics/log_special_file.h"

#include "qar_common/core/logging.h"

namespace qar {

bool LogSpecialFile::parseCommand(const std::string& command) {
  LoggerProvider::entryBuilder(LogSeverity::kInfo) << command;
  return true;
}

}  // namespace qar
