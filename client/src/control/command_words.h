// The words of a command written to a control file: its first word and the argument after it.
#pragma once

#include <sstream>
#include <string>

#include "qar_common/core/exceptions.h"

namespace qar {

// Free functions over a command stream; any thread, no shared state. commandArgument throws
// Exception as said; neither throws otherwise.

// The first word (leading blanks skipped, ending at the next blank), with the blanks after it consumed.
template <typename CharT>
std::basic_string<CharT> firstCommandWord(std::basic_istringstream<CharT>& stream) {
  std::basic_string<CharT> word;
  stream >> word >> std::ws;
  return word;
}

// The rest of the current line, blanks inside kept, without a final carriage return; Exception
// "no <argumentName> given" when it is empty. Text after the first line feed stays in the stream.
template <typename CharT>
std::basic_string<CharT> commandArgument(const std::string& argumentName, std::basic_istringstream<CharT>& stream) {
  std::basic_string<CharT> argument;
  std::getline(stream, argument, static_cast<CharT>('\n'));
  if (!argument.empty() && argument.back() == static_cast<CharT>('\r')) argument.pop_back();
  if (argument.empty()) throw Exception("no " + argumentName + " given");
  return argument;
}

}  // namespace qar
