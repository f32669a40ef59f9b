/*
 * Checks the command-line option parser from raw argument strings to typed values. Arguments go
 * through a handler, which finds the option, takes its value and calls the option's setter;
 * whatever belongs to no option comes back as the positional list. The tests of whole command
 * lines share a fixture that logs setter calls, while the others register their own options and
 * look at the variables behind them. The value syntaxes are tested last, through the parsing
 * functions directly, followed by the recipients that turn a variable into a setter. Variables
 * often start with a distinct value, so that a rejected text can be shown to leave them alone.
 */
#include "qar_common/core/options_handler.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

using Argument = OptionsHandler::Argument;
using Option = OptionsHandler::OptionDescription;
using Strings = std::vector<std::string>;

// A handler whose options record every setter call as "name=value".
class OptionsHandlerParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short form of 0 means the option has none, and an empty long name means the same for the
    // long form. Short forms are case-sensitive: h and H are different options here.
    addRecorded(Option('h', "help", Argument::kNone, "print help"));
    addRecorded(Option('v', "version", Argument::kNone, "print version"));
    addRecorded(Option('P', "port", Argument::kRequired, "port", "number"));
    addRecorded(Option('H', "host", Argument::kRequired, "host", "name"));
    addRecorded(Option(0, "name", Argument::kRequired, "a name", "text"));
    addRecorded(Option(0, "kerberos", Argument::kOptional, "use kerberos", "yes|no"));
    addRecorded(Option('k', "", Argument::kOptional, "short optional", "v"));
  }

  void addRecorded(Option option) {
    // The name comes from the option itself, so -P and --port are both logged as "--port=...",
    // while the option with no long form is logged as "-k=...". The setter runs long after this
    // function returns and therefore captures its own copy of the name.
    const std::string name = option.getOptionName();
    option.setter([this, name](const std::string& value) { calls_.push_back(name + "=" + value); });
    handler_.add(option);
  }

  // Returns the message of a refused command line. Only OptionsHandlerException is turned into
  // text, so an exception of another kind escapes and fails the test. An accepted line gives a
  // marker that matches none of the expected messages.
  std::string parseError(const Strings& arguments) {
    try {
      handler_.parse(arguments);
    } catch (const OptionsHandlerException& e) {
      return e.what();
    }
    return "<no error>";
  }

  OptionsHandler handler_;
  Strings calls_;
};

TEST_F(OptionsHandlerParseTest, ArgumentsReachSettersInOrder) {
  // A row holds the input, the expected setter calls in order, and the arguments that should be
  // handed back as positional.
  struct Case {
    Strings arguments;
    Strings calls;
    Strings positional;
  };
  // A required value is taken from the next argument even if it looks like an option: "--host",
  // "-P" sets the host to "-P". An optional value is taken only if the next argument does not look
  // like an option, so "--kerberos", "-H", "h" gives kerberos the value "1" and leaves -H to be
  // parsed. A lone "-" counts as a value or a positional, and "--" makes everything after it
  // positional. In "-hP1" the h takes nothing, then P takes the rest, "1". Only the first =
  // splits, so "--name=a=b" yields "a=b".
  const std::vector<Case> cases = {
      {{"a", "--", "-b", "--c"}, {}, {"a", "-b", "--c"}},
      {{"-", ""}, {}, {"-", ""}},
      {{"--port="}, {"--port="}, {}},
      {{"--name=a=b"}, {"--name=a=b"}, {}},
      {{"-P9421"}, {"--port=9421"}, {}},
      {{"-P", "9421"}, {"--port=9421"}, {}},
      {{"--port", "9421"}, {"--port=9421"}, {}},
      {{"--port=9421"}, {"--port=9421"}, {}},
      {{"--host", "-P"}, {"--host=-P"}, {}},
      {{"--kerberos", "/mnt"}, {"--kerberos=/mnt"}, {}},
      {{"--kerberos", "-H", "h"}, {"--kerberos=1", "--host=h"}, {}},
      {{"--kerberos", "-"}, {"--kerberos=-"}, {}},
      {{"--kerberos"}, {"--kerberos=1"}, {}},
      {{"--kerberos="}, {"--kerberos="}, {}},
      {{"-hv"}, {"--help=1", "--version=1"}, {}},
      {{"-hP1"}, {"--help=1", "--port=1"}, {}},
      {{"-k"}, {"-k=1"}, {}},
      {{"-kx"}, {"-k=x"}, {}},
      {{"-k", "x"}, {"-k=x"}, {}},
      {{"--port=1", "m", "--port=2"}, {"--port=1", "--port=2"}, {"m"}},
  };
  for (const auto& c : cases) {
    // All rows run in one test, so the trace names the arguments of the row that failed.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // The handler and its log are shared by the rows; without this, calls from earlier rows would
    // be compared too.
    calls_.clear();
    EXPECT_EQ(handler_.parse(c.arguments), c.positional);
    EXPECT_EQ(calls_, c.calls);
  }
}

