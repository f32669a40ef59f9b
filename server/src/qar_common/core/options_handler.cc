/*
 * Turns a vector of command-line arguments into setter calls plus a list of positional arguments,
 * builds the help listing, and reads option values strictly. parse() sorts each argument into a
 * positional, a long option or a cluster of short ones; a helper then looks up the description,
 * copies it and calls its set(), and the setter converts and stores the text. Registering an
 * option applies its default at once, so values parsed afterwards override it. Selecting a
 * subcommand appends its options to the shared list and empties the subcommand list, which changes
 * how later positionals are treated.
 */
#include "qar_common/core/options_handler.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/string_utils.h"

namespace qar {

// ---------------------------------------------------------------------------
// OptionDescription

OptionsHandler::OptionDescription::OptionDescription(char shortForm, std::string longForm,
                                                     Argument argument, std::string help,
                                                     std::string argumentName,
                                                     std::string defaultValue)
    : argument_(argument),
      shortForm_(shortForm),
      longForm_(std::move(longForm)),
      help_(std::move(help)),
      argumentName_(std::move(argumentName)),
      defaultValue_(std::move(defaultValue)) {}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::shortForm(char value) {
  shortForm_ = value;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::longForm(std::string value) {
  longForm_ = std::move(value);
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::argument(Argument value) {
  argument_ = value;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::help(std::string value) {
  help_ = std::move(value);
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::argumentName(
    std::string value) {
  argumentName_ = std::move(value);
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::hidden(bool value) {
  hidden_ = value;
  return *this;
}

// Has to be called before the description is registered: OptionsHandler::add() copies the
// description and applies the default at that moment. An empty string means no default.
OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::defaultValue(
    std::string value) {
  defaultValue_ = std::move(value);
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::setter(Setter value) {
  setter_ = std::move(value);
  return *this;
}

// Setters signal a bad value by throwing. With argument name "n", the value "abc" for --port gives
// "'abc' is not a correct value for the --port option which expects n". Exceptions of types
// outside the Exception hierarchy pass through unchanged.
void OptionsHandler::OptionDescription::set(const std::string& value) const {
  try {
    setter_(value);
  } catch (const Exception& e) {
    std::string message =
        "'" + value + "' is not a correct value for the " + getOptionName() + " option";
    if (!argumentName_.empty()) {
      message += " which expects " + argumentName_;
    }
    throw OptionsHandlerException(message, e);
  }
}

std::string OptionsHandler::OptionDescription::getOptionName() const {
  if (!longForm_.empty()) {
    return "--" + longForm_;
  }
  return std::string("-") + shortForm_;
}

std::string OptionsHandler::OptionDescription::getListOfForms() const {
  std::string forms;
  if (shortForm_ != 0) {
    forms += '-';
    forms += shortForm_;
  }
  if (!longForm_.empty()) {
    // Four blanks are as wide as "-H, ", so long forms line up whether or not a short form
    // precedes them.
    forms += (shortForm_ != 0) ? ", " : "    ";
    forms += "--" + longForm_;
  }
  // A value is shown the way it is typed: "-p n" or "-p [n]" for an option with just a short form,
  // "--port=n" or "--port[=n]" once there is a long form.
  const bool shortOnly = shortForm_ != 0 && longForm_.empty();
  if (argument_ == Argument::kRequired) {
    forms += (shortOnly ? " " : "=") + argumentName_;
  } else if (argument_ == Argument::kOptional) {
    forms += (shortOnly ? " [" : "[=") + argumentName_ + "]";
  }
  return forms;
}

OptionsHandler::Setter OptionsHandler::OptionDescription::recipient(
    std::optional<std::string>& field) {
  // The lambda keeps a reference, so the field must outlive every copy of the setter, including
  // those inside the handler. The same holds for the other recipients.
  return [&field](const std::string& value) {
    field.emplace();
    *field = value;
  };
}

OptionsHandler::Setter OptionsHandler::OptionDescription::recipient(std::atomic<bool>& field) {
  return [&field](const std::string& value) {
    // Parsed into a local first: a malformed value throws before the shared flag is touched.
    bool parsed = false;
    OptionsHandler::parseOptionValue(value, parsed);
    field.exchange(parsed);
  };
}

OptionsHandler::Setter OptionsHandler::OptionDescription::recipient(std::atomic<uint64_t>& word,
                                                                    uint64_t mask) {
  return [&word, mask](const std::string& value) {
    bool parsed = false;
    OptionsHandler::parseOptionValue(value, parsed);
    // Only the start-up thread writes the word while options are parsed, so
    // a separate load and exchange cannot lose an update here.
    const uint64_t current = word.load();
    // The other bits of the word are kept. With mask 4 and a current word of 3, "yes" stores 7,
    // and a following "no" stores 3 again.
    word.exchange(parsed ? (current | mask) : (current & ~mask));
  };
}

// ---------------------------------------------------------------------------
// SubcommandDescription

OptionsHandler::SubcommandDescription::SubcommandDescription(std::string name)
    : name_(std::move(name)) {}

OptionsHandler::SubcommandDescription& OptionsHandler::SubcommandDescription::help(
    std::string value) {
  help_ = std::move(value);
  return *this;
}

OptionsHandler::SubcommandDescription& OptionsHandler::SubcommandDescription::setter(
    std::function<void()> value) {
  setter_ = std::move(value);
  return *this;
}

// The option is merely stored here. The parser learns of it when the subcommand is selected, so on
// the command line it has to come after the subcommand's name.
OptionsHandler::SubcommandDescription& OptionsHandler::SubcommandDescription::add(
    OptionDescription option) {
  options_.push_back(std::move(option));
  return *this;
}

void OptionsHandler::SubcommandDescription::set() const {
  massert(setter_);
  setter_();
}

// ---------------------------------------------------------------------------
// OptionsHandler

OptionsHandler& OptionsHandler::add(const OptionDescription& option) {
  options_.push_back(option);
  // The default goes through the same setter as a typed value, so a malformed default throws from
  // here, when the option is already in the list.
  if (!option.defaultValue().empty()) {
    option.set(option.defaultValue());
  }
  return *this;
}

OptionsHandler& OptionsHandler::add(const SubcommandDescription& subcommand) {
  subcommands_.push_back(subcommand);
  return *this;
}

// The first registered match wins. The pointer refers into options_ and dangles once that vector
// grows, so callers copy the description before running a setter. An empty name would match an
// option without a long form; parse() and parseLongOption() reject or divert such arguments
// earlier.
const OptionsHandler::OptionDescription* OptionsHandler::findLong(const std::string& name) const {
  for (const auto& option : options_) {
    if (option.longForm() == name) {
      return &option;
    }
  }
  return nullptr;
}

std::string OptionsHandler::shortFormsWithValues() const {
  std::string forms;
  for (const auto& option : options_) {
    if (option.shortForm() != 0 && option.argument() == Argument::kRequired) forms += option.shortForm();
  }
  return forms;
}

const OptionsHandler::OptionDescription* OptionsHandler::findShort(char c) const {
  for (const auto& option : options_) {
    if (option.shortForm() == c) {
      return &option;
    }
  }
  return nullptr;
}

void OptionsHandler::handleSubcommand(const SubcommandDescription& subcommand) {
  // Recorded before the setter runs, so the setter can already read selectedSubcommand().
  selectedSubcommand_ = subcommand.name();
  subcommand.set();
  for (const auto& option : subcommand.options()) {
    options_.push_back(option);
  }
  // With the list empty, parse() collects later positionals instead of looking for another
  // subcommand name.
  subcommands_.clear();
}

std::string OptionsHandler::takeSeparateValue(const std::vector<std::string>& arguments, size_t& i,
                                              const OptionDescription& option, const std::string& typed) {
  const bool hasNext = i + 1 < arguments.size();
  // A required value is whatever comes next, even if it looks like an option: "--name -x" passes
  // "-x" to the setter.
  if (option.argument() == Argument::kRequired) {
    if (!hasNext) {
      throw OptionsHandlerException(typed + " requires an argument");
    }
    // Advancing i here marks the value as consumed; the loop in parse() then steps past it. For
    // {"--port", "80"}, i goes from 0 to 1 here and to 2 in the loop.
    return arguments[++i];
  }
  if (hasNext) {
    const std::string& next = arguments[i + 1];
    // An optional value is not taken from an argument that looks like an option, so "-5" has to be
    // given inline, as "--level=-5". A lone "-" and an empty argument do count as values.
    if (!(next.size() >= 2 && next[0] == '-')) {
      ++i;
      return next;
    }
  }
  return "1";
}

void OptionsHandler::selectSubcommand(const std::string& argument) {
  const SubcommandDescription* match = nullptr;
  for (const auto& subcommand : subcommands_) {
    if (subcommand.name() == argument) {
      match = &subcommand;
      break;
    }
  }
  // While subcommands are registered and none has been selected, a positional argument has to name
  // one of them.
  if (match == nullptr) {
    throw OptionsHandlerException("Expected a subcommand, but got a positional argument '" +
                                  argument + "' which does not match any subcommand.");
  }
  // A copy: handling it clears the list it is in.
  const SubcommandDescription selected = *match;
  handleSubcommand(selected);
}

void OptionsHandler::parseLongOption(const std::vector<std::string>& arguments, size_t& i) {
  const std::string argument = arguments[i];
  // Splits at the first '=', so a value may contain more of them: "--host=a=b" has equals at 6,
  // the name "host" (4 characters from position 2) and the value "a=b".
  const size_t equals = argument.find('=');
  const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos
                                                                          : equals - 2);
  std::optional<std::string> inlineValue;
  if (equals != std::string::npos) {
    if (equals == 2) {
      throw OptionsHandlerException("malformed long option --=");
    }
    // "--host=" gives an engaged but empty value. That differs from no value: the setter receives
    // "" and the next argument is left alone.
    inlineValue = argument.substr(equals + 1);
  }
  const OptionDescription* found = findLong(name);
  if (found == nullptr) {
    throw OptionsHandlerException("--" + name + " is not a recognized option");
  }
  // A copy, because the setter may re-enter the handler and grow options_, which would invalidate
  // the found pointer.
  const OptionDescription option = *found;
  if (option.argument() == Argument::kNone) {
    if (inlineValue) {
      throw OptionsHandlerException("--" + name +
                                    " does not allow an extra argument: " + *inlineValue);
    }
    option.set();
  } else if (inlineValue) {
    option.set(*inlineValue);
  } else {
    option.set(takeSeparateValue(arguments, i, option, "--" + name));
  }
}

void OptionsHandler::parseShortOptions(const std::vector<std::string>& arguments, size_t& i) {
  // A copy: taking a separate value advances `i`.
  const std::string argument = arguments[i];
  // Walks a cluster such as "-vp80": if v takes no value, its setter gets "1" and the loop goes
  // on; p takes a value, so the rest, "80", belongs to it and the walk ends. In "-vp 80" nothing
  // follows p, so the value comes from the next argument. Setters already called stay in effect if
  // a later letter is not recognized.
  for (size_t pos = 1; pos < argument.size(); ++pos) {
    const char c = argument[pos];
    const OptionDescription* found = findShort(c);
    if (found == nullptr) {
      throw OptionsHandlerException(std::string("-") + c + " is not a recognized option");
    }
    const OptionDescription option = *found;
    if (option.argument() == Argument::kNone) {
      option.set();
      continue;
    }
    if (pos + 1 < argument.size()) {
      option.set(argument.substr(pos + 1));
    } else {
      option.set(takeSeparateValue(arguments, i, option, std::string("-") + c));
    }
    break;
  }
}

std::vector<std::string> OptionsHandler::parse(const std::vector<std::string>& arguments) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Setters may re-enter `parse` or select a subcommand, which can grow the
    // option list; work on a copy so that nothing dangles.
    const std::string argument = arguments[i];
    // Everything after "--" is returned as it stands, even if it begins with '-' or a subcommand
    // has yet to be selected.
    if (argument == "--") {
      positional.insert(positional.end(), arguments.begin() + i + 1, arguments.end());
      return positional;
    }
    // An empty argument and a lone "-" count as positionals. The "--" prefix is tested before the
    // short-option branch, since both start with '-'.
    if (argument.empty() || argument[0] != '-' || argument == "-") {
      if (subcommands_.empty()) {
        positional.push_back(argument);
      } else {
        selectSubcommand(argument);
      }
    } else if (argument.compare(0, 2, "--") == 0) {
      parseLongOption(arguments, i);
    } else {
      parseShortOptions(arguments, i);
    }
  }
  return positional;
}

std::string OptionsHandler::help(bool showHidden) const {
  std::string text;
  if (!subcommands_.empty()) {
    size_t nameWidth = 0;
    for (const auto& subcommand : subcommands_) {
      nameWidth = std::max(nameWidth, subcommand.name().size());
    }
    text += "subcommands:";
    for (const auto& subcommand : subcommands_) {
      std::string name = subcommand.name();
      // Padding to one more than the longest name leaves at least one blank before the help text;
      // resize() cannot cut a name here.
      name.resize(nameWidth + 1, ' ');
      text += "\n  " + name + subcommand.help();
    }
    text += "\n\noptions:";
  }
  size_t width = 0;
  for (const auto& option : options_) {
    // Hidden options that will not be printed must not widen the column, so this condition mirrors
    // the skip in the loop below.
    if (!option.hidden() || showHidden) {
      width = std::max(width, option.getListOfForms().size());
    }
  }
  for (const auto& option : options_) {
    if (option.hidden() && !showHidden) {
      continue;
    }
    std::string forms = option.getListOfForms();
    forms.resize(width, ' ');
    text += "\n  " + forms + "  " + option.help();
    if (!option.defaultValue().empty()) {
      text += " (default: " + option.defaultValue() + ")";
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Value syntaxes

void OptionsHandler::parseOptionValue(const std::string& text, std::string& target) {
  target = text;
}

// The spellings are case-sensitive, so "True" is refused. "1" has to stay accepted, because set()
// without a value passes it for flags.
void OptionsHandler::parseOptionValue(const std::string& text, bool& target) {
  if (text == "1" || text == "true" || text == "yes") {
    target = true;
  } else if (text == "0" || text == "false" || text == "no") {
    target = false;
  } else {
    throw OptionsHandlerException("wrong boolean value, expected 0/1, true/false, or yes/no");
  }
}

// Counts bytes, so a character encoded in several bytes is refused.
void OptionsHandler::parseOptionValue(const std::string& text, char& target) {
  if (text.size() != 1) {
    throw OptionsHandlerException("must be a single character");
  }
  target = text[0];
}

void OptionsHandler::parseOptionValue(const std::string& text, double& target) {
  target = wellFormedDoubleFromString(text);
}

void OptionsHandler::parseOptionValue(const std::string& text,
                                      std::chrono::microseconds& target) {
  target = stringToDuration(text);
}

void OptionsHandler::parseOptionValue(const std::string& text, DataAmount& target) {
  target = stringToDataAmount(text);
}

namespace {

// The checks shared by the signed and unsigned readers once the standard
// conversion has consumed the number: no trailing text, no leading zeros.
void checkNumberShape(const std::string& text, const char* end) {
  if (*end != '\0') {
    throw ParseException("text after the number");
  }
  if (text[0] == '0' && text != "0") {
    throw ParseException("malformed number");
  }
}

unsigned long long readUnsigned(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // A successful conversion leaves errno as it was, so an old ERANGE would otherwise be mistaken
  // for an overflow.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin) {
    throw ParseException("not a number");
  }
  if (errno == ERANGE) {
    throw ParseException("out of range");
  }
  checkNumberShape(text, end);
  // strtoull accepts a minus sign and wraps the result, so "-1" would come back as the largest
  // value without an error.
  if (text[0] == '-') {
    throw ParseException("only non-negative values accepted");
  }
  // Catches what strtoull skips or allows in front of the digits: blanks and '+'.
  if (text[0] < '0' || text[0] > '9') {
    throw ParseException("malformed number");
  }
  return value;
}

}  // namespace

template <>
int32_t wellFormedIntFromString<int32_t>(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) {
    throw ParseException("not a number");
  }
  if (errno == ERANGE) {
    throw ParseException("out of range");
  }
  checkNumberShape(text, end);
  const bool digitFirst = text[0] >= '0' && text[0] <= '9';
  if (!digitFirst && text[0] != '-') {
    throw ParseException("malformed number");
  }
  // Refuses "-0" and "-05", which the shared check misses because their first character is '-'.
  if (text[0] == '-' && text.size() > 1 && text[1] == '0') {
    throw ParseException("malformed number");
  }
  // The value was read as long long, so 2147483648 arrives intact and is refused here instead of
  // wrapping in the cast.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw ParseException("out of range -- should be between" +
                         std::to_string(std::numeric_limits<int32_t>::min()) + " and " +
                         std::to_string(std::numeric_limits<int32_t>::max()));
  }
  return static_cast<int32_t>(value);
}

namespace {

template <typename T>
T readBoundedUnsigned(const std::string& text) {
  const unsigned long long value = readUnsigned(text);
  // Without this check the cast would wrap: for unsigned char, 255 passes but 256 would become 0.
  if (value > std::numeric_limits<T>::max()) {
    throw ParseException("out of range -- should be less or equal to " +
                         std::to_string(std::numeric_limits<T>::max()));
  }
  return static_cast<T>(value);
}

}  // namespace

template <>
unsigned char wellFormedIntFromString<unsigned char>(const std::string& text) {
  return readBoundedUnsigned<unsigned char>(text);
}

template <>
unsigned short wellFormedIntFromString<unsigned short>(const std::string& text) {
  return readBoundedUnsigned<unsigned short>(text);
}

template <>
uint32_t wellFormedIntFromString<uint32_t>(const std::string& text) {
  return readBoundedUnsigned<uint32_t>(text);
}

template <>
unsigned long wellFormedIntFromString<unsigned long>(const std::string& text) {
  // readUnsigned() checks the range of unsigned long long alone, so the direct return relies on
  // both types having the same size.
  static_assert(sizeof(unsigned long) == sizeof(unsigned long long));
  return readUnsigned(text);
}

template <>
unsigned long long wellFormedIntFromString<unsigned long long>(const std::string& text) {
  return readUnsigned(text);
}

double wellFormedDoubleFromString(const std::string& text) {
  // strtold would also accept "inf", "nan", hexadecimal, exponents, '+' and leading blanks; this
  // filter refuses them first. Misplaced characters are caught later: "1-2" and "1.2.3" leave
  // trailing text, and "", "-" and "." yield no number. Leading zeros are allowed here, unlike in
  // the integer readers.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) {
      throw ParseException("only digits, -, and . are allowed");
    }
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long double value = std::strtold(begin, &end);
  if (end == begin) {
    throw ParseException("not a number");
  }
  if (errno == ERANGE) {
    throw ParseException("out of range");
  }
  if (*end != '\0') {
    throw ParseException("text after the number");
  }
  // Where long double is wider than double, a number can be read without ERANGE and still not fit
  // the target.
  if (value > DBL_MAX || value < -DBL_MAX) {
    // DBL_MAX in this format takes 309 digits, a point and 6 decimals, plus a sign for the lower
    // bound, so 400 bytes are enough.
    char lower[400];
    char upper[400];
    std::snprintf(lower, sizeof(lower), "%.6f", -DBL_MAX);
    std::snprintf(upper, sizeof(upper), "%.6f", DBL_MAX);
    throw ParseException(std::string("out of range -- should be between ") + lower + " and " +
                         upper);
  }
  return static_cast<double>(value);
}

namespace {

// Each parseListItem() call splits and checks the whole list again, so a wrong count is reported
// whichever item is asked for. With "10:20:30", count 3 and index 1, the item is "20"; at() throws
// std::out_of_range if index is not below count.
std::vector<std::string> listItems(const std::string& text, size_t count) {
  auto items = tokenize(text, ":", OmitEmptyTokens::kYes, std::numeric_limits<unsigned long>::max());
  if (items.size() != count) {
    throw ConfigurationException("expected exactly " + std::to_string(count) +
                                 " values separated by colons");
  }
  return items;
}

}  // namespace

void parseListItem(const std::string& text, size_t count, size_t index, uint32_t& target) {
  target = wellFormedIntFromString<uint32_t>(listItems(text, count).at(index));
}

void parseListItem(const std::string& text, size_t count, size_t index, double& target) {
  target = wellFormedDoubleFromString(listItems(text, count).at(index));
}

uint16_t parsePermissions(const std::string& text) {
  const size_t n = text.size();
  // The fifth digit may only be a leading zero, so the largest value is octal 7777, or 4095, which
  // fits 16 bits. "755" gives 7*64 + 5*8 + 5 = 493.
  bool valid = n == 3 || n == 4 || (n == 5 && text[0] == '0');
  for (char c : text) {
    valid = valid && c >= '0' && c <= '7';
  }
  if (!valid) {
    throw ConfigurationException("invalid mode specification");
  }
  return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 8));
}

}  // namespace qar
