// Everyday tools through a real mount, on standard copies and on erasure-coded stripes: a copy of a
// tree by cp -a and by a tar pipe keeps every byte, time, link and hard link; git's repository stays
// sound through commits, branch switches and a repack; sqlite's database stays sound in both journal
// modes; an editor's save by rename and in place, and sed -i, leave the bytes the same tool leaves on
// a local disk and nothing beside them. What the tools wrote is read again through a fresh mount.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integration/mount_tool_support.h"

namespace qar::mount_test {
namespace {

namespace fs = std::filesystem;

const char* const kVolumes[] = {"/plain", "/ec"};

// Single quotes around `text` for sh.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Entry {
  fs::file_type type;
  std::string bytes;  // a file's contents, a link's target
  time_t mtime;
};

// Every entry under `root` by its relative path, links not followed.
std::map<std::string, Entry> treeOf(const std::string& root) {
  std::map<std::string, Entry> tree;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    EXPECT_EQ(::lstat(e.path().c_str(), &status), 0) << e.path() << ": " << std::strerror(errno);
    Entry entry{e.symlink_status().type(), "", status.st_mtime};
    if (entry.type == fs::file_type::regular) entry.bytes = readWholeFile(e.path());
    if (entry.type == fs::file_type::symlink) entry.bytes = fs::read_symlink(e.path()).string();
    // Lexically: fs::relative resolves symbolic links, so a link would be filed under its target's name.
    tree[e.path().lexically_relative(root).string()] = std::move(entry);
  }
  return tree;
}

class MountEverydayToolsTest : public MountToolTest {
 protected:
  // A tree of files of many sizes, each entry with a time of its own in whole seconds (the volume
  // keeps seconds): folders three deep, an empty file, sizes around a block and a chunk's part, a
  // symbolic link and a second name of a file.
  void makeTree(const std::string& dir) {
    const struct {
      const char* name;
      size_t size;
    } files[] = {{"a.txt", 1}, {"empty", 0}, {"block", 65536}, {"block+1", 65537}, {"one/b.txt", 4000}, {"one/big.bin", 2 * 1000 * 1000 + 3}, {"one/two/c.txt", 70000}, {"one/two/three/d.bin", 300001}, {"one/two/three/e", 17}, {"wide/f", 5}};
    time_t mtime = 1000000000;
    unsigned seed = 11;
    for (const auto& f : files) {
      fs::create_directories(fs::path(dir + "/" + f.name).parent_path());
      std::ofstream(dir + "/" + f.name, std::ios::binary) << bytesOf(f.size, seed++);
    }
    for (int i = 0; i < 30; ++i) std::ofstream(dir + "/wide/n" + std::to_string(i)) << "file " << i << "\n";
    ASSERT_EQ(::symlink("one/two/c.txt", (dir + "/link").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::link((dir + "/one/b.txt").c_str(), (dir + "/one/two/b-again.txt").c_str()), 0) << std::strerror(errno);
    // Deepest first, so that setting an entry's time does not move its folder's afterwards.
    std::vector<std::string> paths;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path().string());
    std::sort(paths.rbegin(), paths.rend());
    for (const std::string& path : paths) ASSERT_TRUE(setMtime(path, mtime += 86400 + 7, AT_SYMLINK_NOFOLLOW)) << path;
    ASSERT_TRUE(setMtime(dir, mtime + 86400));
  }

  // The copy at `inside` (within the mount) has every entry of `source`: its type, bytes, link
  // target and time, as the mount shows them and, for files, as the master holds them once every
  // write-out has ended; the two names of a file are one file.
  static void expectSameTree(ClientMount& client, const std::string& source, const std::string& inside) {
    const std::map<std::string, Entry> expected = treeOf(source);
    for (const auto& [name, entry] : expected) {
      if (entry.type == fs::file_type::regular) storeWhatIsBuffered(client.path(inside + "/" + name));
    }
    const std::map<std::string, Entry> copied = treeOf(client.path(inside));
    std::set<std::string> names, copiedNames;
    for (const auto& e : expected) names.insert(e.first);
    for (const auto& e : copied) copiedNames.insert(e.first);
    ASSERT_EQ(copiedNames, names);
    for (const auto& [name, entry] : expected) {
      const Entry& copy = copied.at(name);
      EXPECT_EQ(copy.type, entry.type) << name;
      EXPECT_TRUE(copy.bytes == entry.bytes) << name;
      EXPECT_EQ(copy.mtime, entry.mtime) << name;
      if (entry.type == fs::file_type::regular) {
        const testbed::NodeAttributes attributes = atMaster(inside + "/" + name);
        EXPECT_EQ(attributes.mtime, static_cast<uint32_t>(entry.mtime)) << name << " at the master";
        EXPECT_EQ(attributes.length, entry.bytes.size()) << name << " at the master";
      }
    }
    struct stat first {
    }, second{};
    ASSERT_EQ(::stat(client.path(inside + "/one/b.txt").c_str(), &first), 0);
    ASSERT_EQ(::stat(client.path(inside + "/one/two/b-again.txt").c_str(), &second), 0);
    EXPECT_EQ(first.st_nlink, 2u);
    EXPECT_EQ(first.st_ino, second.st_ino) << "the mount shows the master's inodes (use_ino)";
  }

