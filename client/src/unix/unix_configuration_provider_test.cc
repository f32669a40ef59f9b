/*
 * Checks how command-line arguments turn into a UnixConfiguration and into the argument list meant
 * for the FUSE library. Most tests put their arguments behind the required ones with runnable()
 * and pass them to prepare(), which runs a fresh provider and keeps it together with its result.
 * The expected FUSE lists mostly come from withDefaults(), and failure() reduces a rejected
 * command line to its message. The last test feeds the built list to the FUSE library's own
 * parsers.
 */
#include "unix/unix_configuration_provider.h"

// Must come before fuse.h, which picks the interface it declares by this value; 26 gives the
// four-argument fuse_parse_cmdline used below.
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

#include "qar_common/core/exceptions.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Keeps the provider next to the configuration it returned, so that a test can read both. Members
// are destroyed in reverse order, so the configuration goes first.
struct Prepared {
  std::unique_ptr<UnixConfigurationProvider> provider =
      std::make_unique<UnixConfigurationProvider>();
  std::unique_ptr<UnixConfiguration> configuration;
};

// The argv array is gone when this returns, and the argument strings often are too, so nothing
// read from the result later may point into them. The array has no closing null pointer; its count
// alone bounds it.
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
  Strings arguments = {"-H", "m", "--local-hostname=me", "--password=pw"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Gives the exception's message, or a fixed text when the arguments are accepted, so that both
// outcomes can be compared as strings. Only Exception is caught; another type would escape and
// fail the test.
std::string failure(const Strings& arguments) {
  try {
    prepare(arguments);
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Given a null buffer and size 0, getcwd allocates as much as the path needs, which the very long
// directory of LongWorkingDirectory relies on. The caller has to free that buffer.
std::string workingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  std::string result = cwd;
  std::free(cwd);
  return result;
}

// The order counts, because the tests compare whole lists element by element. Each option has its
// own "-o" in front of it.
const Strings kDefaultFuseOptions = {"-o", "use_ino",     "-o", "big_writes",
                                     "-o", "subtype=qar", "-o", "fsname=QAR"};

// The list starts with the fixed name "qar-client", even when the program was started under
// another name.
Strings withDefaults(const Strings& tail) {
  Strings list = {"qar-client"};
  list.insert(list.end(), kDefaultFuseOptions.begin(), kDefaultFuseOptions.end());
  list.insert(list.end(), tail.begin(), tail.end());
  return list;
}

// The storage is filled with 0xA5 first, so a field that construction leaves unset would show up
// as a value other than zero. No option has been parsed at this point; the working defaults are
// the subject of the next test.
TEST(UnixConfigurationProviderTest, RecordStartsZeroFilled) {
  // A plain char array has an alignment of 1, so alignas is needed before a record can be built in
  // it.
  alignas(UnixConfiguration) unsigned char storage[sizeof(UnixConfiguration)];
  std::memset(storage, 0xA5, sizeof(storage));
  const UnixConfiguration* c = new (storage) UnixConfiguration();
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->registrationFlags.load(), 0u);
  EXPECT_FALSE(c->showRealOwners);
  EXPECT_EQ(c->fakeUid, 0u);
  EXPECT_EQ(c->fakeGid, 0u);
  EXPECT_FALSE(c->dataCache);
  EXPECT_TRUE(c->autolockSuffixes.empty());
  EXPECT_EQ(c->blockSize.count(), 0u);
  // Nothing destroys an object made by placement new on its own, so the destructor is called by
  // hand.
  c->~UnixConfiguration();
}

TEST(UnixConfigurationProviderTest, DefaultsOfTheFuseOptions) {
  // The other program name shows that getExecutableName reports the path as given, while the FUSE
  // list does not use it.
  const auto prepared = prepare(runnable({"/mnt"}), "/usr/local/bin/other-name");
  const UnixConfiguration& c = *prepared->configuration;
  EXPECT_EQ(prepared->provider->fuseArguments(), withDefaults({"/mnt"}));
  EXPECT_EQ(prepared->provider->getExecutableName(), "/usr/local/bin/other-name");
  EXPECT_EQ(c.mountPoint, "/mnt");
  EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kServerDefault);
  EXPECT_EQ(c.registrationFlags.load(), 0x0Au);
  // Without -u and -g, the ids are those of the user running the process.
  EXPECT_EQ(c.fakeUid, ::getuid());
  EXPECT_EQ(c.fakeGid, ::getgid());
  EXPECT_TRUE(c.dataCache);
  EXPECT_TRUE(c.enableDistributedFileLocks);
  EXPECT_TRUE(c.decomposePaths);
  EXPECT_FALSE(c.showRealOwners);
  EXPECT_FALSE(c.placeMandatoryRangeLocks);
  EXPECT_EQ(c.metawatchRepeatDelay, 1200ms);
  EXPECT_EQ(c.autolockSuffixes, Strings{".fcpbundle/.lock"});
  EXPECT_EQ(c.fragmentSize.count(), 4096u);
  EXPECT_EQ(c.blockSize.count(), 65536u);
}

