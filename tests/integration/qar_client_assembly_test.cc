// The client's assembly: control files, the change subscription, file-size notices and shutdown.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "data/benchmark_special_file.h"
#include "data/data_exceptions.h"
#include "data/data_service_implementation.h"
#include "data/locks_special_file.h"
#include "data/open_files_special_file.h"
#include "diagnostics/dev_zero_special_file.h"
#include "diagnostics/execution_log.h"
#include "diagnostics/log_control_special_file.h"
#include "diagnostics/log_special_file.h"
#include "diagnostics/params_special_file.h"
#include "diagnostics/performance_monitor_special_file.h"
#include "diagnostics/usage_stats_file.h"
#include "diagnostics/watch_stats_file.h"
#include "integration/data_service_test_peer.h"
#include "integration/qar_client_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "master/master_connections_file.h"
#include "qar_common/caller.h"
#include "testbed/master/metadata_handlers.h"

namespace qar {

// A friend of QarClient: sets the hook that runs before each shutdown step with its name; an
// exception it throws counts as that step's failure. Set before destruction.
class QarClientTestPeer {
 public:
  // The hook runs while the client is being destroyed, so whatever it captures by reference has to
  // outlive the reset of the client. The tests here declare those variables before they call
  // qarClient_.reset().
  static void setShutdownStepHook(QarClient& client, std::function<void(const char*)> hook) {
    client.shutdownStepHook_ = std::move(hook);
  }
};

namespace qar_client_test {
namespace {

using QarClientAssemblyTest = QarClientFixture;

// The fields of every subscription request (node, events, flags), in order.
struct Subscription {
  uint32_t inode;
  uint16_t events;
  uint16_t flags;
  // Member-wise equality lets a whole vector of requests be compared with the expected list, so an
  // extra or missing request fails as well as a wrong field.
  bool operator==(const Subscription&) const = default;
};

// Decodes every subscription packet in the master's log, in log order. The log is not cleared
// here, so a caller that wants the requests of one client clears it before building that client.
std::vector<Subscription> subscriptions(const TestMaster& master) {
  std::vector<Subscription> out;
  for (const LoggedPacket& p : master.log().ofType(testbed::op::kSubscribe)) {
    WireReader in = p.packet.fields();
    in.u32();  // message id
    // The fields are read one statement at a time because each read advances the reader: inode,
    // then events, then flags, as they lie on the wire.
    Subscription s{};
    s.inode = in.u32();
    s.events = in.u16();
    s.flags = in.u16();
    out.push_back(s);
  }
  return out;
}

// Turns the outcome of getattr into a status that can be compared: kOk when it returns, the
// carried status when it throws a QarError. Another kind of exception passes through and fails the
// test.
QarStatus statusOfGetattr(SpecialFile& file) {
  try {
    file.getattr();
  } catch (const QarError& e) {
    return e.status();
  }
  return kOk;
}

// Builds one client per set of blocked paths and checks its control files in two ways: by the
// dynamic class registered under each path, and by the status that getattr gives.
TEST_F(QarClientAssemblyTest, ControlFilesOfTheServicesAndBlockedPaths) {
  // Every path and the class that serves it.
  const std::vector<std::pair<std::string, std::type_index>> served = {
      {"/.-stats", typeid(UsageStatsFile)},
      {"/.-watch", typeid(WatchStatsFile)},
      {"/.-replayctl", typeid(LogControlSpecialFile<ReplayLog>)},
      {"/.-master-connections", typeid(MasterConnectionsFile)},
      {"/.-metachanges", typeid(Oplog<char>::OplogFile)},
      {"/.-locks", typeid(LocksSpecialFile)},
      {"/.-open-files", typeid(OpenFilesSpecialFile)},
      {"/.-qos", typeid(QosService::QosSpecialFile)},
      {"/.-params", typeid(ParamsSpecialFile)},
      {"/.-performance-monitor", typeid(PerformanceMonitorSpecialFile)},
      {"/.-log", typeid(LogSpecialFile)},
      {"/.-logctl", typeid(LevelAwareLogControlSpecialFile<LoggerProvider>)},
      {"/.-execlogctl", typeid(LogControlSpecialFile<ExecutionLog>)},
      {"/.-devzero", typeid(DevZeroSpecialFile)},
      {"/.-benchmark", typeid(BenchmarkSpecialFile)},
      {"/.-oplog", typeid(Oplog<char>::OplogFile)},
      {"/.-oplogctl", typeid(LogControlSpecialFile<Oplog<char>>)},
  };
  struct Case {
    // Handed to the client as its blockFiles option. A path here need not be hidden, since
    // "/.-oplog" and "/.-oplogctl" are blocked below and still answer.
    std::set<std::string> blocked;
    // Paths that look absent (status 3); every other served path answers (status 0).
    std::set<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      // A blocked path replaces a service's control file and hides a volume path too; the operation
      // log's files are added after the blocked paths and stay.
      {{"/.-qos", "/.-stats", "/private", "/.-oplog"}, {"/.-qos", "/.-stats", "/private"}},
      // The data service's files and the benchmark file are hidden like the others; the operation
      // log's control file is not.
      {{"/.-locks", "/.-open-files", "/.-benchmark", "/.-oplogctl"}, {"/.-locks", "/.-open-files", "/.-benchmark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases.data()));
    configure([&](UnixConfiguration& u) { u.blockFiles = c.blocked; });
    QarClient& client = makeClient();
    // The union of blocked and served paths, each counted once. In the second case only "/private"
    // is not a served path, which gives 17 + 1 = 18; in the third all four blocked paths are
    // served ones, so it stays 17.
    std::set<std::string> paths(c.blocked.begin(), c.blocked.end());
    for (const auto& [path, type] : served) {
      paths.insert(path);
      SpecialFile* file = client.controlFiles().find(path);
      ASSERT_NE(file, nullptr) << path;
      // A hidden path still has an entry in the table, but its class is the one that plays a
      // missing file. Dereferencing inside typeid yields the object's real class rather than
      // SpecialFile.
      const std::type_index expected = c.hidden.count(path) ? typeid(NonexistentSpecialFile) : type;
      EXPECT_EQ(std::type_index(typeid(*file)), expected) << path;
    }
    // The lookups above would not notice a control file absent from the list, so the total is
    // compared too. Whoever adds a control file to the client has to add it to `served`.
    EXPECT_EQ(client.controlFiles().size(), paths.size());
    // Walks the union rather than `served`, because a blocked volume path such as "/private" has
    // no class listed above and is checked only here.
    for (const std::string& path : paths) {
      SpecialFile* file = client.controlFiles().find(path);
      ASSERT_NE(file, nullptr) << path;
      EXPECT_EQ(statusOfGetattr(*file), c.hidden.count(path) ? kNoSuchFileOrDirectory : kOk) << path;
    }
    // Ends this client before the next case changes the configuration. The `client` reference and
    // the file pointers of this round must not be used after it.
    qarClient_.reset();
  }
}

// The message of a command written to a control file by the client's own user, "" when it was
// taken.
std::string commandError(const QarClient& client, const std::string& path, const std::string& command) {
  // Gives every outcome back as text, so a test can compare it directly: a missing control file, a
  // status number for a QarError, the message of another Exception, or "" for success.
  SpecialFile* file = client.controlFiles().find(path);
  if (file == nullptr) return "<" + path + " is no control file>";
  std::string error;
  try {
    // The descriptor is a temporary that lives until the end of this statement, so the whole
    // command goes out in a single write at offset 0 and the descriptor is closed before the
    // result is looked at.
    file->open()->pwrite(Caller{::geteuid(), 0, 0}, command.data(), 0, command.size());
  } catch (const QarError& e) {
    error = "status " + std::to_string(e.status());
  } catch (const Exception& e) {
    error = e.what();
  }
  return error;
}

// Restores the working directory the test started in.
class WorkingDirectory {
 public:
  // Has to be constructed before the test changes directory, since the directory to return to is
  // read here. The destructor also runs when an ASSERT leaves the test early, so later tests do
  // not inherit a changed directory.
  WorkingDirectory() : saved_(std::filesystem::current_path()) {}
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }
  // A copy would change the directory back a second time, at a moment its owner did not choose.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  const std::filesystem::path saved_;
};

// Builds the client with the mount point "mnt", then moves the process to "/" and asks three logs
// to start inside the mount. They can only refuse if the client kept the absolute path from the
// time it was built.
TEST_F(QarClientAssemblyTest, ARelativeMountPointIsResolvedOnceWhenTheClientIsBuilt) {
  WorkingDirectory restore;
  // The process id keeps test processes that run side by side out of each other's directories.
  const std::string directory = ::testing::TempDir() + "qar_client_mount_" + std::to_string(::getpid());
  std::filesystem::create_directories(directory + "/mnt");
  std::filesystem::current_path(directory);
  configure([&](UnixConfiguration& u) { u.mountPoint = "mnt"; });
  QarClient& client = makeClient();
  // Both sides are made canonical before they are compared, so a temporary directory reached
  // through a symbolic link does not cause a false mismatch.
  const std::string mountPoint = std::filesystem::canonical(directory + "/mnt").string();
  EXPECT_EQ(std::filesystem::canonical(client.services().mountPoint()).string(), mountPoint);
  // A daemon works from "/", where the relative name would name nothing.
  std::filesystem::current_path("/");
  const std::string inside = mountPoint + "/log";
  const std::string outside = directory + "/log";
  struct Case {
    const char* path;
    std::string refusal;
  };
  // The replay log words its refusal differently from the two other logs, so each case carries its
  // own text.
  const std::vector<Case> cases = {
      {"/.-replayctl", "could not open " + inside + " for writing the replay log"},
      {"/.-logctl", "could not open file '" + inside + "' for logging"},
      {"/.-oplogctl", "could not open file '" + inside + "' for logging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string refused = commandError(client, c.path, "start " + inside);
    EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    // The refusal has to come before the file is created: even an empty file left inside the mount
    // would fail here.
    EXPECT_FALSE(std::filesystem::exists(inside));
    // The same log outside the mount starts.
    EXPECT_EQ(commandError(client, c.path, "start " + outside), "");
    // The three logs use the same outside file in turn, so each one is stopped before the next
    // starts and before the directory is removed.
    EXPECT_EQ(commandError(client, c.path, "stop"), "");
  }
  qarClient_.reset();
  std::filesystem::remove_all(directory);
}

// The paths are resolved as text. With a working directory of /home/t,
// "no-such-directory/../../volume" becomes /home/t/no-such-directory/../../volume; the first ".."
// removes the missing name, the second removes "t", and /home/volume is left.
TEST_F(QarClientAssemblyTest, AbsolutePathsAreMadeByName) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/mnt/volume", "/mnt/volume"},
      {"/mnt/./volume", "/mnt/volume"},
      {"volume", cwd + "/volume"},
      {"./a/../volume", cwd + "/volume"},
      // Nothing is looked up: a name that does not exist is made absolute all the same.
      {"no-such-directory/../../volume", std::filesystem::path(cwd).parent_path().string() + "/volume"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(QarServices::absolutePath(given), expected) << given;
  }
}

// What a descriptor opened on `path` before `write` ran reads afterwards.
std::string readAfter(QarClient& client, const std::string& path, const std::function<void()>& write) {
  SpecialFile* file = client.controlFiles().find(path);
  if (file == nullptr) return "<" + path + " is no control file>";
  // Opened before `write` runs, so that the entries are added while the descriptor exists. Opening
  // it afterwards would test something else.
  std::unique_ptr<SpecialFile::Descriptor> descriptor = file->open();
  write();
  // At most 4096 bytes are read, in one call, and the string is then cut to the count that pread
  // returns. Text beyond that is not seen, so the callers write short lines.
  std::string text(4096, '\0');
  text.resize(descriptor->pread(text.data(), 0, text.size()));
  return text;
}

// Both log files are served by the same class, so only their content can show a mix-up. Each round
// writes to both logs and expects one line to appear and the other not to.
TEST_F(QarClientAssemblyTest, LogFilesShowTheirOwnLogs) {
  QarClient& client = makeClient();
  const std::string operations = readAfter(client, "/.-oplog", [&] {
    client.oplog().addEntry("operation line");
    client.services().metadataChangesLog().addEntry("change line");
  });
  EXPECT_NE(operations.find("operation line"), std::string::npos) << operations;
  EXPECT_EQ(operations.find("change line"), std::string::npos) << operations;
  const std::string changes = readAfter(client, "/.-metachanges", [&] {
    client.oplog().addEntry("operation line 2");
    client.services().metadataChangesLog().addEntry("change line 2");
  });
  EXPECT_NE(changes.find("change line 2"), std::string::npos) << changes;
  EXPECT_EQ(changes.find("operation line"), std::string::npos) << changes;
}

// Tries operation log files outside and inside the mount point, with each of the two names given
// relative or absolute. The inside cases mix the forms, so comparing the option strings as written
// would not be enough to pass.
TEST_F(QarClientAssemblyTest, OperationLogFileOfTheOptions) {
  WorkingDirectory restore;
  const std::string directory = ::testing::TempDir() + "qar_client_oplog_" + std::to_string(::getpid());
  std::filesystem::create_directories(directory + "/mnt");
  // Relative names are taken from here.
  std::filesystem::current_path(directory);
  const std::string mnt = directory + "/mnt";
  struct Case {
    std::string file;
    std::string mountPoint;
    // The name shows up as it was given in the options, so "oplog2.txt" is expected without its
    // directory.
    std::string status;  // of the operation log; empty: the construction fails
  };
  const std::vector<Case> cases = {
      {"", mnt, "not logging"},
      {directory + "/oplog.txt", mnt, "logging to " + directory + "/oplog.txt"},
      {"oplog2.txt", "mnt", "logging to oplog2.txt"},
      // Its lines would come back to this client as requests waiting for the log.
      {mnt + "/oplog.txt", mnt, ""},
      {"mnt/oplog.txt", "mnt", ""},
      {"mnt/oplog.txt", mnt, ""},
      {mnt + "/oplog.txt", "./mnt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.mountPoint);
    configure([&](UnixConfiguration& u) {
      u.oplogFile = c.file;
      u.mountPoint = c.mountPoint;
    });
    std::string error;
    try {
      makeClient();
    } catch (const Exception& e) {
      error = e.what();
    }
    if (c.status.empty()) {
      // The message also quotes the name as given, not the absolute path that the check must have
      // worked out.
      EXPECT_EQ(error, "could not open file '" + c.file + "' for logging");
      EXPECT_EQ(qarClient_, nullptr);
      // A relative name is looked up from the current directory, which is still the test
      // directory, so this would find a file created by mistake.
      EXPECT_FALSE(std::filesystem::exists(c.file));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(qarClient_->oplog().status(), c.status);
    qarClient_->oplog().addEntry("to the file");
    // The client is gone before the file is read, so the check does not depend on when a running
    // client writes its lines out.
    qarClient_.reset();
    if (!c.file.empty()) {
      std::ifstream in(c.file);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("to the file"), std::string::npos) << text;
    }
  }
  std::filesystem::remove_all(directory);
}

// Watches what the master receives for each mix of options. Flags start at 0x09; showing paths
// adds 0x02, giving 0x0B, and getting the client's own changes adds 0x04, giving 0x0D. Version
// 2.10.2 is the oldest here that gets a request; 2.10.1 gets none.
TEST_F(QarClientAssemblyTest, SubscriptionFollowsTheOptionsAndTheMasterVersion) {
  struct Case {
    bool metawatch;
    bool showPath;
    bool getMine;
    TestbedVersion version;
    std::vector<Subscription> expected;
  };
  const std::vector<Case> cases = {
      {true, false, false, kTestbedProtocolVersion, {{1, 0x43, 0x09}}},
      {true, true, false, kTestbedProtocolVersion, {{1, 0x43, 0x0B}}},
      {true, false, true, kTestbedProtocolVersion, {{1, 0x43, 0x0D}}},
      {true, false, false, TestbedVersion(2, 10, 2), {{1, 0x43, 0x09}}},
      {true, false, false, TestbedVersion(2, 10, 1), {}},
      {false, false, false, kTestbedProtocolVersion, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases.data()));
    master_->updateOptions([&](TestMasterOptions& o) { o.version = c.version; });
    // Without this the requests of earlier cases would be counted again, and the cases that expect
    // no request would fail.
    master_->log().clear();
    configure([&](UnixConfiguration& u) {
      u.metawatchEnabled = c.metawatch;
      u.metawatchShowPath = c.showPath;
      u.metawatchGetMine = c.getMine;
    });
    QarClient& client = makeClient();
    // The routine runs while the session registers, before the session serves requests.
    client.metadataService().getattr(kCaller, "/");
    EXPECT_EQ(subscriptions(*master_), c.expected);
    qarClient_.reset();
  }
  // Checked once for all cases: a master that is too old is not asked at all, so it has nothing to
  // refuse and no warning appears.
  EXPECT_EQ(log_->countStartingWith("[WARNING] Master server responded"), 0u);
}

// The master answers the subscription with a permission error. The client must still serve
// requests, which the getattr on the root shows, and must log the full warning exactly once.
TEST_F(QarClientAssemblyTest, RefusedSubscriptionIsLoggedAndTheClientRuns) {
  answerWith(testbed::op::kSubscribe, newStyleReply(4555, 0, WireWriter().u8(kPermissionDenied)));
  QarClient& client = makeClient();
  EXPECT_EQ(client.metadataService().getattr(kCaller, "/").inode, 1u);
  EXPECT_EQ(log_->count("[WARNING] Master server responded with an error to request for metadata change "
                        "notifications: Permission denied. Metadata change notifications will not be provided."),
            1u);
}

TEST_F(QarClientAssemblyTest, FileLengthNoticeDropsTheCachedLookup) {
  const uint32_t inode = createFile("f");
  QarClient& client = makeClient();
  // Opening the file by path is what puts the lookup of "/f" into the cache.
  const uint64_t descriptor = client.open(kCaller, "/f", O_RDONLY).descriptor;
  std::string key = "/f";
  MetadataService::PathForLookup pfl(key, false);
  QarLookupResult cached;
  // Asserted first, because the final check would also pass if the lookup had never been cached.
  ASSERT_TRUE(client.metadataService().lookupPathInCaches(pfl, cached));
  // The result is the number of sessions reached. Anything but 1 means that the client did not get
  // the notice, and the wait below would have nothing to wait for.
  ASSERT_EQ(master_->sendToSession(client.services().masterClient().currentSessionId(),
                                   TestbedPacket::make(4551, 0, WireWriter().u32(inode).u64(5))),
            1u);
  // The maintenance passes the notice on to the metadata service, which drops the lookup.
  ASSERT_TRUE(DataServiceImplementationTestPeer(client.dataService()).waitForLengthNoticesPassedOn(1, test_deadline::kPatience));
  EXPECT_FALSE(client.metadataService().lookupPathInCaches(pfl, cached));
  client.release(kCaller, descriptor);
}

// The inodes of the notifications a handler was given.
class NotifiedInodes {
 public:
  // May be called from a thread other than the test's, so the list is guarded by the mutex and
  // each arrival wakes a waiting test.
  void operator()(const MetadataNotificationsDispatcher::Notification& n) {
    std::lock_guard<std::mutex> lock(mutex_);
    inodes_.push_back(n.inode);
    changed_.notify_all();
  }
  // True as soon as at least `count` notifications have arrived, false after ten seconds. Extra
  // ones do not make it fail, so the test compares the whole list afterwards.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inodes_.size() >= count; });
  }
  std::vector<uint32_t> inodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inodes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> inodes_;
};

TEST_F(QarClientAssemblyTest, ChangeNotificationsReachTheLatestHandler) {
  QarClient& client = makeClient();
  NotifiedInodes replaced;
  NotifiedInodes handler;
  // Passed by reference because the mutex makes NotifiedInodes impossible to copy, and because the
  // test has to read the very object that was called.
  client.setMetadataChangeHandler(std::ref(replaced));
  client.setMetadataChangeHandler(std::ref(handler));
  const uint32_t session = client.services().masterClient().currentSessionId();
  master_->notifications().push(session, testbed::ChangeNotice{77, "/x", "/", 0x01, 0}, 3);
  master_->notifications().push(session, testbed::ChangeNotice{78, "/y", "/", 0x02, 0}, 3);
  ASSERT_TRUE(handler.waitFor(2));
  EXPECT_EQ(handler.inodes(), (std::vector<uint32_t>{77, 78}));
  // Looked at only after the second handler has both notices, so an empty list means that the
  // first was passed over, not that nothing had arrived yet.
  EXPECT_TRUE(replaced.inodes().empty());
}

// Lets each of three steps fail in turn, and none in the first round. Every round must run all
// four steps in the same order and close the session once.
TEST_F(QarClientAssemblyTest, ShutdownRunsEveryStepInOrderWhateverFails) {
  const std::vector<std::string> order = {"benchmark", "data", "metadata", "session"};
  // The session step is left out: without closing the session the connection may not be destroyed.
  for (const std::string failing : {"", "benchmark", "data", "metadata"}) {
    SCOPED_TRACE(failing);
    // The master and the logger live through all rounds and their counts keep growing, so each
    // round compares with the values from before it.
    const size_t closesBefore = closeForms();
    const size_t failuresBefore = log_->countStartingWith("[ERROR] Shutdown failed: ");
    QarClient& client = makeClient();
    std::vector<std::string> ran;
    QarClientTestPeer::setShutdownStepHook(client, [&](const char* step) {
      ran.push_back(step);
      // The comparison is by content because `failing` is a std::string. The empty name matches no
      // step, so the first round throws nothing.
      if (step == failing) throw Exception("step " + failing + " broke");
    });
    qarClient_.reset();
    EXPECT_EQ(ran, order);
    // The master may see the close only after the client is gone, so the test waits for it; the
    // next line then rules out a second one.
    EXPECT_TRUE(waitForCloseForms(closesBefore + 1));
    EXPECT_EQ(closeForms(), closesBefore + 1);
    EXPECT_EQ(log_->countStartingWith("[ERROR] Shutdown failed: "), failuresBefore + (failing.empty() ? 0 : 1));
    if (!failing.empty()) {
      // A plain count of 1 is enough here, since each step name fails in only one round and the
      // full line includes the name.
      EXPECT_EQ(log_->count("[ERROR] Shutdown failed: step " + failing + " broke"), 1u);
    }
  }
}

// Uses the benchmark service from the hook that runs just before the data step. By then it must
// already refuse work, or a benchmark could still reach a data service that is going down.
TEST_F(QarClientAssemblyTest, TheBenchmarkServiceStopsBeforeTheDataService) {
  QarClient& client = makeClient();
  // Three outcomes stay apart: this text if the hook never got to the data step, "" if the write
  // was accepted, and the exception's message if it was refused.
  std::string refusal = "<the data step did not run>";
  QarClientTestPeer::setShutdownStepHook(client, [&](const char* step) {
    // Compared as a std::string, since comparing the two pointers would not compare the names.
    if (std::string(step) != "data") return;
    try {
      client.services().benchmarkService().benchmarkWriteChunk("/b");
      refusal = "";
    } catch (const QueueShuttingDownException& e) {
      refusal = e.what();
    }
  });
  qarClient_.reset();
  EXPECT_EQ(refusal, "Queue is shutting down");
}

// Asks for the proxy's presence before every shutdown step. With the proxy wanted it exists in the
// running client and must be gone by the first step.
TEST_F(QarClientAssemblyTest, MasterProxyOnlyWhenAskedForAndGoneBeforeTheServicesStop) {
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    configure([&](UnixConfiguration& u) {
      u.masterProxy = wanted;
      u.masterProxyUnixSocketDir = std::nullopt;
    });
    QarClient& client = makeClient();
    EXPECT_EQ(client.services().masterProxy() != nullptr, wanted);
    std::vector<bool> proxyDuringSteps;
    QarClientTestPeer::setShutdownStepHook(
        client, [&](const char*) { proxyDuringSteps.push_back(client.services().masterProxy() != nullptr); });
    qarClient_.reset();
    // Four entries, one per step, so a step that is skipped fails the comparison as well as a
    // proxy that is still there.
    EXPECT_EQ(proxyDuringSteps, std::vector<bool>(4, false));
  }
}

// The exception leaves makeClient before a client is stored, so qarClient_ stays null. Building a
// second client then shows that the failed one left nothing behind that blocks a new start.
TEST_F(QarClientAssemblyTest, RefusedSessionFailsTheConstructionAndTakesEverythingDown) {
  master_->updateOptions([](TestMasterOptions& o) { o.password = "right"; });
  configure([](UnixConfiguration& u) { u.password = "wrong"; });
  std::string message;
  try {
    makeClient();
  } catch (const Exception& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("Incorrect password"), std::string::npos) << message;
  EXPECT_EQ(qarClient_, nullptr);
  // The failed client was taken down without an abort; a new one starts on the same master.
  master_->updateOptions([](TestMasterOptions& o) { o.password = ""; });
  configure();
  EXPECT_EQ(makeClient().metadataService().getattr(kCaller, "/").inode, 1u);
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
