/*
 * Pins how paths are split, joined and printed, with most rows devoted to repeated, trailing or
 * absent slashes.
 */
#include "qar_common/core/divided_path.h"

#include <gtest/gtest.h>

namespace qar {

namespace {

TEST(DividePathTest, Table) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // An empty directory marks a relative single name, while "/" marks the root, so "a" and "/a"
  // stay distinct.
  const Case cases[] = {
      {"/a", "/", "a"},
      {"a", "", "a"},
      {"/", "/", ""},
      {"", "", ""},
      {"a//b/", "a", "b"},
      {"//a", "/", "a"},
      {"/a/b//", "/a", "b"},
      {"///", "/", ""},
      {"/a/b/c", "/a/b", "c"},
      {"a/b", "a", "b"},
      {"/a//b", "/a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dividePath(c.path), DividedPath(c.directory, c.name));
  }
}

TEST(JoinPathTest, Table) {
  EXPECT_EQ(joinPath("/a//", "b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
  // An empty directory joins like the root. Joining the split of "a" therefore gives "/a", not "a"
  // again.
  EXPECT_EQ(joinPath("", "b"), "/b");
  EXPECT_EQ(joinPath("///", "b"), "/b");
  EXPECT_EQ(joinPath("a/b", "c"), "a/b/c");
  EXPECT_EQ(joinPath("/a", ""), "/a/");
}

TEST(DividedPathTest, ToStringAndEquality) {
  EXPECT_EQ(DividedPath("/a", "b c").toString(), "DividedPath(\"/a\", \"b c\")");
  EXPECT_EQ(DividedPath("", "").toString(), "DividedPath(\"\", \"\")");
  EXPECT_NE(DividedPath("/a", "b"), DividedPath("/a", "c"));
  EXPECT_NE(DividedPath("/a", "b"), DividedPath("/b", "b"));
}

}  // namespace

}  // namespace qar