// Each case puts its arguments between the required ones and the mount point, then checks the
// fields they should reach. Options take effect in the order given, which is why some cases repeat
// the same options in another order.
TEST(UnixConfigurationProviderTest, OptionValuesReachTheirFields) {
  struct Case {
    Strings arguments;
    std::function<void(const UnixConfiguration&)> check;
  };
  const std::vector<Case> cases = {
      {{"--client-symlinks=never"},
       [](const UnixConfiguration& c) {
         EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kNever);
         // The default flags are 0x0A, and "never" adds 0x60 to them: 0x0A | 0x60 = 0x6A.
         EXPECT_EQ(c.registrationFlags.load(), 0x6Au);
       }},
      {{"--client-symlinks=yes"},
       [](const UnixConfiguration& c) {
         EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kAlways);
         // "yes" gives the same mode as "always" and adds 0x20 only: 0x0A | 0x20 = 0x2A.
         EXPECT_EQ(c.registrationFlags.load(), 0x2Au);
       }},
      {{"--client-symlinks=never", "--client-symlinks=auto"},
       [](const UnixConfiguration& c) {
         // The later value wins, and no flag bit of "never" remains: the flags are 0x0A again, not
         // 0x6A.
         EXPECT_EQ(c.clientSymlinks, FollowSymlinksMode::kServerDefault);
         EXPECT_EQ(c.registrationFlags.load(), 0x0Au);
       }},
      {{"--autolock-suffixes=.lock::.tmp"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.autolockSuffixes, (Strings{".lock", ".tmp"})); }},
      {{"--autolock-suffixes="},
       [](const UnixConfiguration& c) { EXPECT_TRUE(c.autolockSuffixes.empty()); }},
      {{"-u", "12", "-g13", "--block-size=1MiB"},
       [](const UnixConfiguration& c) {
         // The value may be a separate argument, as in "-u" "12", or be attached, as in "-g13".
         EXPECT_EQ(c.fakeUid, 12u);
         EXPECT_EQ(c.fakeGid, 13u);
         EXPECT_EQ(c.blockSize.count(), 1u << 20);
       }},
      {{"--on-server", "--writeback-threads=5"},
       [](const UnixConfiguration& c) { EXPECT_EQ(c.writebackThreads, 5u); }},
      {{"--writeback-threads=5", "--on-server"},
       [](const UnixConfiguration& c) {
         // --on-server sets a whole group of fields, so the 5 given before it is replaced by 15.
         // In the case above, the 5 comes after it and stays.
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
    Strings arguments = runnable(c.arguments);
    arguments.push_back("/mnt");
    // The temporary from prepare() lives until the end of the full expression, so the reference
    // stays valid during the check.
    c.check(*prepare(arguments)->configuration);
  }
}

