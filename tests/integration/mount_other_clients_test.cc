// Two mounts of one cluster with their default options: what one sees of the other's changes. An
// open on B after A's close reads exactly what A left (rewrites longer, shorter and of the same
// length, appends, truncations; with and without fsync; standard copies and erasure-coded stripes),
// although B's kernel still keeps the length and pages it had before; B's client then answers A's
// length and time under both names of the file. Without fsync, B opens once the master holds what
// A's close started to store.
// QAR_OTHER_CLIENTS_ROUNDS (default 2) sets the rounds per case, for a long check (300 and more).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "integration/mount_harness.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 251);
  return bytes;
}

// Opens with `flags`, writes `bytes` (appending with O_APPEND, else at 0) or, without bytes,
// truncates to `length`; fsyncs when asked and closes. "" or what failed.
std::string changeFile(const std::string& path, int flags, const std::vector<uint8_t>& bytes, off_t length,
                       bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string failure;
  if (!bytes.empty()) {
    const ssize_t written =
        (flags & O_APPEND) != 0 ? ::write(fd, bytes.data(), bytes.size()) : ::pwrite(fd, bytes.data(), bytes.size(), 0);
    if (written != static_cast<ssize_t>(bytes.size())) failure = std::string("write: ") + std::strerror(errno);
  } else if (::ftruncate(fd, length) != 0) {
    failure = std::string("ftruncate: ") + std::strerror(errno);
  }
  if (failure.empty() && sync && ::fsync(fd) != 0) failure = std::string("fsync: ") + std::strerror(errno);
  if (::close(fd) != 0 && failure.empty()) failure = std::string("close: ") + std::strerror(errno);
  return failure;
}

// A stat that reaches the client whatever the kernel keeps.
struct statx statThroughClient(const std::string& path) {
  struct statx status {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &status), 0)
      << path << ": " << std::strerror(errno);
  return status;
}

uint32_t rounds() {
  const char* value = std::getenv("QAR_OTHER_CLIENTS_ROUNDS");
  return value == nullptr ? 2 : static_cast<uint32_t>(std::max(1, std::atoi(value)));
}

std::string describe(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected) {
  const auto [mismatch, unused] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return "read " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
         "; first difference at " + std::to_string(mismatch - got.begin());
}

enum class Change { kRewrite,
                    kAppend,
                    kTruncate };
struct Case {
  const char* name;
  size_t before;
  Change change;
  size_t after;
};
const Case kCases[] = {
    {"rewrite longer", 3000, Change::kRewrite, 70000},
    {"rewrite shorter", 70000, Change::kRewrite, 3000},
    {"rewrite of the same length", 70000, Change::kRewrite, 70000},
    {"append", 3000, Change::kAppend, 70000},
    {"truncate", 70000, Change::kTruncate, 3000},
};

std::vector<uint8_t> appended(const Case& c, uint32_t round) { return pattern(c.after - c.before, round + 2000); }
std::vector<uint8_t> rewritten(const Case& c, uint32_t round) { return pattern(c.after, round + 1000); }

// What A leaves by the change of the case in `round`.
std::vector<uint8_t> afterChange(const Case& c, uint32_t round) {
  std::vector<uint8_t> bytes = pattern(c.before, round);
  switch (c.change) {
    case Change::kRewrite:
      return rewritten(c, round);
    case Change::kAppend: {
      const std::vector<uint8_t> tail = appended(c, round);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      return bytes;
    }
    case Change::kTruncate:
      bytes.resize(c.after);
      return bytes;
  }
  return {};
}

std::string change(const Case& c, const std::string& path, uint32_t round, bool sync) {
  switch (c.change) {
    case Change::kRewrite:
      return changeFile(path, O_TRUNC, rewritten(c, round), 0, sync);
    case Change::kAppend:
      return changeFile(path, O_APPEND, appended(c, round), 0, sync);
    case Change::kTruncate:
      return changeFile(path, 0, {}, static_cast<off_t>(c.after), sync);
  }
  return "no such change";
}

class MountOtherClientsTest : public MountClusterTest {
 protected:
  // Whether the master holds `length` bytes of the file at `inside` (a path in the volume). A
  // change here goes through another length first (a rewrite truncates to 0 at its open, an append
  // or a truncation changes it), and the master takes a written length at the end of the write:
  // what the close started to store is stored.
  static bool storedAtMaster(const std::string& inside, uint64_t length) {
    testbed::TestNamespace& files = cluster().world().files();
    uint32_t inode = 0;
    testbed::NodeAttributes attributes;
    return files.lookup(testbed::TestNamespace::kRootInode, inside.substr(1), false, inode) == testbed::ns_status::kOk &&
           files.attributes(inode, attributes) == testbed::ns_status::kOk && attributes.length == length;
  }

