/*
 * Sends operations through logOperation and reads the lines back from a file in a temporary
 * directory or through a sink. A line is written when its entry is destroyed, so the tests use
 * temporaries or inner blocks and look at the file only afterwards. Covered are the format of
 * head, values and results, the rules for starting and stopping, entries that live across a stop,
 * concurrent writers, and targets inside the mount.
 */
#include "diagnostics/replay_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qar_common/core/master_messages_namespace.h"

namespace qar {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and removes it with its contents when destroyed.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // A named string, because mkdtemp overwrites the six X's in place with the name it chose.
    std::string pattern = (fs::temp_directory_path() / "replay-log-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened gives no lines, so a test that needs lines must check their number.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Same clock and unit as "begts" in the head, so the two can be compared directly.
uint64_t wallMicroseconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_usec);
}

// Group 1 is the start time; only the pid may carry a minus sign.
const std::regex kHead(R"(thr=0x[0-9a-f]+ begts=(\d+) uid=\d+ gid=\d+ pid=-?\d+: .*)");

// What follows the head of a line.
std::string bodyOf(const std::string& line) { return line.substr(line.find(": ") + 2); }

class ReplayLogTest : public ::testing::Test {
 protected:
  // Declared before the log, so it is destroyed after it: the log's file is closed before its
  // directory is removed.
  TemporaryDirectory directory_;
  ReplayLog log_;
};

// Every field different, so that a swapped one shows.
constexpr Caller kCaller{/*uid=*/2001, /*gid=*/2002, /*pid=*/2003};

TEST_F(ReplayLogTest, ALineStartsWithTheThreadTheStartTimeAndTheCaller) {
  // The uid lies above the largest signed 32-bit number and the pid is negative, so a wrong
  // signedness in either field would change the text.
  const Caller caller{/*uid=*/4000000001u, /*gid=*/17, /*pid=*/-5};
  const std::string path = directory_.file("log");
  log_.startLoggingToFile(path);
  EXPECT_EQ(log_.status(), "logging to " + path);
  // The two clock readings bracket the operation, and the head's start time must fall between
  // them.
  const uint64_t before = wallMicroseconds();
  { log_.logOperation(caller, "getattr", "path", std::string("/a")).resultOk(); }
  const uint64_t after = wallMicroseconds();
  const std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match,
                               std::regex(R"(thr=0x[0-9a-f]+ begts=(\d+) uid=4000000001 gid=17 pid=-5: )"
                                          R"(getattr\(path=/a\) -> OK)")))
      << lines[0];
  const uint64_t begts = std::stoull(match[1]);
  EXPECT_GE(begts, before);
  EXPECT_LE(begts, after);
  std::ostringstream self;
  self << "thr=0x" << std::hex << static_cast<uint64_t>(pthread_self()) << " ";
  // rfind with position 0 matches only at the start of the line. The entry was made on this
  // thread, so the line must begin with this thread's id.
  EXPECT_EQ(lines[0].rfind(self.str(), 0), 0u) << lines[0];
}

