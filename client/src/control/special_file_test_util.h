#pragma once

// A writable control file shared by the control-file tests and the control-file fuzz harness
// (test code only).

#include <string>
#include <vector>

#include "control/special_file.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/qar_status.h"

namespace qar {

namespace special_file_test {

// Understands "reset" (which clears the value) and "set <v>"; "boom" fails inside the target.
// Records every command it is given. Shows "value=<value>\n".
class CommandFile : public RwSpecialFile {
 public:
  explicit CommandFile(const Clock& clock = realClock()) : CachedReadSpecialFile(clock) {}

  std::vector<std::string> commands;
  std::string value = "initial";

  std::string text() const { return "value=" + value + "\n"; }

 protected:
  bool parseCommand(const std::string& command) override {
    commands.push_back(command);
    if (command == "boom") {
      throw QarError(kPermissionDenied, "target refused");
    }
    if (command == "reset") {
      value.clear();
      return true;
    }
    if (command.rfind("set ", 0) == 0) {
      value = command.substr(4);
      return true;
    }
    return false;
  }
  std::string getDataString() override { return text(); }
};

}  // namespace special_file_test

}  // namespace qar