  // Waits for storedAtMaster, woken by every change of the master's namespace.
  static bool waitUntilStoredAtMaster(const std::string& inside, uint64_t length, SteadyTime deadline) {
    testbed::TestNamespace& files = cluster().world().files();
    test_deadline::EventCount changes;
    const uint64_t listener = files.addChangeListener([&](const testbed::NodeChange&) { changes.add(); });
    bool stored = false;
    for (;;) {
      const int seen = changes.value();
      if ((stored = storedAtMaster(inside, length))) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      changes.waitForAtLeast(seen + 1, left);
    }
    files.removeChangeListener(listener);
    return stored;
  }
};

// B read the file and stat its other name, so its kernel keeps the old length, times and pages; A
// changes the file and closes it; B opens it then and reads exactly A's bytes, and its client
// answers A's length and modification time under both names.
TEST_F(MountOtherClientsTest, AnOpenAfterAnotherClientsCloseReadsWhatItLeft) {
  const uint32_t count = rounds();
  // A round of the twenty cases takes about half a second.
  const ClientMount::Options options{.watchdog = std::chrono::seconds(90 + 2 * count)};
  std::unique_ptr<ClientMount> a = mounted(options);
  // B's kernel keeps what it was told for the whole test, so that no round passes only because its
  // attributes or entries timed out on a slow machine.
  ClientMount::Options keeping = options;
  keeping.arguments = {"-o", "attr_timeout=600,entry_timeout=600"};
  std::unique_ptr<ClientMount> b = mounted(keeping);
  for (const char* directory : {"/plain", "/ec"}) {
    for (const Case& c : kCases) {
      for (const bool sync : {true, false}) {
        SCOPED_TRACE(std::string(directory) + ", " + c.name + (sync ? ", fsync" : ", no fsync"));
        const std::string name = std::string(directory) + "/c2o-" + std::to_string(&c - kCases) + (sync ? "s" : "n");
        const std::string link = name + "-link";
        size_t stale = 0;
        for (uint32_t round = 0; round < count; ++round) {
          const std::vector<uint8_t> before = pattern(c.before, round);
          ASSERT_EQ(changeFile(a->path(name), O_CREAT | O_TRUNC, before, 0, true), "");
          if (round == 0) {
            ASSERT_EQ(::link(a->path(name).c_str(), a->path(link).c_str()), 0) << std::strerror(errno);
          }
          const ReadResult first = readToTheEnd(b->path(name), false);
          ASSERT_EQ(first.error, 0);
          ASSERT_EQ(first.bytes, before) << describe(first.bytes, before);
          struct stat kept {};
          ASSERT_EQ(::stat(b->path(link).c_str(), &kept), 0);

          ASSERT_EQ(change(c, a->path(name), round, sync), "");
          const std::vector<uint8_t> expected = afterChange(c, round);
          if (!sync) {
            ASSERT_TRUE(waitUntilStoredAtMaster(name, expected.size(), in(30s)));
          }
          const ReadResult read = readToTheEnd(b->path(name), false);
          ASSERT_EQ(read.error, 0);
          if (read.bytes != expected) {
            ++stale;
            ADD_FAILURE() << "round " << round << ": " << describe(read.bytes, expected);
          }
          struct stat atA {};
          ASSERT_EQ(::stat(a->path(name).c_str(), &atA), 0);
          for (const std::string& path : {name, link}) {
            const struct statx atB = statThroughClient(b->path(path));
            EXPECT_EQ(atB.stx_size, expected.size()) << path << ", round " << round;
            EXPECT_EQ(atB.stx_mtime.tv_sec, atA.st_mtime) << path << ", round " << round;
            EXPECT_EQ(atB.stx_nlink, 2u) << path << ", round " << round;
          }
        }
        EXPECT_EQ(stale, 0u) << "of " << count << " rounds";
        EXPECT_EQ(::unlink(a->path(link).c_str()), 0);
        EXPECT_EQ(::unlink(a->path(name).c_str()), 0);
      }
    }
  }
}

