/*
 * Runs the scrubber over command lines laid out in one contiguous block and compares the whole
 * block afterwards, so that a byte wrongly kept and a byte wrongly zeroed both fail. ArgumentArea
 * builds the block and the argv that points into it; the scrubber writes through those pointers,
 * and shown() then makes the result printable. One test walks a table of option forms, the other
 * covers empty values.
 */
#include "config/password_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qar {
namespace {

// The arguments as one argument area, the way the kernel lays them out for /proc/<pid>/cmdline:
// each followed by its terminating zero byte.
class ArgumentArea {
 public:
  explicit ArgumentArea(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
      // Offsets rather than pointers, because bytes_ may move to new memory while it grows.
      offsets_.push_back(bytes_.size());
      bytes_.insert(bytes_.end(), argument.begin(), argument.end());
      bytes_.push_back('\0');
    }
    // Pointers are taken only now that bytes_ has its final size.
    for (size_t offset : offsets_) argv_.push_back(bytes_.data() + offset);
    // Ends the array with a null pointer as main's argv does; argc() counts offsets_ and so leaves
    // it out.
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(offsets_.size()); }
  char** argv() { return argv_.data(); }
  // The area with its zero bytes shown as '|'.
  std::string shown() const {
    // Built from the full range, since a construction from a C string would stop at the first zero
    // byte.
    std::string text(bytes_.begin(), bytes_.end());
    for (char& c : text) c = c == '\0' ? '|' : c;
    return text;
  }

 private:
  std::vector<char> bytes_;
  std::vector<size_t> offsets_;
  // Points into bytes_, so a copy of the area would still refer to the original's bytes.
  std::vector<char*> argv_;
};

// The client's short options that take a value.
const std::string kShortFormsWithValues = "HPUpStugo";

// In `shown` a bar is either an argument's terminator or a zeroed byte. "-p", "s3cret" gives eight
// bars after -p: its terminator, six zeroed letters and the value's terminator; the attached
// "-ps3cret" gives seven. Clusters depend on kShortFormsWithValues: in "-dps3cret" the d is not
// listed and is passed over, so p takes the rest, while in "-Up" the U takes "p" as its value and
// the following "s3cret" stays as a plain argument.
TEST(PasswordArgumentsTest, EveryFormOfThePasswordOptionIsZeroedAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // The expected area after the call; no argument may itself contain '|', which would look like
    // a zero byte.
    const char* shown;
  } cases[] = {
      {"separate short", {"qar-client", "-p", "s3cret", "/mnt"}, "qar-client|-p||||||||/mnt|"},
      {"attached short", {"qar-client", "-ps3cret", "/mnt"}, "qar-client|-p|||||||/mnt|"},
      {"end of a cluster", {"qar-client", "-dps3cret", "/mnt"}, "qar-client|-dp|||||||/mnt|"},
      {"separate long", {"qar-client", "--password", "s3cret"}, "qar-client|--password||||||||"},
      {"inline long", {"qar-client", "--password=s3cret"}, "qar-client|--password=|||||||"},
      {"the same text elsewhere stays", {"qar-client", "-U", "s3cret", "s3cret"}, "qar-client|-U|s3cret|s3cret|"},
      {"another long option stays", {"qar-client", "--password-file", "s3cret"}, "qar-client|--password-file|s3cret|"},
      {"another value after -p", {"qar-client", "-p", "other"}, "qar-client|-p|||||||"},
      // The parser keeps the last value; the earlier ones were typed as passwords too.
      {"-p twice", {"qar-client", "-p", "wrong", "-p", "s3cret"}, "qar-client|-p|||||||-p||||||||"},
      {"--password twice", {"qar-client", "--password", "a1", "--password", "b22"}, "qar-client|--password||||--password|||||"},
      {"attached short twice", {"qar-client", "-pA1", "-pB22"}, "qar-client|-p|||-p||||"},
      {"inline long twice", {"qar-client", "--password=a1", "--password=b22"}, "qar-client|--password=|||--password=||||"},
      {"-o piece twice", {"qar-client", "-o", "password=a1,password=b22"}, "qar-client|-o|password=||,password=||||"},
      {"after -- stays", {"qar-client", "/mnt", "--", "-p", "s3cret"}, "qar-client|/mnt|--|-p|s3cret|"},
      {"-p last", {"qar-client", "-p"}, "qar-client|-p|"},
      {"piece of -o", {"qar-client", "-o", "password=s3cret,ro"}, "qar-client|-o|password=||||||,ro|"},
      {"last piece of -o", {"qar-client", "-o", "host=h,password=s3cret"}, "qar-client|-o|host=h,password=|||||||"},
      {"attached -o", {"qar-client", "-opassword=s3cret"}, "qar-client|-opassword=|||||||"},
      {"long -o", {"qar-client", "--fuse-option=password=s3cret"}, "qar-client|--fuse-option=password=|||||||"},
      {"another piece stays", {"qar-client", "-o", "password=other,xpassword=s3cret"}, "qar-client|-o|password=|||||,xpassword=s3cret|"},
      {"a p ending another option's value", {"qar-client", "-S/shop", "-p", "s3cret"}, "qar-client|-S/shop|-p||||||||"},
      {"a p inside another option's value", {"qar-client", "-Up", "s3cret"}, "qar-client|-Up|s3cret|"},
      {"-o after a flag in one argument", {"qar-client", "-fopassword=s3cret"}, "qar-client|-fopassword=|||||||"},
      {"-o after a flag, its list next", {"qar-client", "-fo", "ro,password=s3cret"}, "qar-client|-fo|ro,password=|||||||"},
      {"-o after -- stays", {"qar-client", "/mnt", "--", "-o", "password=s3cret"}, "qar-client|/mnt|--|-o|password=s3cret|"},
      // A piece that names the list option is read as a list in its turn.
      {"list option in -o", {"qar-client", "-o", "fuse-option=password=s3cret"}, "qar-client|-o|fuse-option=password=|||||||"},
      {"list option attached", {"qar-client", "-ofuse-option=password=s3cret"}, "qar-client|-ofuse-option=password=|||||||"},
      {"list option in the long form", {"qar-client", "--fuse-option=fuse-option=password=s3cret"}, "qar-client|--fuse-option=fuse-option=password=|||||||"},
      {"list option after another piece", {"qar-client", "-o", "allow_other,fuse-option=fuse-option=password=s3cret"}, "qar-client|-o|allow_other,fuse-option=fuse-option=password=|||||||"},
      {"another option named in the list stays", {"qar-client", "-o", "fuse-option=xpassword=s3cret"}, "qar-client|-o|fuse-option=xpassword=s3cret|"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh area, because the call overwrites it in place.
    ArgumentArea area(c.arguments);
    scrubPasswordArguments(area.argc(), area.argv(), kShortFormsWithValues);
    EXPECT_EQ(area.shown(), c.shown);
  }
}

// The empty argument after -p is still consumed as its value, so "--password=" is read next as an
// option with nothing after the '='. Both values have length zero, and the two bars after -p are
// just the terminators of "-p" and of the empty argument.
TEST(PasswordArgumentsTest, AnEmptyPasswordChangesNothing) {
  ArgumentArea area({"qar-client", "-p", "", "--password="});
  scrubPasswordArguments(area.argc(), area.argv(), kShortFormsWithValues);
  EXPECT_EQ(area.shown(), "qar-client|-p||--password=|");
}

}  // namespace
}  // namespace qar