TEST_F(OptionsHandlerParseTest, MalformedCommandLines) {
  // The message names the one option at fault: "-hx" complains about -x alone. An option without a
  // value refuses even an empty one, so "--help=" is an error whose message ends right after the
  // colon and space. An empty name before = is malformed, not unrecognized.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"--=x"}, "malformed long option --="},
      {{"--nosuch=3"}, "--nosuch is not a recognized option"},
      {{"--nosuch"}, "--nosuch is not a recognized option"},
      {{"-x"}, "-x is not a recognized option"},
      {{"-hx"}, "-x is not a recognized option"},
      {{"--help=1"}, "--help does not allow an extra argument: 1"},
      {{"--help="}, "--help does not allow an extra argument: "},
      {{"-P"}, "-P requires an argument"},
      {{"--port"}, "--port requires an argument"},
  };
  for (const auto& [arguments, message] : cases) {
    EXPECT_EQ(parseError(arguments), message) << ::testing::PrintToString(arguments);
  }
}

// Setters run while the arguments are being read, not after the whole line has been accepted. A
// caller that catches the exception must expect the options before the bad one to have taken
// effect.
TEST_F(OptionsHandlerParseTest, EarlierSettersKeepTheirEffectsWhenParsingFails) {
  EXPECT_EQ(parseError({"--port=5", "--nosuch"}), "--nosuch is not a recognized option");
  EXPECT_EQ(calls_, Strings{"--port=5"});
}

// No parse call is made here: add() itself passes the default to the setter. Options a and b write
// to the same variable, so the later registration wins and leaves "second". Option c has no
// default, so its setter is not called and the field keeps its text.
TEST(OptionsHandlerTest, DefaultsAreAppliedAtRegistrationInOrder) {
  OptionsHandler handler;
  std::string field = "untouched";
  std::string shared;
  handler.add(Option(0, "a", Argument::kRequired).defaultValue("first").setter([&](const std::string& v) { shared = v; }));
  handler.add(Option(0, "b", Argument::kRequired).defaultValue("second").setter([&](const std::string& v) { shared = v; }));
  handler.add(Option(0, "c", Argument::kRequired).setter(Option::recipient(field)));
  EXPECT_EQ(shared, "second");
  EXPECT_EQ(field, "untouched");
}

TEST(OptionsHandlerTest, RejectedValuesAreWrappedWithTheOptionAndTheCause) {
  // Both options write here, and 7 must survive every rejected value below.
  int32_t port = 7;
  OptionsHandler handler;
  // The value name "number" ends up in the message as "which expects number". The -x option has no
  // value name and no long form, so its message drops that part and uses the short form.
  handler.add(Option('P', "port", Argument::kRequired, "", "number").setter(Option::recipient(port)));
  handler.add(Option('x', "", Argument::kRequired).setter(Option::recipient(port)));
  try {
    handler.parse({"-P", "abc"});
    // FAIL records the failure and returns from the test, so the checks below it are skipped when
    // nothing is thrown.
    FAIL() << "no exception";
  } catch (const OptionsHandlerException& e) {
    EXPECT_STREQ(e.what(),
                 "'abc' is not a correct value for the --port option which expects number\n"
                 "  caused by: not a number");
    EXPECT_EQ(e.status(), kIoError);
  }
  try {
    // "1x" starts with a valid number, so the cause on the second line is the text after it,
    // whereas "abc" has no number at all.
    handler.parse({"-x", "1x"});
    FAIL() << "no exception";
  } catch (const OptionsHandlerException& e) {
    EXPECT_STREQ(e.what(),
                 "'1x' is not a correct value for the -x option\n  caused by: text after the number");
  }
  EXPECT_EQ(port, 7);

  // A rejected default fails the registration the same way.
  EXPECT_THROW(handler.add(Option(0, "bad", Argument::kRequired).defaultValue("x").setter(Option::recipient(port))),
               OptionsHandlerException);
}

