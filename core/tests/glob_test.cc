#include "wexa/vfs/glob.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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
      // "**" runs over whole bytes only; the "/" after it is then matched, never
      // dropped: leaving it out belongs to "**/" matching nothing at all.
      {"/m/**/report.pdf", "/m/annual-report.pdf", false},
      {"/m/**/report.pdf", "/m/report.pdf", true},
      {"/m/**/report.pdf", "/m/x/annual-report.pdf", false},
      {"/m/a/**/b.txt", "/m/a/xb.txt", false},
      {"/m/**/", "/m/x", false},
      {"/m/**/", "/m/x/", true},
      {"/m/**/", "/m/", true},
      {"/m/**/src/*.c", "/m/lib/mysrc/a.c", false},
      {"/m/**/src/*.c", "/m/lib/src/a.c", true},
      {"a**/**/b", "axb", false},
      {"a**/**/b", "ab", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

// A plain recursive matcher of the pattern language, written from its
// definition rather than from the matcher's table: it only has to be right on
// short inputs.
class Oracle {
 public:
  bool operator()(std::string_view pattern, std::string_view path) {
    tokens_ = tokenize(pattern);
    path_ = path;
    return match(0, 0);
  }

 private:
  enum Kind { LITERAL, ONE, STAR, DOUBLE_STAR };
  struct Token {
    Kind kind;
    char byte;
  };

  // Asterisks pair up from the right: a run of three is "*" then "**", so the
  // "**" before a "/" is always the pair that touches it.
  static std::vector<Token> tokenize(std::string_view p) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < p.size();) {
      if (p[i] != '*') {
        out.push_back({p[i] == '?' ? ONE : LITERAL, p[i]});
        ++i;
        continue;
      }
      std::size_t run = 0;
      while (i + run < p.size() && p[i + run] == '*') ++run;
      if (run % 2 == 1) out.push_back({STAR, '*'});
      for (std::size_t k = 0; k < run / 2; ++k) out.push_back({DOUBLE_STAR, '*'});
      i += run;
    }
    return out;
  }

  // Whether tokens[t..] match path[i..].
  bool match(std::size_t t, std::size_t i) const {
    if (t == tokens_.size()) return i == path_.size();
    const Token& tok = tokens_[t];
    switch (tok.kind) {
      case LITERAL:
        return i < path_.size() && path_[i] == tok.byte && match(t + 1, i + 1);
      case ONE:
        return i < path_.size() && path_[i] != '/' && match(t + 1, i + 1);
      case STAR:
        for (std::size_t j = i;; ++j) {
          if (match(t + 1, j)) return true;
          if (j == path_.size() || path_[j] == '/') return false;
        }
      case DOUBLE_STAR: {
        for (std::size_t j = i; j <= path_.size(); ++j) {
          if (match(t + 1, j)) return true;
        }
        // "**/" as a whole matching nothing.
        bool slash_next = t + 1 < tokens_.size() && tokens_[t + 1].kind == LITERAL && tokens_[t + 1].byte == '/';
        return slash_next && match(t + 2, i);
      }
    }
    return false;
  }

  std::vector<Token> tokens_;
  std::string_view path_;
};

TEST(GlobMatchTest, AgreesWithAPlainRecursiveMatcherOnRandomInputs) {
  Oracle oracle;
  // The oracle's own checks, so that agreement means something.
  EXPECT_FALSE(oracle("/m/**/report.pdf", "/m/annual-report.pdf"));
  EXPECT_TRUE(oracle("/m/a/**/b.txt", "/m/a/b.txt"));
  EXPECT_TRUE(oracle("/m/a/**/b.txt", "/m/a/x/y/b.txt"));
  EXPECT_FALSE(oracle("/m/*", "/m/dir/"));

  // Few distinct bytes, so that wildcards, slashes and literals meet often; a
  // byte above 0x7F checks that nothing is taken as signed.
  const std::string pattern_bytes = "ab/*?\xE9";
  const std::string path_bytes = "ab/\xE9";
  std::mt19937 rng(20261212);
  auto random_text = [&](const std::string& alphabet, std::size_t max_len) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), ' ');
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (char& c : out) c = alphabet[pick(rng)];
    return out;
  };
  int disagreements = 0;
  int matched = 0;
  const int tries = 200000;
  for (int n = 0; n < tries && disagreements < 20; ++n) {
    std::string pattern = random_text(pattern_bytes, 8);
    // Half the paths are spelled from the pattern, wildcards filled in at
    // random, so that near misses around "**/" come up often.
    std::string path;
    if (rng() % 2 == 0) {
      path = random_text(path_bytes, 9);
    } else {
      for (char c : pattern) path += c == '*' ? random_text(path_bytes, 2) : c == '?' ? random_text("ab", 1) : std::string(1, c);
    }
    bool want = oracle(pattern, path);
    matched += want;
    if (glob_match(pattern, path) != want) {
      ++disagreements;
      ADD_FAILURE() << "pattern '" << pattern << "' path '" << path << "': oracle says " << want;
    }
  }
  // Both answers come up often enough for agreement to say something.
  std::printf("%d of %d random pairs match\n", matched, tries);
  EXPECT_GT(matched, tries / 100);
  EXPECT_LT(matched, tries - tries / 100);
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
