/*
 * Turns the command line into a filled Configuration. Each option is registered with a setter that
 * holds a reference into the record, so parsing writes straight to the fields and the record must
 * outlive every use of the handler. After parsing, prepareConfiguration takes the mount point,
 * completes the host name, checks values that depend on each other or on what the client can
 * serve, and fetches the password last. A help or version request changes the action field, which
 * makes the mount point, checking and password steps return early. Bad input leaves as an
 * exception, with the record possibly half filled.
 */
#include "config/option_defaults.h"
#include "config/configuration_provider.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <limits>

#include "config/local_hostname.h"
#include "config/password_file.h"
#include "config/path_sequence_predictor.h"
#include "qar_common/core/block_size.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/string_utils.h"

namespace qar {

namespace {

// Passed to tokenize where every separator should split. The limit counts cuts, not pieces:
// postprocessOptions passes 1 and gets at most two pieces.
constexpr unsigned long kNoTokenLimit = std::numeric_limits<unsigned long>::max();

using Argument = OptionsHandler::Argument;
using Option = OptionsHandler::OptionDescription;

}  // namespace

// Builds the event mask by OR, so repeated names do no harm and order does not matter. The
// option's default "create,delete,metafile" gives 0x01 | 0x02 | 0x40 = 0x43. Names must match
// exactly, case included.
uint16_t parseMetawatchEvents(const std::string& value) {
  // A name may stand for more than one bit: "move" sets both 0x10 and 0x20. The error message
  // below lists the names in the order of these rows.
  static const std::vector<std::pair<std::string, uint16_t>> kEventNamesAndBits = {
      {"create", 0x01},
      {"delete", 0x02},
      {"move", 0x30},
      {"perm", 0x04},
      {"length", 0x08},
      {"metafile", 0x40},
  };
  std::vector<std::string> items;
  // One colon anywhere makes the colon the only separator. "create:delete,move" therefore splits
  // into "create" and "delete,move", and the second piece is refused as an unknown event.
  if (value.find(':') != std::string::npos) {
    items = tokenize(value, ":", OmitEmptyTokens::kYes, kNoTokenLimit);
  } else if (value.find(',') != std::string::npos) {
    items = tokenize(value, ",", OmitEmptyTokens::kYes, kNoTokenLimit);
  } else {
    // An empty value also arrives here and becomes one empty item, which matches no name and is
    // refused. A value made only of separators yields no items instead, and so an empty mask.
    items = {value};
  }
  uint16_t events = 0;
  for (const auto& item : items) {
    bool known = false;
    for (const auto& [name, bits] : kEventNamesAndBits) {
      if (name == item) {
        events |= bits;
        known = true;
        break;
      }
    }
    // The first unknown name rejects the whole list; the caller's field is not written, because
    // the assignment happens after this function returns.
    if (!known) {
      std::string names;
      for (const auto& [name, bits] : kEventNamesAndBits) {
        names += (names.empty() ? "" : ", ") + name;
      }
      throw ConfigurationException("invalid event: '" + item + "'. Possible events are: " + names);
    }
  }
  return events;
}

// Brings each path to one form, with a leading slash and no trailing one, so that different
// spellings collapse into one set entry: "a/:/a:/b//" gives "/a" and "/b". An empty value, the
// option's default, blocks nothing.
std::set<std::string> parseBlockFiles(const std::string& value) {
  std::set<std::string> paths;
  if (value.empty()) {
    return paths;
  }
  // Taken by value, because the piece is trimmed and extended in place before it is stored.
  for (auto piece : tokenize(value, ":", OmitEmptyTokens::kYes, kNoTokenLimit)) {
    // Runs before the leading slash is added. A piece such as "///" shrinks to nothing here,
    // becomes "/" in the next step and is then caught by the root check.
    while (!piece.empty() && piece.back() == '/') {
      piece.pop_back();
    }
    if (piece.empty() || piece[0] != '/') {
      piece.insert(piece.begin(), '/');
    }
    // Blocking the root would block every path under the mount point, so it is an error however
    // many slashes it was written with.
    if (piece == "/") {
      throw ConfigurationException("cannot block the root directory");
    }
    paths.insert(piece);
  }
  return paths;
}

// Starts a description for an option that must be followed by a value. It sets neither a default
// nor a setter; the caller chains those on, and leaves the default out where "not given" should
// stay visible as an empty field.
Option ConfigurationProvider::requiredOption(const std::string& longForm, const std::string& argumentName,
                                             const std::string& help) {
  return Option().longForm(longForm).argument(Argument::kRequired).argumentName(argumentName).help(help);
}

// The argument is optional, so the bare option is accepted as well as one with yes or no. A
// default is mandatory here, unlike in requiredOption, so both states of the switch are spelled
// out at registration.
Option ConfigurationProvider::yesNoOption(const std::string& longForm, const std::string& defaultValue,
                                          const std::string& help) {
  return Option()
      .longForm(longForm)
      .argument(Argument::kOptional)
      .argumentName("yes|no")
      .defaultValue(defaultValue)
      .help(help);
}

// For options that take no value at all. Their setters still receive a string, which the help and
// version setters ignore.
Option ConfigurationProvider::flagOption(const std::string& longForm, const std::string& help) {
  return Option().longForm(longForm).argument(Argument::kNone).help(help);
}

// The name is a placeholder for help printed before prepareConfiguration has stored argv[0].
ConfigurationProvider::ConfigurationProvider() : executableName_("qar-client") {}

ConfigurationProvider::~ConfigurationProvider() = default;

// Runs the whole start-up sequence on one record. The steps depend on each other: the setters must
// exist before parsing, the positional arguments come out of parsing, and the checks need the
// parsed values. The password comes last, so an invalid configuration is reported before the
// program waits on standard input. Each call registers the full option set on the same handler
// again.
void ConfigurationProvider::prepareConfiguration(int argc, const char* const* argv,
                                                 Configuration& configuration) {
  // The checks guard both the read of argv[0] and the range below, which starts at argv + 1 and
  // would be invalid for a count of zero.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    throw ConfigurationException("empty argument vector: the program name is missing");
  }
  // Stored before parsing, so help text produced after a parse error already carries the real
  // program name.
  executableName_ = argv[0];
  addOptionDescriptions(configuration, optionsHandler_);
  // Leaves out the program name. With argc equal to 1 the range is empty, and the missing mount
  // point is reported later by handleNonOptionArguments.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::vector<std::string> positional = optionsHandler_.parse(arguments);
  handleNonOptionArguments(configuration, positional);
  postprocessOptions(configuration);
  checkConfiguration(configuration);
  getPassword(configuration);
}

