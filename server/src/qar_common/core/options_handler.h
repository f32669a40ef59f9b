// Command-line machinery: option descriptions, the argument parser, the help
// listing and the strict value syntaxes that option setters are built from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "qar_common/core/data_amount.h"

namespace qar {

// A registry of options (and optional subcommands) and the parser that hands
// every option value to the option's setter.
//
// Owns copies of the registered descriptions. Used by one thread at a time
// (the start-up thread); `parse` may be re-entered from a setter running
// inside a parse on the same thread.
// Throws `OptionsHandlerException` for malformed command lines and for values
// that a setter refuses (the setter's exception chained as the cause).
class OptionsHandler {
 public:
  enum class Argument : int32_t {
    kNone = 0,      // takes no value; the setter receives "1"
    kOptional = 1,  // may take a value; "1" when given without one
    kRequired = 2,  // must take a value
  };

  using Setter = std::function<void(const std::string&)>;

  // One option. A plain value type: copied into the handler on registration.
  class OptionDescription {
   public:
    explicit OptionDescription(char shortForm = 0, std::string longForm = "",
                               Argument argument = Argument::kNone, std::string help = "",
                               std::string argumentName = "", std::string defaultValue = "");

    // Builder calls: each sets one field and returns the description.
    OptionDescription& shortForm(char value);
    OptionDescription& longForm(std::string value);
    OptionDescription& argument(Argument value);
    OptionDescription& help(std::string value);
    OptionDescription& argumentName(std::string value);
    OptionDescription& hidden(bool value);
    OptionDescription& defaultValue(std::string value);
    OptionDescription& setter(Setter value);

    char shortForm() const { return shortForm_; }
    const std::string& longForm() const { return longForm_; }
    Argument argument() const { return argument_; }
    const std::string& help() const { return help_; }
    const std::string& argumentName() const { return argumentName_; }
    bool hidden() const { return hidden_; }
    const std::string& defaultValue() const { return defaultValue_; }

    // Calls the setter with `value`; an `Exception` from the setter becomes an
    // `OptionsHandlerException` naming the value and the option.
    void set(const std::string& value) const;
    void set() const { set("1"); }

    // "--long" when there is a long form, otherwise "-c".
    std::string getOptionName() const;
    // The forms column of the help listing, e.g. "-H, --host=name".
    std::string getListOfForms() const;

    // Setters bound to a field: the value is read by the syntax of the
    // field's type and stored only when it is well formed.
    template <typename T>
    static Setter recipient(T& field);
    // Any value, the empty one included, engages the field.
    static Setter recipient(std::optional<std::string>& field);
    static Setter recipient(std::atomic<bool>& field);
    // Sets (true) or clears (false) the bits of `mask` in `word`.
    static Setter recipient(std::atomic<uint64_t>& word, uint64_t mask);

   private:
    Argument argument_;
    char shortForm_;
    std::string longForm_;
    std::string help_;
    std::string argumentName_;
    bool hidden_ = false;
    std::string defaultValue_;
    Setter setter_;
  };

  class SubcommandDescription {
   public:
    explicit SubcommandDescription(std::string name);

    SubcommandDescription& help(std::string value);
    SubcommandDescription& setter(std::function<void()> value);
    SubcommandDescription& add(OptionDescription option);

    std::string name() const { return name_; }
    std::string help() const { return help_; }
    std::vector<OptionDescription> options() const { return options_; }

    // Calls the subcommand's setter, which must exist.
    void set() const;

   private:
    std::string name_;
    std::string help_;
    std::vector<OptionDescription> options_;
    std::function<void()> setter_;
  };

  // Appends the option and applies its default (if any) through its setter.
  OptionsHandler& add(const OptionDescription& option);
  OptionsHandler& add(const SubcommandDescription& subcommand);

  // Parses `arguments` (without the program name), calling setters in
  // argument order; returns the positional arguments.
  std::vector<std::string> parse(const std::vector<std::string>& arguments);

  // Whether an option of this long name (without the leading "--") is registered.
  bool hasLongForm(const std::string& name) const { return !name.empty() && findLong(name) != nullptr; }
  // The short forms of the options that must take a value, in the order they were registered.
  std::string shortFormsWithValues() const;

  void handleSubcommand(const SubcommandDescription& subcommand);
  const std::string& selectedSubcommand() const { return selectedSubcommand_; }

  // The option listing; hidden options only when `showHidden`.
  std::string help(bool showHidden) const;

  // The value syntaxes. Each writes `target` only on success.
  static void parseOptionValue(const std::string& text, std::string& target);
  static void parseOptionValue(const std::string& text, bool& target);
  static void parseOptionValue(const std::string& text, char& target);
  static void parseOptionValue(const std::string& text, double& target);
  static void parseOptionValue(const std::string& text, std::chrono::microseconds& target);
  static void parseOptionValue(const std::string& text, DataAmount& target);

 private:
  const OptionDescription* findLong(const std::string& name) const;
  const OptionDescription* findShort(char c) const;
  // Each parses the argument at `arguments[i]` (a subcommand's name, "--name[=value]" or a cluster
  // of short options), advancing `i` past a separate value it takes.
  void selectSubcommand(const std::string& argument);
  void parseLongOption(const std::vector<std::string>& arguments, size_t& i);
  void parseShortOptions(const std::vector<std::string>& arguments, size_t& i);
  // The value of `option`, given without an inline value, from the argument after `i` (taken by
  // advancing `i`), or "1" for an optional value that is not there; `typed` is the option as
  // written, for the error message.
  static std::string takeSeparateValue(const std::vector<std::string>& arguments, size_t& i,
                                       const OptionDescription& option, const std::string& typed);

  std::vector<SubcommandDescription> subcommands_;
  std::string selectedSubcommand_;
  std::vector<OptionDescription> options_;
};

// Strict decimal integer syntax: no blanks, no '+', no leading zeros, no
// trailing text. Throws `ParseException`.
template <typename T>
T wellFormedIntFromString(const std::string& text);

template <>
int32_t wellFormedIntFromString<int32_t>(const std::string& text);
template <>
unsigned char wellFormedIntFromString<unsigned char>(const std::string& text);
template <>
unsigned short wellFormedIntFromString<unsigned short>(const std::string& text);
template <>
uint32_t wellFormedIntFromString<uint32_t>(const std::string& text);
template <>
unsigned long wellFormedIntFromString<unsigned long>(const std::string& text);
template <>
unsigned long long wellFormedIntFromString<unsigned long long>(const std::string& text);

// Digits, '-' and '.' only; within the finite double range. Throws `ParseException`.
double wellFormedDoubleFromString(const std::string& text);

// Reads item `index` of a ':'-separated list of exactly `count` non-empty
// items. Throws `ConfigurationException` for a wrong count.
void parseListItem(const std::string& text, size_t count, size_t index, uint32_t& target);
void parseListItem(const std::string& text, size_t count, size_t index, double& target);

// Octal permission bits: 3 or 4 octal digits, or 5 with a leading '0'.
// Throws `ConfigurationException` "invalid mode specification".
uint16_t parsePermissions(const std::string& text);

namespace options_handler_detail {
template <typename T>
void parseField(const std::string& text, T& target) {
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    target = wellFormedIntFromString<T>(text);
  } else {
    OptionsHandler::parseOptionValue(text, target);
  }
}
}  // namespace options_handler_detail

template <typename T>
OptionsHandler::Setter OptionsHandler::OptionDescription::recipient(T& field) {
  return [&field](const std::string& value) { options_handler_detail::parseField(value, field); };
}

}  // namespace qar
