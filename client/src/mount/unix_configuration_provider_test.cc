/*
 * Runs whole command lines through UnixConfigurationProvider and compares the record, the FUSE
 * argument list or the error text with what is expected. Most tests are tables: `runnable` puts
 * the settings each start needs in front, `prepare` parses them, and `failure` turns an exception
 * into its message. The argument lists are compared in full and in order, so a change in when a
 * default, a mount point or an added pair is appended shows up. Two tests hand the list to the
 * real FUSE library, and the last compares the help text with a table of the options. Some tests
 * change the working directory of the process and must put it back.
 */
#include "mount/unix_configuration_provider.h"

// fuse.h chooses the interface it declares by this macro, so it has to stand before the include.
// The fuse_parse_cmdline with four arguments used below belongs to the version 2 interface.
#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <fuse_opt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>

#include "config/configuration_test_util.h"
#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Keeps the provider alive beside the record, because fuseArguments() returns a reference into it.
// Members are destroyed in reverse order, so the record goes first.
struct Prepared {
  std::unique_ptr<UnixConfigurationProvider> provider =
      std::make_unique<UnixConfigurationProvider>();
  std::unique_ptr<UnixConfiguration> configuration;
};

// The pointers in `argv` borrow from `arguments` and `program` and are needed only during
// handleOptions. An exception passes through to the caller, which is what `failure` relies on.
std::unique_ptr<Prepared> prepare(const Strings& arguments, const char* program = "qar-client") {
  auto prepared = std::make_unique<Prepared>();
  std::vector<const char*> argv = {program};
  for (const auto& a : arguments) {
    argv.push_back(a.c_str());
  }
  prepared->configuration =
      prepared->provider->handleOptions(static_cast<int>(argv.size()), argv.data());
  return prepared;
}

// Arguments that pass every check without touching standard input.
Strings runnable(const Strings& extra) {
  // The extra arguments come last, so a case can override what is set here. The host is "m", which
  // the errors about a master named twice do not rely on: those cases pass their own.
  Strings arguments = {"-H", "m", "--local-hostname=me", "--password=pw"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Gives the message of the exception, or "<no error>" when the arguments are accepted, so that
// success and failure can be compared as strings.
std::string failure(const Strings& arguments) {
  return configuration_test::failureOf([&] { prepare(arguments); });
}

// With a null buffer and size 0 the C library allocates as much as the path needs and the caller
// frees it. The expected paths thus do not depend on the growing buffer of the code under test.
std::string workingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  std::string result = cwd;
  std::free(cwd);
  return result;
}

// One "-o" for each piece of the default, in the order in which the default names them. These
// pairs are in the list before anything from the command line.
const Strings kDefaultFuseOptions = {"-o", "use_ino", "-o", "big_writes",
                                     "-o", "subtype=qar", "-o", "fsname=QAR"};

// For cases in which no default is replaced. A case that names one of these options again has to
// spell out its list, since the old pair leaves the front and the new one is appended.
Strings withDefaults(const Strings& tail) {
  Strings list = {"qar-client"};
  list.insert(list.end(), kDefaultFuseOptions.begin(), kDefaultFuseOptions.end());
  list.insert(list.end(), tail.begin(), tail.end());
  return list;
}

TEST(UnixConfigurationProviderTest, RecordStartsZeroFilled) {
  alignas(UnixConfiguration) unsigned char storage[sizeof(UnixConfiguration)];
  // Filling the storage with a non-zero pattern first means that the zeros found below can come
  // only from the initialisation, not from memory that happened to be clean.
  std::memset(storage, 0xA5, sizeof(storage));
  // The parentheses matter: they ask for value-initialisation. Without them the plain fields would
  // keep the pattern, and reading them would be undefined.
  const UnixConfiguration* c = new (storage) UnixConfiguration();
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->registrationFlags.load(), 0u);
  EXPECT_FALSE(c->showRealOwners);
  EXPECT_EQ(c->fakeUid, 0u);
  EXPECT_EQ(c->fakeGid, 0u);
  EXPECT_FALSE(c->dataCache);
  EXPECT_TRUE(c->autolockSuffixes.empty());
  EXPECT_EQ(c->blockSize.count(), 0u);
  // An object built by placement new has no owner, so its destructor is called by hand. The checks
  // above are EXPECTs, which do not return early, so this line is reached.
  c->~UnixConfiguration();
}

TEST(UnixConfigurationProviderTest, DefaultsOfTheFuseOptions) {
  // The program is called something else on purpose: the FUSE list still starts with "qar-client",
  // fixed when the provider was built, while getExecutableName gives the name from the command
  // line.
  const auto prepared = prepare(runnable({"/mnt"}), "/usr/local/bin/other-name");
  const UnixConfiguration& c = *prepared->configuration;
  EXPECT_EQ(prepared->provider->fuseArguments(), withDefaults({"/mnt"}));
  EXPECT_EQ(prepared->provider->getExecutableName(), "/usr/local/bin/other-name");
  EXPECT_EQ(c.mountPoint, "/mnt");
  EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kServerDefault);
  // The flags that the common defaults set. The symlink cases further down add their bits to this
  // value.
  EXPECT_EQ(c.registrationFlags.load(), 0x0Au);
  EXPECT_EQ(c.fakeUid, ::getuid());
  EXPECT_EQ(c.fakeGid, ::getgid());
  EXPECT_TRUE(c.dataCache);
  EXPECT_TRUE(c.enableDistributedFileLocks);
  EXPECT_FALSE(c.decomposePaths);
  EXPECT_FALSE(c.showRealOwners);
  EXPECT_FALSE(c.placeMandatoryRangeLocks);
  EXPECT_EQ(c.metawatchRepeatDelay, 1200ms);
  EXPECT_EQ(c.autolockSuffixes, Strings{".fcpbundle/.lock"});
  EXPECT_EQ(c.fragmentSize.count(), 4096u);
  EXPECT_EQ(c.blockSize.count(), 65536u);
}

