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
// It also reads the command lines that Linux mount tools build (mount.fuse, a
// mount helper, systemd): a "-o" piece named like one of the client's own long
// options sets that option ("-o host=H,port=P" as "--host=H --port=P", "-o
// name" as "--name"), applied after every other option; pieces that only
// mount(8) reads ("defaults", "_netdev", "nofail", "comment=...", "uhelper=...", "x-...") are
// dropped; the rest go to FUSE. "-f" and "-d" are FUSE's foreground and debug
// flags. A first positional argument without a '/' followed by a mount point
// is the master, "HOST" or "HOST:PORT", as in "qar-client#HOST:PORT" lines.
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
  // The groups of addOptionDescriptions, in its order: symbolic links, owners, permissions and the
  // kernel's data cache; change notifications, locks, path forms and what statfs reports; the
  // options that make FUSE's own arguments.
  static void addOwnershipOptions(UnixConfiguration& c, OptionsHandler& handler);
  static void addNotificationLockAndVolumeOptions(UnixConfiguration& c, OptionsHandler& handler);
  void addFuseProgramOptions(OptionsHandler& handler);
  // Sets --host, and --port when `source` has one, from "HOST[:PORT]".
  void takeMasterAddress(const Configuration& configuration, const std::string& source);

  std::vector<std::string> fuseArguments_;
  // The client's own options given with "-o", as "--name=value" or "--name", in order.
  std::vector<std::string> optionsFromFuseOptions_;
};

// Whether `piece` (one comma-separated item of "-o") is read by mount(8) alone, never by FUSE or
// the client: fstab lines and systemd units carry them into the helper's "-o".
bool isMountOnlyOption(const std::string& piece);

// The longest Unix socket directory the master proxy accepts, after the
// directory has been made absolute.
constexpr size_t kMaxUnixSocketDirLength = 60;

}  // namespace qar
