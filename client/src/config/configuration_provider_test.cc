/*
 * Exercises the start-up sequence from outside: argument vectors go in, and the filled record or
 * the text of the thrown error is compared with what is expected. Cases mostly run through
 * prepare(), which performs the whole sequence, or failure(), which reduces the outcome to a
 * string with "<no error>" for success. runnable() supplies arguments that satisfy the later
 * steps, so that a case can be about one option. Two tests register the options on a handler of
 * their own, to see the defaults and the effect of a failed parse without the other steps. Others
 * change process-wide state such as std::cin, or use FIFOs and child processes, where the order of
 * set-up and clean-up matters.
 */
#include "config/configuration_provider.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "config/configuration_test_util.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// One provider and the record it fills, kept together because the provider's
// setters refer to the record.
struct Prepared {
  std::unique_ptr<ConfigurationProvider> provider = std::make_unique<ConfigurationProvider>();
  // make_unique with no arguments value-initialises the record, which is the state
  // prepareConfiguration asks for.
  std::unique_ptr<Configuration> configuration = std::make_unique<Configuration>();
};

// Hands back the provider along with the record, because the help tests still question the
// provider after preparation. Whatever prepareConfiguration throws passes through to the caller.
std::unique_ptr<Prepared> prepare(const Strings& arguments) {
  auto prepared = std::make_unique<Prepared>();
  std::vector<const char*> argv = {"qar-client-test"};
  for (const auto& a : arguments) {
    // The pointers borrow from the caller's strings, which outlive the call. Looping by value here
    // would leave them dangling after each pass.
    argv.push_back(a.c_str());
  }
  // No null pointer ends this vector, so argc alone tells the provider where to stop.
  prepared->provider->prepareConfiguration(static_cast<int>(argv.size()), argv.data(),
                                           *prepared->configuration);
  return prepared;
}

// Arguments that pass every check without touching standard input.
Strings runnable(Strings extra) {
  // Giving the local host name and the password keeps the machine's name and standard input out of
  // the result. The case's own arguments go last, so an option without its value, such as a bare
  // --limitGroup, has no following word that could be taken for it.
  Strings arguments = {"-H", "master", "--local-hostname=me", "--password=pw", "/mnt"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Runs the whole sequence and returns the message, with nested causes on "caused by" lines, or
// "<no error>" if nothing was thrown. Tables can therefore list accepted and refused arguments
// side by side.
std::string failure(const Strings& arguments) {
  return configuration_test::failureOf([&] { prepare(arguments); });
}

// Stops after registration, so the record shows the option defaults and nothing from parsing, the
// environment or the password step. Provider and handler end with this function; only the record
// survives, and it must not be expected to follow later parsing.
std::unique_ptr<Configuration> registeredOnly() {
  ConfigurationProvider provider;
  OptionsHandler handler;
  auto configuration = std::make_unique<Configuration>();
  provider.addOptionDescriptions(*configuration, handler);
  return configuration;
}

// Holds a file with the given content for as long as the object lives, so it has to stay in scope
// until the provider has read the path.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& content) {
    // mkstemp writes the unique name over the X's, which is why this is a writable array and why
    // path_ is taken from it only after the call.
    char name[] = "/tmp/qar-config-test-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    // A short write has to show up here: the size-limit test depends on the file having exactly
    // the requested number of bytes.
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    path_ = name;
  }
  // The result is ignored on purpose of use: one test renames the file away first, and then there
  // is nothing left to remove under this name.
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ConfigurationProviderTest, RecordStartsZeroFilled) {
  // Value-initialise over dirty memory, so that only a record without a
  // user-provided constructor comes out zero-filled.
  alignas(Configuration) unsigned char storage[sizeof(Configuration)];
  // Every byte is made non-zero, so a field that initialisation does not touch shows up as a wrong
  // value instead of passing by luck.
  std::memset(storage, 0xA5, sizeof(storage));
  // The parentheses matter. Without them the object would be default-initialised, and plain
  // numeric members without an initialiser would keep the 0xA5 bytes.
  const Configuration* configuration = new (storage) Configuration();
  EXPECT_EQ(configuration->action, 0);
  EXPECT_EQ(configuration->port, 0);
  EXPECT_EQ(configuration->registrationFlags.load(), 0u);
  EXPECT_FALSE(configuration->checkReadCrc.load());
  EXPECT_FALSE(configuration->useKerberos);
  EXPECT_EQ(configuration->clientSymlinks, FollowSymlinksMode::kServerDefault);
  EXPECT_EQ(configuration->requestTimeout.count(), 0);
  EXPECT_EQ(configuration->writeBuffersMaxSize.count(), 0u);
  EXPECT_EQ(configuration->histogramBucketCount, 0u);
  EXPECT_EQ(configuration->metawatchEvents, 0);
  EXPECT_TRUE(configuration->host.empty());
  EXPECT_TRUE(configuration->blockFiles.empty());
  EXPECT_FALSE(configuration->masterProxyUnixSocketDir.has_value());
  EXPECT_DOUBLE_EQ(configuration->readWindowFactor, 0.0);
  // An object made by placement new in a local array is not destroyed by leaving the scope, so its
  // strings and sets are released by this explicit call.
  configuration->~Configuration();
}