// What the password scrubber reads a cluster of short options by: -p and -o among the letters that
// take a value, the flags -h and -v not.
TEST(UnixConfigurationProviderTest, ShortFormsWithValuesOfBothTables) {
  const auto prepared = prepare(runnable({"/mnt"}));
  std::string forms = prepared->provider->shortFormsWithValues();
  // The order in which the letters are returned is not part of the check, hence the sort. The
  // result mixes the common options with -g, -o and -u of the FUSE client; -f and -d take no value
  // and must be absent.
  std::sort(forms.begin(), forms.end());
  EXPECT_EQ(forms, "HPSUgoptu");
}

// Each case pairs arguments with a check of just the fields they should change. Repeated options
// are included, because the setter of --client-symlinks has to undo its earlier effect.
TEST(UnixConfigurationProviderTest, OptionValuesReachTheirFields) {
  struct Case {
    Strings arguments;
    std::function<void(const UnixConfiguration&)> check;
  };
  const std::vector<Case> cases = {
      {{"--client-symlinks=never"},
       [](const UnixConfiguration& c) {
         // "never" adds two bits to the default flags: 0x0A | 0x60 = 0x6A. "yes" below adds only
         // one of them: 0x0A | 0x20 = 0x2A.
         EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kNever);
         EXPECT_EQ(c.registrationFlags.load(), 0x6Au);
       }},
      {{"--client-symlinks=yes"},
       [](const UnixConfiguration& c) {
         EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kAlways);
         EXPECT_EQ(c.registrationFlags.load(), 0x2Au);
       }},
      {{"--client-symlinks=never", "--client-symlinks=auto"},
       [](const UnixConfiguration& c) {
         // "never" had set both bits; "auto" must clear them again without touching the 0x0A that
         // was there before.
         EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kServerDefault);
         EXPECT_EQ(c.registrationFlags.load(), 0x0Au);
       }},
      {{"--autolock-suffixes=.lock::.tmp"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.autolockSuffixes, (Strings{".lock", ".tmp"})); }},
      {{"--autolock-suffixes="},
       [](const UnixConfiguration& c) { EXPECT_TRUE(c.autolockSuffixes.empty()); }},
      {{"-u", "12", "-g13", "--block-size=1MiB"},
       [](const UnixConfiguration& c) {
         // One short option has its value as the next argument, the other has it attached; both
         // forms must parse.
         EXPECT_EQ(c.fakeUid, 12u);
         EXPECT_EQ(c.fakeGid, 13u);
         EXPECT_EQ(c.blockSize.count(), 1u << 20);
       }},
      {{"--on-server", "--writeback-threads=5"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.writebackThreads, 5u); }},
      {{"--writeback-threads=5", "--on-server"},
       [](const UnixConfiguration& c) {
         // The mirror of the case above: --on-server comes last here, so its 15 replaces the given
         // 5. The checks that follow go through the other presets.
         EXPECT_EQ(c.writebackThreads, 15u);
         EXPECT_EQ(c.logFile, "syslog");
         EXPECT_EQ(c.minimalFilePermissions, 0);
         EXPECT_EQ(c.minimalDirectoryPermissions, 0);
         EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kAlways);
         EXPECT_TRUE(c.allowChangingPermissions);
         EXPECT_TRUE(c.showRealOwners);
         EXPECT_TRUE(c.delayedInit);
         EXPECT_TRUE(c.cacheAcls);
         EXPECT_TRUE(c.masterProxy);
         EXPECT_FALSE(c.showQuota);
         EXPECT_TRUE(c.keepRetryingAuth);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // The mount point is added for every case, so the table holds only the options of interest.
    Strings arguments = runnable(c.arguments);
    arguments.push_back("/mnt");
    c.check(*prepare(arguments)->configuration);
  }
}

