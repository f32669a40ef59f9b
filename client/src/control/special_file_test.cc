#include "control/special_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/special_file_test_util.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

// A friend of CachedReadSpecialFile: gives the text in the cache another lifetime, counted from now.
class CachedReadSpecialFileTestPeer {
 public:
  explicit CachedReadSpecialFileTestPeer(CachedReadSpecialFile& file) : file_(file) {}
  void setCacheLifetime(std::chrono::nanoseconds lifetime) {
    std::lock_guard<std::mutex> lock(file_.mutex_);
    file_.cacheTimeout_ = Timeout(lifetime, file_.clock_);
  }

 private:
  CachedReadSpecialFile& file_;
};

namespace {

using namespace std::chrono_literals;

// Runs `call` and returns the status of the QarError it must throw.
template <typename Call>
int qarErrorStatus(Call call) {
  try {
    call();
  } catch (const QarError& e) {
    return e.status();
  }
  ADD_FAILURE() << "no QarError thrown";
  return -1;
}

std::string readAll(SpecialFile::Descriptor& descriptor, uint64_t offset = 0, uint64_t size = 4096) {
  std::string buffer(size, '\0');
  buffer.resize(descriptor.pread(buffer.data(), offset, size));
  return buffer;
}

// Root writes unless a test names another caller.
uint64_t write(SpecialFile::Descriptor& descriptor, const std::string& text, uint64_t offset = 0,
               const Caller& caller = Caller{}) {
  return descriptor.pwrite(caller, text.data(), offset, text.size());
}

// A file with a descriptor of its own that only reads, so the descriptor's default write shows.
class ReadOnlyFile : public SpecialFile {
 public:
  class Reader : public FileDescriptor<ReadOnlyFile> {
   public:
    using FileDescriptor::FileDescriptor;
    uint64_t pread(char* buffer, uint64_t, uint64_t size) override {
      const std::string& text = file().text;
      const uint64_t count = std::min<uint64_t>(size, text.size());
      text.copy(buffer, count);
      return count;
    }
  };
  std::unique_ptr<Descriptor> open() override { return std::make_unique<Reader>(*this); }
  std::string text = "tail";
};

class CountingStatelessFile : public StatelessIoSpecialFile {
 public:
  void close() override { ++closes; }
  int closes = 0;
};

// Produces "text-<n>" (or what `next` says) and counts productions.
class CountingCachedFile : public CachedReadSpecialFile {
 public:
  explicit CountingCachedFile(const Clock& clock = realClock()) : CachedReadSpecialFile(clock) {}

  int productions = 0;
  std::string next;
  bool fail = false;

 protected:
  std::string getDataString() override {
    if (fail) {
      throw std::runtime_error("producer failed");
    }
    ++productions;
    return next.empty() ? "text-" + std::to_string(productions) : next;
  }
};

using special_file_test::CommandFile;

// A user, and whether he is one of those who steer the client.
struct UserCase {
  uint32_t uid;
  bool privileged;
};

// Root, the client's own user and two others.
std::vector<UserCase> rootOwnAndOtherUsers() {
  const uint32_t own = static_cast<uint32_t>(geteuid());
  const uint32_t stranger = own == 65534 ? 65533 : 65534;
  return {{0, true}, {own, true}, {stranger, false}, {own == 1 ? 2u : 1u, false}};
}

class PlainWritableFile : public WritableSpecialFile {
 public:
  std::vector<std::string> commands;