// Needs the options to be registered, since the option list is generated from the handler;
// prepareConfiguration does that before it parses, so help also works after a parse error.
std::string ConfigurationProvider::getHelpMessage(bool showHiddenOptions) const {
  return executableName_ + " - QAR native client program\n\nusage: " + executableName_ +
         " [options...] mountpoint\n\n" + getHelpMessageCommon(showHiddenOptions);
}

std::string ConfigurationProvider::getHelpMessageCommon(bool showHiddenOptions) const {
  std::string text = "where options are:\n\n";
  text += optionsHandler_.help(showHiddenOptions);
  text += "\n\npossible severity values are:";
  // Relies on the severities being consecutive integers from kDebug to kCritical. The
  // min-log-severity setter walks the same range, so the names listed here are the ones it
  // accepts, there in any letter case.
  for (int severity = LogSeverity::kDebug; severity <= LogSeverity::kCritical; ++severity) {
    text += std::string(" ") + LogSeverity::name(severity);
  }
  text +=
      "\n\nTimeouts should be specified in <number><unit> form with 'h', 'min', 's', 'ms', and "
      "'us' as the possible units, e.g. 100us, 3s, 2h.";
  text +=
      "\n\nSizes and bandwidths should be specified in <number><unit> form with 'B', 'KiB', "
      "'MiB' and 'GiB' as the possible units, e.g., 1B, 100MiB, 3GiB.";
  return text;
}

// Registers every group on the given handler, each setter bound to a field of the same record. The
// handler has to be this object's own optionsHandler_, because the prefetch-size alias parses
// through that member and must find its target there.
void ConfigurationProvider::addOptionDescriptions(Configuration& c, OptionsHandler& handler) {
  // The help lists the options in this order.
  addMasterOptions(c, handler);
  addReadOptions(c, handler);
  addQuotaAndLogOptions(c, handler);
  addTimeoutOptions(c, handler);
  addNameLookupOptions(c, handler);
  addWriteOptions(c, handler);
  addCacheOptions(c, handler);
  addPrefetchOptions(c, handler);
  addProgramOptions(c, handler);
  addSessionOptions(c, handler);
  addLockAndPermissionOptions(c, handler);
  addAccessAndStatisticsOptions(c, handler);
}

// Options for reaching and logging in to the master. The host has no default, so leaving it out is
// noticed by checkConfiguration as an empty string.
void ConfigurationProvider::addMasterOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(requiredOption("host", "name", "network address of QAR master host")
                  .shortForm('H')
                  .setter(Option::recipient(c.host)));
  // The field is a signed 32-bit integer, so values outside the port range can be stored;
  // checkConfiguration later refuses anything below 1 or above 65535.
  handler.add(requiredOption("port", "number", "port number of QAR master host")
                  .shortForm('P')
                  .defaultValue(option_defaults::kPort.text())
                  .setter(Option::recipient(c.port)));
  handler.add(requiredOption("user", "name", "user name for authentication to QAR master")
                  .shortForm('U')
                  .setter(Option::recipient(c.user)));
  // A password given here wins: getPassword returns at once when the field is not empty and then
  // opens no password file.
  handler.add(requiredOption("password", "secret",
                             "password for given user name for authentication to QAR master")
                  .shortForm('p')
                  .setter(Option::recipient(c.password)));
  // Only the path is stored during parsing. The file is opened by getPassword, after all checks
  // have passed.
  handler.add(requiredOption("password-file", "path",
                             "password file for given user name for authentication to QAR master")
                  .setter(Option::recipient(c.passwordFile)));
  handler.add(requiredOption("subfolder", "path", "define subfolder to mount as root on QAR master")
                  .shortForm('S')
                  .defaultValue(option_defaults::kSubfolder.text())
                  .setter(Option::recipient(c.subfolder)));
  handler.add(requiredOption("volume-name", "name", "the name of the mounted volume to be displayed")
                  .defaultValue("QAR")
                  .setter(Option::recipient(c.volumeName)));
  // The empty default is the signal for postprocessOptions to ask the system. A name given by the
  // user is kept whole, dots included, while a discovered one is cut at its first dot.
  handler.add(requiredOption("local-hostname", "hostname",
                             "the local hostname of the machine where the client runs. If not "
                             "given, QAR client will discover the hostname on its own.")
                  .defaultValue("")
                  .setter(Option::recipient(c.localHostname)));
  handler.add(yesNoOption("delayed-init", option_defaults::kDelayedInit.text(),
                          "allow to start client even if master cannot be reached")
                  .setter(Option::recipient(c.delayedInit)));
}

