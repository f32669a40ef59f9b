#pragma once

#include <string>

namespace qar {

// The texts that report which client this is, from the protocol version and the facts the build
// recorded (platform, source revision, build date). Any thread; none of them fails.

// The six lines printed for --version, each ended by "\n".
std::string getVersionInformation();

// One line for log file headers: "PLATFORM=..., PROTOCOL=..., HASH=..., DATE=<date tag>".
std::string getShortVersionInformation();

// The build date as YYYY_MM_DD-hh_mm_ss.
std::string getDateTag();

// The date tag of any build date text of the form "YYYY-MM-DD hh:mm:ss +zzzz". A shorter text is
// converted as far as it goes.
std::string dateTagOf(const std::string& buildDate);

}  // namespace qar