// Pins the values a user gets without giving any option. A changed default in the option table has
// to be changed here as well.
TEST(ConfigurationProviderTest, DefaultsAfterRegistrationAlone) {
  const auto c = registeredOnly();
  EXPECT_EQ(c->action, kActionRun);
  EXPECT_EQ(c->port, 9421);
  EXPECT_EQ(c->subfolder, "/");
  EXPECT_EQ(c->volumeName, "QAR");
  EXPECT_EQ(c->logFile, "-");
  EXPECT_EQ(c->minLogSeverity, 1);
  // Durations are compared after conversion to a common unit, so the literal states the value in
  // its most readable unit, whatever unit the field keeps.
  EXPECT_EQ(c->masterConnectTimeout, 10s);
  EXPECT_EQ(c->requestTimeout, 30s);
  EXPECT_EQ(c->masterProxyUnixSocketMode, 0666);
  EXPECT_EQ(c->registrationFlags.load(), 0x0Au);
  EXPECT_TRUE(c->host.empty());
  EXPECT_TRUE(c->user.empty());
  EXPECT_TRUE(c->password.empty());
  // Still empty because the host name and the password are filled in by later steps, which
  // registration alone does not run.
  EXPECT_TRUE(c->localHostname.empty());
  EXPECT_FALSE(c->masterProxyUnixSocketDir.has_value());

  EXPECT_EQ(c->minReadWindow, 4u);
  EXPECT_EQ(c->maxReadWindow, 16u);
  EXPECT_DOUBLE_EQ(c->readWindowExponent, 0.75);
  EXPECT_DOUBLE_EQ(c->readWindowFactor, 0.631);
  // Sizes are kept in bytes: a shift by 20 expresses MiB and a shift by 30 GiB. 300u << 20 is
  // 314572800, which still fits 32 bits.
  EXPECT_EQ(c->doubleReadAheadThreshold.count(), 300u << 20);
  EXPECT_EQ(c->csConnectTimeout, 10ms);
  EXPECT_EQ(c->csReadTimeout, 30ms);
  EXPECT_EQ(c->csHardReadTimeout, 2s);
  EXPECT_EQ(c->csTcpRto, 50ms);
  EXPECT_EQ(c->csWriteTimeout, 4s);
  EXPECT_EQ(c->csWriteStallThreshold, 500ms);
  EXPECT_EQ(c->maxSwiftReadConnectionsPerSecond, 10u);
  EXPECT_EQ(c->maxSwiftReadConnectionsBurst, 500u);
  EXPECT_EQ(c->writeBuffersMaxSize.count(), 1ull << 30);
  EXPECT_EQ(c->writeBuffersInodeSizeSoftLimit.count(), 4u << 20);
  EXPECT_EQ(c->residualMemorySize.count(), 64u << 20);
  EXPECT_EQ(c->writeRetryTimeout, 120s);
  EXPECT_EQ(c->symlinkCacheTimeout, 10min);
  EXPECT_EQ(c->prefetchMaxRequestSize.count(), 100u << 20);
  EXPECT_EQ(c->prefetchMinS3RequestSize.count(), 2u << 20);
  EXPECT_TRUE(c->checkReadCrc.load());
  // The default "//" is a list without any pattern, so its setter does not switch on sorted
  // listings, and sortReaddir stays false below.
  EXPECT_EQ(c->prefetchPatterns, "//");
  EXPECT_FALSE(c->sortReaddir);
  EXPECT_EQ(c->prefetchFiles, 7u);
  EXPECT_EQ(c->objectStorageCredentialsPrefetchPeriod, 60s);

  EXPECT_TRUE(c->showQuota);
  EXPECT_TRUE(c->directorySizeSummary);
  EXPECT_TRUE(c->metawatchEnabled);
  EXPECT_EQ(c->metawatchEvents, 0x43);
  EXPECT_EQ(c->minimalFilePermissions, 0660);
  EXPECT_EQ(c->minimalDirectoryPermissions, 0770);
  EXPECT_TRUE(c->blockFiles.empty());
  EXPECT_EQ(c->fileLockTimeout, 8min);
  EXPECT_EQ(c->maxChunkLockTime, 2s);
  EXPECT_EQ(c->closedFilesInterval, 10s);
  EXPECT_EQ(c->locksHeldInterval, 10s);
  EXPECT_EQ(c->histogramBucketSize, 100ms);
  EXPECT_EQ(c->histogramBucketCount, 10u);
  EXPECT_TRUE(c->enableDistributedFileRangeLocks);
  EXPECT_TRUE(c->synchronizeFilesWithLockedRange);
  EXPECT_TRUE(c->obeyMandatoryRangeLocks);
}

