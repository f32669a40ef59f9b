// The configuration provider of the FUSE client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/configuration_provider.h"
#include "mount/unix_configuration.h"

namespace qar {

// Builds a `UnixConfiguration` and, beside it, the argument list handed to
// the FUSE library: the program name, the "-o" options and the positional
// arguments.
//
// Owns the FUSE argument list. Start-up thread only. Throws what
// `ConfigurationProvider` throws, and `ConfigurationException` for a missing
// or malformed mount point, an unreadable working directory or an overlong
// socket directory.
class UnixConfigurationProvider : public ConfigurationProvider {
 public:
  UnixConfigurationProvider();
  ~UnixConfigurationProvider() override;

  // A new record, filled and checked; nothing is returned on failure.
  std::unique_ptr<UnixConfiguration> handleOptions(int argc, const char* const* argv);

  const std::vector<std::string>& fuseArguments() const { return fuseArguments_; }

  // Removes every "-o" pair whose option has the same name (the part before
  // the first '=') as `option`.
  void removeFuseOption(const std::string& option);

  void addOptionDescriptions(Configuration& configuration, OptionsHandler& handler) override;
  void postprocessOptions(Configuration& configuration) override;
  void handleNonOptionArguments(Configuration& configuration,
                                const std::vector<std::string>& arguments) override;

 private:
  std::vector<std::string> fuseArguments_;
};

// The longest Unix socket directory the master proxy accepts, after the
// directory has been made absolute.
constexpr size_t kMaxUnixSocketDirLength = 60;

}  // namespace qar
