#include "config/password_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qar_common/core/exceptions.h"

namespace qar {
namespace {

constexpr uid_t kOtherUid = 65534;

// A folder of its own under /tmp, removed with all it holds.
class Folder {
 public:
  explicit Folder(mode_t mode) {
    char name[] = "/tmp/qar-password-file-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
    ::chmod(path_.c_str(), mode);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, uid_t owner) {
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void makeLink(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// What reading the password file at `path` gives: its content, or "refused: <the error>".
std::string readThrough(const std::string& path) {
  int descriptor = -1;
  try {
    descriptor = openPasswordFile(path);
  } catch (const Exception& e) {
    return std::string("refused: ") + e.what();
  }
  std::string content;
  char buffer[256];
  for (ssize_t n; (n = ::read(descriptor, buffer, sizeof(buffer))) > 0;) content.append(buffer, n);
  ::close(descriptor);
  return content;
}

// Another user may put a link at the configured name in a folder all may write to; following it
// would send the first line of any file the client's user can read (root's secrets) to the master.
TEST(PasswordFileTest, LinksAndFilesOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files and links to another user needs root";
  const Folder sticky(01777);
  const Folder secrets(0700);
  const Folder othersFolder(0755);
  ASSERT_EQ(::chown(othersFolder.path().c_str(), kOtherUid, kOtherUid), 0);
  writeFile(secrets / "secret", "root-secret\n", 0);
  writeFile(sticky / "own-file", "own-pw\n", 0);
  writeFile(sticky / "others-file", "planted-pw\n", kOtherUid);
  makeLink(secrets / "secret", sticky / "planted-link", kOtherUid);
  makeLink(secrets / "secret", sticky / "own-link", 0);
  makeLink(secrets / "secret", othersFolder / "his-link", kOtherUid);
  // Root's own link that leads through the planted one.
  makeLink(sticky / "planted-link", secrets / "chain", 0);
  // Root's own links, relative and through "..", to his file.
  makeLink("../" + std::filesystem::path(secrets.path()).filename().string() + "/secret", sticky / "relative-link",
           0);
  makeLink("own-link", sticky / "link-to-link", 0);

  const std::string notOurs = ", neither root nor the user the client runs as";
  const struct {
    std::string name;
    std::string path;
    std::string expected;
  } cases[] = {
      {"a link of another uid in a sticky folder", sticky / "planted-link",
       "refused: error opening password file '" + (sticky / "planted-link") +
           "': it is reached through the symbolic link 'planted-link' of uid 65534" + notOurs},
      {"a link of another uid in his own folder", othersFolder / "his-link",
       "refused: error opening password file '" + (othersFolder / "his-link") +
           "': it is reached through the symbolic link 'his-link' of uid 65534" + notOurs},
      {"an own link that leads through another uid's link", secrets / "chain",
       "refused: error opening password file '" + (secrets / "chain") +
           "': it is reached through the symbolic link 'planted-link' of uid 65534" + notOurs},
      {"a file of another uid", sticky / "others-file",
       "refused: error opening password file '" + (sticky / "others-file") + "': it belongs to uid 65534" + notOurs},
      {"an own link in a sticky folder", sticky / "own-link", "root-secret\n"},
      {"an own relative link through ..", sticky / "relative-link", "root-secret\n"},
      {"an own link to an own link", sticky / "link-to-link", "root-secret\n"},
      {"a plain own file", sticky / "own-file", "own-pw\n"},
      {"a plain own file named through . and ..", sticky.path() + "/./../" + std::filesystem::path(sticky.path()).filename().string() + "/own-file",
       "own-pw\n"},
      {"a file named as a folder", sticky / "own-file/",
       "refused: error opening password file '" + (sticky / "own-file/") + "': Not a directory"},
      {"a missing file", sticky / "missing",
       "refused: error opening password file '" + (sticky / "missing") + "': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readThrough(c.path), c.expected);
  }
}

// The kernel's rule for sticky folders that all may write to: a link there is followed only when it
// is the follower's own or the folder owner's, root's included.
TEST(PasswordFileTest, RootsLinkInAStickyFolderOfAnotherUserIsRefusedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const Folder sticky(01777);
  ASSERT_EQ(::chown(sticky.path().c_str(), kOtherUid - 1, kOtherUid - 1), 0);
  writeFile(sticky / "target", "his-pw\n", kOtherUid);
  makeLink(sticky / "target", sticky / "roots-link", 0);
  makeLink(sticky / "target", sticky / "his-link", kOtherUid);
  // As uid 65534, in a child, so that the test's own identity stays root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
    const std::string refused = readThrough(sticky / "roots-link");
    const bool roots = refused == "refused: error opening password file '" + (sticky / "roots-link") +
                                      "': it is reached through the symbolic link 'roots-link' of uid 0 in a "
                                      "sticky folder that all may write to, which belongs to uid 65533";
    const bool own = readThrough(sticky / "his-link") == "his-pw\n";
    ::_exit((roots ? 0 : 1) | (own ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: root's link was followed; 2: the user's own link was not; 10: no setuid";
}

}  // namespace
}  // namespace qar