// Each case runs the complete sequence, so its values must also pass the checks, unless it asks
// for help or version. That exception lets --port=-1 with -h show that the parser stores a
// negative port and leaves the range to the check step.
TEST(ConfigurationProviderTest, OptionValuesReachTheirFields) {
  struct Case {
    Strings arguments;
    std::function<void(const Configuration&)> check;
  };
  // Where options repeat or conflict, the later one wins: -h -v ends as version, -v -h as help,
  // and -hv reads like -h -v. An event list replaces the default mask instead of adding to it, so
  // "move" gives 0x30 and not 0x73. Registration flags change bit by bit: --read-only turns 0x0A
  // into 0x1A, and the two lookup options together clear 0x02 and set 0x04, giving 0x0C.
  const std::vector<Case> cases = {
      {{"-P9000", "-U", "u", "-S", "/sub", "-t", "5s"},
       [](const Configuration& c) {
         EXPECT_EQ(c.port, 9000);
         EXPECT_EQ(c.user, "u");
         EXPECT_EQ(c.subfolder, "/sub");
         EXPECT_EQ(c.requestTimeout, 5s);
       }},
      {{"--min-log-severity=warning"}, [](const Configuration& c) { EXPECT_EQ(c.minLogSeverity, 2); }},
      {{"--min-log-severity=Critical"}, [](const Configuration& c) { EXPECT_EQ(c.minLogSeverity, 4); }},
      {{"-h", "-v"}, [](const Configuration& c) { EXPECT_EQ(c.action, kActionVersion); }},
      {{"-v", "-h"}, [](const Configuration& c) { EXPECT_EQ(c.action, kActionHelp); }},
      {{"-hv"}, [](const Configuration& c) { EXPECT_EQ(c.action, kActionVersion); }},
      {{"--limitGroup=anything"}, [](const Configuration& c) { EXPECT_EQ(c.port, 9421); }},
      {{"--master-proxy-unix-socket-dir="},
       [](const Configuration& c) {
         // An option given with an empty value is kept apart from one not given at all: the
         // optional then holds "". ASSERT leaves only this lambda, which is enough to guard the
         // dereference on the next line.
         ASSERT_TRUE(c.masterProxyUnixSocketDir.has_value());
         EXPECT_EQ(*c.masterProxyUnixSocketDir, "");
       }},
      {{"--master-proxy-unix-socket-mode=644"},
       [](const Configuration& c) { EXPECT_EQ(c.masterProxyUnixSocketMode, 0644); }},
      {{"--master-proxy-unix-socket-mode=00644"},
       [](const Configuration& c) { EXPECT_EQ(c.masterProxyUnixSocketMode, 0644); }},
      {{"--read-window=8"},
       [](const Configuration& c) {
         // A single number sets both ends of the window, so 8 means 8:8.
         EXPECT_EQ(c.minReadWindow, 8u);
         EXPECT_EQ(c.maxReadWindow, 8u);
       }},
      {{"--read-window=4::16"},
       [](const Configuration& c) {
         // Empty pieces between colons do not count, so 4::16 still has two values. By the same
         // rule ":8" has only one, and RejectedValues expects it to be refused.
         EXPECT_EQ(c.minReadWindow, 4u);
         EXPECT_EQ(c.maxReadWindow, 16u);
       }},
      {{"--read-window-coefficients=1:0.5"},
       [](const Configuration& c) {
         EXPECT_DOUBLE_EQ(c.readWindowExponent, 1.0);
         EXPECT_DOUBLE_EQ(c.readWindowFactor, 0.5);
       }},
      {{"--prefetch-size=50MiB"},
       [](const Configuration& c) { EXPECT_EQ(c.prefetchMaxRequestSize.count(), 50u << 20); }},
      {{"--prefetch-patterns=/IMG_*.dng/"},
       [](const Configuration& c) {
         EXPECT_EQ(c.prefetchPatterns, "/IMG_*.dng/");
         // Naming a pattern also switches on sorted listings, as a side effect of the setter.
         // Setters run in command-line order, so --sort-readdir=no wins only when it comes after
         // the patterns, as the next two cases show.
         EXPECT_TRUE(c.sortReaddir);
       }},
      {{"--prefetch-patterns=/IMG_*.dng/", "--sort-readdir=no"},
       [](const Configuration& c) { EXPECT_FALSE(c.sortReaddir); }},
      {{"--sort-readdir=no", "--prefetch-patterns=/IMG_*.dng/"},
       [](const Configuration& c) { EXPECT_TRUE(c.sortReaddir); }},
      {{"--prefetch-patterns=//"},
       [](const Configuration& c) {
         EXPECT_EQ(c.prefetchPatterns, "//");
         // A list with no pattern in it has no such side effect, even when it is given explicitly.
         EXPECT_FALSE(c.sortReaddir);
       }},
      {{"--check-read-crc"}, [](const Configuration& c) { EXPECT_TRUE(c.checkReadCrc.load()); }},
      {{"--check-read-crc=no"}, [](const Configuration& c) { EXPECT_FALSE(c.checkReadCrc.load()); }},
      {{"--metawatch-events=move"}, [](const Configuration& c) { EXPECT_EQ(c.metawatchEvents, 0x30); }},
      {{"--metawatch-events=create:perm"},
       [](const Configuration& c) { EXPECT_EQ(c.metawatchEvents, 0x05); }},
      {{"--metawatch-events=create,,perm"},
       [](const Configuration& c) { EXPECT_EQ(c.metawatchEvents, 0x05); }},
      {{"--block-files=a:/b/:c//"},
       [](const Configuration& c) {
         // Each path gets a leading slash and loses trailing ones: "a" becomes /a, and "c//"
         // becomes /c. Spellings that normalise alike, such as /x and /x/, fall together in the
         // set. A repeated option replaces the earlier list, so a later empty value or ":" clears
         // it.
         EXPECT_EQ(c.blockFiles, (std::set<std::string>{"/a", "/b", "/c"}));
       }},
      {{"--block-files=/x:/x/"},
       [](const Configuration& c) { EXPECT_EQ(c.blockFiles, std::set<std::string>{"/x"}); }},
      {{"--block-files=/x", "--block-files="},
       [](const Configuration& c) { EXPECT_TRUE(c.blockFiles.empty()); }},
      {{"--block-files=/x", "--block-files=:"},
       [](const Configuration& c) { EXPECT_TRUE(c.blockFiles.empty()); }},
      {{"--read-only"}, [](const Configuration& c) { EXPECT_EQ(c.registrationFlags.load(), 0x1Au); }},
      {{"--read-only", "--read-only=no"},
       [](const Configuration& c) { EXPECT_EQ(c.registrationFlags.load(), 0x0Au); }},
      {{"--precomposed-utf8-lookup=no", "--decomposed-utf8-lookup"},
       [](const Configuration& c) { EXPECT_EQ(c.registrationFlags.load(), 0x0Cu); }},
      {{"--obey-mandatory-range-locks=no", "--obey-mandatory-range-locks"},
       [](const Configuration& c) { EXPECT_TRUE(c.obeyMandatoryRangeLocks); }},
      {{"--enable-distributed-file-range-locks", "no"},
       [](const Configuration& c) { EXPECT_FALSE(c.enableDistributedFileRangeLocks); }},
      {{"--minimal-file-permissions=0000"},
       [](const Configuration& c) { EXPECT_EQ(c.minimalFilePermissions, 0); }},
      {{"--port=-1", "-h"}, [](const Configuration& c) { EXPECT_EQ(c.port, -1); }},
  };
  for (const auto& c : cases) {
    // The checks live in shared lambdas, so a failure's line alone may not tell which arguments
    // were in use. The trace adds them.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto prepared = prepare(runnable(c.arguments));
    c.check(*prepared->configuration);
  }
}