// Options that shape reading. The two list-valued ones have setters of their own, because one
// string fills two fields and the pair has to be checked together.
void ConfigurationProvider::addReadOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(
      Option()
          .longForm("double-read-ahead-threshold")
          .argument(Argument::kOptional)
          .argumentName("bandwidth")
          .defaultValue(option_defaults::kDoubleReadAheadThreshold.text())
          .help("the bandwidth (per second) which makes read-ahead two times bigger for a stream")
          .setter(Option::recipient(c.doubleReadAheadThreshold)));
  handler.add(requiredOption("read-window", "min:max|N",
                             "how many pending read requests should be maintained on each "
                             "chunkserver connection")
                  .defaultValue(option_defaults::kReadWindow.text())
                  .setter([&c](const std::string& value) {
                    // A single number fixes the window: "5" sets both ends to 5, while "2:8" gives
                    // a minimum of 2 and a maximum of 8.
                    if (value.find(':') == std::string::npos) {
                      c.minReadWindow = wellFormedIntFromString<uint32_t>(value);
                      c.maxReadWindow = wellFormedIntFromString<uint32_t>(value);
                    } else {
                      parseListItem(value, 2, 0, c.minReadWindow);
                      parseListItem(value, 2, 1, c.maxReadWindow);
                    }
                    // Equal ends pass, so the single-number form always does. "8:2" is refused
                    // here, and a maximum of zero is refused later by checkWorkableValues; a
                    // minimum of zero is allowed.
                    if (c.maxReadWindow < c.minReadWindow) {
                      throw ConfigurationException(
                          "minimum read window mustn't be greater than maximum");
                    }
                  }));
  // The first number is the exponent and the second the factor, whatever the
  // help text's letters suggest; the defaults depend on that order.
  handler.add(requiredOption("read-window-coefficients", "X:Y",
                             "read window for a stream is calculated as X * MB/s ^ Y where X and "
                             "Y are doubles")
                  .defaultValue(option_defaults::kReadWindowCoefficients.text())
                  .setter([&c](const std::string& value) {
                    // The third argument is the item's index counted from zero. With "0.5:30" the
                    // factor becomes 30 and the exponent 0.5.
                    parseListItem(value, 2, 1, c.readWindowFactor);
                    parseListItem(value, 2, 0, c.readWindowExponent);
                    // Zero is accepted for either number; only negative values are refused.
                    if (c.readWindowFactor < 0 || c.readWindowExponent < 0) {
                      throw ConfigurationException("expected 2 non-negative values");
                    }
                  }));
  handler.add(requiredOption("max-streams-per-descriptor", "number",
                             "how many sets of connections with chunk servers are allowed for a "
                             "single descriptor")
                  .defaultValue(option_defaults::kMaxStreamsPerDescriptor.text())
                  .setter(Option::recipient(c.maxStreamsPerDescriptor)));
  handler.add(requiredOption("read-requests-to-remember", "number",
                             "how many read requests to remember for each file to make "
                             "prefetching more accurate")
                  .defaultValue(option_defaults::kReadRequestsToRemember.text())
                  .setter(Option::recipient(c.readRequestsToRemember)));
}

// Options for quota display and logging. Most bind straight to a field; the severity is translated
// from a name to its number, which is what the record keeps.
void ConfigurationProvider::addQuotaAndLogOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(yesNoOption("show-quota", option_defaults::kShowQuota.text(),
                          "show quota information of the group owning the mounted directory "
                          "instead of the available/total system size")
                  .setter(Option::recipient(c.showQuota)));
  handler.add(yesNoOption("show-project-quota", option_defaults::kShowProjectQuota.text(),
                          "show quota information of the project assigned to the queried path "
                          "instead of the available/total system size")
                  .setter(Option::recipient(c.showProjectQuota)));
  handler.add(requiredOption("log-file", "filename",
                             "path to log file; `-' for standard error, `syslog' for system log")
                  .defaultValue("-")
                  .setter(Option::recipient(c.logFile)));
  handler.add(yesNoOption("log-microseconds", "no",
                          "use microsecond-precision timestamps in the log")
                  .setter(Option::recipient(c.logMicroseconds)));
  // The default goes through LogSeverity::name, so it is spelled exactly as the setter will
  // compare it and cannot drift from the list of names.
  handler.add(requiredOption("min-log-severity", "severity", "minimum log severity to be produced")
                  .defaultValue(LogSeverity::name(LogSeverity::kInfo))
                  .setter([&c](const std::string& value) {
                    std::string upper = value;
                    for (char& ch : upper) {
                      // The cast to unsigned char matters: toupper has undefined behaviour for
                      // negative values other than EOF, and a plain char holding a non-ASCII byte
                      // can be negative.
                      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    }
                    for (int s = LogSeverity::kDebug; s <= LogSeverity::kCritical; ++s) {
                      // The input was raised to upper case, so "info" and "INFO" compare alike.
                      // The first match stores the number and leaves the setter; falling out of
                      // the loop means the name is unknown.
                      if (upper == LogSeverity::name(s)) {
                        c.minLogSeverity = s;
                        return;
                      }
                    }
                    // Quotes the value as the user typed it, not the upper-case copy.
                    throw OptionsHandlerException("invalid log severity: " + value);
                  }));
  handler.add(requiredOption("oplog-file", "filename", "filename to write operations log to")
                  .setter(Option::recipient(c.oplogFile)));
  handler.add(requiredOption("event-file", "filename", "filename to write events log to")
                  .setter(Option::recipient(c.eventFile)));
}

// Durations are stored as microseconds. Zero or less is refused later for the master connect,
// request, hard read and write time-outs; the other durations in this group have no row in
// checkWorkableValues.
void ConfigurationProvider::addTimeoutOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(requiredOption("master-connect-timeout", "timeout",
                             "maximum time to wait for responses from master when connecting")
                  .defaultValue(option_defaults::kMasterConnectTimeout.text())
                  .setter(Option::recipient(c.masterConnectTimeout)));
  handler.add(requiredOption("request-timeout", "timeout", "maximum time to handle a request")
                  .shortForm('t')
                  .defaultValue(option_defaults::kRequestTimeout.text())
                  .setter(Option::recipient(c.requestTimeout)));
  handler.add(requiredOption("cs-connect-timeout", "timeout",
                             "maximum time to connect to a chunk server before triggering "
                             "SwiftRead")
                  .defaultValue(option_defaults::kCsConnectTimeout.text())
                  .setter(Option::recipient(c.csConnectTimeout)));
  handler.add(requiredOption("cs-read-timeout", "timeout",
                             "maximum time to read from a chunk server before triggering SwiftRead")
                  .defaultValue(option_defaults::kCsReadTimeout.text())
                  .setter(Option::recipient(c.csReadTimeout)));
  handler.add(requiredOption("cs-hard-read-timeout", "timeout",
                             "hard limit for waiting for data from a chunk server")
                  .defaultValue(option_defaults::kCsHardReadTimeout.text())
                  .setter(Option::recipient(c.csHardReadTimeout)));
  handler.add(requiredOption("cs-tcp-rto", "timeout",
                             "minimum TCP re-transmission timeout used by QAR servers")
                  .defaultValue(option_defaults::kCsTcpRto.text())
                  .setter(Option::recipient(c.csTcpRto)));
  handler.add(requiredOption("cs-write-timeout", "timeout",
                             "maximum time to wait for a chunk server to acknowledge storing a "
                             "block of data")
                  .defaultValue(option_defaults::kCsWriteTimeout.text())
                  .setter(Option::recipient(c.csWriteTimeout)));
  handler.add(requiredOption("cs-write-stall-threshold", "timeout",
                             "max time of writeback with no progress which is considered normal")
                  .defaultValue(option_defaults::kCsWriteStallThreshold.text())
                  .setter(Option::recipient(c.csWriteStallThreshold)));
  handler.add(requiredOption("max-swift-read-connections-per-second", "number",
                             "how many TCP connections per second can be created due to SwiftRead")
                  .defaultValue(option_defaults::kMaxSwiftReadConnectionsPerSecond.text())
                  .setter(Option::recipient(c.maxSwiftReadConnectionsPerSecond)));
  handler.add(requiredOption("max-swift-read-connections-burst", "number",
                             "max burst of TCP connections created due to SwiftRead")
                  .defaultValue(option_defaults::kMaxSwiftReadConnectionsBurst.text())
                  .setter(Option::recipient(c.maxSwiftReadConnectionsBurst)));
}

