#include "diagnostics/execution_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/execution_log_test_peer.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

class ExecutionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qar-execlog-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
  }
  void TearDown() override {
    for (const auto& file : files_) {
      ::unlink(file.c_str());
    }
    ::rmdir(directory_.c_str());
  }

  std::string path(const std::string& name) {
    files_.push_back(directory_ + "/" + name);
    return files_.back();
  }

  static std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> result;
    std::istringstream stream(read(path));
    for (std::string line; std::getline(stream, line);) {
      result.push_back(line);
    }
    return result;
  }

  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    size_t begin = 0;
    for (size_t tab; (tab = line.find('\t', begin)) != std::string::npos; begin = tab + 1) {
      result.push_back(line.substr(begin, tab - begin));
    }
    result.push_back(line.substr(begin));  // the text, possibly empty
    return result;
  }

  // Waits until the log's writer has put `count` lines into `path`, its file.
  static bool waitForLines(ExecutionLog& log, const std::string& path, size_t count) {
    return log.waitForWrittenEntries(count, test_deadline::kPatience) && lines(path).size() >= count;
  }

  static ExecutionLog::Entry entry(uint64_t number, const char* label, std::string text,
                                   ExecutionLog::TimePoint start, microseconds duration) {
    return ExecutionLog::Entry{number, label, std::move(text), start, start + duration};
  }

  std::string directory_;
  std::vector<std::string> files_;
};

// The writer thread moves entries to the file once per writer period while
// recording goes on, in the tab-separated format, times in whole microseconds
// since the start.
TEST_F(ExecutionLogTest, WriterThreadWritesEntriesOncePerPeriod) {
  ManualClock clock;
  ExecutionLog log(1000, clock);
  const std::string file = path("exec.log");
  log.startRecording(file);
  EXPECT_TRUE(log.isRecording());
  const ExecutionLog::TimePoint start = clock.now();
  ASSERT_TRUE(clock.waitForPending(1));  // the writer waits for its first period

  ASSERT_TRUE(log.addEntry(entry(7, "read", "inode 5 offset 0", start + microseconds(1234), microseconds(5000))));
  ASSERT_TRUE(log.addEntry(entry(18446744073709551615ull, "write", "", start + milliseconds(3), microseconds(0))));
  clock.advance(milliseconds(200) - std::chrono::nanoseconds(1));
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(read(file), "");  // a nanosecond short of the period: nothing written yet
  clock.advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(clock.waitForPending(1));  // wrote its batch and waits for the next period
  const std::vector<std::string> expected = {"7\tread\t1234\t6234\tinode 5 offset 0",
                                             "18446744073709551615\twrite\t3000\t3000\t"};
  EXPECT_EQ(lines(file), expected);
  EXPECT_TRUE(log.isRecording());

  ASSERT_TRUE(log.addEntry(entry(8, "open", "later", start + milliseconds(250), microseconds(1))));
  clock.advance(milliseconds(200));
  ASSERT_TRUE(clock.waitForPending(1));
  ASSERT_EQ(lines(file).size(), 3u);
  EXPECT_EQ(lines(file)[2], "8\topen\t250000\t250001\tlater");

  log.stopRecording();
  EXPECT_FALSE(log.isRecording());
  EXPECT_EQ(lines(file).size(), 3u);
}

// The text names paths any user chose: a tab or line break in one stays inside the text field of
// its own line.
TEST_F(ExecutionLogTest, ATabOrLineBreakInTheTextStaysInsideItsField) {
  ManualClock clock;
  ExecutionLog log(1000, clock);
  const std::string file = path("escaped.log");
  log.startRecording(file);
  const ExecutionLog::TimePoint start = clock.now();
  ASSERT_TRUE(log.addEntry(entry(3, "open", "/a\tb\n9\tread\t0\t1\tforged\\", start, microseconds(2))));
  log.stopRecording();  // writes what was accepted
  EXPECT_EQ(lines(file), std::vector<std::string>{"3\topen\t0\t2\t/a\\tb\\n9\\tread\\t0\\t1\\tforged\\\\"});
}

// A queue half full is taken at once, without waiting for the period.
TEST_F(ExecutionLogTest, HalfFullQueueIsWrittenAtOnce) {
  ManualClock clock;  // never advanced: only the queue's filling wakes the writer
  ExecutionLog log(4, clock);
  const std::string file = path("half.log");
  log.startRecording(file);
  ASSERT_TRUE(log.addEntry(entry(1, "a", "x", clock.now(), microseconds(1))));
  ASSERT_TRUE(log.addEntry(entry(2, "a", "y", clock.now(), microseconds(1))));
  EXPECT_TRUE(waitForLines(log, file, 2)) << read(file);
  log.stopRecording();  // wakes the waiting writer
  EXPECT_EQ(lines(file).size(), 2u);
}