TEST(ConfigurationProviderTest, RejectedValues) {
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"--min-log-severity=verbose"},
       "'verbose' is not a correct value for the --min-log-severity option which expects "
       "severity\n  caused by: invalid log severity: verbose"},
      {{"--limitGroup"}, "--limitGroup requires an argument"},
      {{"--master-proxy-unix-socket-mode=888"},
       "'888' is not a correct value for the --master-proxy-unix-socket-mode option which expects "
       "octal-mode\n  caused by: invalid mode specification"},
      {{"--read-window=16:4"},
       "'16:4' is not a correct value for the --read-window option which expects min:max|N\n"
       "  caused by: minimum read window mustn't be greater than maximum"},
      {{"--read-window=4:16:32"},
       "'4:16:32' is not a correct value for the --read-window option which expects min:max|N\n"
       "  caused by: expected exactly 2 values separated by colons"},
      {{"--read-window=:8"},
       "':8' is not a correct value for the --read-window option which expects min:max|N\n"
       "  caused by: expected exactly 2 values separated by colons"},
      {{"--read-window-coefficients=-1:0.5"},
       "'-1:0.5' is not a correct value for the --read-window-coefficients option which expects "
       "X:Y\n  caused by: expected 2 non-negative values"},
      {{"--read-window-coefficients=0.75"},
       "'0.75' is not a correct value for the --read-window-coefficients option which expects "
       "X:Y\n  caused by: expected exactly 2 values separated by colons"},
      {{"--prefetch-size=50"},
       "'50' is not a correct value for the --prefetch-size option which expects size\n"
       "  caused by: '50' is not a correct value for the --prefetch-max-request-size option "
       "which expects size\n  caused by: no unit provided for data amount expression"},
      {{"--prefetch-patterns=/a*b*/"},
       "'/a*b*/' is not a correct value for the --prefetch-patterns option which expects "
       "/pattern_1/.../pattern_k/\n  caused by: invalid prefetch patterns\n  caused by: invalid "
       "pattern definition for sequence prediction: 'a*b*' (must contain only one asterisk)"},
      {{"--metawatch-events=create:perm,length"},
       "'create:perm,length' is not a correct value for the --metawatch-events option which "
       "expects event1,event2,...\n  caused by: invalid event: 'perm,length'. Possible events "
       "are: create, delete, move, perm, length, metafile"},
      {{"--metawatch-events=CREATE"},
       "'CREATE' is not a correct value for the --metawatch-events option which expects "
       "event1,event2,...\n  caused by: invalid event: 'CREATE'. Possible events are: create, "
       "delete, move, perm, length, metafile"},
      {{"--metawatch-events="},
       "'' is not a correct value for the --metawatch-events option which expects "
       "event1,event2,...\n  caused by: invalid event: ''. Possible events are: create, delete, "
       "move, perm, length, metafile"},
      {{"--block-files=a:///"},
       "'a:///' is not a correct value for the --block-files option which expects "
       "path1:...:pathN\n  caused by: cannot block the root directory"},
      {{"--double-read-ahead-threshold"},
       "'1' is not a correct value for the --double-read-ahead-threshold option which expects "
       "bandwidth\n  caused by: no unit provided for data amount expression"},
      {{"--enable-distributed-file-range-locks"},
       "--enable-distributed-file-range-locks requires an argument"},
      {{"--kerberos", "/mnt2"},
       "'/mnt2' is not a correct value for the --kerberos option which expects yes|no\n"
       "  caused by: wrong boolean value, expected 0/1, true/false, or yes/no"},
  };
  for (const auto& [extra, message] : cases) {
    EXPECT_EQ(failure(runnable(extra)), message) << ::testing::PrintToString(extra);
  }
}

