// Every name of a hard-linked file answers with the node's current attributes after a change made
// through any of them, and a directory with its own after a name in it came or went.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "integration/qar_client_fixture.h"

namespace qar {
namespace qar_client_test {
namespace {

constexpr uint32_t kOtherUid = 2468;
constexpr uint32_t kOtherGid = 1357;

class QarClientHardLinksTest : public QarClientFixture {
 protected:
  void SetUp() override {
    QarClientFixture::SetUp();
    configure([](UnixConfiguration& c) {
      c.allowChangingPermissions = true;
      c.showRealOwners = true;
    });
    makeClient();
  }

  // A node of its own named <directory>/<name> for each name given.
  uint32_t fileNamed(const std::vector<std::string>& names) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(directory_, names.front(), 'f', 0644, kUid, kGid, inode), testbed::ns_status::kOk);
    for (size_t i = 1; i < names.size(); ++i) {
      EXPECT_EQ(ns().link(inode, directory_, names[i]), testbed::ns_status::kOk);
    }
    return inode;
  }

  // The attributes of `path` as an uncached lookup gives them, in the form the client shows.
  struct stat atMaster(const std::string& path) {
    struct stat out {};
    qarClient_->unpackAttributes(client_->lookupAbsolutePath(kCaller, path).attributes, out);
    return out;
  }

  // The client's answer for each path is the master's.
  void expectCurrent(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      const struct stat cached = statOf(path);
      const struct stat fresh = atMaster(path);
      EXPECT_EQ(cached.st_nlink, fresh.st_nlink);
      EXPECT_EQ(cached.st_mode, fresh.st_mode);
      EXPECT_EQ(cached.st_uid, fresh.st_uid);
      EXPECT_EQ(cached.st_gid, fresh.st_gid);
      EXPECT_EQ(cached.st_ctime, fresh.st_ctime);
      EXPECT_EQ(cached.st_mtime, fresh.st_mtime);
      EXPECT_EQ(cached.st_size, fresh.st_size);
    }
  }

  uint32_t directory_ = 0;
};

// Paths are relative to the case's own directory /d<case number>, written "/d" below.
struct LinkCase {
  using Step = std::function<void(QarClient&, const std::string& d)>;
  const char* name;
  std::vector<std::string> names;   // of one node, in /d
  std::vector<std::string> others;  // nodes of one name each, in /d
  Step change;                      // through the client
  std::vector<std::string> check;   // the paths that must answer as the master does ("" is /d)
  Step expectations;                // what the change must show, beyond that
};

nlink_t linksOf(QarClient& client, const std::string& path) {
  struct stat out {};
  client.getattr(Caller{}, path, &out);
  return out.st_nlink;
}

const std::vector<LinkCase>& linkCases() {
  static const std::vector<LinkCase> cases = {
      {"a link adds a name; the other name and the directory change",
       {"a"},
       {},
       [](QarClient& c, const std::string& d) { c.link(kCaller, d + "/a", d + "/b"); },
       {"/a", "/b", ""},
       [](QarClient& c, const std::string& d) { EXPECT_EQ(linksOf(c, d + "/a"), 2u); }},
      {"an unlink of one name leaves the other with one link fewer",
       {"a", "b"},
       {},
       [](QarClient& c, const std::string& d) { c.unlink(kCaller, d + "/b"); },
       {"/a", ""},
       [](QarClient& c, const std::string& d) { EXPECT_EQ(linksOf(c, d + "/a"), 1u); }},
      {"a rename over one name of a node leaves its other name with one link fewer",
       {"a", "b"},
       {"c"},
       [](QarClient& c, const std::string& d) { c.rename(kCaller, d + "/c", d + "/b"); },
       {"/a", "/b", ""},
       [](QarClient& c, const std::string& d) { EXPECT_EQ(linksOf(c, d + "/a"), 1u); }},
      {"a rename of one name keeps the node's links under the other",
       {"a", "b"},
       {},
       [](QarClient& c, const std::string& d) { c.rename(kCaller, d + "/b", d + "/e"); },
       {"/a", "/e", ""},
       [](QarClient& c, const std::string& d) { EXPECT_EQ(linksOf(c, d + "/a"), 2u); }},
      {"a chmod through one name shows under the other",
       {"a", "b"},
       {},
       [](QarClient& c, const std::string& d) { c.chmod(kCaller, d + "/b", 0600); },
       {"/a", "/b"},
       [](QarClient& c, const std::string& d) {
         struct stat out {};
         c.getattr(Caller{}, d + "/a", &out);
         EXPECT_EQ(out.st_mode & 07777, 0600u);
       }},
      {"a chown through one name shows under the others",
       {"a", "b", "c"},
       {},
       [](QarClient& c, const std::string& d) { c.chown(kCaller, d + "/c", kOtherUid, kOtherGid); },
       {"/a", "/b", "/c"},
       [](QarClient& c, const std::string& d) {
         struct stat out {};
         c.getattr(Caller{}, d + "/a", &out);
         EXPECT_EQ(out.st_uid, kOtherUid);
         EXPECT_EQ(out.st_gid, kOtherGid);
       }},
      {"an extended attribute set through one name is seen through the other",
       {"a", "b"},
       {},
       [](QarClient& c, const std::string& d) { c.setxattr(kCaller, d + "/b", "user.k", "v", 1, 0); },
       {"/a", "/b"},
       [](QarClient& c, const std::string& d) {
         char value[8] = {};
         EXPECT_EQ(c.getxattr(kCaller, d + "/a", "user.k", value, sizeof(value)), 1u);
         EXPECT_EQ(value[0], 'v');
       }},
  };
  return cases;
}

TEST_F(QarClientHardLinksTest, EveryNameAnswersForTheNodeAfterAChangeThroughAnother) {
  for (size_t i = 0; i < linkCases().size(); ++i) {
    const LinkCase& c = linkCases()[i];
    SCOPED_TRACE(c.name);
    const std::string d = "/d" + std::to_string(i);
    ASSERT_EQ(ns().create(1, d.substr(1), 'd', 0755, kUid, kGid, directory_), testbed::ns_status::kOk);
    fileNamed(c.names);
    for (const std::string& other : c.others) fileNamed({other});
    // The client holds every name and the directory.
    for (const std::string& name : c.names) statOf(d + "/" + name);
    for (const std::string& other : c.others) statOf(d + "/" + other);
    statOf(d);
    c.change(*qarClient_, d);
    std::vector<std::string> check;
    for (const std::string& path : c.check) check.push_back(d + path);
    expectCurrent(check);
    c.expectations(*qarClient_, d);
  }
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
