// Removing a password given on the command line from the process's argument memory.
#pragma once

#include <string>

namespace qar {

// Overwrites with zero bytes, in place, every value of the password option ("-p SECRET",
// "-pSECRET", also at the end of a cluster of short options, "--password SECRET",
// "--password=SECRET", a "password=SECRET" piece of a FUSE option list such as
// "-o host=H,password=SECRET"), so that other local users cannot read it from /proc/<pid>/cmdline or
// ps once it has been parsed. Every value goes, not only the one the parser kept: a password given
// twice (the first one mistyped) is a secret too. The option's own letters stay, which shows that a
// password was given. Arguments after "--" and those that only look alike are kept.
//
// A cluster of short options is read as flags up to the first of `shortFormsWithValues` (the
// parser's, ConfigurationProvider::shortFormsWithValues), whose value is the rest of the argument or
// the next one. Call once on the start-up thread after the options were parsed, before any other
// thread or child process exists; never throws.
void scrubPasswordArguments(int argc, char** argv, const std::string& shortFormsWithValues);

}  // namespace qar