TEST(ReplayLogEntryTest, ValuesAreRenderedInDecimalAndEscapedByteByByte) {
  // Each row pairs a rendered text with the expected one. Numbers come out in decimal whatever
  // their type: octal 0755 is 7*64 + 5*8 + 5 = 493, and a one-byte 200 is a number, not a
  // character. In texts a blank becomes %20, a comma %2C and '=' %3D, while bytes from 0x80 up
  // stay as they are.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {ReplayLogEntry::namedParamsToString("v", std::string("a b,c=d")), "v=a%20b%2Cc%3Dd"},
      {ReplayLogEntry::namedParamsToString("v", std::string("x\ny")), "v=x%0Ay"},
      {ReplayLogEntry::namedParamsToString("v", std::string("100%")), "v=100%25"},
      {ReplayLogEntry::namedParamsToString("v", std::string("(\t)\x7f")), "v=%28%09%29%7F"},
      {ReplayLogEntry::namedParamsToString("v", std::string("\xc3\xa9\x80\xff")), "v=\xc3\xa9\x80\xff"},
      {ReplayLogEntry::namedParamsToString("a", std::string(""), "b", std::string("")), "a=, b="},
      {ReplayLogEntry::namedParamsToString("u8", uint8_t{200}, "u16", uint16_t{0755}), "u8=200, u16=493"},
      {ReplayLogEntry::namedParamsToString("u32", uint32_t{4000000000u}, "u64", uint64_t{1} << 60),
       "u32=4000000000, u64=1152921504606846976"},
      {ReplayLogEntry::namedParamsToString("yes", true, "no", false), "yes=true, no=false"},
      {ReplayLogEntry::namedParamsToString("type", QarFileType::kDirectory, "status", kNoSuchFileOrDirectory),
       "type=" + std::to_string(static_cast<unsigned>(QarFileType::kDirectory)) + ", status=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The entry has its own in-place escaping, so it is compared with escape() for all 256 byte
// values. The letters on both sides check that the plain runs before and after the byte are copied
// as well.
TEST(ReplayLogEntryTest, EveryByteIsEscapedAsTheFoundationEscapes) {
  for (int byte = 0; byte < 256; ++byte) {
    // The braces build a string of exactly three characters, which keeps the zero byte.
    const std::string value{'a', static_cast<char>(byte), 'z'};
    EXPECT_EQ(ReplayLogEntry::namedParamsToString("v", value), "v=" + escape(value)) << byte;
  }
}

TEST_F(ReplayLogTest, EachResultHasItsForm) {
  const std::string path = directory_.file("log");
  log_.startLoggingToFile(path);
  { log_.logOperation(kCaller, "mkdir", "path", std::string("/d"), "mode", uint16_t{0755}).resultOk(); }
  {
    log_.logOperation(kCaller, "open", "path", std::string("/f g"), "mode", uint8_t{3})
        .result("descriptor", uint64_t{7});
  }
  { log_.logOperation(kCaller, "rmdir", "path", std::string("/d")).resultErr(QarError(static_cast<QarStatus>(67))); }
  // Unwinding destroys the entry before it has a result, which is what writes " -> EXCEPTION".
  try {
    ReplayLogEntry entry = log_.logOperation(kCaller, "unlink", "path", std::string("/x"));
    throw std::runtime_error("lost");
  } catch (const std::runtime_error&) {
  }
  {
    ReplayLogEntry first = log_.logOperation(kCaller, "readlink", "path", std::string("/l"));
    ReplayLogEntry second(std::move(first));  // the moved-from entry writes nothing
    second.resultOk();
  }
  std::vector<std::string> bodies;
  // Heads differ from run to run, so only what follows them is compared, in the order in which the
  // entries ended.
  for (const std::string& line : linesOf(path)) bodies.push_back(bodyOf(line));
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "mkdir(path=/d, mode=493) -> OK",
                        "open(path=/f%20g, mode=3) -> descriptor=7",
                        "rmdir(path=/d) -> ERROR status=67",
                        "unlink(path=/x) -> EXCEPTION",
                        "readlink(path=/l) -> OK",
                    }));
}

// The log was never started, so the entry is mute; the assertion must fire all the same, as
// markResult runs before the entry looks at its log.
TEST(ReplayLogDeathTest, ASecondResultAborts) {
  ReplayLog log;
  EXPECT_DEATH(
      {
        ReplayLogEntry entry = log.logOperation(kCaller, "getattr", "path", std::string("/a"));
        entry.resultOk();
        entry.resultErr(QarError(kNoSuchFileOrDirectory));
      },
      "assertion failed: !result_");
}

TEST_F(ReplayLogTest, StartAndStopRefuseWhatDoesNotFitTheState) {
  // The file holds a line before logging starts, to show that a start appends and does not
  // truncate.
  const std::string first = directory_.file("first");
  {
    std::ofstream existing(first);
    existing << "kept\n";
  }
  int callbacks = 0;
  log_.registerStartCallback([&] { ++callbacks; });
  try {
    log_.stopLoggingToFile();
    ADD_FAILURE() << "stopped while not logging";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "logging not started");
  }
  // The parent directory does not exist, so opening fails; status, isLogging and the callback
  // count must be as if no start had been tried.
  const std::string missing = directory_.file("no/such/dir/log");
  try {
    log_.startLoggingToFile(missing);
    ADD_FAILURE() << "opened " << missing;
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), "could not open " + missing + " for writing the replay log");
    EXPECT_EQ(e.status(), kIoError);
  }
  EXPECT_EQ(log_.status(), "not logging");
  EXPECT_FALSE(log_.isLogging());
  EXPECT_EQ(callbacks, 0);

  log_.startLoggingToFile(first);
  EXPECT_EQ(callbacks, 1);
  try {
    // Refused before the target is opened, which is why "second" must not exist further down.
    log_.startLoggingToFile(directory_.file("second"));
    ADD_FAILURE() << "started twice";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "logging already in progress");
  }
  EXPECT_EQ(callbacks, 1);
  { log_.logOperation(kCaller, "getattr", "path", std::string("/a")).resultOk(); }
  EXPECT_FALSE(fs::exists(directory_.file("second")));
  // Read while the log is still on: each line is flushed as it is written.
  const std::vector<std::string> lines = linesOf(first);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept");  // appended after what was there
  EXPECT_EQ(bodyOf(lines[1]), "getattr(path=/a) -> OK");
  log_.stopLoggingToFile();
  EXPECT_EQ(log_.status(), "not logging");
}