  // Runs git in `repo` with a fixed author and the repository trusted whatever its owner looks like.
  static CommandResult git(const std::string& repo, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"git", "-C", repo, "-c", "user.name=Tess Tool", "-c",
                                     "user.email=tess@example.invalid", "-c", "safe.directory=*", "-c",
                                     "init.defaultBranch=main", "-c", "gc.auto=0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
  }

  std::unique_ptr<ClientMount> remounted(std::unique_ptr<ClientMount>& client) {
    client.reset();
    return mounted({.watchdog = std::chrono::seconds(300)});
  }
};

// cp -a and tar c | tar x, each into a copy on each volume; the copies read again through a fresh
// mount.
TEST_F(MountEverydayToolsTest, CopiesOfATreeKeepEveryByteTimeAndLink) {
  const std::string source = local_ + "/source";
  makeTree(source);
  const struct {
    const char* name;
    const char* command;  // %s: the source, %t: the target
  } tools[] = {{"cp-a", "cp -a %s/. %t"}, {"tar-pipe", "tar -C %s -cf - . | tar -C %t -xpf -"}};
  std::unique_ptr<ClientMount> client = mounted({.watchdog = std::chrono::seconds(300)});
  std::vector<std::string> copies;
  for (const char* volume : kVolumes) {
    for (const auto& tool : tools) {
      SCOPED_TRACE(std::string(tool.name) + " on " + volume);
      const std::string inside = std::string(volume) + "/copy-" + tool.name;
      ASSERT_EQ(::mkdir(client->path(inside).c_str(), 0755), 0) << std::strerror(errno);
      std::string command = tool.command;
      command.replace(command.find("%s"), 2, quoted(source));
      command.replace(command.find("%t"), 2, quoted(client->path(inside)));
      shell(command);
      expectSameTree(*client, source, inside);
      copies.push_back(inside);
    }
  }
  client = remounted(client);
  for (const std::string& inside : copies) {
    SCOPED_TRACE(inside + " through a fresh mount");
    expectSameTree(*client, source, inside);
    fs::remove_all(client->path(inside));
  }
}

// A repository with commits on two branches, switched between, repacked and checked: every file
// of each branch comes back byte for byte, the work tree's times stay those git recorded in its
// index, and the repository is sound again through a fresh mount.
TEST_F(MountEverydayToolsTest, GitCommitsSwitchesBranchesRepacksAndStaysSound) {
  std::map<std::string, std::string> mainFiles = {
      {"README", "a repository on the mount\n"}, {"src/main.c", "int main(void) { return 0; }\n"}, {"src/big.bin", bytesOf(1500000, 3)}, {"doc/notes.txt", std::string(20000, 'n')}, {"empty", ""}};
  std::map<std::string, std::string> otherFiles = mainFiles;
  otherFiles["src/main.c"] = "int main(void) { return 1; }\n";
  otherFiles["src/big.bin"].replace(700000, 4, "XYZW");
  otherFiles["added/new.txt"] = "only on the other branch\n";
  otherFiles.erase("doc/notes.txt");
  const auto writeFiles = [](const std::string& repo, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      fs::create_directories(fs::path(repo + "/" + name).parent_path());
      std::ofstream(repo + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
  };
  // The work tree holds exactly `files` besides .git, and git finds it unchanged without refreshing
  // its index from the files: the sizes and times it recorded at the checkout still hold.
  const auto expectWorkTree = [](const std::string& repo, const std::map<std::string, std::string>& files) {
    std::set<std::string> names, expected;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(repo)) {
      const std::string name = e.path().lexically_relative(repo).string();
      if (name == ".git" || name.starts_with(".git/") || e.is_directory()) continue;
      names.insert(name);
      EXPECT_TRUE(readWholeFile(e.path()) == files.at(name)) << name;
    }
    for (const auto& f : files) expected.insert(f.first);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(git(repo, {"-c", "core.checkStat=minimal", "diff-files", "--name-only"}).output, "");
    EXPECT_EQ(git(repo, {"status", "--porcelain", "--untracked-files=all"}).output, "");
  };

  std::unique_ptr<ClientMount> client = mounted({.watchdog = std::chrono::seconds(300)});
  for (const char* volume : kVolumes) {
    SCOPED_TRACE(volume);
    const std::string repo = client->path(std::string(volume) + "/repo");
    ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0) << std::strerror(errno);
    git(repo, {"init", "-q"});
    writeFiles(repo, mainFiles);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
    expectWorkTree(repo, mainFiles);
    git(repo, {"checkout", "-q", "-b", "other"});
    fs::remove(repo + "/doc/notes.txt");
    writeFiles(repo, otherFiles);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "second"});
    expectWorkTree(repo, otherFiles);
    git(repo, {"checkout", "-q", "main"});
    expectWorkTree(repo, mainFiles);
    git(repo, {"checkout", "-q", "other"});
    expectWorkTree(repo, otherFiles);
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"gc", "-q", "--prune=now"});
    git(repo, {"repack", "-a", "-d", "-f", "-q"});
    const std::string objects = git(repo, {"count-objects", "-v"}).output;
    EXPECT_TRUE(objects.starts_with("count: 0\n") && objects.find("\npacks: 1\n") != std::string::npos) << objects;
    git(repo, {"fsck", "--full", "--strict", "--no-progress"});
    expectWorkTree(repo, mainFiles);
  }
  client = remounted(client);
  for (const char* volume : kVolumes) {
    SCOPED_TRACE(std::string(volume) + " through a fresh mount");
    const std::string repo = client->path(std::string(volume) + "/repo");
    git(repo, {"fsck", "--full", "--strict", "--no-progress"});
    EXPECT_EQ(git(repo, {"rev-list", "--count", "other"}).output, "2\n");
    expectWorkTree(repo, mainFiles);
    git(repo, {"checkout", "-q", "other"});
    expectWorkTree(repo, otherFiles);
    fs::remove_all(repo);
  }
}