TEST(UnixConfigurationProviderTest, FuseArgumentList) {
  struct Case {
    Strings arguments;
    Strings fuseArguments;
  };
  // Giving an option again drops the earlier entry of that name and appends the new one, so
  // "subtype=a" ends up behind "fsname=QAR". Empty pieces are skipped: "ro,,rw" yields "ro" and
  // "rw". The "--" itself is dropped and what follows it is passed on. With --master-proxy=yes or
  // --on-server, another "use_ino" is added after the mount point and does not replace the earlier
  // one.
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
  auto prepared = prepare({"-h", "-o", "a=1,b,a=2"});
  auto& provider = *prepared->provider;
  // The last "a" replaced the first; a trailing "-o" without a value stays.
  EXPECT_EQ(provider.fuseArguments(), withDefaults({"-o", "b", "-o", "a=2"}));
  // The name alone is enough to remove "a=2" together with its "-o".
  provider.removeFuseOption("a");
  // Only the part before "=" is compared, so this removes the plain "use_ino".
  provider.removeFuseOption("use_ino=x");
  // The program name is not the value of a "-o", so it stays in the list.
  provider.removeFuseOption("qar-client");
  EXPECT_EQ(provider.fuseArguments(),
            (Strings{"qar-client", "-o", "big_writes", "-o", "subtype=qar", "-o", "fsname=QAR",
                     "-o", "b"}));
}

TEST(UnixConfigurationProviderTest, ReadOnlyDetection) {
  // Of "ro" and "rw", the last one given decides. Options before "--" are split at commas, so
  // "ro,noatime" counts as "ro". Behind "--" the arguments stay as written: "-r" is recognised,
  // but neither "ro,noatime" nor "-oro" is.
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
    // The flags word holds other bits as well, so only the read-only bit is compared.
    EXPECT_EQ((prepared->configuration->registrationFlags.load() & kRegistrationFlagReadOnly) != 0,
              readOnly)
        << ::testing::PrintToString(arguments);
  }
}

// A relative path gets the working directory and a slash put in front and is not tidied further:
// "./s" becomes "/./s" behind the directory. Absolute and empty paths stay as they are. For the
// socket directory, an empty value differs from an option that was not given, which leaves the
// field without a value.
TEST(UnixConfigurationProviderTest, RelativePathsAreMadeAbsolute) {
  const std::string cwd = workingDirectory();
  auto prepared =
      prepare(runnable({"--event-file=logs/ev", "--master-proxy-unix-socket-dir=./s", "/mnt"}));
  EXPECT_EQ(prepared->configuration->eventFile, cwd + "/logs/ev");
  EXPECT_EQ(prepared->configuration->oplogFile, "");
  EXPECT_EQ(*prepared->configuration->masterProxyUnixSocketDir, cwd + "/./s");

  prepared = prepare(runnable({"--oplog-file=/abs/op", "--master-proxy-unix-socket-dir=", "/mnt"}));
  EXPECT_EQ(prepared->configuration->oplogFile, "/abs/op");
  EXPECT_EQ(*prepared->configuration->masterProxyUnixSocketDir, "");
  EXPECT_FALSE(prepare(runnable({"/mnt"}))->configuration->masterProxyUnixSocketDir.has_value());

  // Help skips the mount point, but paths are still completed.
  prepared = prepare({"--help", "--oplog-file=op"});
  EXPECT_EQ(prepared->configuration->oplogFile, cwd + "/op");
}

TEST(UnixConfigurationProviderTest, SocketDirectoryLength) {
  // The slash and 59 letters make 60 characters, the longest path accepted here; one more is
  // refused. The path is absolute, so the length of the working directory plays no part.
  const std::string sixty = "/" + std::string(59, 's');
  EXPECT_EQ(failure(runnable({"--master-proxy-unix-socket-dir=" + sixty, "/mnt"})), "<no error>");
  EXPECT_EQ(failure(runnable({"--master-proxy-unix-socket-dir=" + sixty + "s", "/mnt"})),
            "Unix socket directory path too long");
}