// Two of these options do not own a field but share registrationFlags, each naming its bit. The
// read-only and fail-open options, registered in addAccessAndStatisticsOptions, use the same word.
// If each setter changes just its own bit, the defaults yes, no, yes, no for bits 0x02, 0x04, 0x08
// and 0x10 give 0x0A.
void ConfigurationProvider::addNameLookupOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(yesNoOption("case-insensitive-lookup", option_defaults::kCaseInsensitiveLookup.text(),
                          "ask server to ignore case when performing lookup operations")
                  .setter(Option::recipient(c.caseInsensitiveLookup)));
  handler.add(yesNoOption("precomposed-utf8-lookup", "yes",
                          "ask server to try both the path sent by the client and its precomposed "
                          "normal form")
                  .setter(Option::recipient(c.registrationFlags,
                                            kRegistrationFlagPrecomposedUtf8Lookup)));
  handler.add(yesNoOption("decomposed-utf8-lookup", "no",
                          "ask server to try both the path sent by the client and its decomposed "
                          "normal form")
                  .setter(Option::recipient(c.registrationFlags,
                                            kRegistrationFlagDecomposedUtf8Lookup)));
}

// Options for write buffers, flushing and connection use. Several have limits that
// checkWorkableValues applies after parsing, so a value that parses here can still stop the
// start-up.
void ConfigurationProvider::addWriteOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(yesNoOption("flush-on-close", "no",
                          "whether write buffers should be flushed synchronously when a file is "
                          "closed")
                  .setter(Option::recipient(c.flushOnClose)));
  handler.add(requiredOption("socket-buffer-size", "size",
                             "the size of socket buffers; set 0B to use system default")
                  .defaultValue(option_defaults::kSocketBufferSize.text())
                  .setter(Option::recipient(c.socketBufferSize)));
  // Must hold at least one block of kQarBlockSize bytes. The check comes later, in
  // checkWorkableValues, because the setter only converts and stores.
  handler.add(requiredOption("write-buffers-max-size", "size",
                             "the maximum amount of data which can be kept in write buffers")
                  .defaultValue(option_defaults::kWriteBuffersMaxSize.text())
                  .setter(Option::recipient(c.writeBuffersMaxSize)));
  handler.add(requiredOption("write-buffers-inode-size-soft-limit", "size",
                             "the amount of data that is usually used for a single node in the "
                             "write buffers")
                  .defaultValue(option_defaults::kWriteBuffersInodeSizeSoftLimit.text())
                  .setter(Option::recipient(c.writeBuffersInodeSizeSoftLimit)));
  handler.add(requiredOption("recent-writes-cache-size", "size",
                             "max size of recent writes cache for a single file")
                  .defaultValue(option_defaults::kRecentWritesCacheSize.text())
                  .setter(Option::recipient(c.recentWritesCacheSize)));
  // Zero is refused later, since then no inode could ever be flushed.
  handler.add(requiredOption("write-buffers-max-flushed-inodes", "number",
                             "the maximum number of inodes in flush mode to be kept in write "
                             "buffers")
                  .defaultValue(option_defaults::kWriteBuffersMaxFlushedInodes.text())
                  .setter(Option::recipient(c.writeBuffersMaxFlushedInodes)));
  // The accepted range is 1 to kMaxServiceThreads, both ends included; checkWorkableValues has one
  // row for each end.
  handler.add(requiredOption("writeback-threads", "number",
                             "the number of threads which flush data from write buffers to "
                             "chunkservers")
                  .defaultValue(option_defaults::kWritebackThreads.text())
                  .setter(Option::recipient(c.writebackThreads)));
  handler.add(requiredOption("max-conn-per-send-thread", "number",
                             "max connections that a data sending thread can be given")
                  .defaultValue(option_defaults::kMaxConnPerSendThread.text())
                  .setter(Option::recipient(c.maxConnPerSendThread)));
  handler.add(requiredOption("min-send-threads-per-writeback-thread", "number",
                             "minimum number of data sending threads for one writeback worker")
                  .defaultValue(option_defaults::kMinSendThreadsPerWritebackThread.text())
                  .setter(Option::recipient(c.minSendThreadsPerWritebackThread)));
  handler.add(requiredOption("write-window", "number",
                             "the number of stripes which can be written to chunkservers before "
                             "receiving any response")
                  .defaultValue(option_defaults::kWriteWindow.text())
                  .setter(Option::recipient(c.writeWindow)));
  handler.add(requiredOption("residual-memory-size", "size",
                             "the maximum amount of memory in unused data blocks which the client "
                             "can keep allocated")
                  .defaultValue(option_defaults::kResidualMemorySize.text())
                  .setter(Option::recipient(c.residualMemorySize)));
  // The target is an atomic because this setting, like the registration flags, can change while
  // other threads read it.
  handler.add(yesNoOption("check-read-crc", "yes", "validate the CRC checksum of read data")
                  .setter(Option::recipient(c.checkReadCrc)));
  handler.add(requiredOption("write-retry-timeout", "timeout",
                             "maximum time to retry failed write operations")
                  .defaultValue(option_defaults::kWriteRetryTimeout.text())
                  .setter(Option::recipient(c.writeRetryTimeout)));
}