// B's client and kernel hold what they were told of a file under each of its two names at
// different times: one name asked before A's change, the other (or the kernel's node of it) after.
// A rewrites the file longer and closes it; B's open under the first name reads all of A's bytes,
// and B's client answers A's length under both names. The files are made before B mounts, so that
// no notice of their creation reaches B and drops what it holds.
TEST_F(MountOtherClientsTest, AnOpenAfterAnotherClientsCloseSeesItUnderEveryNameWhicheverWasAskedFirst) {
  std::unique_ptr<ClientMount> a = mounted();
  const struct {
    const char* name;
    bool readBefore;       // B reads the first name before the change (its kernel keeps that length)
    bool linkBefore;       // B stats the other name before the change, the first name not at all
    bool linkAfterChange;  // B's client answers the other name after the change, before the open
  } cases[] = {
      {"the other name asked before the change, the first name first asked at the open", false, true, false},
      {"the first name read before the change, the other name asked after it", true, false, true},
  };
  const std::vector<uint8_t> before = pattern(3000, 61);
  const std::vector<uint8_t> after = pattern(70000, 62);
  auto nameOf = [&](size_t i) { return "/plain/names-" + std::to_string(i); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(changeFile(a->path(nameOf(i)), O_CREAT | O_TRUNC, before, 0, true), "");
    ASSERT_EQ(::link(a->path(nameOf(i)).c_str(), a->path(nameOf(i) + "-link").c_str()), 0) << std::strerror(errno);
  }
  // As in the test above, B's kernel keeps what it was told for the whole test.
  std::unique_ptr<ClientMount> b = mounted({.arguments = {"-o", "attr_timeout=600,entry_timeout=600"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = nameOf(&c - cases);
    const std::string link = name + "-link";
    if (c.readBefore) {
      const ReadResult first = readToTheEnd(b->path(name), false);
      ASSERT_EQ(first.error, 0);
      ASSERT_EQ(first.bytes, before) << describe(first.bytes, before);
    }
    struct stat kept {};
    if (c.linkBefore) {
      ASSERT_EQ(::stat(b->path(link).c_str(), &kept), 0) << std::strerror(errno);
    }

    ASSERT_EQ(changeFile(a->path(name), O_TRUNC, after, 0, true), "");
    if (c.linkAfterChange) {
      EXPECT_EQ(statThroughClient(b->path(link)).stx_size, after.size());
    }
    const ReadResult read = readToTheEnd(b->path(name), false);
    ASSERT_EQ(read.error, 0);
    EXPECT_EQ(read.bytes, after) << describe(read.bytes, after);
    for (const std::string& path : {name, link}) EXPECT_EQ(statThroughClient(b->path(path)).stx_size, after.size()) << path;
    for (const std::string& path : {name, link}) EXPECT_EQ(::unlink(a->path(path).c_str()), 0) << path;
  }
}

// B reads a file of a numbered sequence, so that its client prepares a reader of the next file and
// fetches its beginning ahead (eagerly, as soon as the reader is made); A then rewrites that next
// file and closes it; B's open of it reads exactly A's bytes, not what was fetched before A's close.
TEST_F(MountOtherClientsTest, AnOpenAfterAnotherClientsCloseReadsNoDataFetchedAheadBefore) {
  std::unique_ptr<ClientMount> a = mounted();
  std::unique_ptr<ClientMount> b = mounted({.arguments = {"--prefetch-patterns=/seq.*/", "--prefetch-eagerly=yes"}});
  testbed::TestNamespace& files = cluster().world().files();
  testbed::TestChunkserver& server = cluster().world().chunkserver(0);  // /one keeps its copy there
  const struct {
    const char* name;
    size_t before, after;
  } cases[] = {{"a rewrite of the same length", 70000, 70000}, {"a longer rewrite", 3000, 90000}, {"a shorter rewrite", 90000, 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto number = static_cast<uint32_t>(10 * (&c - cases + 1));
    const std::string read = "/one/seq.00" + std::to_string(number + 1);
    const std::string next = "/one/seq.00" + std::to_string(number + 2);
    ASSERT_EQ(changeFile(a->path(read), O_CREAT | O_TRUNC, pattern(5000, number), 0, true), "");
    const std::vector<uint8_t> before = pattern(c.before, number + 1);
    ASSERT_EQ(changeFile(a->path(next), O_CREAT | O_TRUNC, before, 0, true), "");
    uint32_t inode = 0;
    ASSERT_EQ(files.lookup(testbed::TestNamespace::kRootInode, next.substr(1), false, inode), testbed::ns_status::kOk);
    uint64_t length = 0;
    testbed::NodeChunk chunk;
    ASSERT_EQ(files.readChunk(inode, 0, length, chunk), testbed::ns_status::kOk);
    const size_t readsBefore = server.reads().size();

    const ReadResult first = readToTheEnd(b->path(read), false);
    ASSERT_EQ(first.error, 0);
    // Until B's client has fetched the beginning of the next file.
    bool fetched = false;
    const SteadyTime deadline = in(30s);
    for (size_t seen = readsBefore; !fetched;) {
      const std::vector<testbed::ChunkReadRecord> reads = server.reads();
      for (size_t i = seen; i < reads.size(); ++i) fetched = fetched || reads[i].request.chunkId == chunk.chunkId;
      seen = reads.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fetched || left.count() <= 0 || !server.waitForReads(seen + 1, left)) break;
    }
    ASSERT_TRUE(fetched) << "B fetched nothing of " << next << " ahead";

    const std::vector<uint8_t> expected = pattern(c.after, number + 2);
    ASSERT_EQ(changeFile(a->path(next), O_TRUNC, expected, 0, true), "");
    const ReadResult opened = readToTheEnd(b->path(next), false);
    ASSERT_EQ(opened.error, 0);
    EXPECT_EQ(opened.bytes, expected) << describe(opened.bytes, expected);
    for (const std::string& path : {read, next}) EXPECT_EQ(::unlink(a->path(path).c_str()), 0) << path;
  }
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// B's client holds a file's attributes under two names; A changes its length or its links. Once
// B's client has handled every notice the master sent since (a write may be told at its start and
// at its end), a stat that reaches it answers A's values under both names (the kernel adds its
// attribute time-out at most). Length changes are told only to those who ask for them
// (`--metawatch-events` with "length"; not by default).
TEST_F(MountOtherClientsTest, AStatShowsAnotherClientsChangeOnceItsNoticeCame) {
  std::unique_ptr<ClientMount> a = mounted();
  std::unique_ptr<ClientMount> b =
      mounted({.arguments = {"--min-log-severity=debug", "--metawatch-events=create,delete,length,metafile"}});
  testbed::ChangeNotifier& notices = master().notifications();
  const std::string handled = "Received external change notification";
  const std::string registered = "registered new session (#";
  const std::string log = b->log();
  const size_t at = log.find(registered);
  ASSERT_NE(at, std::string::npos) << log;
  const auto session = static_cast<uint32_t>(std::stoul(log.substr(at + registered.size())));
  // What reached B's session: sessions of mounts gone may still be told of changes.
  auto pushedToB = [&] {
    const std::vector<testbed::PushedNotice> pushed = notices.pushed();
    return std::count_if(pushed.begin(), pushed.end(),
                         [&](const testbed::PushedNotice& p) { return p.sessionId == session && p.links != 0; });
  };
  const auto pushedBefore = pushedToB();
  const size_t handledBefore = occurrences(log, handled);
  struct StatCase {
    const char* name;
    std::function<void(const std::string& inside)> change;
  } const cases[] = {
      {"append",
       [&](const std::string& inside) {
         EXPECT_EQ(changeFile(a->path(inside), O_APPEND, pattern(500, 1), 0, true), "");
       }},
      {"truncate",
       [&](const std::string& inside) {
         EXPECT_EQ(::truncate(a->path(inside).c_str(), 10), 0) << std::strerror(errno);
       }},
      {"another link",
       [&](const std::string& inside) {
         EXPECT_EQ(::link(a->path(inside).c_str(), a->path(inside + "-more").c_str()), 0) << std::strerror(errno);
       }},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "/plain/stat-" + std::to_string(&c - cases);
    const std::string link = name + "-link";
    ASSERT_EQ(changeFile(a->path(name), O_CREAT | O_TRUNC, pattern(1000, 2), 0, true), "");
    ASSERT_EQ(::link(a->path(name).c_str(), a->path(link).c_str()), 0) << std::strerror(errno);
    for (const std::string& path : {name, link}) EXPECT_EQ(statThroughClient(b->path(path)).stx_size, 1000u);

    c.change(name);
    ASSERT_TRUE(notices.waitForPushed(notices.made(), 10s));
    const auto pushed = static_cast<size_t>(pushedToB() - pushedBefore);
    ASSERT_TRUE(holdsBefore(b->logPath(), IN_MODIFY, in(10s),
                            [&] { return occurrences(b->log(), handled) - handledBefore >= pushed; }))
        << b->log();
    const struct statx atA = statThroughClient(a->path(name));
    for (const std::string& path : {name, link}) {
      const struct statx atB = statThroughClient(b->path(path));
      EXPECT_EQ(atB.stx_size, atA.stx_size) << path;
      EXPECT_EQ(atB.stx_mtime.tv_sec, atA.stx_mtime.tv_sec) << path;
      EXPECT_EQ(atB.stx_nlink, atA.stx_nlink) << path;
    }
    for (const std::string& path : {name, link, name + "-more"}) ::unlink(a->path(path).c_str());
  }
}

}  // namespace
}  // namespace qar::mount_test