// A replaced option loses its old place and goes to the end: with "fsname=mine" the pair
// "fsname=QAR" disappears and the new pair comes after "subtype=qar". --on-server names big_writes
// and use_ino again, so only subtype and fsname stay in front. It also turns on the master proxy,
// which appends a second use_ino after the mount point, because that step runs once the positional
// arguments are in the list.
TEST(UnixConfigurationProviderTest, FuseArgumentList) {
  struct Case {
    Strings arguments;
    Strings fuseArguments;
  };
  const std::vector<Case> cases = {
      {{"-o", "fsname=mine", "/mnt"},
       {"qar-client", "-o", "use_ino", "-o", "big_writes", "-o", "subtype=qar", "-o", "fsname=mine",
        "/mnt"}},
      {{"-o", "subtype=a", "/mnt"},
       {"qar-client", "-o", "use_ino", "-o", "big_writes", "-o", "fsname=QAR", "-o", "subtype=a",
        "/mnt"}},
      {{"-o", "ro,,rw", "/mnt"}, withDefaults({"-o", "ro", "-o", "rw", "/mnt"})},
      {{"/mnt", "--", "extra", "-x"}, withDefaults({"/mnt", "extra", "-x"})},
      {{"--master-proxy=yes", "/mnt"}, withDefaults({"/mnt", "-o", "use_ino"})},
      {{"--on-server", "/mnt"},
       {"qar-client", "-o", "subtype=qar", "-o", "fsname=QAR", "-o", "big_writes", "-o",
        "allow_other", "-o", "default_permissions", "-o", "use_ino", "-o", "max_readahead=262144",
        "/mnt", "-o", "use_ino"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(prepare(runnable(c.arguments))->provider->fuseArguments(), c.fuseArguments);
  }
}

TEST(UnixConfigurationProviderTest, RemoveFuseOptionMatchesByName) {
  // Help needs neither a host nor a mount point, so this list holds options only.
  auto prepared = prepare({"-h", "-o", "a=1,b,a=2"});
  auto& provider = *prepared->provider;
  // The last "a" replaced the first; a trailing "-o" without a value stays.
  EXPECT_EQ(provider.fuseArguments(), withDefaults({"-o", "b", "-o", "a=2"}));
  // The name alone counts, so "a" removes "a=2", and "use_ino=x" removes the plain "use_ino"
  // although the values differ. "qar-client" removes nothing, because the program name does not
  // follow an "-o".
  provider.removeFuseOption("a");
  provider.removeFuseOption("use_ino=x");
  provider.removeFuseOption("qar-client");
  EXPECT_EQ(provider.fuseArguments(),
            (Strings{"qar-client", "-o", "big_writes", "-o", "subtype=qar", "-o", "fsname=QAR",
                     "-o", "b"}));
}

// What follows "--" reaches the FUSE list as it was written. There "-r" counts, but "ro,noatime"
// stays one value and "-oro" one argument, and neither equals "ro". The same list given through
// the client's own -o is split first and does count. Between "ro" and "rw" the later one wins.
TEST(UnixConfigurationProviderTest, ReadOnlyDetection) {
  const std::vector<std::pair<Strings, bool>> cases = {
      {{"/mnt", "--", "-r"}, true},
      {{"-o", "ro", "/mnt"}, true},
      {{"-o", "ro,noatime", "/mnt"}, true},
      {{"-o", "rw,x", "-o", "ro", "/mnt"}, true},
      {{"-o", "ro", "-o", "rw", "/mnt"}, false},
      {{"/mnt", "--", "-o", "ro,noatime"}, false},
      {{"/mnt", "--", "-oro"}, false},
      {{"/mnt"}, false},
      {{"-h", "-o", "ro"}, true},  // the scan runs even for help
  };
  for (const auto& [arguments, readOnly] : cases) {
    const auto prepared = prepare(runnable(arguments));
    // The word holds other flags too, so only the read-only bit is looked at.
    EXPECT_EQ((prepared->configuration->registrationFlags.load() & kRegistrationFlagReadOnly) != 0,
              readOnly)
        << ::testing::PrintToString(arguments);
  }
}

TEST(UnixConfigurationProviderTest, RelativePathsAreMadeAbsolute) {
  const std::string cwd = workingDirectory();
  auto prepared =
      prepare(runnable({"--event-file=logs/ev", "--master-proxy-unix-socket-dir=./s", "/mnt"}));
  // A relative path is put behind the working directory and a slash, with nothing resolved.
  EXPECT_EQ(prepared->configuration->eventFile, cwd + "/logs/ev");
  // An unset path must stay empty rather than turn into the working directory.
  EXPECT_EQ(prepared->configuration->oplogFile, "");
  // The "./" is kept, which shows that the path is joined and not normalised.
  EXPECT_EQ(*prepared->configuration->masterProxyUnixSocketDir, cwd + "/./s");
  prepared = prepare(runnable({"--tls-ca-file=ca.pem", "--tls-ca-dir=certs/trusted", "/mnt"}));
  EXPECT_EQ(prepared->configuration->tlsCaFile, cwd + "/ca.pem");
  EXPECT_EQ(prepared->configuration->tlsCaDir, cwd + "/certs/trusted");

  // An absolute path passes unchanged. The socket directory is given but empty, which differs from
  // not being given: the first holds an empty string, the second, checked below, holds no value.
  prepared = prepare(runnable({"--oplog-file=/abs/op", "--master-proxy-unix-socket-dir=", "/mnt"}));
  EXPECT_EQ(prepared->configuration->oplogFile, "/abs/op");
  EXPECT_EQ(prepared->configuration->tlsCaFile, "");
  EXPECT_EQ(prepared->configuration->tlsCaDir, "");
  EXPECT_EQ(*prepared->configuration->masterProxyUnixSocketDir, "");
  EXPECT_FALSE(prepare(runnable({"/mnt"}))->configuration->masterProxyUnixSocketDir.has_value());

  // Help skips the mount point, but paths are still completed.
  prepared = prepare({"--help", "--oplog-file=op"});
  EXPECT_EQ(prepared->configuration->oplogFile, cwd + "/op");
}

TEST(UnixConfigurationProviderTest, SocketDirectoryLength) {
  // The slash and 59 letters make exactly the limit of 60; one more letter is refused. The path is
  // absolute, so the directory the test runs in adds nothing to the length.
  const std::string sixty = "/" + std::string(59, 's');
  EXPECT_EQ(failure(runnable({"--master-proxy-unix-socket-dir=" + sixty, "/mnt"})), "<no error>");
  EXPECT_EQ(failure(runnable({"--master-proxy-unix-socket-dir=" + sixty + "s", "/mnt"})),
            "Unix socket directory path too long");
}

// A working directory longer than any fixed buffer must not stop start-up.
TEST(UnixConfigurationProviderTest, LongWorkingDirectory) {
  // The working directory belongs to the whole process, so it has to be restored for the tests
  // that run later.
  const std::string saved = workingDirectory();
  char base[] = "/tmp/qar-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  std::string deep = base;
  ASSERT_EQ(::chdir(base), 0);
  // 200 characters stay below the usual limit of 255 for a single name; the length comes from
  // nesting.
  const std::string component(200, 'd');
  // Twelve levels of 201 characters, slash included, give 2412 and pass both the first buffer of
  // 1024 and the doubled one of 2048. Each level is made and entered by its short relative name,
  // so no call needs the long path.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(::mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(component.c_str()), 0);
    deep += "/" + component;
  }
  std::string eventFile;
  std::string error;
  // The exception is kept as text instead of ending the test here, because the directories must be
  // removed and the old working directory restored before anything is checked.
  try {
    eventFile = prepare(runnable({"--event-file=ev", "/mnt"}))->configuration->eventFile;
  } catch (const Exception& e) {
    error = e.what();
  }
  // rmdir takes only empty directories, so the way back starts at the innermost one: step up, then
  // remove the level just left.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(component.c_str()), 0);
  }
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  ::rmdir(base);
  // Checked before the path, so a failure reports its reason and not just an empty string.
  EXPECT_EQ(error, "");
  EXPECT_EQ(eventFile, deep + "/ev");
}

// A working directory that no longer exists cannot complete a relative path,
// and says so instead of blaming the path's length.
TEST(UnixConfigurationProviderTest, RemovedWorkingDirectory) {
  const std::string saved = workingDirectory();
  char base[] = "/tmp/qar-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  ASSERT_EQ(::chdir(base), 0);
  // Linux allows removing the directory a process stands in. It remains the working directory, but
  // getcwd then fails with ENOENT.
  ASSERT_EQ(::rmdir(base), 0);
  // Both results are collected while the directory is gone and compared only after the process is
  // back in a valid one.
  const std::string relative = failure(runnable({"--oplog-file=op", "/mnt"}));
  const std::string absolute = failure(runnable({"--oplog-file=/op", "/mnt"}));
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(relative, "cannot make path 'op' absolute: No such file or directory");
  // A path that is already absolute does not ask for the working directory, so start-up must still
  // succeed.
  EXPECT_EQ(absolute, "<no error>");
}