// Options for the metadata caches. None of these time-outs has a row in checkWorkableValues, so a
// zero that the parser takes is passed on as it is.
void ConfigurationProvider::addCacheOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(requiredOption("file-attributes-cache-timeout", "timeout",
                             "maximum time to cache file attributes")
                  .defaultValue(option_defaults::kFileAttributesCacheTimeout.text())
                  .setter(Option::recipient(c.fileAttributesCacheTimeout)));
  handler.add(requiredOption("negative-lookup-cache-timeout", "timeout",
                             "maximum time to keep negative lookup cache entries")
                  .defaultValue(option_defaults::kNegativeLookupCacheTimeout.text())
                  .setter(Option::recipient(c.negativeLookupCacheTimeout)));
  handler.add(requiredOption("symlink-cache-timeout", "timeout",
                             "maximum time to cache symlink targets")
                  .defaultValue(option_defaults::kSymlinkCacheTimeout.text())
                  .setter(Option::recipient(c.symlinkCacheTimeout)));
  handler.add(yesNoOption("autocache-apple-double", option_defaults::kAutocacheAppleDouble.text(),
                          "whether Apple Double files should be added to negative cache when "
                          "reading directory")
                  .setter(Option::recipient(c.autocacheAppleDouble)));
  handler.add(yesNoOption("cache-acls", option_defaults::kCacheAcls.text(), "use cache of access control lists")
                  .setter(Option::recipient(c.cacheAcls)));
  handler.add(requiredOption("statfs-cache-timeout", "timeout",
                             "maximum time to cache file system statistics")
                  .defaultValue(option_defaults::kStatfsCacheTimeout.text())
                  .setter(Option::recipient(c.statfsCacheTimeout)));
  handler.add(requiredOption("xattr-cache-timeout", "timeout",
                             "maximum time to cache extended attributes")
                  .defaultValue(option_defaults::kXattrCacheTimeout.text())
                  .setter(Option::recipient(c.xattrCacheTimeout)));
  handler.add(yesNoOption("directory-size-summary", "yes",
                          "show directory size as total number of GiB occupied by the subtree")
                  .setter(Option::recipient(c.directorySizeSummary)));
}

// Options for reading ahead within a file and across files with related names. Two setters here do
// more than store a value: the prefetch-size alias parses again, and the pattern setter also
// switches on sorting.
void ConfigurationProvider::addPrefetchOptions(Configuration& c, OptionsHandler& handler) {
  // Bounded above by kMaxServiceThreads but not below, so zero threads is an accepted setting,
  // unlike for writeback-threads.
  handler.add(requiredOption("stripe-prefetch-threads", "number",
                             "number of worker threads for stripe prefetching")
                  .defaultValue(option_defaults::kStripePrefetchThreads.text())
                  .setter(Option::recipient(c.stripePrefetchThreads)));
  handler.add(requiredOption("prefetch-files", "num",
                             "number of files to prefetch based on file name sequences")
                  .defaultValue(option_defaults::kPrefetchFiles.text())
                  .setter(Option::recipient(c.prefetchFiles)));
  handler.add(requiredOption("prefetch-min-request-size", "size",
                             "the minimum amount of data to be prefetched in each prefetch request")
                  .defaultValue(option_defaults::kPrefetchMinRequestSize.text())
                  .setter(Option::recipient(c.prefetchMinRequestSize)));
  handler.add(requiredOption("prefetch-max-request-size", "size",
                             "the maximum amount of data which can be requested for prefetching "
                             "for one file")
                  .defaultValue(option_defaults::kPrefetchMaxRequestSize.text())
                  .setter(Option::recipient(c.prefetchMaxRequestSize)));
  // Hidden from the normal help and registered without a default, since a default of its own could
  // compete with the one of the option it stands for.
  handler.add(requiredOption("prefetch-size", "size",
                             "an alias for --prefetch-max-request-size for backward compatibility")
                  .hidden(true)
                  .setter([this](const std::string& value) {
                    // Hands the value on under the main option's name, so it gets the same
                    // conversion and errors and lands in prefetchMaxRequestSize. Name and value
                    // are separate elements, as they would be on a command line. The call
                    // re-enters the handler from inside one of its own setters, so a change to
                    // parse must keep nested calls working.
                    optionsHandler_.parse({"--prefetch-max-request-size", value});
                  }));
  handler.add(requiredOption("prefetch-min-s3-request-size", "size",
                             "minimum size of S3 GetObject requests used for prefetching")
                  .defaultValue(option_defaults::kPrefetchMinS3RequestSize.text())
                  .setter(Option::recipient(c.prefetchMinS3RequestSize)));
  handler.add(requiredOption("prefetch-patterns", "/pattern_1/.../pattern_k/",
                             "patterns for which filename-based prefetching is allowed; implies "
                             "--sort-readdir if not empty")
                  .defaultValue(option_defaults::kPrefetchPatterns.text())
                  .setter([&c](const std::string& value) {
                    // Builds a predictor only to learn whether the patterns are valid and whether
                    // there are any, then discards it. The record keeps the text itself.
                    bool hasPatterns = false;
                    try {
                      hasPatterns = !PathSequencePredictor(value).empty();
                    } catch (const Exception& e) {
                      // Turned into the handler's own exception type, with the cause attached, so
                      // a bad pattern is reported like any other bad option value.
                      throw OptionsHandlerException("invalid prefetch patterns", e);
                    }
                    // Reached only for valid patterns; after a failure the field keeps its former
                    // value.
                    c.prefetchPatterns = value;
                    if (hasPatterns) {
                      // Directory entries have to come in a stable order for name sequences to be
                      // useful. This setter only switches sorting on; the sort-readdir option
                      // writes the same field, so whichever setter runs last decides.
                      c.sortReaddir = true;
                    }
                  }));
  handler.add(yesNoOption("prefetch-eagerly", option_defaults::kPrefetchEagerly.text(),
                          "eagerly prefetch data for next files in sequences")
                  .setter(Option::recipient(c.prefetchEagerly)));
  handler.add(yesNoOption("sort-readdir", option_defaults::kSortReaddir.text(),
                          "sort results of readdir requests alphabetically")
                  .setter(Option::recipient(c.sortReaddir)));
}

// Options about the program itself. Help and version share the action field, so if both are given
// the setter that runs last decides. The field is zero, kActionRun, in a value-initialised record,
// so a normal start needs no option here.
void ConfigurationProvider::addProgramOptions(Configuration& c, OptionsHandler& handler) {
  // With the action changed, neither a mount point nor a host is required and no password is read,
  // so the option works alone on the command line.
  handler.add(flagOption("help", "print this help message and stop")
                  .shortForm('h')
                  .setter([&c](const std::string&) { c.action = kActionHelp; }));
  handler.add(flagOption("hidden-options", "with -h or --help, also prints hidden options")
                  .hidden(true)
                  .setter(Option::recipient(c.hiddenOptions)));
  handler.add(flagOption("version", "print the version information")
                  .shortForm('v')
                  .setter([&c](const std::string&) { c.action = kActionVersion; }));
}