// Setters have to read a value completely before they assign it. Each refused value below is tried
// against a field whose content is known, so that a partial assignment would be seen.
TEST(ConfigurationProviderTest, RejectedValuesLeaveFieldsAsTheyWere) {
  ConfigurationProvider provider;
  OptionsHandler handler;
  auto c = std::make_unique<Configuration>();
  provider.addOptionDescriptions(*c, handler);
  // Values other than the defaults are set first; otherwise an unchanged field could not be told
  // from one reset to its default. This parse takes only the arguments, without a program name in
  // front.
  handler.parse({"--block-files=/x", "--prefetch-patterns=/a*/"});
  // The good path /y comes before the bad one. A setter that inserted paths as it went would leave
  // /y behind, or would already have dropped /x.
  EXPECT_THROW(handler.parse({"--block-files=/y:/"}), OptionsHandlerException);
  EXPECT_THROW(handler.parse({"--prefetch-patterns=abc"}), OptionsHandlerException);
  EXPECT_THROW(handler.parse({"--metawatch-events=create,nope"}), OptionsHandlerException);
  EXPECT_EQ(c->blockFiles, std::set<std::string>{"/x"});
  EXPECT_EQ(c->prefetchPatterns, "/a*/");
  EXPECT_EQ(c->metawatchEvents, 0x43);
}

// Values here are readable by the parser but refused, or just accepted, by the steps after it. The
// cases spell out their arguments instead of using runnable(), since many of them depend on
// something being left out.
TEST(ConfigurationProviderTest, Checks) {
  // The "--" after --kerberos ends the options, so /mnt is the mount point and not the value of
  // --kerberos. Limits are tried from both sides: port 65535 passes and 65536 fails, and 10000
  // buckets pass while 10001 fail. The bucket count 18446744073709551615 is the largest 64-bit
  // value and must reach the check without wrapping. Either of the two TLS options is enough on
  // its own.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"--password=pw", "/mnt"}, "host not set"},
      {{"-H", "m", "-P", "0", "--password=pw", "/mnt"}, "invalid port value: 0"},
      {{"-H", "m", "-P", "65536", "--password=pw", "/mnt"}, "invalid port value: 65536"},
      {{"-H", "m", "-P", "-1", "--password=pw", "/mnt"}, "invalid port value: -1"},
      {{"-H", "m", "-P", "65535", "--password=pw", "/mnt"}, "<no error>"},
      {{"-H", "m", "--kerberos", "--", "/mnt"},
       "Kerberos authentication requires the master server NetBIOS name"},
      {{"-H", "m", "--kerberos=yes", "--master-netbios-name=M", "/mnt"}, "<no error>"},
      {{"-H", "m", "--tls=yes", "--password=pw", "/mnt"}, "TLS authentication requires --tls-ca-file or --tls-ca-dir"},
      {{"-H", "m", "--tls=yes", "--tls-ca-file=/ca.pem", "--password=pw", "/mnt"}, "<no error>"},
      {{"-H", "m", "--tls=yes", "--tls-ca-dir=/ca", "--password=pw", "/mnt"}, "<no error>"},
      {{"-H", "m", "--histogram-bucket-size=0", "--password=pw", "/mnt"},
       "histogram bucket size must be greater than 0"},
      {{"-H", "m", "--histogram-bucket-count=0", "--password=pw", "/mnt"},
       "histogram bucket count must be greater than 0"},
      {{"-H", "m", "--histogram-bucket-count=10000", "--password=pw", "/mnt"}, "<no error>"},
      {{"-H", "m", "--histogram-bucket-count=10001", "--password=pw", "/mnt"},
       "histogram bucket count must not exceed 10000"},
      {{"-H", "m", "--histogram-bucket-count=18446744073709551615", "--password=pw", "/mnt"},
       "histogram bucket count must not exceed 10000"},
      {{"-H", "m", "--password=pw"}, "mount point argument not provided"},
      {{"-H", "m", "--password=pw", "/a", "/b", "/c"}, "superfluous arguments: /b ..."},
      // Help and version skip the positional arguments, the checks and the password.
      {{"-h"}, "<no error>"},
      {{"--version", "-P", "0", "/a", "/b", "--histogram-bucket-count=0"}, "<no error>"},
  };
  // Taken by value because the next line changes the arguments, and the table is const.
  for (auto [arguments, message] : cases) {
    // Spares the cases a lookup of the machine's name. It goes in front so that the end of each
    // argument list, where positional arguments and options meet, stays as written.
    arguments.insert(arguments.begin(), "--local-hostname=me");
    EXPECT_EQ(failure(arguments), message) << ::testing::PrintToString(arguments);
  }
}

