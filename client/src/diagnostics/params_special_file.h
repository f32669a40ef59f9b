#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "control/special_file.h"
#include "diagnostics/settable_value.h"
#include "master/master_client.h"

namespace qar {

// "/.-params": a table of the parameters, two read-only ("chunk-size" and "master-uuid", from the
// master client) and two settable ("check-read-crc" and "registration-flags", atomics of the
// configuration record); "set <name> <value>" (words separated by single blanks or runs of them, no
// other whitespace) sets a settable one. The file itself sends nothing to the master: the session
// notices a changed registration word and refreshes its registration.
//
// Refers to the master client and the configuration record, which must outlive it. Thread-safety
// and refusals as RwSpecialFile; a value that does not parse is refused as an unparsable command.
class ParamsSpecialFile : public RwSpecialFile {
 public:
  ParamsSpecialFile(const MasterClient& masterClient, const Configuration& configuration,
                    const Clock& clock = realClock());

 protected:
  bool parseCommand(const std::string& command) override;
  std::string getDataString() override;

 private:
  const MasterClient& masterClient_;
  std::map<std::string, std::unique_ptr<SettableValue>> settable_;
};

}  // namespace qar