// An exception thrown by a setter that is not one of the library's own reaches the caller of
// parse() unchanged, without the option's name or the "caused by" line.
TEST(OptionsHandlerTest, ExceptionsOutsideTheFamilyPassThrough) {
  OptionsHandler handler;
  handler.add(Option(0, "boom", Argument::kNone).setter([](const std::string&) {
    throw std::runtime_error("not ours");
  }));
  EXPECT_THROW(handler.parse({"--boom"}), std::runtime_error);
}

// The setter of --both calls parse() on the handler that is still in the middle of an outer parse.
// In order, a becomes "1", the inner call sets a to "x" and b to "y", and the outer one goes on to
// set b to "2". The outer call must keep its own position and positional list for this to work.
TEST(OptionsHandlerTest, SetterMayReenterTheParser) {
  OptionsHandler handler;
  std::string a;
  std::string b;
  handler.add(Option(0, "a", Argument::kRequired).setter(Option::recipient(a)));
  handler.add(Option(0, "b", Argument::kRequired).setter(Option::recipient(b)));
  handler.add(Option(0, "both", Argument::kNone).setter([&handler](const std::string&) {
    handler.parse({"--a=x", "--b", "y"});
  }));
  EXPECT_EQ(handler.parse({"--a=1", "--both", "--b=2", "pos"}), Strings{"pos"});
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, "2");
}

// The lookup wants the exact long name without dashes; a prefix of it or a short form does not
// match.
TEST(OptionsHandlerTest, LongFormsAreKnownByNameOnly) {
  OptionsHandler handler;
  handler.add(Option('H', "host", Argument::kRequired));
  handler.add(Option('x', "", Argument::kNone));
  EXPECT_TRUE(handler.hasLongForm("host"));
  EXPECT_FALSE(handler.hasLongForm("--host"));
  EXPECT_FALSE(handler.hasLongForm("hos"));
  EXPECT_FALSE(handler.hasLongForm("H"));
  // The option without a long form is not found by an empty name.
  EXPECT_FALSE(handler.hasLongForm(""));
}

TEST(OptionsHandlerTest, ShortFormsWithValuesAreThoseThatMustTakeOne) {
  OptionsHandler handler;
  handler.add(Option('H', "host", Argument::kRequired));
  handler.add(Option('h', "help", Argument::kNone));
  handler.add(Option('y', "", Argument::kOptional));
  handler.add(Option(0, "port", Argument::kRequired));
  handler.add(Option('p', "password", Argument::kRequired));
  // Of the five options, h takes no value, y may go without one and port has no short form, which
  // leaves H and p.
  EXPECT_EQ(handler.shortFormsWithValues(), "Hp");
}

TEST(OptionsHandlerTest, FormsColumn) {
  // A long form joins its value with = and a short-only form with a space; brackets mark an
  // optional value. An option without a short form is indented by four spaces, the width of "-H,
  // ", so that the long forms line up.
  const std::vector<std::pair<Option, std::string>> cases = {
      {Option('H', "host", Argument::kRequired, "", "name"), "-H, --host=name"},
      {Option(0, "delayed-init", Argument::kOptional, "", "yes|no"), "    --delayed-init[=yes|no]"},
      {Option('h', "help", Argument::kNone), "-h, --help"},
      {Option('x', "", Argument::kRequired, "", "n"), "-x n"},
      {Option('y', "", Argument::kOptional, "", "n"), "-y [n]"},
      {Option(0, "flag", Argument::kNone), "    --flag"},
  };
  for (const auto& [option, forms] : cases) {
    EXPECT_EQ(option.getListOfForms(), forms);
  }
}

TEST(OptionsHandlerTest, HelpListsOptionsAlignedAndHiddenOnlyOnRequest) {
  OptionsHandler handler;
  auto ignore = [](const std::string&) {};
  handler.add(Option('H', "host", Argument::kRequired, "master host", "name").setter(ignore));
  handler.add(Option(0, "a-very-long-hidden-option", Argument::kNone, "secret")
                  .hidden(true)
                  .setter(ignore));
  handler.add(
      Option(0, "port", Argument::kRequired, "master port", "n").defaultValue("9421").setter(ignore));
  // The description column starts two spaces after the widest form shown. Here that is "-H,
  // --host=name" with 15 characters, so a hidden option does not widen the column until it is
  // listed. With it, the widest form has 31 characters and the descriptions move right.
  EXPECT_EQ(handler.help(false),
            "\n  -H, --host=name  master host"
            "\n      --port=n     master port (default: 9421)");
  EXPECT_EQ(handler.help(true),
            "\n  -H, --host=name                  master host"
            "\n      --a-very-long-hidden-option  secret"
            "\n      --port=n                     master port (default: 9421)");
}