// A value the parser reads but with which the client could not serve is refused, naming the option
// and the smallest value it takes; that smallest value, and the zeros that mean "off" or "system
// default" on purpose, pass.
TEST(ConfigurationProviderTest, ValuesThatLeaveTheClientUnableToWorkAreRefused) {
  // Each limit is tried at the last refused and the first accepted value, such as 65535B and 64KiB
  // (65536 bytes), or 11us and 12us. For the read window it is the upper end that counts: 0:0 is
  // refused but 0:1 passes. 4294967295 is the largest 32-bit value, so a thread count must not
  // wrap on its way to the check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--writeback-threads=0", "--writeback-threads must be at least 1"},
      {"--writeback-threads=1", "<no error>"},
      {"--writeback-threads=256", "<no error>"},
      {"--writeback-threads=257", "--writeback-threads must not exceed 256"},
      {"--writeback-threads=4294967295", "--writeback-threads must not exceed 256"},
      {"--stripe-prefetch-threads=256", "<no error>"},
      {"--stripe-prefetch-threads=100000", "--stripe-prefetch-threads must not exceed 256"},
      {"--write-buffers-max-flushed-inodes=0", "--write-buffers-max-flushed-inodes must be at least 1"},
      {"--write-buffers-max-flushed-inodes=1", "<no error>"},
      {"--write-buffers-max-size=0B", "--write-buffers-max-size must be at least 64KiB"},
      {"--write-buffers-max-size=65535B", "--write-buffers-max-size must be at least 64KiB"},
      {"--write-buffers-max-size=64KiB", "<no error>"},
      {"--read-window=0", "--read-window must be at least 1"},
      {"--read-window=0:0", "--read-window must be at least 1"},
      {"--read-window=0:1", "<no error>"},
      {"--request-timeout=0s", "--request-timeout must be at least 1us"},
      {"--request-timeout=1us", "<no error>"},
      {"--master-connect-timeout=0ms", "--master-connect-timeout must be at least 1us"},
      {"--cs-hard-read-timeout=0s", "--cs-hard-read-timeout must be at least 1us"},
      {"--cs-write-timeout=0us", "--cs-write-timeout must be at least 1us"},
      {"--cs-write-timeout=1us", "<no error>"},
      {"--max-chunk-lock-time=0s", "--max-chunk-lock-time must be at least 12us"},
      {"--max-chunk-lock-time=11us", "--max-chunk-lock-time must be at least 12us"},
      {"--max-chunk-lock-time=12us", "<no error>"},
      // Zero on purpose: system default, disabled caches and prefetching, no SwiftRead.
      {"--socket-buffer-size=0B", "<no error>"},
      {"--recent-writes-cache-size=0B", "<no error>"},
      {"--file-attributes-cache-timeout=0s", "<no error>"},
      {"--negative-lookup-cache-timeout=0s", "<no error>"},
      {"--prefetch-files=0", "<no error>"},
      {"--max-swift-read-connections-per-second=0", "<no error>"},
      {"--write-retry-timeout=0s", "<no error>"},
      // Reports sent at every pass of the master connection's dispatcher, which waits by its own
      // poll time-out.
      {"--closed-files-interval=0s", "<no error>"},
      {"--locks-held-interval=0s", "<no error>"},
  };
  for (const auto& [option, message] : cases) {
    // Everything else in runnable() is valid, so an error can come only from the option under
    // test.
    EXPECT_EQ(failure(runnable({option})), message) << option;
  }
}

TEST(ConfigurationProviderTest, EmptyArgumentVectorIsRefused) {
  ConfigurationProvider provider;
  auto c = std::make_unique<Configuration>();
  // With argc 0 there is no program name to read, so the refusal has to come before argv is
  // dereferenced. The null pointer here and the array holding only the terminator below are the
  // two forms such a vector can take.
  EXPECT_THROW(provider.prepareConfiguration(0, nullptr, *c), ConfigurationException);
  const char* argv[] = {nullptr};
  EXPECT_THROW(provider.prepareConfiguration(0, argv, *c), ConfigurationException);
}