TEST(UnixConfigurationProviderTest, RejectedArguments) {
  // An error thrown by a setter is wrapped by the option parser: first the option, its value and
  // what it expects, then the setter's own text after "caused by". Errors about the mount point
  // come from outside a setter and stand alone. An option with an optional value that is given
  // none passes "1", which --client-symlinks does not know.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{}, "mount point argument not provided"},
      {{"--", "-x"}, "malformed mount point argument provided"},
      {{"-o", "=x", "/mnt"},
       "'=x' is not a correct value for the --fuse-option option which expects "
       "opt1,opt2,...,optN\n  caused by: FUSE option with no name"},
      {{"/mnt", "--client-symlinks"},
       "'1' is not a correct value for the --client-symlinks option which expects "
       "always|never|auto|yes|no\n  caused by: expected 'always', 'never' or 'auto'"},
      {{"--client-symlinks=Always", "/mnt"},
       "'Always' is not a correct value for the --client-symlinks option which expects "
       "always|never|auto|yes|no\n  caused by: expected 'always', 'never' or 'auto'"},
      {{"--fake-uid=-1", "/mnt"},
       "'-1' is not a correct value for the --fake-uid option which expects uid\n"
       "  caused by: only non-negative values accepted"},
      {{"--fragment-size=0KiB", "/mnt"},
       "'0KiB' is not a correct value for the --fragment-size option which expects size\n"
       "  caused by: the fragment size must be at least 1 byte"},
  };
  for (const auto& [arguments, message] : cases) {
    // The whole text is compared, so a change to the placeholder of an option's argument in the
    // help also changes these messages.
    EXPECT_EQ(failure(runnable(arguments)), message) << ::testing::PrintToString(arguments);
  }
}

TEST(UnixConfigurationProviderTest, FailedFuseOptionKeepsEarlierPieces) {
  // The handler is built here rather than inside handleOptions, so the provider can still be
  // examined after the exception.
  UnixConfigurationProvider provider;
  OptionsHandler handler;
  auto c = std::make_unique<UnixConfiguration>();
  provider.addOptionDescriptions(*c, handler);
  // The setter works piece by piece: "a" is in the list by the time "=b" is found to have no name.
  // Nothing is rolled back, and the defaults stay too.
  EXPECT_THROW(handler.parse({"-o", "a,=b"}), OptionsHandlerException);
  EXPECT_EQ(provider.fuseArguments(), withDefaults({"-o", "a"}));
}