// Options for the session with the master: TLS, Kerberos, the proxy, periodic reports and change
// notifications. Conditions between them, such as TLS needing a CA, are left to
// checkConfiguration, because the options may arrive in any order.
void ConfigurationProvider::addSessionOptions(Configuration& c, OptionsHandler& handler) {
  handler.add(yesNoOption("tls", option_defaults::kTls.text(), "send the authentication information over TLS")
                  .setter(Option::recipient(c.useTls)));
  handler.add(requiredOption("tls-ca-file", "filename",
                             "file of trusted CAs to use during TLS authentication")
                  .setter(Option::recipient(c.tlsCaFile)));
  handler.add(requiredOption("tls-ca-dir", "dirname",
                             "directory of trusted CAs to use during TLS authentication")
                  .setter(Option::recipient(c.tlsCaDir)));
  // The empty setter accepts the value and drops it, so command lines that still carry the option
  // keep parsing.
  handler.add(requiredOption("limitGroup", "group",
                             "This option is ignored; preserved for compatibility only")
                  .setter([](const std::string&) {}));
  handler.add(yesNoOption("master-proxy", "no",
                          "enable the master proxy to communicate with qar-tools; only works "
                          "properly if use_ino is passed as a FUSE option")
                  .setter(Option::recipient(c.masterProxy)));
  // The field is a std::optional and there is no default, so it stays without a value unless the
  // option is given. That keeps "not given" apart from an empty path.
  handler.add(requiredOption("master-proxy-unix-socket-dir", "path",
                             "use a Unix domain socket in a given directory instead of TCP for "
                             "connections from qar-tools when master proxy is enabled")
                  .setter(Option::recipient(c.masterProxyUnixSocketDir)));
  handler.add(requiredOption("master-proxy-unix-socket-mode", "octal-mode",
                             "permissions for the master proxy's Unix socket")
                  .defaultValue(option_defaults::kMasterProxyUnixSocketMode.text())
                  .setter([&c](const std::string& value) {
                    c.masterProxyUnixSocketMode = parsePermissions(value);
                  }));
  handler.add(requiredOption("closed-files-interval", "timeout",
                             "interval between reporting closed files to master server")
                  .defaultValue(option_defaults::kClosedFilesInterval.text())
                  .setter(Option::recipient(c.closedFilesInterval)));
  handler.add(requiredOption("locks-held-interval", "timeout",
                             "interval between reporting locked files to master server")
                  .defaultValue(option_defaults::kLocksHeldInterval.text())
                  .setter(Option::recipient(c.locksHeldInterval)));
  handler.add(yesNoOption("keep-retrying-auth", option_defaults::kKeepRetryingAuth.text(),
                          "while reconnecting, keep retrying to authenticate indefinitely")
                  .setter(Option::recipient(c.keepRetryingAuth)));
  // Required only together with the kerberos option, which checkConfiguration verifies once both
  // are known.
  handler.add(requiredOption("master-netbios-name", "hostname",
                             "NetBIOS name of the master server; required for Kerberos/AD "
                             "authentication")
                  .setter(Option::recipient(c.masterNetbiosName)));
  handler.add(yesNoOption("kerberos", option_defaults::kKerberos.text(), "authenticate using Kerberos/AD")
                  .setter(Option::recipient(c.useKerberos)));
  handler.add(yesNoOption("metawatch", option_defaults::kMetawatch.text(),
                          "enable notifications about external metadata changes")
                  .setter(Option::recipient(c.metawatchEnabled)));
  // The separator is chosen from the value itself, a colon taking precedence over a comma;
  // parseMetawatchEvents turns the names into the bit mask.
  handler.add(requiredOption("metawatch-events", "event1,event2,...",
                             "events to request notifications for; comma- or colon-separated list")
                  .defaultValue("create,delete,metafile")
                  .setter([&c](const std::string& value) {
                    c.metawatchEvents = parseMetawatchEvents(value);
                  }));
}

// Options for chunk and file locks and for the least permissions of new files and directories. The
// permission strings go through parsePermissions instead of the ordinary number conversion,
// because they are octal.
void ConfigurationProvider::addLockAndPermissionOptions(Configuration& c, OptionsHandler& handler) {
  // Anything below 12us is refused later: a twelfth of this time is the idle wait of the writeback
  // workers, and in whole microseconds 11 / 12 is 0.
  handler.add(requiredOption("max-chunk-lock-time", "timeout",
                             "the maximum time a chunk lock can be held; also the maximum time the "
                             "master can be not notified about file size changes")
                  .defaultValue(option_defaults::kMaxChunkLockTime.text())
                  .setter(Option::recipient(c.maxChunkLockTime)));
  handler.add(requiredOption("file-lock-timeout", "timeout",
                             "maximum time a process will block waiting for a file lock")
                  .defaultValue(option_defaults::kFileLockTimeout.text())
                  .setter(Option::recipient(c.fileLockTimeout)));
  // These two take a required value, unlike the other yes|no options.
  handler.add(requiredOption("enable-distributed-file-range-locks", "yes|no",
                             "enables distributed file range locking")
                  .defaultValue(option_defaults::kEnableDistributedFileRangeLocks.text())
                  .setter(Option::recipient(c.enableDistributedFileRangeLocks)));
  handler.add(requiredOption("synchronize-files-with-locked-range", "yes|no",
                             "enables automatic synchronization on locking and unlocking a file "
                             "range")
                  .defaultValue(option_defaults::kSynchronizeFilesWithLockedRange.text())
                  .setter(Option::recipient(c.synchronizeFilesWithLockedRange)));
  handler.add(yesNoOption("obey-mandatory-range-locks", option_defaults::kObeyMandatoryRangeLocks.text(),
                          "enables obeying mandatory byte range locks")
                  .setter(Option::recipient(c.obeyMandatoryRangeLocks)));
  // The default 0660 means read and write for owner and group; read as a decimal number it would
  // set quite different bits.
  handler.add(requiredOption("minimal-file-permissions", "octal-mode",
                             "make newly created files have at least the given permissions")
                  .defaultValue("0660")
                  .setter([&c](const std::string& value) {
                    c.minimalFilePermissions = parsePermissions(value);
                  }));
  // The default 0770 adds the execute bit for owner and group, which directories need in order to
  // be entered.
  handler.add(requiredOption("minimal-directory-permissions", "octal-mode",
                             "make newly created directories have at least the given permissions")
                  .defaultValue("0770")
                  .setter([&c](const std::string& value) {
                    c.minimalDirectoryPermissions = parsePermissions(value);
                  }));
}

