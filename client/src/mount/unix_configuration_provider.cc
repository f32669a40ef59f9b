/*
 * Turns a command line into a filled record and an argument list for the FUSE library.
 * handleOptions starts from a zeroed record; the base class then calls back into the overrides:
 * options are registered, their setters write the record or append to fuseArguments_, the
 * positional arguments are taken, and postprocessOptions completes paths and derives the read-only
 * flag. Client options found inside "-o" wait in optionsFromFuseOptions_ until the positional
 * arguments are handled, so they override the rest of the command line. Several steps feed new
 * options back into the same parser instead of writing fields, which keeps its checks and
 * messages.
 */
#include "config/option_defaults.h"
#include "mount/unix_configuration_provider.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "qar_common/core/data_amount.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/string_utils.h"

namespace qar {

namespace {

using Argument = OptionsHandler::Argument;
using Option = OptionsHandler::OptionDescription;

// Without a '=' find gives npos and the whole text is the name: "fsname=QAR" gives "fsname", "ro"
// gives "ro".
std::string fuseOptionName(const std::string& option) { return option.substr(0, option.find('=')); }

// The working directory, however long it is.
std::string currentDirectory(const std::string& pathBeingCompleted) {
  // getcwd reports ERANGE when the buffer is too small, and each such answer doubles it: a path of
  // 2400 characters takes 1024, 2048, then 4096.
  std::vector<char> buffer(1024);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return buffer.data();
    }
    // Other errors, such as ENOENT for a removed directory, would not go away with a larger
    // buffer, so they end the loop.
    if (errno != ERANGE) {
      throw ConfigurationException("cannot make path '" + pathBeingCompleted +
                                   "' absolute: " + std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// An empty path means the setting was not given and stays empty. Nothing is normalised: "./s"
// becomes the working directory followed by "/./s".
void makeAbsolute(std::string& path) {
  if (!path.empty() && path[0] != '/') {
    path = currentDirectory(path) + "/" + path;
  }
}

}  // namespace

// Names must match whole, so "user" is dropped while "user=bob" passes on and can set the client's
// own --user; likewise "auto" does not catch "auto_unmount". Only the second list matches by
// prefix.
bool isMountOnlyOption(const std::string& piece) {
  static const char* const kMountOnly[] = {"defaults", "_netdev", "auto", "noauto", "nofail", "user", "users",
                                           "nouser", "nousers", "owner", "noowner", "group", "nogroup"};
  for (const char* name : kMountOnly) {
    if (piece == name) return true;
  }
  for (const char* prefix : {"x-", "comment=", "uhelper="}) {
    if (piece.starts_with(prefix)) return true;
  }
  return false;
}

// The program name takes slot 0, where the FUSE library expects argv[0]. It is read before any
// command line is, so a later change of the executable name does not reach this list.
UnixConfigurationProvider::UnixConfigurationProvider() : fuseArguments_{getExecutableName()} {}

UnixConfigurationProvider::~UnixConfigurationProvider() = default;

// The setters registered on the way keep references into the record. It lives on the heap, so
// returning the pointer does not move it and the references stay valid. If anything throws, the
// half-filled record is freed.
std::unique_ptr<UnixConfiguration> UnixConfigurationProvider::handleOptions(
    int argc, const char* const* argv) {
  auto configuration = std::make_unique<UnixConfiguration>();
  prepareConfiguration(argc, argv, *configuration);
  return configuration;
}

// Lets a later "-o" replace an earlier one of the same name. The scan starts behind the program
// name and steps over "-o" and its value together, so a value is not taken for a flag. After an
// erase `i` stays, because the next pair has moved into its place; a final "-o" without a value is
// passed over.
void UnixConfigurationProvider::removeFuseOption(const std::string& option) {
  const std::string name = fuseOptionName(option);
  size_t i = 1;
  while (i < fuseArguments_.size()) {
    if (fuseArguments_[i] == "-o" && i + 1 < fuseArguments_.size()) {
      if (fuseOptionName(fuseArguments_[i + 1]) == name) {
        fuseArguments_.erase(fuseArguments_.begin() + i, fuseArguments_.begin() + i + 2);
      } else {
        i += 2;
      }
    } else {
      ++i;
    }
  }
}

// `base` must be a UnixConfiguration, as handleOptions passes; the cast is not checked. The order
// of the calls is the order in which the help lists the options.
void UnixConfigurationProvider::addOptionDescriptions(Configuration& base, OptionsHandler& handler) {
  ConfigurationProvider::addOptionDescriptions(base, handler);
  auto& c = static_cast<UnixConfiguration&>(base);
  addOwnershipOptions(c, handler);
  addNotificationLockAndVolumeOptions(c, handler);
  addFuseProgramOptions(handler);
}

void UnixConfigurationProvider::addOwnershipOptions(UnixConfiguration& c, OptionsHandler& handler) {
  handler.add(Option()
                  .longForm("client-symlinks")
                  .argument(Argument::kOptional)
                  .argumentName("always|never|auto|yes|no")
                  .defaultValue("auto")
                  .help("override server settings for server-side symlink resolution")
                  .setter([&c](const std::string& value) {
                    // The choice is kept twice, as a mode in the record and as bits in the
                    // registration flags, and both must be set together. "never" needs both bits,
                    // "always" one, "auto" none.
                    FollowSymlinksMode mode;
                    uint64_t bits;
                    if (value == "auto") {
                      mode = FollowSymlinksMode::kServerDefault;
                      bits = 0;
                    } else if (value == "always" || value == "yes") {
                      mode = FollowSymlinksMode::kAlways;
                      bits = kRegistrationFlagClientSymlinks;
                    } else if (value == "never" || value == "no") {
                      mode = FollowSymlinksMode::kNever;
                      bits = kRegistrationFlagClientSymlinks | kRegistrationFlagNeverFollowSymlinks;
                    } else {
                      // Refusing comes before either field is written. An option given without a
                      // value arrives here as "1" and is refused too.
                      throw ConfigurationException("expected 'always', 'never' or 'auto'");
                    }
                    c.clientSymlinks = mode;
                    // Clearing both bits first lets a later option undo an earlier one: after
                    // "never", "auto" leaves neither bit set, while the other registration flags
                    // keep their values. Load and store are separate steps, which relies on
                    // options being read by one thread.
                    const uint64_t mask =
                        kRegistrationFlagClientSymlinks | kRegistrationFlagNeverFollowSymlinks;
                    c.registrationFlags.store((c.registrationFlags.load() & ~mask) | bits);
                  }));
  handler.add(yesNoOption("show-real-owners", "no",
                          "show real uid and gid for files instead of the mounting process data")
                  .setter(Option::recipient(c.showRealOwners)));
  // The default is the user who starts the client, passed as text because defaults go through the
  // same setter as given values.
  handler.add(requiredOption("fake-uid", "uid", "uid used as file owner for authenticated users")
                  .shortForm('u')
                  .defaultValue(std::to_string(::getuid()))
                  .setter(Option::recipient(c.fakeUid)));
  handler.add(requiredOption("fake-gid", "gid",
                             "gid used as file group owner for authenticated users")
                  .shortForm('g')
                  .defaultValue(std::to_string(::getgid()))
                  .setter(Option::recipient(c.fakeGid)));
  handler.add(yesNoOption("allow-changing-permissions", option_defaults::kAllowChangingPermissions.text(),
                          "allow chmod, chown, and ACL-related operations")
                  .setter(Option::recipient(c.allowChangingPermissions)));
  handler.add(yesNoOption("data-cache", "yes",
                          "allows using in-kernel data cache when reading previously read files")
                  .setter(Option::recipient(c.dataCache)));
}

void UnixConfigurationProvider::addNotificationLockAndVolumeOptions(UnixConfiguration& c, OptionsHandler& handler) {
  handler.add(yesNoOption("metawatch-show-path", "no",
                          "request full path of changed file in metadata change notifications")
                  .setter(Option::recipient(c.metawatchShowPath)));
  handler.add(yesNoOption("metawatch-get-mine", "no", "request changes that this client initiated")
                  .setter(Option::recipient(c.metawatchGetMine)));
  handler.add(yesNoOption("drop-cache-subtree-on-external-changes",
                          option_defaults::kDropCacheSubtreeOnExternalChanges.text(),
                          "drop whole subtree from cache on external change notification")
                  .setter(Option::recipient(c.dropCacheSubtreeOnExternalChanges)));
  handler.add(requiredOption("metawatch-repeat-delay", "delay",
                             "Time after which we issue a repeated external change notification "
                             "('0s' to disable)")
                  .defaultValue(option_defaults::kMetawatchRepeatDelay.text())
                  .setter(Option::recipient(c.metawatchRepeatDelay)));
  handler.add(yesNoOption("enable-distributed-file-locks", "yes",
                          "enables distributed BSD-style file locking")
                  .setter(Option::recipient(c.enableDistributedFileLocks)));
  handler.add(yesNoOption("obey-windows-sharing", "no",
                          "obey file sharing restrictions from Windows clients")
                  .setter(Option::recipient(c.obeyWindowsSharing)));
  handler.add(yesNoOption("place-mandatory-range-locks", "no",
                          "place all POSIX locks as mandatory locks")
                  .hidden(true)
                  .setter(Option::recipient(c.placeMandatoryRangeLocks)));
  handler.add(requiredOption("autolock-suffixes", "suffix1:...:suffixN",
                             "path suffixes for which an exclusive share mode is automatically "
                             "requested")
                  .defaultValue(".fcpbundle/.lock")
                  .setter([&c](const std::string& value) {
                    // Empty parts vanish: ".lock::.tmp" gives two suffixes, and an empty value
                    // gives none, which turns the feature off.
                    c.autolockSuffixes = tokenize(value, ":", OmitEmptyTokens::kYes,
                                                  std::numeric_limits<unsigned long>::max());
                  }));
  // Linux names are bytes: a composed name stored decomposed no longer matches what the kernel's
  // entry cache, rsync or find hold, so names pass unchanged unless the volume is shared with
  // clients that store decomposed names.
  handler.add(yesNoOption("decompose-paths", option_defaults::kDecomposePaths.text(),
                          "decompose all paths to the NFD form; for volumes shared with clients "
                          "that store decomposed names")
                  .setter(Option::recipient(c.decomposePaths)));
  handler.add(requiredOption("fragment-size", "size",
                             "file system fragment size to be reported from statfs/statvfs")
                  .defaultValue("4KiB")
                  .setter([&c](const std::string& value) {
                    // statfs divides by it.
                    const DataAmount size = stringToDataAmount(value);
                    // "0KiB" parses to a count of 0 and is refused here, before the field is
                    // touched.
                    if (size.count() == 0) throw ConfigurationException("the fragment size must be at least 1 byte");
                    c.fragmentSize = size;
                  }));
  handler.add(requiredOption("block-size", "size",
                             "file system block size to be reported from statfs/statvfs")
                  .defaultValue("64KiB")
                  .setter(Option::recipient(c.blockSize)));
}

void UnixConfigurationProvider::addFuseProgramOptions(OptionsHandler& handler) {
  // The default runs through this setter as well, so the list starts with four "-o" pairs. A
  // user's "fsname=mine" then removes the pair "fsname=QAR" and is added at the end.
  handler.add(requiredOption("fuse-option", "opt1,opt2,...,optN", "passes the given options to FUSE")
                  .shortForm('o')
                  .defaultValue("use_ino,big_writes,subtype=qar,fsname=QAR")
                  .setter([this](const std::string& value) {
                    // Skipping empty parts makes `piece[0]` below valid: "ro,,rw" gives two
                    // pieces.
                    for (const auto& piece : tokenize(value, ",", OmitEmptyTokens::kYes,
                                                      std::numeric_limits<unsigned long>::max())) {
                      // Pieces before the nameless one have taken effect by now: "a,=b" throws but
                      // leaves "a" in the list.
                      if (piece[0] == '=') {
                        throw ConfigurationException("FUSE option with no name");
                      }
                      if (isMountOnlyOption(piece)) continue;
                      // Only the name decides, so "port=9500" is kept as "--port=9500". It is
                      // queued rather than parsed at once, because a later "-P" would otherwise
                      // override it.
                      if (optionsHandler().hasLongForm(fuseOptionName(piece))) {
                        optionsFromFuseOptions_.push_back("--" + piece);
                        continue;
                      }
                      // Each piece gets its own "-o", since removeFuseOption and the read-only
                      // scan look at one option per value.
                      removeFuseOption(piece);
                      fuseArguments_.push_back("-o");
                      fuseArguments_.push_back(piece);
                    }
                  }));
  handler.add(Option()
                  .longForm("on-server")
                  .argument(Argument::kNone)
                  .help("enables most of options required to mount the client on Ostrel servers")
                  .setter([this](const std::string&) {
                    // The presets are parsed at the place where --on-server stands, so what
                    // follows it still wins: "--on-server --writeback-threads=5" gives 5 threads,
                    // the reverse order 15. The "-o" list goes through the setter above and
                    // replaces defaults of the same name.
                    optionsHandler().parse({
                        "--allow-changing-permissions=yes",
                        "--show-real-owners=yes",
                        "--delayed-init=yes",
                        "--cache-acls=yes",
                        "--client-symlinks=always",
                        "--master-proxy=yes",
                        "--show-quota=no",
                        "--log-file=syslog",
                        "--keep-retrying-auth=yes",
                        "--minimal-file-permissions=0000",
                        "--minimal-directory-permissions=0000",
                        "--writeback-threads=15",
                        "-o",
                        "big_writes,allow_other,default_permissions,use_ino,max_readahead=262144",
                    });
                  }));
  // What every FUSE program takes; without them here they would be refused as unknown options.
  handler.add(Option('f', "", Argument::kNone, "stay in the foreground (FUSE's -f)")
                  .setter([this](const std::string&) { fuseArguments_.push_back("-f"); }));
  // A bare flag, not an "-o" pair: removeFuseOption does not touch it.
  handler.add(Option('d', "", Argument::kNone, "stay in the foreground and print every FUSE request (FUSE's -d)")
                  .setter([this](const std::string&) { fuseArguments_.push_back("-d"); }));
}

// Runs after handleNonOptionArguments, so paths set through "-o" are completed as well, and what
// is appended here follows the mount point.
void UnixConfigurationProvider::postprocessOptions(Configuration& configuration) {
  ConfigurationProvider::postprocessOptions(configuration);
  // The master proxy works only with use_ino, so it is added even where the user's options left it
  // out; a repeat does no harm.
  if (configuration.masterProxy) {
    fuseArguments_.push_back("-o");
    fuseArguments_.push_back("use_ino");
  }
  makeAbsolute(configuration.eventFile);
  makeAbsolute(configuration.oplogFile);
  // Read at each login, by then from the daemon's working directory "/".
  makeAbsolute(configuration.tlsCaFile);
  makeAbsolute(configuration.tlsCaDir);
  // Unset and set to empty are different states: the first is skipped, the second stays empty.
  if (configuration.masterProxyUnixSocketDir) {
    makeAbsolute(*configuration.masterProxyUnixSocketDir);
    // Measured after completion, so a short relative name can fail in a deep working directory. 60
    // characters pass, 61 do not.
    if (configuration.masterProxyUnixSocketDir->size() > kMaxUnixSocketDirLength) {
      throw ConfigurationException("Unix socket directory path too long");
    }
  }

  // The last "ro" or "rw" decides, but "-r" ends the scan and no later "rw" undoes it. Values are
  // compared whole: the fuse-option setter has split its lists, while "-o ro,noatime" given after
  // "--" is one value and does not match.
  bool readOnly = false;
  bool afterO = false;
  for (const auto& argument : fuseArguments_) {
    if (argument == "-r") {
      readOnly = true;
      break;
    }
    if (argument == "-o") {
      afterO = true;
    } else if (afterO) {
      if (argument == "ro") {
        readOnly = true;
      } else if (argument == "rw") {
        readOnly = false;
      }
      afterO = false;
    }
  }
  if (readOnly) {
    // Parsed only when the answer is yes, so "-o rw" does not cancel an explicit --read-only=yes.
    optionsHandler().parse({"--read-only=yes"});
  }
}

void UnixConfigurationProvider::handleNonOptionArguments(
    Configuration& configuration, const std::vector<std::string>& arguments) {
  // Taken from "-o" while the command line was read; applied last, when no other option can
  // follow them. One at a time, so that "-o host,port=1" does not read "--port=1" as the host.
  // An option given as "-o fuse-option=..." names more of them on its turn; each turn is shorter.
  while (!optionsFromFuseOptions_.empty()) {
    // Parsing can queue further options, so the loop walks a local list while the member, emptied
    // after the move, collects the next turn. "fuse-option=fuse-option=port=9700" takes three
    // turns before "--port=9700" is parsed.
    const std::vector<std::string> fromFuseOptions = std::move(optionsFromFuseOptions_);
    optionsFromFuseOptions_.clear();
    for (const std::string& option : fromFuseOptions) optionsHandler().parse({option});
  }
  // Asked only after the queue is empty, because "-o help" changes the action there. Other actions
  // need no mount point.
  if (configuration.action != kActionRun) {
    return;
  }
  if (arguments.empty()) {
    throw ConfigurationException("mount point argument not provided");
  }
  // mount.fuse and mount helpers pass the fstab source first; a mount point that follows it makes
  // it one. A master's name has no '/', a mount point given first usually has.
  size_t first = 0;
  // A next argument starting with '-' is a FUSE flag, not a mount point, so in "mnt -s" the first
  // stays the mount point. "h2:9600 /mnt" names a master.
  if (arguments.size() >= 2 && arguments[0].find('/') == std::string::npos && !arguments[1].empty() &&
      arguments[1][0] != '-') {
    takeMasterAddress(configuration, arguments[0]);
    first = 1;
  }
  // FUSE would read such a name as a flag.
  if (!arguments[first].empty() && arguments[first][0] == '-') {
    throw ConfigurationException("malformed mount point argument provided");
  }
  configuration.mountPoint = arguments[first];
  // The mount point and all after it go to FUSE; a master taken from the front does not.
  fuseArguments_.insert(fuseArguments_.end(), arguments.begin() + static_cast<std::ptrdiff_t>(first),
                        arguments.end());
}

// Must run after the queued options are applied, so that a host given as "-o host=m" is noticed as
// well as one given by -H.
void UnixConfigurationProvider::takeMasterAddress(const Configuration& configuration, const std::string& source) {
  if (!configuration.host.empty()) {
    throw ConfigurationException("the master is named twice: '" + source + "' and --host=" + configuration.host);
  }
  // Without a colon substr takes the whole source. "h2:9600" splits into "h2" and "9600"; ":9421"
  // leaves an empty host and is refused.
  const size_t colon = source.rfind(':');
  const std::string host = source.substr(0, colon);
  if (host.empty()) {
    throw ConfigurationException("'" + source + "' names no master: expected HOST or HOST:PORT");
  }
  // Going through the parser gives "h:x" the same error as --port=x, and a port here replaces one
  // set earlier.
  optionsHandler().parse({"--host=" + host});
  if (colon != std::string::npos) optionsHandler().parse({"--port=" + source.substr(colon + 1)});
}

}  // namespace qar
