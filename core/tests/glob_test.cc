#include "wexa/vfs/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace wexa::vfs::glob {
namespace {

TEST(GlobMatchTest, PatternLanguage) {
  struct Case { const char* pattern; const char* path; bool match; };
  const Case cases[] = {
      {"/m/docs/*.md", "/m/docs/a.md", true},
      {"/m/docs/*.md", "/m/docs/sub/b.md", false},
      {"/m/docs/**.md", "/m/docs/a.md", true},
      {"/m/docs/**.md", "/m/docs/sub/b.md", true},
      {"/m/docs/**/*.md", "/m/docs/a.md", true},
      {"/m/docs/**/*.md", "/m/docs/sub/b.md", true},
      {"/m/docs/?.md", "/m/docs/a.md", true},
      {"/m/docs/?.md", "/m/docs/ab.md", false},
      {"/m/a/**/b.txt", "/m/a/b.txt", true},
      {"/m/a/**/b.txt", "/m/a/x/y/b.txt", true},
      {"/m/a/**/b.txt", "/m/ab.txt", false},
      {"/m/*", "/m/dir/", false},  // "*" never matches the final "/"
      {"/m/*/", "/m/dir/", true},
      {"/m/**", "/m/dir/x/", true},
      {"/m/?", "/m/\xC3\xA9", false},  // one "?" per byte
      {"/m/??", "/m/\xC3\xA9", true},
      {"/m/?", "/m//", false},
      {"", "", true},
      {"", "/", false},
      {"*", "", true},
      {"**", "", true},
      {"**/", "", true},
      {"**/", "a/", true},
      {"a**/b", "ab", true},  // "**/" matching nothing
      {"a**/b", "axyz/b", true},
      {"a*b", "a/b", false},
      {"***", "a/b", true},
      {"[a]", "a", false},  // no classes: "[" is itself
      {"[a]", "[a]", true},
      {"/m/x", "/m/x/", false},
      {"/m/x/", "/m/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobMatchTest, PatternsThatBacktrackExponentiallyElsewhereStayPolynomial) {
  // Backtracking matchers take exponential time here; ctest's TIMEOUT on this
  // binary catches a regression. The answers are checked as well.
  std::string path = "/m/" + std::string(4000, 'a');
  EXPECT_FALSE(glob_match("**a**a**a**a**a**a**a**a**b", path));
  EXPECT_TRUE(glob_match("**a**a**a**a**a**a**a**a**", path));
  EXPECT_FALSE(glob_match("/m/*a*a*a*a*a*a*a*a*a*a*b", path));
  std::string deep = "/m";
  for (int i = 0; i < 500; ++i) deep += "/a";
  EXPECT_FALSE(glob_match("/m/**/a/**/a/**/a/**/a/**/b", deep));
  EXPECT_TRUE(glob_match("/m/**/a/**/a/**/a/**/a/**/a", deep));
}

TEST(SubtreeUpperTest, BoundsTheKeysOfAFolder) {
  EXPECT_EQ(subtree_upper(""), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(subtree_upper("a/b/"), "a/b0");
  EXPECT_EQ(subtree_upper("a/b"), "a/b0");
  EXPECT_EQ(subtree_upper("a//"), "a0");
  EXPECT_EQ(subtree_upper("//"), "0");
  // Every key of the subtree lies in [p, upper), a sibling with a longer
  // name does not.
  std::string upper = subtree_upper("a/b/");
  for (const char* inside : {"a/b/", "a/b/x", "a/b/\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(std::string("a/b/") <= inside && inside < upper) << inside;
  }
  for (const char* outside : {"a/b0", "a/b1", "a/c"}) EXPECT_FALSE(outside < upper) << outside;
}

}  // namespace
}  // namespace wexa::vfs::glob