TEST_F(ReplayLogTest, WhetherAnEntryIsLiveIsDecidedWhenItIsMade) {
  const std::string first = directory_.file("first");
  const std::string second = directory_.file("second");
  {
    // Made while the log is off, so it stays mute although logging starts before its result is
    // set.
    ReplayLogEntry mute = log_.logOperation(kCaller, "access", "path", std::string("/m"), "mask", uint8_t{4});
    log_.startLoggingToFile(first);
    mute.resultOk();
  }
  uint64_t secondStart = 0;
  {
    // Held by pointer so that it can be ended at a chosen moment, between the stop and the next
    // start. The other entry lives until the block closes, when the second file is open.
    auto acrossStop =
        std::make_unique<ReplayLogEntry>(log_.logOperation(kCaller, "readDir", "path", std::string("/gone")));
    ReplayLogEntry acrossRestart = log_.logOperation(kCaller, "readDir", "path", std::string("/moved"));
    log_.stopLoggingToFile();
    acrossStop->resultOk();
    acrossStop.reset();  // its operation ends while the log is stopped
    secondStart = wallMicroseconds();
    log_.startLoggingToFile(second);
    acrossRestart.resultOk();
  }
  // Nothing reached the first file: one entry was mute and the other two ended after it was
  // closed.
  EXPECT_TRUE(linesOf(first).empty());
  const std::vector<std::string> lines = linesOf(second);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kHead));
  // The head was formatted when the entry was made, so its start time precedes the start of the
  // file that holds it.
  EXPECT_LT(std::stoull(match[1]), secondStart);
  EXPECT_EQ(bodyOf(lines[0]), "readDir(path=/moved) -> OK");
}

// The callbacks run inside startLoggingToFile, so their lines come before that of an operation
// logged after it returns.
TEST_F(ReplayLogTest, StartCallbacksRunInOrderAndTheirLinesComeFirst) {
  std::vector<int> order;
  log_.registerStartCallback([&] {
    order.push_back(1);
    // The entry is a temporary and ends with this statement, so its line is written while the
    // callback still runs, under the log's recursive mutex.
    log_.logOperation(kCaller, "open", "path", std::string("/three"), "mode", uint8_t{1})
        .result("descriptor", uint64_t{3});
  });
  log_.registerStartCallback([&] {
    order.push_back(2);
    log_.logOperation(kCaller, "open", "path", std::string("/five"), "mode", uint8_t{2})
        .result("descriptor", uint64_t{5});
  });
  const std::string path = directory_.file("log");
  log_.startLoggingToFile(path);
  { log_.logOperation(kCaller, "getattr", "path", std::string("/after")).resultOk(); }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  std::vector<std::string> bodies;
  for (const std::string& line : linesOf(path)) bodies.push_back(bodyOf(line));
  EXPECT_EQ(bodies, (std::vector<std::string>{"open(path=/three, mode=1) -> descriptor=3",
                                              "open(path=/five, mode=2) -> descriptor=5",
                                              "getattr(path=/after) -> OK"}));
}

TEST_F(ReplayLogTest, AThrowingStartCallbackFailsTheStartButTheLogStaysStarted) {
  // Thrown after the stream and the status were set, so the caller sees a failure while the log is
  // on; turning it off again takes a stop.
  log_.registerStartCallback([] { throw Exception("descriptors unavailable"); });
  const std::string path = directory_.file("log");
  EXPECT_THROW(log_.startLoggingToFile(path), Exception);
  EXPECT_TRUE(log_.isLogging());
  EXPECT_EQ(log_.status(), "logging to " + path);
}