// Everything accepted before the stop is in the file when stop returns,
// although the writer's period never passed.
TEST_F(ExecutionLogTest, StopWritesEverythingQueued) {
  ManualClock clock;
  ExecutionLog log(1000, clock);
  const std::string file = path("stop.log");
  log.startRecording(file);
  const auto start = clock.now();
  for (uint64_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(log.addEntry(entry(i, "op", "t" + std::to_string(i), start, microseconds(i))));
  }
  log.stopRecording();
  const std::vector<std::string> written = lines(file);
  ASSERT_EQ(written.size(), 10u);
  for (uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(written[i], std::to_string(i) + "\top\t0\t" + std::to_string(i) + "\tt" + std::to_string(i));
  }
  EXPECT_FALSE(log.addEntry(entry(99, "late", "", clock.now(), microseconds(0))));
}

// Entries from before the recording's start belong to another time base.
// An end before the start of the recording does not wrap around.
TEST_F(ExecutionLogTest, EntriesFromBeforeTheRecordingAreSkipped) {
  ManualClock clock;
  ExecutionLog log(1000, clock);
  const std::string file = path("old.log");
  const auto before = clock.now();
  clock.advance(std::chrono::seconds(1));
  log.startRecording(file);
  const auto after = clock.now();
  ASSERT_TRUE(log.addEntry(entry(1, "old", "skipped", before, microseconds(2000000))));
  ASSERT_TRUE(log.addEntry(entry(2, "new", "kept", after + microseconds(5), microseconds(3))));
  ASSERT_TRUE(log.addEntry(
      ExecutionLog::Entry{3, nullptr, "no label, end before start", after, before}));
  log.stopRecording();
  const std::vector<std::string> expected = {"2\tnew\t5\t8\tkept", "3\t\t0\t0\tno label, end before start"};
  EXPECT_EQ(lines(file), expected);
}

// A start truncates an existing file; a start while recording completes and
// closes the first file and begins the second empty; stop without entries
// leaves an empty file.
TEST_F(ExecutionLogTest, StartStopAndRestart) {
  ManualClock clock;  // never advanced: only a stop or a new start makes the writer write
  ExecutionLog log(1000, clock);
  const std::string first = path("first.log");
  const std::string second = path("second.log");
  std::ofstream(first) << "earlier content\n";
  std::ofstream(second) << "earlier content\n";

  log.startRecording(first);
  EXPECT_EQ(read(first), "");
  ASSERT_TRUE(log.addEntry(entry(1, "one", "first file", clock.now(), microseconds(1))));

  log.startRecording(second);
  EXPECT_TRUE(log.isRecording());
  ASSERT_EQ(lines(first).size(), 1u);
  EXPECT_EQ(fields(lines(first)[0])[4], "first file");
  EXPECT_EQ(read(second), "");
  ASSERT_TRUE(log.addEntry(entry(2, "two", "second file", clock.now(), microseconds(1))));
  log.stopRecording();
  ASSERT_EQ(lines(second).size(), 1u);
  EXPECT_EQ(fields(lines(second)[0])[4], "second file");
  EXPECT_EQ(lines(first).size(), 1u);

  log.startRecording(first);
  log.stopRecording();
  EXPECT_EQ(read(first), "");
}

TEST_F(ExecutionLogTest, FileThatCannotBeOpened) {
  ExecutionLog log(1000);
  const std::string missing = directory_ + "/no-such-directory/exec.log";
  const std::string running = path("running.log");
  for (const bool recordingBefore : {false, true}) {
    SCOPED_TRACE(recordingBefore);
    if (recordingBefore) {
      log.startRecording(running);
      ASSERT_TRUE(log.addEntry(entry(5, "kept", "", Steady::now(), microseconds(1))));
    }
    try {
      log.startRecording(missing);
      ADD_FAILURE() << "opened " << missing;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "can't open " + missing + " for the execution log");
      EXPECT_EQ(e.status(), 22);
    }
    EXPECT_FALSE(log.isRecording());
    EXPECT_FALSE(log.addEntry(entry(6, "lost", "", Steady::now(), microseconds(1))));
  }
  // The recording that the failed start ended was completed.
  ASSERT_EQ(lines(running).size(), 1u);
  EXPECT_EQ(fields(lines(running)[0])[1], "kept");
}