// A working directory longer than any fixed buffer must not stop start-up.
TEST(UnixConfigurationProviderTest, LongWorkingDirectory) {
  const std::string saved = workingDirectory();
  char base[] = "/tmp/qar-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  std::string deep = base;
  ASSERT_EQ(::chdir(base), 0);
  const std::string component(200, 'd');
  // Twelve levels of 201 characters each, slash included, add 2412 characters to the base. Each
  // level is entered by its short relative name, so no call needs the long path.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(::mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(component.c_str()), 0);
    deep += "/" + component;
  }
  // The outcome is only stored here and checked at the end, so that a failure still lets the steps
  // below leave and remove the directories.
  std::string eventFile;
  std::string error;
  try {
    eventFile = prepare(runnable({"--event-file=ev", "/mnt"}))->configuration->eventFile;
  } catch (const Exception& e) {
    error = e.what();
  }
  // rmdir takes empty directories only, so the innermost goes first, each removed from its parent.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(component.c_str()), 0);
  }
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  ::rmdir(base);
  EXPECT_EQ(error, "");
  EXPECT_EQ(eventFile, deep + "/ev");
}

// The whole message is compared, including the line with the cause. An option given without a
// value is reported with the value '1', and the words for --client-symlinks are case-sensitive.
TEST(UnixConfigurationProviderTest, RejectedArguments) {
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
  };
  for (const auto& [arguments, message] : cases) {
    EXPECT_EQ(failure(runnable(arguments)), message) << ::testing::PrintToString(arguments);
  }
}

// The handler is driven directly because prepare() would destroy the provider when the exception
// passes through it. "a" is stored before "=b" is refused, and it stays. The defaults are in the
// list although handleOptions was not called.
TEST(UnixConfigurationProviderTest, FailedFuseOptionKeepsEarlierPieces) {
  UnixConfigurationProvider provider;
  OptionsHandler handler;
  auto c = std::make_unique<UnixConfiguration>();
  provider.addOptionDescriptions(*c, handler);
  EXPECT_THROW(handler.parse({"-o", "a,=b"}), OptionsHandlerException);
  EXPECT_EQ(provider.fuseArguments(), withDefaults({"-o", "a"}));
}

// The FUSE library must accept the argument list the provider builds, the
// options of --on-server included.
TEST(UnixConfigurationProviderTest, FuseLibraryAcceptsTheArgumentList) {
  const auto prepared = prepare(runnable({"--on-server", "-o", "ro", "/tmp"}));
  const Strings& list = prepared->provider->fuseArguments();
  // The pointers refer to strings owned by the provider, so `prepared` has to outlive the parsing.
  std::vector<char*> argv;
  for (const auto& a : list) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  struct Seen {
    Strings options;
    Strings nonOptions;
  } seen;
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  // With no option table given, each option reaches this callback, without its "-o". The library
  // skips the program name, so the mount point should be the only non-option.
  auto collect = [](void* data, const char* arg, int key, struct fuse_args*) -> int {
    auto* s = static_cast<Seen*>(data);
    (key == FUSE_OPT_KEY_NONOPT ? s->nonOptions : s->options).push_back(arg);
    // Returning 1 keeps the argument in `args`; 0 would drop it, and fuse_parse_cmdline below
    // would no longer see it.
    return 1;
  };
  ASSERT_EQ(fuse_opt_parse(&args, &seen, nullptr, collect), 0);
  EXPECT_EQ(seen.nonOptions, Strings{"/tmp"});
  for (const char* option : {"allow_other", "use_ino", "big_writes", "default_permissions",
                             "max_readahead=262144", "subtype=qar", "fsname=QAR", "ro"}) {
    EXPECT_NE(std::find(seen.options.begin(), seen.options.end(), option), seen.options.end())
        << option;
  }

  // The library allocates the mount point string and the caller frees it. Multithreaded is 1
  // unless the list asks for a single thread.
  char* mountPoint = nullptr;
  int multithreaded = 0;
  int foreground = 0;
  ASSERT_EQ(fuse_parse_cmdline(&args, &mountPoint, &multithreaded, &foreground), 0);
  ASSERT_NE(mountPoint, nullptr);
  EXPECT_STREQ(mountPoint, "/tmp");
  EXPECT_EQ(multithreaded, 1);
  std::free(mountPoint);
  fuse_opt_free_args(&args);
}

}  // namespace