// The statements of the database: thousands of rows in transactions of many sizes, an update and a
// deletion of many rows, a transaction rolled back and a run of single-row transactions.
std::string databaseScript(const char* journalMode) {
  std::string script = std::string("PRAGMA journal_mode=") + journalMode + ";\n" + R"(CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, body BLOB);
CREATE INDEX t_name ON t(name);
BEGIN;
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000)
  INSERT INTO t SELECT x, printf('row-%06d', x * 7919 % 100003), printf('%.*c', x % 700, char(65 + x % 26)) FROM c;
COMMIT;
BEGIN;
WITH RECURSIVE c(x) AS (SELECT 2001 UNION ALL SELECT x + 1 FROM c WHERE x < 5000)
  INSERT INTO t SELECT x, printf('row-%06d', x * 7919 % 100003), printf('%.*c', x % 1300, char(97 + x % 26)) FROM c;
COMMIT;
BEGIN;
UPDATE t SET name = name || '-u', body = body || body WHERE id % 3 = 0;
DELETE FROM t WHERE id % 5 = 0;
COMMIT;
BEGIN;
DELETE FROM t WHERE id < 4000;
ROLLBACK;
)";
  for (int i = 0; i < 150; ++i) {
    script += "INSERT INTO t VALUES(" + std::to_string(6000 + i) + ", 'single-" + std::to_string(i) + "', NULL);\n";
  }
  return script + "PRAGMA integrity_check;\n";
}

// A database in the default rollback journal and one in write-ahead logging, on each volume: the
// same statements leave the same database as on a local disk, and it is sound and the same again
// through a fresh mount, where one more transaction goes in.
TEST_F(MountEverydayToolsTest, SqliteDatabasesInBothJournalModesStaySound) {
  const struct {
    const char* mode;
    const char* answer;  // what sqlite answers to setting the mode
  } modes[] = {{"DELETE", "delete"}, {"WAL", "wal"}};
  std::unique_ptr<ClientMount> client = mounted({.watchdog = std::chrono::seconds(300)});
  std::map<std::string, std::string> dumps;  // by the database's path within the mount
  for (const auto& m : modes) {
    const std::string script = local_ + "/" + m.mode + ".sql";
    std::ofstream(script) << databaseScript(m.mode);
    const std::string local = local_ + "/" + m.mode + ".db";
    EXPECT_EQ(shell("sqlite3 -bail " + quoted(local) + " < " + quoted(script)).output,
              std::string(m.answer) + "\nok\n");
    const std::string dump = run({"sqlite3", local, ".dump"}).output;
    ASSERT_GT(dump.size(), 1000000u) << "the database is smaller than it should be";
    for (const char* volume : kVolumes) {
      SCOPED_TRACE(std::string(m.mode) + " on " + volume);
      const std::string inside = std::string(volume) + "/" + m.mode + ".db";
      const std::string db = client->path(inside);
      EXPECT_EQ(shell("sqlite3 -bail " + quoted(db) + " < " + quoted(script)).output,
                std::string(m.answer) + "\nok\n");
      EXPECT_TRUE(run({"sqlite3", db, ".dump"}).output == dump);
      dumps[inside] = dump;
    }
  }
  client = remounted(client);
  for (const auto& [inside, dump] : dumps) {
    SCOPED_TRACE(inside + " through a fresh mount");
    const std::string db = client->path(inside);
    EXPECT_EQ(run({"sqlite3", db, "PRAGMA integrity_check;"}).output, "ok\n");
    EXPECT_TRUE(run({"sqlite3", db, ".dump"}).output == dump);
    EXPECT_EQ(run({"sqlite3", db, "BEGIN; UPDATE t SET name = 'again' WHERE id % 7 = 1; COMMIT; PRAGMA integrity_check;"})
                  .output,
              "ok\n");
    EXPECT_EQ(run({"sqlite3", db, "SELECT count(*) FROM t WHERE name = 'again';"}).output, "594\n");
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(db + suffix);
  }
}

