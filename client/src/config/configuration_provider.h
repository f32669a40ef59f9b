// Turns a command line into a filled and checked configuration record.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "qar_common/core/options_handler.h"

namespace qar {

// Runs the fixed start-up sequence over a configuration record: register the
// options (applying their defaults), parse, take the positional arguments,
// complete environment-dependent values, check, obtain the password. Each step
// is virtual so that the FUSE client's provider can extend it.
//
// Owns its `OptionsHandler`, whose setters keep references to the record and
// to this provider: neither may move while options are parsed. Start-up
// thread only. Throws `Exception` (checks, password, host name),
// `ConfigurationException` (positional arguments) and the parser's
// `OptionsHandlerException`.
class ConfigurationProvider {
 public:
  ConfigurationProvider();
  virtual ~ConfigurationProvider();

  ConfigurationProvider(const ConfigurationProvider&) = delete;
  ConfigurationProvider& operator=(const ConfigurationProvider&) = delete;

  const std::string& getExecutableName() const { return executableName_; }

  // Fills a value-initialised `configuration` from the argument vector.
  void prepareConfiguration(int argc, const char* const* argv, Configuration& configuration);

  std::string getHelpMessage(bool showHiddenOptions) const;
  // The short forms of the registered options that take a value (for scrubPasswordArguments).
  std::string shortFormsWithValues() const { return optionsHandler_.shortFormsWithValues(); }
  std::string getHelpMessageCommon(bool showHiddenOptions) const;

  virtual void addOptionDescriptions(Configuration& configuration, OptionsHandler& handler);
  virtual void postprocessOptions(Configuration& configuration);
  virtual void checkConfiguration(const Configuration& configuration) const;
  virtual void getPassword(Configuration& configuration);
  virtual void handleNonOptionArguments(Configuration& configuration,
                                        const std::vector<std::string>& arguments);

 protected:
  OptionsHandler& optionsHandler() { return optionsHandler_; }

  // Shorthands for the shapes that almost every row of the option table takes.
  static OptionsHandler::OptionDescription requiredOption(const std::string& longForm,
                                                          const std::string& argumentName,
                                                          const std::string& help);
  static OptionsHandler::OptionDescription yesNoOption(const std::string& longForm,
                                                       const std::string& defaultValue,
                                                       const std::string& help);
  static OptionsHandler::OptionDescription flagOption(const std::string& longForm,
                                                      const std::string& help);

 private:
  // The groups of addOptionDescriptions, in its order.
  // The master to mount from, its user and the volume.
  static void addMasterOptions(Configuration& c, OptionsHandler& handler);
  // Reading from chunkservers: read-ahead and read windows.
  static void addReadOptions(Configuration& c, OptionsHandler& handler);
  // The quotas shown and the logs written.
  static void addQuotaAndLogOptions(Configuration& c, OptionsHandler& handler);
  // The time-outs of the master and chunkserver connections.
  static void addTimeoutOptions(Configuration& c, OptionsHandler& handler);
  // How names are looked up.
  static void addNameLookupOptions(Configuration& c, OptionsHandler& handler);
  // Writing: buffers, write-back threads and windows, and the check of read data.
  static void addWriteOptions(Configuration& c, OptionsHandler& handler);
  // The metadata caches.
  static void addCacheOptions(Configuration& c, OptionsHandler& handler);
  // Prefetching, and the order of listings.
  void addPrefetchOptions(Configuration& c, OptionsHandler& handler);
  // What the program prints instead of mounting.
  static void addProgramOptions(Configuration& c, OptionsHandler& handler);
  // The master session: TLS, QoS group, master proxy, reports, authentication and change notifications.
  static void addSessionOptions(Configuration& c, OptionsHandler& handler);
  // Locks and the least permissions.
  static void addLockAndPermissionOptions(Configuration& c, OptionsHandler& handler);
  // What the mount refuses or allows, statistics and object storage.
  static void addAccessAndStatisticsOptions(Configuration& c, OptionsHandler& handler);

  OptionsHandler optionsHandler_;
  std::string executableName_;
};

// Reads a ':'- or ','-separated list of event names into a bit set.
// Throws `ConfigurationException` for an unknown name.
uint16_t parseMetawatchEvents(const std::string& value);

// Reads the `--block-files` list into normalised absolute paths.
// Throws `ConfigurationException` for a path naming the root directory.
std::set<std::string> parseBlockFiles(const std::string& value);

// Reads at most this many bytes of a password file; a longer file is refused.
constexpr size_t kMaxPasswordFileSize = 64 * 1024;

// The largest `--histogram-bucket-count` the checks accept.
constexpr uint64_t kMaxHistogramBucketCount = 10000;
// The most threads one of the client's pools (write-back, stripe prefetch) may be given.
constexpr uint32_t kMaxServiceThreads = 256;

}  // namespace qar