// The first positional argument picks a subcommand, which brings its own options with it. The
// --level option belongs to mount and is absent from the general help.
TEST(OptionsHandlerTest, SubcommandsSelectAndAddTheirOptions) {
  OptionsHandler handler;
  std::string selected;
  std::string level;
  handler.add(OptionsHandler::SubcommandDescription("mount")
                  .help("mounts")
                  .setter([&] { selected = "mount"; })
                  .add(Option(0, "level", Argument::kRequired, "lvl", "n")
                           .defaultValue("9")
                           .setter(Option::recipient(level))));
  handler.add(OptionsHandler::SubcommandDescription("ls").help("lists").setter([&] {
    selected = "ls";
  }));
  // Subcommand names are padded to the longest one, so "ls" gets three extra spaces to match
  // "mount".
  EXPECT_EQ(handler.help(false), "subcommands:\n  mount mounts\n  ls    lists\n\noptions:");
  try {
    handler.parse({"nope"});
    FAIL();
  } catch (const OptionsHandlerException& e) {
    EXPECT_STREQ(e.what(),
                 "Expected a subcommand, but got a positional argument 'nope' which does not "
                 "match any subcommand.");
  }
  // "mount" is consumed as the selection and makes --level known. The later "ls" is then an
  // ordinary positional argument: it is returned and does not change the selection.
  EXPECT_EQ(handler.parse({"mount", "--level=3", "ls"}), Strings{"ls"});
  EXPECT_EQ(selected, "mount");
  EXPECT_EQ(handler.selectedSubcommand(), "mount");
  EXPECT_EQ(level, "3");  // the subcommand's default was never applied
}

// ---------------------------------------------------------------------------
// Value syntaxes