// An editor's save, by a new file renamed over the old one and by a rewrite in place, and sed -i:
// each leaves the bytes it leaves on a local disk, no file of its own beside them, and a time of the
// save, as the master holds it; the bytes are the same again through a fresh mount.
TEST_F(MountEverydayToolsTest, EditorsSaveTheSameBytesAsOnALocalDisk) {
  const struct {
    const char* name;
    const char* command;  // %f: the file
  } editors[] = {
      {"vim-rename",
       "vim -es -u NONE -i NONE -N --cmd 'set backupcopy=no writebackup nobackup' -c '%s/line/LINE/' "
       "-c '$put =\"appended\"' -c wq %f </dev/null"},
      {"vim-in-place",
       "vim -es -u NONE -i NONE -N --cmd 'set backupcopy=yes writebackup nobackup' -c '1,50d' -c wq %f "
       "</dev/null"},
      {"ed", "printf '%s\\n' ',s/line/Line/' '2d' '$a' 'last' '.' 'w' 'q' | ed -s %f"},
      {"sed-i", "sed -i 's/line \\([0-9]*\\)/\\1 line/' %f"},
  };
  std::string original;
  for (int i = 0; i < 4000; ++i) original += "line " + std::to_string(i) + " of the file\n";
  constexpr time_t kOldTime = 1111111111;
  std::unique_ptr<ClientMount> client = mounted({.watchdog = std::chrono::seconds(300)});
  std::map<std::string, std::string> saved;  // by the path within the mount
  for (const auto& editor : editors) {
    const std::string localDir = local_ + "/" + editor.name;
    fs::create_directory(localDir);
    const std::string localFile = localDir + "/text";
    std::ofstream(localFile, std::ios::binary) << original;
    std::string command = editor.command;
    command.replace(command.find("%f"), 2, quoted(localFile));
    shell(command);
    const std::string expected = readWholeFile(localFile);
    ASSERT_NE(expected, original) << editor.name << " changed nothing";
    for (const char* volume : kVolumes) {
      SCOPED_TRACE(std::string(editor.name) + " on " + volume);
      const std::string dir = std::string(volume) + "/" + editor.name;
      ASSERT_EQ(::mkdir(client->path(dir).c_str(), 0755), 0) << std::strerror(errno);
      const std::string file = client->path(dir + "/text");
      std::ofstream(file, std::ios::binary) << original;
      ASSERT_TRUE(setMtime(file, kOldTime));
      command = editor.command;
      command.replace(command.find("%f"), 2, quoted(file));
      const time_t before = ::time(nullptr);
      shell(command);
      storeWhatIsBuffered(file);
      const time_t after = ::time(nullptr);
      EXPECT_TRUE(readWholeFile(file) == expected);
      std::vector<std::string> names;
      for (const fs::directory_entry& e : fs::directory_iterator(client->path(dir))) {
        names.push_back(e.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"text"});
      struct stat status {};
      ASSERT_EQ(::stat(file.c_str(), &status), 0) << std::strerror(errno);
      EXPECT_GE(status.st_mtime, before);
      EXPECT_LE(status.st_mtime, after);
      EXPECT_EQ(static_cast<size_t>(status.st_size), expected.size());
      const testbed::NodeAttributes attributes = atMaster(dir + "/text");
      EXPECT_EQ(attributes.mtime, static_cast<uint32_t>(status.st_mtime));
      EXPECT_EQ(attributes.length, expected.size());
      saved[dir + "/text"] = expected;
    }
  }
  client = remounted(client);
  for (const auto& [inside, expected] : saved) {
    SCOPED_TRACE(inside + " through a fresh mount");
    EXPECT_TRUE(readWholeFile(client->path(inside)) == expected);
    fs::remove_all(fs::path(client->path(inside)).parent_path());
  }
}

}  // namespace
}  // namespace qar::mount_test