TEST_F(ExecutionLogTest, StopIsHarmlessWhenIdle) {
  ExecutionLog log(1000);
  log.stopRecording();
  log.stopRecording();
  EXPECT_FALSE(log.isRecording());
  EXPECT_FALSE(log.addEntry(entry(1, "idle", "", Steady::now(), microseconds(1))));

  const std::string file = path("once.log");
  log.startRecording(file);
  log.stopRecording();
  log.stopRecording();
  EXPECT_FALSE(log.isRecording());
  EXPECT_EQ(read(file), "");
}

// A queue of room for two: a producer is refused rather than made to wait
// or to grow the queue, and each entry accepted is written exactly once.
TEST_F(ExecutionLogTest, TinyQueueWritesEveryAcceptedEntry) {
  ManualClock clock;
  ExecutionLog log(2, clock);
  const std::string file = path("full.log");
  log.startRecording(file);
  size_t accepted = 0;
  for (uint64_t i = 0; i < 1000; ++i) {
    accepted += log.addEntry(entry(i, "f", "", clock.now(), microseconds(0))) ? 1 : 0;
  }
  log.stopRecording();
  EXPECT_GE(accepted, 2u);
  const std::vector<std::string> written = lines(file);
  ASSERT_EQ(written.size(), accepted);
  std::set<std::string> numbers;
  for (const auto& line : written) {
    EXPECT_TRUE(numbers.insert(fields(line)[0]).second) << line;
  }
}

// Several producers at once, a short writer period: no line is lost,
// doubled, torn or interleaved with another.
TEST_F(ExecutionLogTest, ConcurrentProducersLoseAndTearNothing) {
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 5000;
  ExecutionLog log(kThreads * kPerThread);
  ExecutionLogTestPeer(log).setWriterPeriod(microseconds(200));
  const std::string file = path("many.log");
  log.startRecording(file);
  std::vector<std::thread> producers;
  static const char* const kLabels[kThreads] = {"t0", "t1", "t2", "t3"};
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&log, t] {
      const std::string body(100, static_cast<char>('a' + t));
      for (uint64_t i = 0; i < kPerThread; ++i) {
        const auto now = Steady::now();
        ASSERT_TRUE(log.addEntry(entry(i, kLabels[t], body + std::to_string(i), now,
                                       microseconds(i % 7))));
      }
    });
  }
  for (auto& producer : producers) {
    producer.join();
  }
  log.stopRecording();

  const std::vector<std::string> written = lines(file);
  ASSERT_EQ(written.size(), kThreads * kPerThread);
  std::set<std::pair<std::string, uint64_t>> seen;
  for (const auto& line : written) {
    const std::vector<std::string> f = fields(line);
    ASSERT_EQ(f.size(), 5u) << line;
    ASSERT_EQ(f[1].size(), 2u) << line;
    const int t = f[1][1] - '0';
    const uint64_t i = std::stoull(f[0]);
    EXPECT_EQ(f[4], std::string(100, static_cast<char>('a' + t)) + std::to_string(i)) << line;
    EXPECT_EQ(std::stoull(f[3]) - std::stoull(f[2]), i % 7) << line;
    EXPECT_TRUE(seen.emplace(f[1], i).second) << "doubled: " << line;
  }
}

// Start and stop from several threads at once never leave two writers or a
// half-closed recording behind.
TEST_F(ExecutionLogTest, ConcurrentStartsAndStops) {
  ExecutionLog log(64);
  ExecutionLogTestPeer(log).setWriterPeriod(milliseconds(1));
  std::vector<std::string> files;
  for (int t = 0; t < 4; ++t) {
    files.push_back(path("c" + std::to_string(t) + ".log"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, &files, t] {
      for (int round = 0; round < 20; ++round) {
        log.startRecording(files[t]);
        log.addEntry(entry(round, "c", "", Steady::now(), microseconds(0)));
        if (round % 2 == 1) {
          log.stopRecording();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  log.stopRecording();
  EXPECT_FALSE(log.isRecording());
  for (const auto& file : files) {
    for (const auto& line : lines(file)) {
      EXPECT_EQ(fields(line).size(), 5u) << line;
    }
  }
}

TEST_F(ExecutionLogTest, OneInstancePerProcess) {
  EXPECT_EQ(&ExecutionLog::instance(), &ExecutionLog::instance());
  EXPECT_FALSE(ExecutionLog::instance().isRecording());
}

}  // namespace

}  // namespace qar
