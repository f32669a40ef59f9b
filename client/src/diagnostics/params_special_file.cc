/*
 * Shows client parameters as a table and lets a written "set <name> <value>" change some of them.
 * The constructor fills settable_ from the configuration, parseCommand looks names up in it, and
 * getDataString lists its entries after the read-only rows taken from the master client.
 */
#include "diagnostics/params_special_file.h"

#include <sstream>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/table.h"

namespace qar {

ParamsSpecialFile::ParamsSpecialFile(const MasterClient& masterClient, const Configuration& configuration,
                                     const Clock& clock)
    : CachedReadSpecialFile(clock), masterClient_(masterClient) {
  settable_.emplace("check-read-crc", std::make_unique<SettableAtomicValue<bool>>(configuration.checkReadCrc));
  settable_.emplace("registration-flags",
                    std::make_unique<SettableAtomicValue<uint64_t>>(configuration.registrationFlags));
}

bool ParamsSpecialFile::parseCommand(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream stream(command);
  for (std::string word; std::getline(stream, word, ' ');) {
    // Repeated blanks yield empty words; dropping them lets "set  check-read-crc 1" still count as
    // three.
    if (!word.empty()) words.push_back(word);
  }
  if (words.size() != 3 || words[0] != "set") return false;
  auto found = settable_.find(words[1]);
  if (found == settable_.end()) return false;
  try {
    // A value refused with an Exception makes the command count as not parsed, just like an
    // unknown name.
    found->second->set(words[2]);
  } catch (const Exception&) {
    return false;
  }
  return true;
}

std::string ParamsSpecialFile::getDataString() {
  Table table(0);
  table.addRow("Name", "Writability", "Value");
  table.addRow("chunk-size", "ro", masterClient_.chunkSize());
  table.addRow("master-uuid", "ro", masterClient_.masterUuid());
  for (const auto& [name, value] : settable_) table.addRow(name, "rw", value->get());
  return table.toString("", Table::Align::kLeft) + "\n";
}

}  // namespace qar