 protected:
  bool parseCommand(const std::string& command) override {
    commands.push_back(command);
    return command == "go";
  }
};

TEST(SpecialFileTest, AttributesOfEachKind) {
  ReadOnlyFile plain;
  CountingStatelessFile stateless;
  CountingCachedFile cached;
  cached.next = "12345";
  PlainWritableFile writable;
  CommandFile rw;  // "value=initial\n"
  struct Case {
    const char* name;
    SpecialFile& file;
    uint16_t mode;
    uint64_t length;
  } cases[] = {
      {"default", plain, 0444, 0},
      {"stateless", stateless, 0444, 0},
      {"cached", cached, 0444, 5},
      {"writable", writable, 0666, 0},
      {"rw", rw, 0666, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QarFileAttributes attributes = c.file.getattr();
    EXPECT_EQ(attributes.type, 'f');
    EXPECT_EQ(attributes.mode, c.mode);
    EXPECT_EQ(attributes.nlink, 1u);
    EXPECT_EQ(attributes.length, c.length);
    EXPECT_EQ(attributes.uid, 0u);
    EXPECT_EQ(attributes.gid, 0u);
    EXPECT_EQ(attributes.mtime, 0u);
    EXPECT_EQ(attributes.flags, 0u);
  }
}

TEST(SpecialFileTest, RefusalsCarryTheirStatuses) {
  ReadOnlyFile plain;
  auto reader = plain.open();
  EXPECT_EQ(readAll(*reader), "tail");
  EXPECT_EQ(qarErrorStatus([&] { write(*reader, "x"); }), 4);

  CountingStatelessFile stateless;
  auto descriptor = stateless.open();
  EXPECT_EQ(qarErrorStatus([&] { readAll(*descriptor); }), 39);
  EXPECT_EQ(qarErrorStatus([&] { write(*descriptor, "x"); }), 39);

  CountingCachedFile cached;
  auto cachedDescriptor = cached.open();
  EXPECT_EQ(qarErrorStatus([&] { write(*cachedDescriptor, "reset"); }), 39);

  PlainWritableFile writable;
  auto writableDescriptor = writable.open();
  EXPECT_EQ(qarErrorStatus([&] { readAll(*writableDescriptor); }), 39);

  NonexistentSpecialFile absent;
  EXPECT_EQ(qarErrorStatus([&] { absent.getattr(); }), 3);
  EXPECT_EQ(qarErrorStatus([&] { absent.open(); }), 3);
}

TEST(SpecialFileTest, ReleasingADescriptorClosesTheFile) {
  CountingStatelessFile file;
  auto first = file.open();
  auto second = file.open();
  EXPECT_EQ(file.closes, 0);
  first.reset();
  EXPECT_EQ(file.closes, 1);
  second.reset();
  EXPECT_EQ(file.closes, 2);
}

TEST(SpecialFileTest, ReadsSliceTheText) {
  CountingCachedFile file;
  file.next = "0123456789";
  auto descriptor = file.open();
  EXPECT_EQ(readAll(*descriptor, 0, 4), "0123");
  EXPECT_EQ(readAll(*descriptor, 4, 4), "4567");
  EXPECT_EQ(readAll(*descriptor, 8, 4), "89");
  EXPECT_EQ(readAll(*descriptor, 10, 4), "");
  EXPECT_EQ(readAll(*descriptor, 1000, 4), "");
  EXPECT_EQ(readAll(*descriptor, 3, 0), "");
}

TEST(SpecialFileTest, StatAndReadsShareOneTextUntilRelease) {
  ManualClock clock;  // never advanced: only a release drops the text
  CountingCachedFile file(clock);
  const uint64_t length = file.getattr().length;
  auto descriptor = file.open();
  EXPECT_EQ(readAll(*descriptor, 0, 3), "tex");
  EXPECT_EQ(readAll(*descriptor, 3), "t-1");
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(file.productions, 1);

  // Release drops the text: the next stat produces a new one.
  descriptor.reset();
  EXPECT_EQ(file.getattr().length, 6u);
  EXPECT_EQ(file.getDataStringWithCache(), "text-2");
  EXPECT_EQ(file.productions, 2);
  file.dropCachedContents();
  EXPECT_EQ(file.getDataStringWithCache(), "text-3");
}

TEST(SpecialFileTest, ATextIsProducedAnewExactlyWhenItsLifetimeHasPassed) {
  ManualClock clock;
  CountingCachedFile file(clock);
  EXPECT_EQ(file.getDataStringWithCache(), "text-1");
  clock.advance(CachedReadSpecialFile::kCacheLifetime - 1ns);
  EXPECT_EQ(file.getattr().length, 6u);
  EXPECT_EQ(file.getDataStringWithCache(), "text-1");
  clock.advance(1ns);
  EXPECT_EQ(file.getDataStringWithCache(), "text-2");
  // The new text's age counts from its production, not from the first one's.
  clock.advance(CachedReadSpecialFile::kCacheLifetime - 1ns);
  EXPECT_EQ(file.getDataStringWithCache(), "text-2");
  clock.advance(1ns);
  EXPECT_EQ(file.getDataStringWithCache(), "text-3");
  EXPECT_EQ(file.productions, 3);
}

TEST(SpecialFileTest, DefaultCacheLifetimeIsOneSecond) {
  EXPECT_EQ(CachedReadSpecialFile::kCacheLifetime, std::chrono::nanoseconds(1'000'000'000));
}

TEST(SpecialFileTest, EmptyTextIsNeverKept) {
  ManualClock clock;  // never advanced: only the emptiness makes the second access produce again
  class EmptyFile : public CachedReadSpecialFile {
   public:
    explicit EmptyFile(const Clock& clock) : CachedReadSpecialFile(clock) {}
    int productions = 0;

   protected:
    std::string getDataString() override {
      ++productions;
      return "";
    }
  } empty(clock);
  EXPECT_EQ(empty.getattr().length, 0u);
  auto descriptor = empty.open();
  EXPECT_EQ(readAll(*descriptor), "");
  EXPECT_EQ(empty.productions, 2);
}

TEST(SpecialFileTest, FailingProducerLeavesTheCacheAlone) {
  ManualClock clock;
  CountingCachedFile file(clock);
  file.fail = true;
  EXPECT_THROW(file.getattr(), std::runtime_error);
  file.fail = false;
  EXPECT_EQ(file.getDataStringWithCache(), "text-1");

  // An old text stays when its refresh fails.
  clock.advance(CachedReadSpecialFile::kCacheLifetime);
  EXPECT_EQ(file.getDataStringWithCache(), "text-2");
  clock.advance(CachedReadSpecialFile::kCacheLifetime);
  file.fail = true;
  EXPECT_THROW(file.getDataStringWithCache(), std::runtime_error);
  CachedReadSpecialFileTestPeer(file).setCacheLifetime(1h);
  file.fail = false;
  EXPECT_EQ(file.getDataStringWithCache(), "text-2");
}

TEST(SpecialFileTest, CommandsLoseTrailingBlanksAndLineEnds) {
  struct Case {
    std::string written;
    std::string parsed;
  } cases[] = {
      {"reset\n", "reset"},
      {"reset \r\n", "reset"},
      {"reset\t\v", "reset"},
      {"  set a b \n", "  set a b"},
      {" \t\n\r", ""},
      {"reset\f", "reset\f"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(WritableSpecialFile::trimCommand(c.written.data(), c.written.size()), c.parsed);
  }
}

TEST(SpecialFileTest, WritableFileParsesOneCommandAtOffsetZero) {
  PlainWritableFile file;
  auto descriptor = file.open();
  EXPECT_EQ(write(*descriptor, "go \n"), 4u);

  EXPECT_EQ(qarErrorStatus([&] { write(*descriptor, "go", 4); }), 6);
  EXPECT_EQ(file.commands, std::vector<std::string>{"go"});  // nothing parsed for the refused offset

  try {
    write(*descriptor, "stop\f\n");
    FAIL() << "refused command accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.status(), 22);
    EXPECT_EQ(e.message(), "special file: could not parse 'stop\f'");
  }
  try {
    write(*descriptor, " \n");
    FAIL() << "empty command accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "special file: could not parse ''");
  }
}

TEST(SpecialFileTest, OnlyRootAndTheClientsOwnUserMayCommand) {
  for (const UserCase& c : rootOwnAndOtherUsers()) {
    ManualClock clock;
    CommandFile file(clock);
    auto descriptor = file.open();
    EXPECT_EQ(readAll(*descriptor), "value=initial\n");
    // The group and the process do not matter; only the user does.
    const Caller caller{c.uid, /*gid=*/4321, /*pid=*/8765};
    if (c.privileged) {
      EXPECT_EQ(write(*descriptor, "set 7\n", 0, caller), 6u) << c.uid;
      EXPECT_EQ(file.commands, std::vector<std::string>{"set 7"}) << c.uid;
    } else {
      // Refused before anything else is looked at: a wrong offset still reads as the caller's fault.
      EXPECT_EQ(qarErrorStatus([&] { write(*descriptor, "set 7\n", 0, caller); }), kPermissionDenied) << c.uid;
      EXPECT_EQ(qarErrorStatus([&] { write(*descriptor, "set 7\n", 3, caller); }), kPermissionDenied) << c.uid;
      EXPECT_TRUE(file.commands.empty()) << c.uid;
      EXPECT_EQ(file.value, "initial");
      // Reading stays open to everyone.
      EXPECT_EQ(readAll(*descriptor), "value=initial\n");
    }
  }
}

TEST(SpecialFileTest, OnlyRootAndTheClientsOwnUserOpenAFileThatShowsOtherUsersActivity) {
  class ActivityFile : public CountingCachedFile {
   protected:
    bool showsOtherUsersActivity() const override { return true; }
  };
  const uint32_t own = static_cast<uint32_t>(geteuid());
  const uint32_t stranger = own == 65534 ? 65533 : 65534;
  struct Case {
    uint32_t uid;
    bool activity;
    bool opens;
  } cases[] = {
      {0, true, true},
      {own, true, true},
      {stranger, true, false},
      {own == 1 ? 2u : 1u, true, false},
      {stranger, false, true},
      {0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + (c.activity ? " activity" : " plain"));
    CountingCachedFile plain;
    ActivityFile activity;
    CountingCachedFile& file = c.activity ? activity : plain;
    file.next = "rows\n";
    // The group and the process do not matter; only the user does.
    const Caller caller{c.uid, /*gid=*/4321, /*pid=*/8765};
    if (c.opens) {
      std::unique_ptr<SpecialFile::Descriptor> descriptor = file.openFor(caller);
      EXPECT_EQ(readAll(*descriptor), "rows\n");
    } else {
      EXPECT_EQ(qarErrorStatus([&] { file.openFor(caller); }), kPermissionDenied);
      EXPECT_EQ(file.productions, 0) << "a refused caller had the text made";
    }
    // Everyone may stat it, with the mode the tools expect.
    EXPECT_EQ(file.getattr().mode, 0444);
  }
}

// A truncation changes nothing in a control file: the users who may command it have it (open with
// O_TRUNC, as a shell's ">" does, must keep working for them), everyone else is refused as his
// write would be, whether the file takes commands or only shows a text.
TEST(SpecialFileTest, OnlyRootAndTheClientsOwnUserTruncateAControlFile) {
  for (const UserCase& c : rootOwnAndOtherUsers()) {
    ManualClock clock;
    CommandFile commands(clock);
    CountingCachedFile text;
    ReadOnlyFile tail;
    // The group and the process do not matter; only the user does.
    const Caller caller{c.uid, /*gid=*/4321, /*pid=*/8765};
    const std::pair<const char*, SpecialFile*> files[] = {{"commands", &commands}, {"text", &text}, {"tail", &tail}};
    for (const auto& [what, file] : files) {
      SCOPED_TRACE(std::to_string(c.uid) + " " + what);
      if (c.privileged) {
        EXPECT_NO_THROW(file->truncateFor(caller));
      } else {
        EXPECT_EQ(qarErrorStatus([&] { file->truncateFor(caller); }), kPermissionDenied);
      }
    }
    EXPECT_TRUE(commands.commands.empty());
    EXPECT_EQ(commands.value, "initial");
    EXPECT_EQ(text.productions, 0);
  }
}

TEST(SpecialFileTest, DefaultParserRefusesEverything) {
  class Deaf : public WritableSpecialFile {
  } file;
  auto descriptor = file.open();
  EXPECT_THROW(write(*descriptor, "anything"), Exception);
}

TEST(SpecialFileTest, RwFileShowsTheEffectOfAnAcceptedCommandAtOnce) {
  ManualClock clock;
  CommandFile file(clock);
  auto descriptor = file.open();
  EXPECT_EQ(readAll(*descriptor), "value=initial\n");

  EXPECT_EQ(write(*descriptor, "set 42\n"), 7u);
  EXPECT_EQ(readAll(*descriptor), "value=42\n");
  EXPECT_EQ(file.getattr().length, 9u);

  EXPECT_EQ(write(*descriptor, "reset \r\n"), 8u);
  EXPECT_EQ(readAll(*descriptor), "value=\n");
  EXPECT_EQ(file.commands.back(), "reset");
}

TEST(SpecialFileTest, RwFileKeepsItsTextAfterARefusedCommand) {
  ManualClock clock;
  CommandFile file(clock);
  auto descriptor = file.open();
  EXPECT_EQ(readAll(*descriptor), "value=initial\n");
  // A cached text that is not the current state shows whether a refusal dropped it.
  file.value = "changed";

  EXPECT_THROW(write(*descriptor, "bogus"), Exception);
  EXPECT_EQ(qarErrorStatus([&] { write(*descriptor, "set x", 1); }), 6);
  try {
    write(*descriptor, "boom\n");
    FAIL() << "failing command accepted";
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), kPermissionDenied);
    EXPECT_EQ(e.message(), "target refused");
  }
  EXPECT_EQ(readAll(*descriptor), "value=initial\n");
}

TEST(SpecialFileTest, ConcurrentReadersProduceOneText) {
  ManualClock clock;
  CountingCachedFile file(clock);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  // Released only after every read: a release drops the text for the others.
  std::vector<std::unique_ptr<SpecialFile::Descriptor>> descriptors;
  for (size_t i = 0; i < seen.size(); ++i) descriptors.push_back(file.open());
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string buffer(64, '\0');
      buffer.resize(descriptors[i]->pread(buffer.data(), 0, buffer.size()));
      seen[i] = buffer;
    });
  }
  for (auto& thread : threads) thread.join();
  descriptors.clear();
  EXPECT_EQ(file.productions, 1);
  for (const std::string& text : seen) EXPECT_EQ(text, "text-1");
}

}  // namespace

}  // namespace qar