// Eight threads log 400 operations each while another starts and stops the log on one file. How
// many lines land depends on timing, so they are not counted; each one that did land must be
// complete.
TEST_F(ReplayLogTest, LinesStayWholeWhileLoggingIsToggled) {
  const std::string path = directory_.file("log");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // The thread's number goes into the uid, the path and the letter of the data, so that pieces
      // of two threads' lines in one would show.
      const Caller caller{static_cast<uint32_t>(t), /*gid=*/2002, /*pid=*/2003};
      for (int i = 0; i < 400; ++i) {
        ReplayLogEntry entry =
            log_.logOperation(caller, "setxattr", "path", "/t" + std::to_string(t), "attr", std::string("user.x"),
                              "data", std::string(100, static_cast<char>('a' + t)), "mode", uint8_t{0});
        entry.resultOk();
      }
    });
  }
  std::thread toggler([&] {
    // Each start is paired with a stop, so the log is off when the loop ends, be it after 200
    // rounds or because the writers are done.
    for (int i = 0; i < 200 && !stop; ++i) {
      log_.startLoggingToFile(path);
      log_.stopLoggingToFile();
    }
  });
  for (std::thread& t : writers) t.join();
  stop = true;
  toggler.join();
  // The data is one letter and 99 repeats of it, the 100 bytes that were logged; groups 1 and 2
  // are the thread's number from the uid and from the path.
  const std::regex whole(R"(thr=0x[0-9a-f]+ begts=\d+ uid=(\d) gid=\d+ pid=-?\d+: setxattr\(path=/t(\d), )"
                         R"(attr=user.x, data=([a-h])\3{99}, mode=0\) -> OK)");
  for (const std::string& line : linesOf(path)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    EXPECT_EQ(match[1], match[2]);
  }
}

TEST_F(ReplayLogTest, ATargetInsideTheMountIsRefused) {
  const std::string mount = directory_.file("mnt");
  fs::create_directories(mount + "/sub");
  fs::create_symlink(mount + "/sub", directory_.file("link"));
  // Opening any of these would look names up inside the mount: a missing directory there, a link
  // (dangling, or through another link) to a file there.
  fs::create_symlink(mount + "/sub/linked-log", directory_.file("dangling"));
  // A relative link, resolved from its own directory: "chain" leads to "dangling", which leads to
  // a file inside the mount.
  fs::create_symlink("dangling", directory_.file("chain"));
  // A log of its own, since the fixture's was built without a mount point.
  ReplayLog log(mount);
  // Direct paths, a path through a linked directory, one with "..", one below a missing directory,
  // and links to a file that does not exist.
  for (const std::string& target : {mount + "/log", mount + "/sub/log", directory_.file("link") + "/log",
                                    mount + "/../mnt/log", mount + "/missing/deeper/log", directory_.file("dangling"),
                                    directory_.file("chain")}) {
    try {
      log.startLoggingToFile(target);
      ADD_FAILURE() << "accepted " << target;
      // Reached only if the target was accepted; the stop keeps the next target from failing
      // merely because logging is in progress.
      log.stopLoggingToFile();
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), "could not open " + target + " for writing the replay log");
    }
    // Follows links, so for the dangling ones it checks that no file was created inside the mount.
    EXPECT_FALSE(fs::exists(target)) << target;
  }
  EXPECT_EQ(log.status(), "not logging");
  const std::string outside = directory_.file("mnt-log");  // a common prefix is not inside
  log.startLoggingToFile(outside);
  EXPECT_EQ(log.status(), "logging to " + outside);
  try {
    // The target is inside the mount, yet the complaint is about the running log: the state is
    // checked before the path.
    log.startLoggingToFile(mount + "/log");
    ADD_FAILURE() << "started twice";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "logging already in progress");
  }
  EXPECT_EQ(log.status(), "logging to " + outside);
}

// The head is left out of the pieces, and values arrive escaped, as they would stand in a file.
TEST_F(ReplayLogTest, ASinkReceivesTheLinesInPieces) {
  std::vector<std::string> pieces;
  log_.setSink([&](const std::string& operation, const std::string& parameters, const std::string& result) {
    pieces.push_back(operation + "|" + parameters + "|" + result);
  });
  { log_.logOperation(kCaller, "rename", "source", std::string("/a b"), "target", std::string("/c")).resultOk(); }
  // An empty sink turns the log off, so the second rename gets a mute entry and adds nothing to
  // the pieces.
  log_.setSink(nullptr);
  { log_.logOperation(kCaller, "rename", "source", std::string("/x"), "target", std::string("/y")).resultOk(); }
  EXPECT_EQ(pieces, std::vector<std::string>{"rename|source=/a%20b, target=/c|OK"});
}

}  // namespace
}  // namespace qar