// The command lines that Linux mount tools build: mount.fuse and the mount helper pass the fstab
// source first and every option in one "-o", the client's own by their long names, mount(8)'s own
// among them.
TEST(UnixConfigurationProviderTest, MountToolCommandLines) {
  // The expected password is not a column, because every case uses the same one.
  struct Case {
    Strings arguments;
    std::string host;
    int port;
    std::string user;
    Strings fuseArguments;
  };
  // The pieces of one "-o" go three ways. In "rw,nofail,user=bob,dev" the client takes "user=bob",
  // "nofail" is dropped, and "rw" and "dev" reach FUSE; a bare "user" would be dropped as well.
  // "port=1" beats "-P 2" although it comes earlier, since client options from "-o" are applied
  // last. A first argument with a '/' is not read as a master, so "h8-is-not-a-mount-point/"
  // becomes the mount point and "/mnt" is passed on behind it. Where no port is named the default
  // 9421 must remain.
  const std::vector<Case> cases = {
      {{"-o", "host=h1,port=9500,user=alice,password=pw,local-hostname=me", "/mnt"},
       "h1",
       9500,
       "alice",
       withDefaults({"/mnt"})},
      {{"h2:9600", "/mnt", "-o", "rw,nofail,user=bob,password=pw,local-hostname=me,dev,suid"},
       "h2",
       9600,
       "bob",
       withDefaults({"-o", "rw", "-o", "dev", "-o", "suid", "/mnt"})},
      {{"h3", "/mnt", "-o",
        "defaults,_netdev,x-systemd.automount,comment=qar,noauto,auto,user,users,nouser,owner,group,password=pw,"
        "local-hostname=me"},
       "h3",
       9421,
       "",
       withDefaults({"/mnt"})},
      // Applied after every other option, whatever their order.
      {{"-o", "port=1", "-P", "2", "-H", "h4", "--password=pw", "--local-hostname=me", "/mnt"}, "h4", 1, "", withDefaults({"/mnt"})},
      {{"-o", "fuse-option=allow_other", "-o", "host=h5,password=pw,local-hostname=me", "/mnt", "--", "-s"}, "h5", 9421, "", withDefaults({"-o", "allow_other", "/mnt", "-s"})},
      {{"-f", "-o", "host=h6,password=pw,local-hostname=me", "/mnt"}, "h6", 9421, "", withDefaults({"-f", "/mnt"})},
      // A client option inside a FUSE option list given as a FUSE option.
      {{"-o", "fuse-option=host=h9", "-o", "fuse-option=fuse-option=port=9700", "--password=pw", "--local-hostname=me", "/mnt"}, "h9", 9700, "", withDefaults({"/mnt"})},
      {{"h10", "/mnt", "-o", "nousers,noowner,nogroup,uhelper=udisks2,password=pw,local-hostname=me"}, "h10", 9421, "", withDefaults({"/mnt"})},
      {{"-d", "-H", "h7", "--password=pw", "--local-hostname=me", "h8-is-not-a-mount-point/", "/mnt"}, "h7", 9421, "", withDefaults({"-d", "h8-is-not-a-mount-point/", "/mnt"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // `runnable` is not used, because its "-H m" would clash with the cases that name the master
    // as the first argument.
    const auto prepared = prepare(c.arguments);
    EXPECT_EQ(prepared->configuration->host, c.host);
    EXPECT_EQ(prepared->configuration->port, c.port);
    EXPECT_EQ(prepared->configuration->user, c.user);
    // Each case supplies the password in its own way, through "-o" or as --password, and it must
    // arrive in both.
    EXPECT_EQ(prepared->configuration->password, "pw");
    EXPECT_EQ(prepared->provider->fuseArguments(), c.fuseArguments);
  }
}

// A yes/no option named alone in "-o" is switched on, as "--name" is.
TEST(UnixConfigurationProviderTest, YesNoOptionsInAFuseOptionList) {
  // The three pieces cover a name alone, an explicit yes, and a no against a default of yes.
  const auto on = prepare(runnable({"-o", "show-real-owners,allow-changing-permissions=yes,data-cache=no", "/mnt"}));
  EXPECT_TRUE(on->configuration->showRealOwners);
  EXPECT_TRUE(on->configuration->allowChangingPermissions);
  EXPECT_FALSE(on->configuration->dataCache);
  // Pieces that set client options must not reach FUSE as well, which would not know them.
  EXPECT_EQ(on->provider->fuseArguments(), withDefaults({"/mnt"}));
  // Help asked for through "-o" skips the mount point, as --help does.
  EXPECT_EQ(prepare({"-o", "help"})->configuration->action, kActionHelp);
}

TEST(UnixConfigurationProviderTest, RejectedMountToolCommandLines) {
  // Options from "-o" are parsed as if written with "--", so their errors read the same: "host"
  // alone becomes "--host" and lacks its argument, and "on-server=yes" becomes a flag with a value
  // it does not allow. The master counts as named twice whether the first name came from -H or
  // from "-o host=m". "h:x" is split at the colon, and the port is refused by the --port option
  // itself.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"-o", "port=x", "-H", "m", "--password=pw", "/mnt"},
       "'x' is not a correct value for the --port option which expects number\n  caused by: not a number"},
      {{"-o", "host,password=pw", "/mnt"}, "--host requires an argument"},
      {{"-o", "on-server=yes", "-H", "m", "--password=pw", "/mnt"},
       "--on-server does not allow an extra argument: yes"},
      {{"-H", "m", "--password=pw", "h2:1", "/mnt"}, "the master is named twice: 'h2:1' and --host=m"},
      {{"-o", "host=m,password=pw", "h2", "/mnt"}, "the master is named twice: 'h2' and --host=m"},
      {{"--password=pw", ":9421", "/mnt"}, "':9421' names no master: expected HOST or HOST:PORT"},
      {{"--password=pw", "h:x", "/mnt"},
       "'x' is not a correct value for the --port option which expects number\n  caused by: not a number"},
  };
  for (const auto& [arguments, message] : cases) {
    // These lines carry their own host or leave it out on purpose, so they go to `failure` without
    // the usual arguments in front.
    EXPECT_EQ(failure(arguments), message) << ::testing::PrintToString(arguments);
  }
}

// The FUSE library must accept the argument list the provider builds, the
// options of --on-server included.
TEST(UnixConfigurationProviderTest, FuseLibraryAcceptsTheArgumentList) {
  // "ro" is given on top of the presets, so the list holds defaults, replaced defaults, a user's
  // option and the pair appended after the mount point.
  const auto prepared = prepare(runnable({"--on-server", "-o", "ro", "/tmp"}));
  const Strings& list = prepared->provider->fuseArguments();
  std::vector<char*> argv;
  for (const auto& a : list) {
    // The library takes non-const pointers. They borrow from the strings in the provider's list,
    // so `prepared` has to outlive the parsing.
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  // What the library's parser reported, sorted into options and positional arguments. The callback
  // has no captures, so this is handed to it through the data pointer.
  struct Seen {
    Strings options;
    Strings nonOptions;
  } seen;
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  // A lambda without captures converts to the plain function pointer that the C interface wants.
  auto collect = [](void* data, const char* arg, int key, struct fuse_args*) -> int {
    auto* s = static_cast<Seen*>(data);
    (key == FUSE_OPT_KEY_NONOPT ? s->nonOptions : s->options).push_back(arg);
    // Returning 1 keeps the argument in the list. With 0 it would be discarded, and
    // fuse_parse_cmdline below would have nothing left to read.
    return 1;
  };
  // No option table is given, so every argument reaches the callback. Values of "-o" arrive there
  // without the "-o" in front.
  ASSERT_EQ(fuse_opt_parse(&args, &seen, nullptr, collect), 0);
  // Only the mount point may be left over as positional. A value that had lost its "-o" would show
  // up here.
  EXPECT_EQ(seen.nonOptions, Strings{"/tmp"});
  for (const char* option : {"allow_other", "use_ino", "big_writes", "default_permissions",
                             "max_readahead=262144", "subtype=qar", "fsname=QAR", "ro"}) {
    // Only presence is checked; the order is covered by the tests that compare the list itself.
    EXPECT_NE(std::find(seen.options.begin(), seen.options.end(), option), seen.options.end())
        << option;
  }

  // The library's own options are known to it; the others are mount options.
  for (const char* option : {"use_ino", "big_writes", "max_readahead=262144"}) {
    // An option that the installed library did not know would give 0 here and be handed on as a
    // mount option.
    EXPECT_EQ(fuse_is_lib_option(option), 1) << option;
  }

  char* mountPoint = nullptr;
  int multithreaded = 0;
  int foreground = 0;
  // Works on the list that fuse_opt_parse left in `args`, and takes the mount point and the
  // general flags out of it.
  ASSERT_EQ(fuse_parse_cmdline(&args, &mountPoint, &multithreaded, &foreground), 0);
  ASSERT_NE(mountPoint, nullptr);
  EXPECT_STREQ(mountPoint, "/tmp");
  // The library runs several threads unless "-s" is given, and goes to the background unless "-f"
  // or "-d" is; the list contains none of these.
  EXPECT_EQ(multithreaded, 1);
  EXPECT_EQ(foreground, 0);
  // The library allocates the mount point for the caller. The argument list is its own allocation
  // by now and is released by the call below.
  std::free(mountPoint);
  fuse_opt_free_args(&args);
}

// -f and -d reach the library as its foreground and debug flags.
TEST(UnixConfigurationProviderTest, ForegroundAndDebugFlagsReachTheFuseLibrary) {
  // Both flags keep the program in the foreground, so the check for that is the same; they differ
  // only in whether debugging stays on.
  for (const char* flag : {"-f", "-d"}) {
    SCOPED_TRACE(flag);
    const auto prepared = prepare(runnable({flag, "/tmp"}));
    std::vector<char*> argv;
    // The pointers refer to strings owned by the provider inside `prepared`, which lives until the
    // end of this turn of the loop.
    for (const auto& a : prepared->provider->fuseArguments()) argv.push_back(const_cast<char*>(a.c_str()));
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    char* mountPoint = nullptr;
    int multithreaded = 0;
    int foreground = 0;
    ASSERT_EQ(fuse_parse_cmdline(&args, &mountPoint, &multithreaded, &foreground), 0);
    EXPECT_STREQ(mountPoint, "/tmp");
    EXPECT_EQ(foreground, 1);
    // Debugging is the library's: -d stays among the arguments it hands to the mount.
    bool debug = false;
    // Looks through what the parser left behind. "-f" is consumed, so it leaves no trace here.
    for (int i = 0; i < args.argc; ++i) debug = debug || std::strcmp(args.argv[i], "-d") == 0;
    // Must hold in both directions: "-d" is found when it was given and absent when "-f" was.
    EXPECT_EQ(debug, std::strcmp(flag, "-d") == 0);
    std::free(mountPoint);
    fuse_opt_free_args(&args);
  }
}

// Every option of the client in registration order, as the help lists it:
// hidden or not, the forms column, and the help text with the default.
struct HelpRow {
  // Such a row is printed only when hidden options are asked for, and otherwise does not count for
  // the column width either.
  bool hidden;
  // Written as printed, without the padding: an option with no short form starts with four spaces
  // in its place, and brackets mark an argument that can be left out.
  const char* forms;
  // The description with its default in parentheses. "@UID@" and "@GID@" stand for the ids of the
  // user running the test, which are not known at compile time.
  const char* text;
};

// The options shared with other front ends come first, because the base class registers its own
// before the FUSE client adds the rest from --client-symlinks on. A new option needs a row at the
// place where it is registered, not at the end. Its default is printed from the text given at
// registration, so changing a default changes a row too.
const HelpRow kHelpRows[] = {
    {false, "-H, --host=name", "network address of QAR master host"},
    {false, "-P, --port=number", "port number of QAR master host (default: 9421)"},
    {false, "-U, --user=name", "user name for authentication to QAR master"},
    {false, "-p, --password=secret",
     "password for given user name for authentication to QAR master"},
    {false, "    --password-file=path",
     "password file for given user name for authentication to QAR master"},
    {false, "-S, --subfolder=path", "define subfolder to mount as root on QAR master (default: /)"},
    {false, "    --volume-name=name",
     "the name of the mounted volume to be displayed (default: QAR)"},
    {false, "    --local-hostname=hostname",
     "the local hostname of the machine where the client runs. If not given, QAR client will "
     "discover the hostname on its own."},
    {false, "    --delayed-init[=yes|no]",
     "allow to start client even if master cannot be reached (default: no)"},
    {false, "    --double-read-ahead-threshold[=bandwidth]",
     "the bandwidth (per second) which makes read-ahead two times bigger for a stream (default: "
     "300MiB)"},
    {false, "    --read-window=min:max|N",
     "how many pending read requests should be maintained on each chunkserver connection (default: "
     "4:16)"},
    {false, "    --read-window-coefficients=X:Y",
     "read window for a stream is calculated as X * MB/s ^ Y where X and Y are doubles (default: "
     "0.75:0.631)"},
    {false, "    --max-streams-per-descriptor=number",
     "how many sets of connections with chunk servers are allowed for a single descriptor "
     "(default: 5)"},
    {false, "    --read-requests-to-remember=number",
     "how many read requests to remember for each file to make prefetching more accurate (default: "
     "15)"},
    {false, "    --show-quota[=yes|no]",
     "show quota information of the group owning the mounted directory instead of the "
     "available/total system size (default: yes)"},
    {false, "    --show-project-quota[=yes|no]",
     "show quota information of the project assigned to the queried path instead of the "
     "available/total system size (default: yes)"},
    {false, "    --log-file=filename",
     "path to log file; `-' for standard error, `syslog' for system log (default: -)"},
    {false, "    --log-microseconds[=yes|no]",
     "use microsecond-precision timestamps in the log (default: no)"},
    {false, "    --min-log-severity=severity",
     "minimum log severity to be produced (default: INFO)"},
    {false, "    --oplog-file=filename", "filename to write operations log to"},
    {false, "    --event-file=filename", "filename to write events log to"},
    {false, "    --master-connect-timeout=timeout",
     "maximum time to wait for responses from master when connecting (default: 10s)"},
    {false, "-t, --request-timeout=timeout", "maximum time to handle a request (default: 30s)"},
    {false, "    --cs-connect-timeout=timeout",
     "maximum time to connect to a chunk server before triggering SwiftRead (default: 10ms)"},
    {false, "    --cs-read-timeout=timeout",
     "maximum time to read from a chunk server before triggering SwiftRead (default: 30ms)"},
    {false, "    --cs-hard-read-timeout=timeout",
     "hard limit for waiting for data from a chunk server (default: 2s)"},
    {false, "    --cs-tcp-rto=timeout",
     "minimum TCP re-transmission timeout used by QAR servers (default: 50ms)"},
    {false, "    --cs-write-timeout=timeout",
     "maximum time to wait for a chunk server to acknowledge storing a block of data (default: "
     "4s)"},
    {false, "    --cs-write-stall-threshold=timeout",
     "max time of writeback with no progress which is considered normal (default: 500ms)"},
    {false, "    --max-swift-read-connections-per-second=number",
     "how many TCP connections per second can be created due to SwiftRead (default: 10)"},
    {false, "    --max-swift-read-connections-burst=number",
     "max burst of TCP connections created due to SwiftRead (default: 500)"},
    {false, "    --case-insensitive-lookup[=yes|no]",
     "ask server to ignore case when performing lookup operations (default: no)"},
    {false, "    --precomposed-utf8-lookup[=yes|no]",
     "ask server to try both the path sent by the client and its precomposed normal form (default: "
     "yes)"},
    {false, "    --decomposed-utf8-lookup[=yes|no]",
     "ask server to try both the path sent by the client and its decomposed normal form (default: "
     "no)"},
    {false, "    --flush-on-close[=yes|no]",
     "whether write buffers should be flushed synchronously when a file is closed (default: no)"},
    {false, "    --socket-buffer-size=size",
     "the size of socket buffers; set 0B to use system default (default: 0B)"},
    {false, "    --write-buffers-max-size=size",
     "the maximum amount of data which can be kept in write buffers (default: 1GiB)"},
    {false, "    --write-buffers-inode-size-soft-limit=size",
     "the amount of data that is usually used for a single node in the write buffers (default: "
     "4MiB)"},
    {false, "    --recent-writes-cache-size=size",
     "max size of recent writes cache for a single file (default: 0B)"},
    {false, "    --write-buffers-max-flushed-inodes=number",
     "the maximum number of inodes in flush mode to be kept in write buffers (default: 15)"},
    {false, "    --writeback-threads=number",
     "the number of threads which flush data from write buffers to chunkservers (default: 5)"},
    {false, "    --max-conn-per-send-thread=number",
     "max connections that a data sending thread can be given (default: 10)"},
    {false, "    --min-send-threads-per-writeback-thread=number",
     "minimum number of data sending threads for one writeback worker (default: 2)"},
    {false, "    --write-window=number",
     "the number of stripes which can be written to chunkservers before receiving any response "
     "(default: 15)"},
    {false, "    --residual-memory-size=size",
     "the maximum amount of memory in unused data blocks which the client can keep allocated "
     "(default: 64MiB)"},
    {false, "    --check-read-crc[=yes|no]",
     "validate the CRC checksum of read data (default: yes)"},
    {false, "    --write-retry-timeout=timeout",
     "maximum time to retry failed write operations (default: 120s)"},
    {false, "    --file-attributes-cache-timeout=timeout",
     "maximum time to cache file attributes (default: 30s)"},
    {false, "    --negative-lookup-cache-timeout=timeout",
     "maximum time to keep negative lookup cache entries (default: 10s)"},
    {false, "    --symlink-cache-timeout=timeout",
     "maximum time to cache symlink targets (default: 10min)"},
    {false, "    --autocache-apple-double[=yes|no]",
     "whether Apple Double files should be added to negative cache when reading directory "
     "(default: yes)"},
    {false, "    --cache-acls[=yes|no]", "use cache of access control lists (default: no)"},
    {false, "    --statfs-cache-timeout=timeout",
     "maximum time to cache file system statistics (default: 2s)"},
    {false, "    --xattr-cache-timeout=timeout",
     "maximum time to cache extended attributes (default: 2s)"},
    {false, "    --directory-size-summary[=yes|no]",
     "show directory size as total number of GiB occupied by the subtree (default: yes)"},
    {false, "    --stripe-prefetch-threads=number",
     "number of worker threads for stripe prefetching (default: 5)"},
    {false, "    --prefetch-files=num",
     "number of files to prefetch based on file name sequences (default: 7)"},
    {false, "    --prefetch-min-request-size=size",
     "the minimum amount of data to be prefetched in each prefetch request (default: 1MiB)"},
    {false, "    --prefetch-max-request-size=size",
     "the maximum amount of data which can be requested for prefetching for one file (default: "
     "100MiB)"},
    {true, "    --prefetch-size=size",
     "an alias for --prefetch-max-request-size for backward compatibility"},
    {false, "    --prefetch-min-s3-request-size=size",
     "minimum size of S3 GetObject requests used for prefetching (default: 2MiB)"},
    {false, "    --prefetch-patterns=/pattern_1/.../pattern_k/",
     "patterns for which filename-based prefetching is allowed; implies --sort-readdir if not "
     "empty (default: //)"},
    {false, "    --prefetch-eagerly[=yes|no]",
     "eagerly prefetch data for next files in sequences (default: no)"},
    {false, "    --sort-readdir[=yes|no]",
     "sort results of readdir requests alphabetically (default: no)"},
    {false, "-h, --help", "print this help message and stop"},
    {true, "    --hidden-options", "with -h or --help, also prints hidden options"},
    {false, "-v, --version", "print the version information"},
    {false, "    --tls[=yes|no]", "send the authentication information over TLS (default: no)"},
    {false, "    --tls-ca-file=filename", "file of trusted CAs to use during TLS authentication"},
    {false, "    --tls-ca-dir=dirname",
     "directory of trusted CAs to use during TLS authentication"},
    {false, "    --limitGroup=group", "This option is ignored; preserved for compatibility only"},
    {false, "    --master-proxy[=yes|no]",
     "enable the master proxy to communicate with qar-tools; only works properly if use_ino is "
     "passed as a FUSE option (default: no)"},
    {false, "    --master-proxy-unix-socket-dir=path",
     "use a Unix domain socket in a given directory instead of TCP for connections from qar-tools "
     "when master proxy is enabled"},
    {false, "    --master-proxy-unix-socket-mode=octal-mode",
     "permissions for the master proxy's Unix socket (default: 0666)"},
    {false, "    --closed-files-interval=timeout",
     "interval between reporting closed files to master server (default: 10s)"},
    {false, "    --locks-held-interval=timeout",
     "interval between reporting locked files to master server (default: 10s)"},
    {false, "    --keep-retrying-auth[=yes|no]",
     "while reconnecting, keep retrying to authenticate indefinitely (default: no)"},
    {false, "    --master-netbios-name=hostname",
     "NetBIOS name of the master server; required for Kerberos/AD authentication"},
    {false, "    --kerberos[=yes|no]", "authenticate using Kerberos/AD (default: no)"},
    {false, "    --metawatch[=yes|no]",
     "enable notifications about external metadata changes (default: yes)"},
    {false, "    --metawatch-events=event1,event2,...",
     "events to request notifications for; comma- or colon-separated list (default: "
     "create,delete,metafile)"},
    {false, "    --max-chunk-lock-time=timeout",
     "the maximum time a chunk lock can be held; also the maximum time the master can be not "
     "notified about file size changes (default: 2s)"},
    {false, "    --file-lock-timeout=timeout",
     "maximum time a process will block waiting for a file lock (default: 8min)"},
    {false, "    --enable-distributed-file-range-locks=yes|no",
     "enables distributed file range locking (default: yes)"},
    {false, "    --synchronize-files-with-locked-range=yes|no",
     "enables automatic synchronization on locking and unlocking a file range (default: yes)"},
    {false, "    --obey-mandatory-range-locks[=yes|no]",
     "enables obeying mandatory byte range locks (default: yes)"},
    {false, "    --minimal-file-permissions=octal-mode",
     "make newly created files have at least the given permissions (default: 0660)"},
    {false, "    --minimal-directory-permissions=octal-mode",
     "make newly created directories have at least the given permissions (default: 0770)"},
    {false, "    --block-files[=path1:...:pathN]",
     "colon-separated list of paths for which any access is blocked"},
    {false, "    --fail-open-when-no-chunkservers[=yes|no]",
     "ask the metadata server to fail mknod and opening for writing when not enough chunkservers "
     "are available (default: yes)"},
    {false, "    --read-only[=yes|no]",
     "mount the filesystem read-only; consider using -o ro for full-fledged read-only mount "
     "(default: no)"},
    {false, "    --histogram-bucket-size=duration",
     "size of buckets in histograms in stats (default: 100ms)"},
    {false, "    --histogram-bucket-count=count",
     "number of buckets in histograms in stats (default: 10)"},
    {false, "    --object-storage-credentials-prefetch-period=duration",
     "prefetch fresh object storage credentials if the current ones will expire sooner than the "
     "provided value (default: 60s)"},
    {true, "    --object-storage-debug[=yes|no]",
     "put more logs from accessing object storage data into the client log (default: no)"},
    {false, "    --client-symlinks[=always|never|auto|yes|no]",
     "override server settings for server-side symlink resolution (default: auto)"},
    {false, "    --show-real-owners[=yes|no]",
     "show real uid and gid for files instead of the mounting process data (default: no)"},
    {false, "-u, --fake-uid=uid", "uid used as file owner for authenticated users (default: @UID@)"},
    {false, "-g, --fake-gid=gid",
     "gid used as file group owner for authenticated users (default: @GID@)"},
    {false, "    --allow-changing-permissions[=yes|no]",
     "allow chmod, chown, and ACL-related operations (default: no)"},
    {false, "    --data-cache[=yes|no]",
     "allows using in-kernel data cache when reading previously read files (default: yes)"},
    {false, "    --metawatch-show-path[=yes|no]",
     "request full path of changed file in metadata change notifications (default: no)"},
    {false, "    --metawatch-get-mine[=yes|no]",
     "request changes that this client initiated (default: no)"},
    {false, "    --drop-cache-subtree-on-external-changes[=yes|no]",
     "drop whole subtree from cache on external change notification (default: no)"},
    {false, "    --metawatch-repeat-delay=delay",
     "Time after which we issue a repeated external change notification ('0s' to disable) "
     "(default: 1200ms)"},
    {false, "    --enable-distributed-file-locks[=yes|no]",
     "enables distributed BSD-style file locking (default: yes)"},
    {false, "    --obey-windows-sharing[=yes|no]",
     "obey file sharing restrictions from Windows clients (default: no)"},
    {true, "    --place-mandatory-range-locks[=yes|no]",
     "place all POSIX locks as mandatory locks (default: no)"},
    {false, "    --autolock-suffixes=suffix1:...:suffixN",
     "path suffixes for which an exclusive share mode is automatically requested (default: "
     ".fcpbundle/.lock)"},
    {false, "    --decompose-paths[=yes|no]",
     "decompose all paths to the NFD form; for volumes shared with clients that store decomposed "
     "names (default: no)"},
    {false, "    --fragment-size=size",
     "file system fragment size to be reported from statfs/statvfs (default: 4KiB)"},
    {false, "    --block-size=size",
     "file system block size to be reported from statfs/statvfs (default: 64KiB)"},
    {false, "-o, --fuse-option=opt1,opt2,...,optN",
     "passes the given options to FUSE (default: use_ino,big_writes,subtype=qar,fsname=QAR)"},
    {false, "    --on-server",
     "enables most of options required to mount the client on Ostrel servers"},
    {false, "-f", "stay in the foreground (FUSE's -f)"},
    {false, "-d", "stay in the foreground and print every FUSE request (FUSE's -d)"},
};

// Replaces the first occurrence only and returns the text unchanged when there is none, so it can
// be applied to every row without asking which rows hold a placeholder.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(UnixConfigurationProviderTest, HelpListsEveryOptionInRegistrationOrder) {
  // Stops the build when a row is added or lost without the number being changed along with it.
  static_assert(sizeof(kHelpRows) / sizeof(kHelpRows[0]) == 116);
  const auto prepared = prepare({"-h"});
  for (const bool showHidden : {false, true}) {
    // The column is as wide as the longest form among the rows printed in this pass, so it has to
    // be known before the first row is put together.
    size_t width = 0;
    for (const auto& row : kHelpRows) {
      if (showHidden || !row.hidden) {
        width = std::max(width, std::strlen(row.forms));
      }
    }
    std::string listing;
    for (const auto& row : kHelpRows) {
      if (showHidden || !row.hidden) {
        std::string forms = row.forms;
        // Pads with spaces up to the column width. No form is cut, since the width is the maximum
        // over the same rows.
        forms.resize(width, ' ');
        std::string text = replaced(row.text, "@UID@", std::to_string(::getuid()));
        text = replaced(text, "@GID@", std::to_string(::getgid()));
        // The line break goes in front of each row, so the listing ends right after the last text
        // and the next section can be checked from there.
        listing += "\n  " + forms + "  " + text;
      }
    }
    const std::string common = prepared->provider->getHelpMessageCommon(showHidden);
    const std::string head = "where options are:\n\n";
    // rfind with position 0 tests for a prefix. It is an ASSERT because the substr calls below
    // count from the end of this heading and would throw on a shorter text.
    ASSERT_EQ(common.rfind(head, 0), 0u);
    // Compares just as many characters as the expected listing has; what comes after it is checked
    // separately.
    EXPECT_EQ(common.substr(head.size(), listing.size()), listing) << "hidden: " << showHidden;
    const std::string next = "\n\npossible severity values are:";
    // The severity section must follow at once. An option registered after the last row would
    // appear between the two and fail here, although the comparison above had passed.
    EXPECT_EQ(common.substr(head.size() + listing.size(), next.size()), next)
        << "hidden: " << showHidden;
  }
}

}  // namespace

}  // namespace qar
