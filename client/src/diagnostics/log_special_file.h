#pragma once

#include <string>

#include "control/special_file.h"

namespace qar {

// "/.-log": whatever is written (trailing blanks and line ends cut) becomes the text of one INFO line
// of the process log, several lines of text included; nothing is logged when INFO is below the
// logger's minimum severity. Every command is taken; reads fail with kOperationNotSupported.
//
// Stateless; any thread. Refusals as WritableSpecialFile.
class LogSpecialFile : public WritableSpecialFile {
 protected:
  bool parseCommand(const std::string& command) override;
};

}  // namespace qar