// Path blocking, the remaining registration flags, histogram sizes and object storage. The
// histogram values are checked after parsing, since zero or a huge count would only do damage once
// the histograms are created.
void ConfigurationProvider::addAccessAndStatisticsOptions(Configuration& c, OptionsHandler& handler) {
  // Described by hand, because its optional argument is a list of paths and fits neither the
  // yes|no helper nor the one for required values.
  handler.add(Option()
                  .longForm("block-files")
                  .argument(Argument::kOptional)
                  .argumentName("path1:...:pathN")
                  .defaultValue("")
                  .help("colon-separated list of paths for which any access is blocked")
                  .setter([&c](const std::string& value) { c.blockFiles = parseBlockFiles(value); }));
  // Stored as bit 0x08 of registrationFlags, the word that is sent to the master with the session
  // registration.
  handler.add(yesNoOption("fail-open-when-no-chunkservers", "yes",
                          "ask the metadata server to fail mknod and opening for writing when not "
                          "enough chunkservers are available")
                  .setter(Option::recipient(c.registrationFlags,
                                            kRegistrationFlagFailOpenWhenNoChunkservers)));
  handler.add(yesNoOption("read-only", "no",
                          "mount the filesystem read-only; consider using -o ro for full-fledged "
                          "read-only mount")
                  .setter(Option::recipient(c.registrationFlags, kRegistrationFlagReadOnly)));
  handler.add(requiredOption("histogram-bucket-size", "duration",
                             "size of buckets in histograms in stats")
                  .defaultValue(option_defaults::kHistogramBucketSize.text())
                  .setter(Option::recipient(c.histogramBucketSize)));
  handler.add(requiredOption("histogram-bucket-count", "count",
                             "number of buckets in histograms in stats")
                  .defaultValue(option_defaults::kHistogramBucketCount.text())
                  .setter(Option::recipient(c.histogramBucketCount)));
  handler.add(requiredOption("object-storage-credentials-prefetch-period", "duration",
                             "prefetch fresh object storage credentials if the current ones will "
                             "expire sooner than the provided value")
                  .defaultValue(option_defaults::kObjectStorageCredentialsPrefetchPeriod.text())
                  .setter(Option::recipient(c.objectStorageCredentialsPrefetchPeriod)));
  handler.add(yesNoOption("object-storage-debug", "no",
                          "put more logs from accessing object storage data into the client log")
                  .hidden(true)
                  .setter(Option::recipient(c.objectStorageDebug)));
}

// Fills in the host name when the user gave none. The system's answer may be fully qualified, and
// only the part before the first dot is kept.
void ConfigurationProvider::postprocessOptions(Configuration& configuration) {
  if (!configuration.localHostname.empty()) {
    return;
  }
  try {
    configuration.localHostname = localHostname(nullptr);
  } catch (const OsException& e) {
    // Rethrown with the name of the option that avoids the lookup, so the user has a way forward;
    // the system's own reason stays at the end.
    throw Exception(std::string("Unable to retrieve local hostname; specify it ") +
                    "in the --local-hostname parameter: " + e.what());
  }
  // A limit of 1 cuts at the first dot only: "a.b.c" gives "a" and "b.c", and "a" is kept. Empty
  // pieces are not dropped, so a name ending in a dot still gives two pieces and loses the dot.
  auto pieces = tokenize(configuration.localHostname, ".", OmitEmptyTokens::kNo, 1);
  // A name without a dot comes back as a single piece and is left as it is.
  if (pieces.size() == 2) {
    configuration.localHostname = pieces[0];
  }
}

namespace {

// A value the parser takes but with which the client could not serve: no thread to write back, a
// write buffer smaller than one block (the pool counts whole blocks, so nothing would ever be
// admitted), no inode allowed to flush, no read in flight, a time-out that expires before any
// answer can come, or a chunk lock time whose twelfth (the idle writeback workers' wait) is zero, so
// that every idle worker spins on the write cache's lock. Above: thread pools started whole at
// start-up, where a count in the tens of thousands takes the machine's thread limit (the client
// aborted, or came up unable to serve a call). Each row names the option, whether the value is
// outside its range, and the range's end it passed.
struct WorkableBound {
  const char* option;
  bool outside;
  // A std::string, unlike the option name, because the text for the thread limit is put together
  // at run time.
  std::string requirement;
};

// Goes through the rows in order and throws for the first one outside its range, so a user with
// several bad values sees them one at a time. Adding a limit means adding a row.
void checkWorkableValues(const Configuration& c) {
  // Compared with <= in the rows, so negative durations are refused along with zero.
  const std::chrono::microseconds noTime{0};
  const std::string mostThreads = "must not exceed " + std::to_string(kMaxServiceThreads);
  // Every condition is evaluated while the table is built, before the loop looks at any of them,
  // so a condition must be valid to compute whatever the other values are. An option with two
  // limits takes two rows, as writeback-threads does, so that the message names the end that was
  // passed.
  const WorkableBound rows[] = {
      {"--read-window", c.maxReadWindow < 1, "must be at least 1"},
      {"--master-connect-timeout", c.masterConnectTimeout <= noTime, "must be at least 1us"},
      {"--request-timeout", c.requestTimeout <= noTime, "must be at least 1us"},
      {"--cs-hard-read-timeout", c.csHardReadTimeout <= noTime, "must be at least 1us"},
      {"--cs-write-timeout", c.csWriteTimeout <= noTime, "must be at least 1us"},
      {"--write-buffers-max-size", c.writeBuffersMaxSize.count() < kQarBlockSize, "must be at least 64KiB"},
      {"--write-buffers-max-flushed-inodes", c.writeBuffersMaxFlushedInodes < 1, "must be at least 1"},
      {"--writeback-threads", c.writebackThreads < 1, "must be at least 1"},
      {"--writeback-threads", c.writebackThreads > kMaxServiceThreads, mostThreads},
      {"--stripe-prefetch-threads", c.stripePrefetchThreads > kMaxServiceThreads, mostThreads},
      {"--max-chunk-lock-time", c.maxChunkLockTime < std::chrono::microseconds(12), "must be at least 12us"},
  };
  for (const WorkableBound& row : rows) {
    if (row.outside) throw ConfigurationException(std::string(row.option) + " " + row.requirement);
  }
}

}  // namespace