TEST(ConfigurationProviderTest, PasswordSources) {
  const TemporaryFile crlf("pw\r\n");
  // Line ends are stripped only at the end of a password file: both final newlines go, and the one
  // between the words stays, which leaves "one\ntwo".
  const TemporaryFile twoLines("one\ntwo\n\n");
  struct Case {
    Strings arguments;
    std::string password;
  };
  // The last case shows two rules: a password on the command line is taken as it stands, newline
  // included, and it comes before --password-file, whose missing file then causes no error.
  const std::vector<Case> cases = {
      {{"--password-file=" + crlf.path()}, "pw"},
      {{"--password-file", twoLines.path()}, "one\ntwo"},
      {{"--password=typed\n", "--password-file=/nonexistent"}, "typed\n"},
  };
  for (const auto& c : cases) {
    Strings arguments = {"-H", "m", "--local-hostname=me", "/mnt"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(prepare(arguments)->configuration->password, c.password);
  }
  EXPECT_EQ(failure({"-H", "m", "--local-hostname=me", "/mnt", "--password-file=/nonexistent"}),
            "error opening password file '/nonexistent': No such file or directory");
  // A directory can be opened for reading and fails only when it is read, so the message says
  // "reading" where the missing file above says "opening".
  EXPECT_EQ(failure({"-H", "m", "--local-hostname=me", "/mnt", "--password-file=/"}),
            "error reading password file '/': Is a directory");
}

TEST(ConfigurationProviderTest, PasswordFileSizeIsBoundedButPipesWork) {
  // Exactly kMaxPasswordFileSize bytes (64 * 1024 = 65536) are still accepted; one byte more is
  // refused instead of being cut off to a wrong password.
  const TemporaryFile largest(std::string(kMaxPasswordFileSize, 'a'));
  const TemporaryFile tooLarge(std::string(kMaxPasswordFileSize + 1, 'a'));
  const Strings base = {"-H", "m", "--local-hostname=me", "/mnt"};
  Strings arguments = base;
  arguments.push_back("--password-file=" + largest.path());
  EXPECT_EQ(prepare(arguments)->configuration->password.size(), kMaxPasswordFileSize);
  arguments = base;
  arguments.push_back("--password-file=" + tooLarge.path());
  EXPECT_EQ(failure(arguments), "error reading password file '" + tooLarge.path() + "': longer than 65536 bytes");

  // A pipe does not tell its content's length in advance, so the limit must not lean on a reported
  // file size. Six bytes fit the pipe's buffer, so the write needs no reader yet. The write end is
  // closed before preparation, since a reader waiting for the end of the data would otherwise
  // block.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped\n", 6), 6);
  ::close(fds[1]);
  arguments = base;
  // /dev/fd/N leads the provider to the pipe's read end by way of a path. Our own descriptor has
  // to stay open until prepare() has returned.
  arguments.push_back("--password-file=/dev/fd/" + std::to_string(fds[0]));
  EXPECT_EQ(prepare(arguments)->configuration->password, "piped");
  ::close(fds[0]);
}

// A file or FIFO that another user put at the password file's name (in a folder all may write to) is
// refused at once: he could read what is written into his file, or hold start-up with a FIFO nobody
// writes. Root's and the client's own files and FIFOs are read as before.
TEST(ConfigurationProviderTest, PasswordFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  char folder[] = "/tmp/qar-config-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string regular = std::string(folder) + "/regular";
  const std::string fifo = std::string(folder) + "/fifo";
  const std::string own = std::string(folder) + "/own-fifo";
  const TemporaryFile content("planted\n");
  // Moves the file into the folder under a fixed name. From here on the explicit unlink at the end
  // of the test removes it, and TemporaryFile's own finds nothing.
  ASSERT_EQ(::rename(content.path().c_str(), regular.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0);
  constexpr uid_t kOtherUid = 65534;
  // Only these two change hands; the FIFO named by `own` stays with the user running the test and
  // serves as the accepted counterpart.
  for (const std::string& path : {regular, fifo}) {
    ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0) << path;
    // Root can open these files in spite of mode 0600, so a refusal comes from the check of the
    // owner and not from a failed permission.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
  }
  const Strings base = {"-H", "m", "--local-hostname=me", "/mnt"};
  for (const std::string& path : {regular, fifo}) {
    Strings arguments = base;
    arguments.push_back("--password-file=" + path);
    std::string refusal;
    // Opening a FIFO for reading waits for a writer, and this one has none. The time limit turns
    // such a wait into a failed assertion, and `refusal` is read only once the call is known to
    // have finished.
    ASSERT_TRUE(test_deadline::finishesInTime([&] { refusal = failure(arguments); })) << path;
    EXPECT_EQ(refusal, "error opening password file '" + path +
                           "': it belongs to uid 65534, neither root nor the user the client runs as");
  }

  // The client's own FIFO is still waited for until its writer comes.
  std::thread writer([&] {
    // Opening for writing blocks until somebody opens the FIFO for reading, so the thread waits
    // here for the client or for WriterJoin below.
    const int descriptor = ::open(own.c_str(), O_WRONLY);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(::write(descriptor, "fifo-pw\n", 8), 8);
    ::close(descriptor);
  });
  // Joins the writer on every way out, a failed assertion or a throw too. A reader of its own lets
  // the writer's open return even if the client never opened the FIFO.
  struct WriterJoin {
    std::thread& writer;
    const std::string& fifo;
    ~WriterJoin() {
      // With O_NONBLOCK a read-only open of a FIFO returns at once, even without a writer, so the
      // destructor cannot get stuck here itself.
      const int unblocking = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      // The join comes before the close: the extra reader has to stay until the writer is done, or
      // a late write could find no reader left.
      writer.join();
      if (unblocking >= 0) ::close(unblocking);
    }
  };
  std::string password;
  bool read = false;
  {
    // The inner scope makes the join happen before the results are compared and before the FIFO is
    // removed; WriterJoin opens it by name and still needs it.
    const WriterJoin joined{writer, own};
    Strings arguments = base;
    arguments.push_back("--password-file=" + own);
    read = test_deadline::finishesInTime([&] { password = prepare(arguments)->configuration->password; });
  }
  EXPECT_TRUE(read);
  EXPECT_EQ(password, "fifo-pw");
  // The folder has to be empty before rmdir can remove it.
  for (const std::string& path : {regular, fifo, own}) ::unlink(path.c_str());
  ::rmdir(folder);
}

TEST(ConfigurationProviderTest, PasswordFromStandardInput) {
  struct Case {
    std::string input;
    Strings extra;
    std::string password;
    std::string left;
  };
  // Only the first line is consumed, and its line end, CR included, is dropped; "next" must remain
  // for whoever reads afterwards. Input without a newline, or none at all, is no error and gives
  // "last" or an empty password. Kerberos and help do not ask for a password, so their input has
  // to be left whole.
  const std::vector<Case> cases = {
      {"secret\r\nnext\n", {}, "secret", "next\n"},
      {"last", {}, "last", ""},
      {"", {}, "", ""},
      {"untouched\n", {"--kerberos=yes", "--master-netbios-name=M"}, "", "untouched\n"},
      {"untouched\n", {"-h"}, "", "untouched\n"},
  };
  for (const auto& c : cases) {
    std::istringstream input(c.input);
    // std::cin belongs to the whole process, while `input` lives for one pass of the loop. The old
    // buffer must be back before `input` is destroyed, or std::cin would point to a dead object.
    std::streambuf* saved = std::cin.rdbuf(input.rdbuf());
    Strings arguments = {"-H", "m", "--local-hostname=me", "/mnt"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    std::string password;
    try {
      password = prepare(arguments)->configuration->password;
    } catch (...) {
      // Put back before rethrowing, because unwinding destroys `input`.
      std::cin.rdbuf(saved);
      throw;
    }
    std::cin.rdbuf(saved);
    std::cin.clear();
    EXPECT_EQ(password, c.password) << c.input;
    // Reads the rest straight from the buffer, so the state flags set on std::cin by reaching the
    // end do not affect what is seen.
    const std::string left{std::istreambuf_iterator<char>(input.rdbuf()),
                           std::istreambuf_iterator<char>()};
    EXPECT_EQ(left, c.left) << c.input;
  }
}

TEST(ConfigurationProviderTest, LocalHostname) {
  // One byte more than the longest name, so that there is room for the terminating zero.
  char system[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(system, sizeof(system)), 0);
  const std::string name = system;
  const std::string discovered =
      prepare({"-H", "m", "--password=pw", "/mnt"})->configuration->localHostname;
  // If the name has no dot, find returns npos and substr keeps the whole name, so this holds on
  // either kind of machine.
  EXPECT_EQ(discovered, name.substr(0, name.find('.')));
  EXPECT_EQ(discovered.find('.'), std::string::npos);

  // A name given by the user is kept as it is; only a discovered one is cut at the first dot.
  EXPECT_EQ(prepare({"--local-hostname=a.b.c", "-H", "m", "--password=pw", "/mnt"})
                ->configuration->localHostname,
            "a.b.c");
}

// The machine's own name decides this case, so each name is set in a UTS
// namespace of a child process; without the privilege for that it is skipped.
TEST(ConfigurationProviderTest, DiscoveredHostnameKeepsItsFirstLabel) {
  // Covers a full domain name, a name without a dot, which must stay whole, and a trailing dot,
  // which leaves "dot".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node7.cluster.example.com", "node7"},
      {"single", "single"},
      {"dot.", "dot"},
  };
  for (const auto& [system, expected] : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The order matters: sethostname runs only if unshare succeeded. Otherwise it would rename
      // the machine itself instead of the child's private namespace.
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(system.data(), system.size()) != 0) {
        ::_exit(77);
      }
      try {
        // The child reports through its exit status: 0 for a match, 1 for a different name, 2 for
        // an exception and 77 for a missing privilege. _exit ends it at once, so it does not go on
        // with the parent's remaining tests.
        const auto prepared = prepare({"-H", "m", "--password=pw", "/mnt"});
        ::_exit(prepared->configuration->localHostname == expected ? 0 : 1);
      } catch (...) {
        ::_exit(2);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status, so this has to hold before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      GTEST_SKIP() << "cannot set a host name in a new UTS namespace";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << system;
  }
}

TEST(ConfigurationProviderTest, HelpText) {
  // Help needs no host or mount point, since the later steps are skipped. The provider has still
  // taken its name from the first argument, and that name appears in the usage line below.
  auto prepared = prepare({"-h"});
  const std::string normal = prepared->provider->getHelpMessage(false);
  const std::string hidden = prepared->provider->getHelpMessage(true);

  const std::string head =
      "qar-client-test - QAR native client program\n\nusage: qar-client-test [options...] "
      "mountpoint\n\nwhere options are:\n\n\n  -H, --host=name";
  EXPECT_EQ(normal.substr(0, head.size()), head);
  const std::string tail =
      "\n\npossible severity values are: DEBUG INFO WARNING ERROR CRITICAL\n\nTimeouts should be "
      "specified in <number><unit> form with 'h', 'min', 's', 'ms', and 'us' as the possible "
      "units, e.g. 100us, 3s, 2h.\n\nSizes and bandwidths should be specified in <number><unit> "
      "form with 'B', 'KiB', 'MiB' and 'GiB' as the possible units, e.g., 1B, 100MiB, 3GiB.";
  // The sizes are unsigned, so without this guard a text shorter than the tail would make the
  // subtraction below wrap.
  ASSERT_GT(normal.size(), tail.size());
  EXPECT_EQ(normal.substr(normal.size() - tail.size()), tail);
  // The common part is the full message without the program's own title and usage lines, and it
  // begins at "where options are:".
  EXPECT_EQ(prepared->provider->getHelpMessageCommon(false),
            normal.substr(normal.find("where options are:")));

  for (const std::string option :
       {"--prefetch-size=", "--hidden-options", "--object-storage-debug"}) {
    // Hidden options must be absent from the normal text and present in the full one; checking
    // both catches an option that was dropped altogether.
    EXPECT_EQ(normal.find(option), std::string::npos) << option;
    EXPECT_NE(hidden.find(option), std::string::npos) << option;
  }
  EXPECT_NE(normal.find("  -P, --port=number"), std::string::npos);
  EXPECT_NE(normal.find("port number of QAR master host (default: 9421)"), std::string::npos);
  EXPECT_NE(normal.find("--delayed-init[=yes|no]"), std::string::npos);
  EXPECT_NE(normal.find("minimum log severity to be produced (default: INFO)"), std::string::npos);
  EXPECT_NE(normal.find("X * MB/s ^ Y where X and Y are doubles (default: 0.75:0.631)"),
            std::string::npos);

  // Same head and tail; only option lines differ, one per option, 95 in all.
  EXPECT_EQ(hidden.substr(0, head.size()), head);
  EXPECT_EQ(hidden.substr(hidden.size() - tail.size()), tail);
  // Counts places where a line begins with two spaces, the indent of an option line. Searching on
  // from pos + 1 moves past each match, so none is counted twice.
  auto countLines = [](const std::string& text) {
    size_t n = 0;
    for (size_t pos = text.find("\n  "); pos != std::string::npos; pos = text.find("\n  ", pos + 1)) {
      ++n;
    }
    return n;
  };

  EXPECT_EQ(countLines(hidden), 95u);
  // Three fewer than with hidden options, which matches the three names tried above. A new visible
  // option raises both numbers, and a new hidden one only the first.
  EXPECT_EQ(countLines(normal), 92u);
}

}  // namespace

}  // namespace qar