template <typename T>
std::string syntaxError(const std::string& text) {
  // Calls the field parser below the handler, so the message is the bare cause without the
  // option's name around it. The parsed value is thrown away, and accepted text gives a marker
  // that no expected message equals.
  try {
    T value{};
    options_handler_detail::parseField(text, value);
  } catch (const Exception& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(OptionValueSyntaxTest, Boolean) {
  for (const char* t : {"1", "true", "yes"}) {
    // The variable starts with the opposite value, so the check passes only if the parser really
    // wrote to it.
    bool v = false;
    OptionsHandler::parseOptionValue(t, v);
    EXPECT_TRUE(v) << t;
  }
  for (const char* t : {"0", "false", "no"}) {
    bool v = true;
    OptionsHandler::parseOptionValue(t, v);
    EXPECT_FALSE(v) << t;
  }
  // The words are matched exactly: other cases, blanks and the empty string are refused, and the
  // variable keeps its old value.
  for (const char* t : {"Yes", "TRUE", "on", "", " 1"}) {
    bool v = true;
    EXPECT_THROW(OptionsHandler::parseOptionValue(t, v), OptionsHandlerException) << t;
    EXPECT_TRUE(v);
  }
  EXPECT_EQ(syntaxError<bool>("on"), "wrong boolean value, expected 0/1, true/false, or yes/no");
}

TEST(OptionValueSyntaxTest, Character) {
  char c = 'q';
  OptionsHandler::parseOptionValue("z", c);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(syntaxError<char>("ab"), "must be a single character");
  EXPECT_EQ(syntaxError<char>(""), "must be a single character");
}

TEST(OptionValueSyntaxTest, SignedInteger) {
  const std::vector<std::pair<std::string, int32_t>> good = {
      {"0", 0}, {"5", 5}, {"-5", -5}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
  for (const auto& [text, value] : good) {
    EXPECT_EQ(wellFormedIntFromString<int32_t>(text), value) << text;
  }
  // An integer has a single accepted spelling, with no plus sign, leading blank or needless zero.
  // "0x10" is read as 0 followed by stray text. 2147483648 is only one above the int32_t limit and
  // gets a message with the bounds, while 12345678901234567890 does not fit a signed 64-bit number
  // either and gets the short one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"007", "malformed number"},
      {"-0", "malformed number"},
      {"-05", "malformed number"},
      {"+5", "malformed number"},
      {" 5", "malformed number"},
      {"5 ", "text after the number"},
      {"0x10", "text after the number"},
      {"", "not a number"},
      {"-", "not a number"},
      {"2147483648", "out of range -- should be between-2147483648 and 2147483647"},
      {"-2147483649", "out of range -- should be between-2147483648 and 2147483647"},
      {"12345678901234567890", "out of range"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(syntaxError<int32_t>(text), message) << text;
    EXPECT_THROW(wellFormedIntFromString<int32_t>(text), ParseException);
  }
}

TEST(OptionValueSyntaxTest, UnsignedIntegers) {
  EXPECT_EQ(wellFormedIntFromString<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(wellFormedIntFromString<uint64_t>("4294967296"), 4294967296ull);
  EXPECT_EQ(wellFormedIntFromString<unsigned long long>("18446744073709551615"), UINT64_MAX);
  // This value is tested apart from the table below because it is too large for 32 bits but valid
  // for 64, and the table expects the same message for both widths.
  EXPECT_EQ(syntaxError<uint32_t>("4294967296"),
            "out of range -- should be less or equal to 4294967295");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"-1", "only non-negative values accepted"},
      {"18446744073709551616", "out of range"},
      {"01", "malformed number"},
      {" 1", "malformed number"},
      {"+1", "malformed number"},
      {"1k", "text after the number"},
      {"", "not a number"},
      {"x", "not a number"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(syntaxError<uint32_t>(text), message) << text;
    EXPECT_EQ(syntaxError<uint64_t>(text), message) << text;
  }
}

TEST(OptionValueSyntaxTest, NarrowUnsignedIntegers) {
  // An unsigned char is read as a number, so "0" gives 0 and not the character code 48. A plain
  // char option takes the character itself.
  EXPECT_EQ(wellFormedIntFromString<unsigned char>("0"), 0);
  EXPECT_EQ(wellFormedIntFromString<unsigned char>("255"), 255);
  EXPECT_EQ(wellFormedIntFromString<unsigned short>("65535"), 65535);
  const std::vector<std::pair<std::string, std::string>> badOctets = {
      {"256", "out of range -- should be less or equal to 255"},
      {"01", "malformed number"},
      {"-1", "only non-negative values accepted"},
      {"", "not a number"},
  };
  for (const auto& [text, message] : badOctets) {
    try {
      wellFormedIntFromString<unsigned char>(text);
      // Unlike FAIL, this lets the loop go on to the remaining rows.
      ADD_FAILURE() << "accepted " << text;
    } catch (const ParseException& e) {
      EXPECT_STREQ(e.what(), message.c_str()) << text;
    }
  }
  EXPECT_THROW(wellFormedIntFromString<unsigned short>("65536"), ParseException);
  EXPECT_THROW(wellFormedIntFromString<unsigned short>("1 "), ParseException);
}

TEST(OptionValueSyntaxTest, Decimal) {
  const std::vector<std::pair<std::string, double>> good = {
      {".5", 0.5}, {"1.", 1.0}, {"0.631", 0.631}, {"-2.5", -2.5}, {"7", 7.0}};
  for (const auto& [text, value] : good) {
    EXPECT_DOUBLE_EQ(wellFormedDoubleFromString(text), value) << text;
  }
  char lower[400];
  char upper[400];
  // The expected message prints the limits in full, without an exponent. DBL_MAX has 309 digits
  // before the point, then the point and six decimals, 316 characters in all. The lower limit adds
  // a minus sign and still fits in 400 bytes; the size check below would catch a cut-off text.
  std::snprintf(lower, sizeof(lower), "%.6f", -DBL_MAX);
  std::snprintf(upper, sizeof(upper), "%.6f", DBL_MAX);
  const std::string rangeMessage =
      std::string("out of range -- should be between ") + lower + " and " + upper;
  EXPECT_EQ(std::string(upper).size(), 309u + 7u);
  // The set of characters is checked first, which rules out exponents, blanks and plus signs.
  // "1.2.3" and "1-" pass that check and fail on what follows the number. 400 nines exceed the
  // largest double.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1e3", "only digits, -, and . are allowed"},
      {" 1", "only digits, -, and . are allowed"},
      {"+1", "only digits, -, and . are allowed"},
      {"1.2.3", "text after the number"},
      {"1-", "text after the number"},
      {"", "not a number"},
      {"-", "not a number"},
      {".", "not a number"},
      {std::string(400, '9'), rangeMessage},
      {"-" + std::string(400, '9'), rangeMessage},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(syntaxError<double>(text), message) << text;
  }
}

TEST(OptionValueSyntaxTest, ColonListItems) {
  // Empty items are skipped, so ":4:16:" still holds exactly two values. The arguments after the
  // text are the expected count and the zero-based index of the item wanted.
  for (const std::string text : {"4:16", "4::16", ":4:16:"}) {
    uint32_t first = 0;
    uint32_t second = 0;
    parseListItem(text, 2, 0, first);
    parseListItem(text, 2, 1, second);
    EXPECT_EQ(first, 4u) << text;
    EXPECT_EQ(second, 16u) << text;
  }
  double d = 0;
  parseListItem("0.75:0.631", 2, 1, d);
  EXPECT_DOUBLE_EQ(d, 0.631);
  // The count must match exactly even when the requested item exists, as in "4:16:32", and the
  // target is left alone on failure.
  for (const std::string text : {"4", "4:16:32", ""}) {
    uint32_t v = 9;
    try {
      parseListItem(text, 2, 0, v);
      FAIL() << text;
    } catch (const ConfigurationException& e) {
      EXPECT_STREQ(e.what(), "expected exactly 2 values separated by colons");
    }
    EXPECT_EQ(v, 9u);
  }
}

TEST(OptionValueSyntaxTest, OctalMode) {
  const std::vector<std::pair<std::string, uint16_t>> good = {
      {"660", 0660}, {"0660", 0660}, {"00660", 0660}, {"7777", 07777}, {"000", 0}, {"0000", 0}};
  for (const auto& [text, mode] : good) {
    EXPECT_EQ(parsePermissions(text), mode) << text;
  }
  // "10660" consists of octal digits but exceeds 07777, "0668" has a digit that is not octal, and
  // "000000" is too long although its value is zero.
  for (const std::string text : {"66", "10660", "0668", "-660", "", "66a", "000000"}) {
    EXPECT_THROW(parsePermissions(text), ConfigurationException) << text;
  }
}

TEST(OptionValueSyntaxTest, DurationAndDataAmountUseTheirTextForms) {
  std::chrono::microseconds duration{7};
  OptionsHandler::parseOptionValue("3s", duration);
  EXPECT_EQ(duration.count(), 3000000);
  // A number without a unit is refused, and the three seconds stored before, as 3000000
  // microseconds, stay in place.
  EXPECT_THROW(OptionsHandler::parseOptionValue("3", duration), Exception);
  EXPECT_EQ(duration.count(), 3000000);

  DataAmount amount{};
  OptionsHandler::parseOptionValue("64KiB", amount);
  EXPECT_EQ(amount.count(), 65536u);
  EXPECT_EQ(syntaxError<DataAmount>("50"), "no unit provided for data amount expression");
}

TEST(OptionRecipientTest, OptionalTextAtomicBoolAndMaskBit) {
  std::optional<std::string> dir;
  // Empty text still fills the optional, so an option given with an empty value can be told from
  // one not given at all.
  Option::recipient(dir)("");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "");
  Option::recipient(dir)("/x");
  EXPECT_EQ(*dir, "/x");

  std::atomic<bool> crc{true};
  Option::recipient(crc)("no");
  EXPECT_FALSE(crc.load());
  EXPECT_THROW(Option::recipient(crc)("maybe"), OptionsHandlerException);
  EXPECT_FALSE(crc.load());

  // The setter changes only the bits of its mask. Starting at 0x0A, "yes" on 0x10 gives 0x1A, "no"
  // on 0x02 gives 0x18, and "0" on 0x10 gives 0x08. "2" is not a boolean and leaves the word as it
  // is.
  std::atomic<uint64_t> word{0x0A};
  auto readOnly = Option::recipient(word, 0x10);
  readOnly("yes");
  EXPECT_EQ(word.load(), 0x1Au);
  Option::recipient(word, 0x02)("no");
  EXPECT_EQ(word.load(), 0x18u);
  readOnly("0");
  EXPECT_EQ(word.load(), 0x08u);
  EXPECT_THROW(readOnly("2"), OptionsHandlerException);
  EXPECT_EQ(word.load(), 0x08u);
}

}  // namespace

}  // namespace qar