// Checks what single setters cannot: required values, options that need each other, and workable
// ranges. It changes nothing and stops at the first problem. For help and version it returns at
// once, so those work with an otherwise incomplete command line.
void ConfigurationProvider::checkConfiguration(const Configuration& configuration) const {
  if (configuration.action != kActionRun) {
    return;
  }
  if (configuration.host.empty()) {
    throw Exception("host not set");
  }
  // Also catches zero and negative numbers, which the signed field can hold.
  if (configuration.port < 1 || configuration.port > 65535) {
    throw Exception("invalid port value: " + std::to_string(configuration.port));
  }
  // The service name for the login is built from this NetBIOS name, so Kerberos without it could
  // not address the master.
  if (configuration.useKerberos && configuration.masterNetbiosName.empty()) {
    throw Exception("Kerberos authentication requires the master server NetBIOS name");
  }
  // Without a CA the master's certificate cannot be checked, and every login would fail on it.
  if (configuration.useTls && configuration.tlsCaFile.empty() && configuration.tlsCaDir.empty()) {
    throw Exception("TLS authentication requires --tls-ca-file or --tls-ca-dir");
  }
  // Runs after the required options are known to be present, so a missing host is reported ahead
  // of an unworkable number.
  checkWorkableValues(configuration);
  // A zero width would divide by zero and a zero count would leave no bucket
  // to count in once the request histograms are created.
  if (configuration.histogramBucketSize.count() == 0) {
    throw Exception("histogram bucket size must be greater than 0");
  }
  if (configuration.histogramBucketCount == 0) {
    throw Exception("histogram bucket count must be greater than 0");
  }
  // Every bucket of the four histograms becomes a named counter when the
  // first request is timed; an absurd count would exhaust memory there.
  if (configuration.histogramBucketCount > kMaxHistogramBucketCount) {
    // The limit itself is allowed; the first refused count is kMaxHistogramBucketCount + 1.
    throw Exception("histogram bucket count must not exceed " +
                    std::to_string(kMaxHistogramBucketCount));
  }
}

namespace {

// The same message as for a file that cannot be opened; a `reason` taken from errno is made before
// close can change it.
[[noreturn]] void closeAndThrowOpeningPasswordFile(int descriptor, const std::string& path, const std::string& reason) {
  ::close(descriptor);
  throw Exception("error opening password file '" + path + "': " + reason);
}

// Reads the whole file in blocks of 4096 bytes, up to a fixed limit. Ownership of the descriptor
// moves with fdopen: if that fails, the helper above closes the descriptor, and once it succeeds
// fclose closes stream and descriptor together. Line ends are kept here and stripped by
// getPassword.
std::string readPasswordFile(const std::string& path) {
  const int descriptor = openPasswordFile(path);
  FILE* file = ::fdopen(descriptor, "r");
  if (file == nullptr) {
    closeAndThrowOpeningPasswordFile(descriptor, path, std::strerror(errno));
  }
  std::string content;
  char buffer[4096];
  bool failed = false;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof(buffer), file);
    // Appends by length, so a zero byte in the file does not cut the content short.
    content.append(buffer, n);
    // Checked after each block, so at most one buffer beyond the limit is ever held. A file of
    // exactly kMaxPasswordFileSize bytes passes.
    if (content.size() > kMaxPasswordFileSize) {
      failed = true;  // refuse rather than read an unbounded stream into memory
      break;
    }
    // A short count means end of file or an error, and only ferror tells them apart. A file of
    // exactly 4096 bytes takes a second round, which reads nothing and ends the loop.
    if (n < sizeof(buffer)) {
      failed = std::ferror(file) != 0;
      break;
    }
  }
  // Made before fclose, which may change errno. The text is used only when failed is set; a file
  // that is too long needs its own wording, because errno says nothing about it.
  const std::string reason = content.size() > kMaxPasswordFileSize
                                 ? "longer than " + std::to_string(kMaxPasswordFileSize) + " bytes"
                                 : std::strerror(errno);
  // Closed before the throw, so the error path does not leak the stream.
  std::fclose(file);
  if (failed) {
    throw Exception("error reading password file '" + path + "': " + reason);
  }
  return content;
}

}  // namespace

// Settles the password in a fixed order: the one from the command line, then the password file,
// then a line from standard input. Kerberos skips the last of these but not the file, which is
// still read when one is named.
void ConfigurationProvider::getPassword(Configuration& configuration) {
  if (configuration.action != kActionRun || !configuration.password.empty()) {
    return;
  }
  std::string password;
  if (configuration.passwordFile.empty()) {
    if (configuration.useKerberos) {
      // A Kerberos login uses the user's ticket, so waiting for a password on standard input would
      // block the start for nothing.
      return;
    }
    // When the input ends without a line, the password is empty and the start goes on; nothing
    // here refuses an empty password.
    if (!std::getline(std::cin, password)) {
      password.clear();
    }
  } else {
    password = readPasswordFile(configuration.passwordFile);
  }
  // Removes all line ends at the end, so "abc\r\n" and "abc\n\n" both give "abc". Spaces and line
  // breaks inside the text belong to the password and stay.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  configuration.password = password;
}

// Expects exactly one positional argument, the mount point. It runs before the checks, so a
// missing mount point is reported ahead of a missing host.
void ConfigurationProvider::handleNonOptionArguments(Configuration& configuration,
                                                     const std::vector<std::string>& arguments) {
  if (configuration.action != kActionRun) {
    return;
  }
  if (arguments.empty()) {
    throw ConfigurationException("mount point argument not provided");
  }
  if (arguments.size() > 1) {
    // Names only the first extra argument; the dots stand for any that follow.
    throw ConfigurationException("superfluous arguments: " + arguments[1] + " ...");
  }
  configuration.mountPoint = arguments[0];
}

}  // namespace qar
