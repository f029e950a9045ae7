/*
 * Tests the key-splitting helpers of wexa::listing: split_point, which picks a key strictly
 * between a shard's last key and an optional until bound, midpoint and bounded_midpoint, and
 * string_within_limit. Table rows carry a description that is streamed into each failure message.
 * check_split compares each split_point result with its expected key, then checks properties any
 * returned key must have. Expected keys with non-ASCII characters are written as UTF-32 code
 * points and encoded, and lengths are counted in UTF-8 bytes against SPLIT_POINT_LIMIT.
 */
#include <gtest/gtest.h>

#include "wexa/listing.h"
#include "wexa/text.h"

namespace wexa::listing {
namespace {

// Lets expected keys be written as code points; text::encode turns them into the UTF-8 bytes that
// split_point returns.
std::string utf8(std::u32string_view chars) { return text::encode(chars); }

// Concatenates s n times; n of zero yields an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The what field is streamed into every failure message; an empty until means no upper bound, and
// an empty want means no split point is expected.
struct SplitCase {
  std::string what, prefix, first, last;
  std::optional<std::string> until, want;
};

void check_split(const SplitCase& c) {
  std::optional<std::string_view> until;
  if (c.until) until = *c.until;
  // until views c.until, which outlives this call, so the string_view stays valid.
  std::optional<std::string> got = split_point(c.first, c.last, until, c.prefix);
  EXPECT_EQ(got, c.want) << c.what;
  // The checks below apply only when a key is returned and hold regardless of the expected value.
  if (got) {
    // Whatever it is, a split point lies strictly inside the shard.
    EXPECT_GT(*got, c.last) << c.what;
    if (c.until) {
      EXPECT_LT(*got, *c.until) << c.what;
    }
    // No returned key may exceed the byte limit, even one matching want.
    EXPECT_LE(got->size(), SPLIT_POINT_LIMIT) << c.what;
    // The prefix must be kept only when both bounds lie under it; keys that differ inside the
    // prefix may leave it.
    if (c.last.starts_with(c.prefix) && (!c.until || c.until->starts_with(c.prefix))) {
      EXPECT_TRUE(got->starts_with(c.prefix)) << c.what;
    }
  }
}

TEST(SplitPointTest, WorkedExamples) {
  const SplitCase cases[] = {
      {"the month digit is bumped", "logs/", "logs/2024-01-01.txt", "logs/2024-03-15.txt", std::nullopt,
       "logs/2024-06"},
      {"a candidate reaching until yields to the midpoint", "logs/", "logs/2024-01-01.txt",
       "logs/2024-03-15.txt", "logs/2024-05", "logs/2024-04"},
      {"adjacent characters carry into the next position", "logs/", "logs/2024-01-01.txt",
       "logs/2024-03-15.txt", "logs/2024-04", utf8(U"logs/2024-03\u8016")},
      {"an unbumpable 9 gives way to the 0 before it", "img/", "img/a0001.jpg", "img/a0999.jpg",
       std::nullopt, "img/a5"},
      {"nothing after the prefix can be bumped", "img/", "img/zz1", "img/zz9", std::nullopt,
       utf8(U"img/\u803c")},
      {"the missing character counts as U+0000", "data/", "data/x", "data/y", "data/yb", "data/y1"},
  };
  for (const SplitCase& c : cases) check_split(c);
}

TEST(SplitPointTest, EdgeCases) {
  const SplitCase cases[] = {
      {"equal keys vary at the last character", "logs/", "logs/a", "logs/a", std::nullopt, "logs/n"},
      {"first longer than last", "logs/", "logs/ab", "logs/a", std::nullopt, "logs/n"},
      {"first a prefix of last", "logs/", "logs/a", "logs/ab", std::nullopt, "logs/an"},
      {"the slash class runs to U+007F", "", "a/", "a/", std::nullopt, "aW"},
      {"upper-case letters stay in their class", "p/", "p/A1", "p/B1", std::nullopt, "p/N"},
      {"non-ASCII bumps towards U+FFFF", "p/", utf8(U"p/\u00e9a"), utf8(U"p/\u00e9z"), std::nullopt,
       utf8(U"p/\u8074")},
      {"past the surrogates", "p/", utf8(U"p/\ub000a"), utf8(U"p/\uc000a"), std::nullopt, utf8(U"p/\ue000")},
      {"empty last: the midpoint below the prefix's bound", "p/", "", "", std::nullopt, "8"},
      {"keys differing inside the prefix", "logs/", "a", "b", std::nullopt, "g"},
      {"bucket root: position 0 is never bumped", "/", "a1", "a3", std::nullopt, "a6"},
      {"bucket root: no fallback above the prefix's bound", "/", "a1", "a9", std::nullopt, std::nullopt},
      {"bucket root: difference at position 0", "/", "ab", "bb", std::nullopt, std::nullopt},
      {"until at or below last gives nothing", "p/", "p/a", "p/m", "p/m", std::nullopt},
  };
  for (const SplitCase& c : cases) check_split(c);
}

TEST(SplitPointTest, CandidatesOverTheByteLimitAreSkipped) {
  // The keys vary at character 1050; positions from 1024 on give candidates over 1024 bytes.
  std::string base = "p/" + std::string(1100, 'a');
  std::string first = base, last = base;
  // first stays equal to base, so the keys differ only at index 1050, where last has 'b'.
  first[1050] = 'a';
  last[1050] = 'b';
  std::optional<std::string> got = split_point(first, last, std::nullopt, "p/");
  // The result is 1024 bytes: 2 for "p/", 1021 copied 'a's and one bumped byte, so the first
  // position that fits lies well before the difference.
  EXPECT_EQ(got, "p/" + std::string(1021, 'a') + "n");

  // Two-byte characters: the longest candidate that fits has 509 of them and a three-byte bump.
  std::string wide = "p/" + repeat("\u00e9", 600);
  got = split_point(wide, wide, std::nullopt, "p/");
  // 510 characters would give 2 + 1020 + 3 = 1025 bytes; 509 give 2 + 1018 + 3 = 1023, which fits.
  EXPECT_EQ(got, "p/" + repeat("\u00e9", 509) + "\u8074");
  EXPECT_EQ(got->size(), 1023u);

  // With no character to bump, the midpoint fallback gives a short key.
  std::string tildes = "p/" + std::string(1100, '~');
  // A run of '~' leaves nothing to bump, so the result comes from the midpoint below the prefix's
  // bound.
  EXPECT_EQ(split_point(tildes, tildes, std::nullopt, "p/"), utf8(U"p/\u803e"));
}

// An empty high means no upper bound, so the prefix supplies the bound; cases with low not
// strictly below high give no answer.
TEST(MidpointTest, Examples) {
  struct Case { std::string low; std::optional<std::string> high; std::string prefix; std::optional<std::string> want; };
  const Case cases[] = {
      {"a", "c", "", "b"},
      {"a", "b", "", utf8(U"a\u7fff")},
      {"b", "a", "", std::nullopt},
      {"a", "a", "", std::nullopt},
      {"ab", "a", "", std::nullopt},            // high is a prefix of low
      {"a", "a\x01", "", std::nullopt},         // nothing fits between a and a + U+0001
      {"a", "ac", "", "a1"},                    // the missing character is U+0000
      {"", "", "", std::nullopt},
      {"", std::nullopt, "", utf8(U"\u7fff")},
      {"p/x", std::nullopt, "p/", utf8(U"p/\u803b")},
      {"q", std::nullopt, "p/", std::nullopt},  // above the default bound
      {"a", utf8(U"a\uffff"), "", utf8(U"a\u7fff")},
      {utf8(U"\ub000"), utf8(U"\ud000"), "", utf8(U"\uc000")},
      {utf8(U"\uc000"), utf8(U"\uf000"), "", utf8(U"\ue000")},   // moved past the surrogates
      {utf8(U"\ud7ff"), utf8(U"\ue000"), "", std::nullopt},    // no room past them
  };
  for (const Case& c : cases) {
    // Copies the optional high into a view of c.high, which lives as long as the table.
    std::optional<std::string_view> high;
    if (c.high) high = *c.high;
    EXPECT_EQ(midpoint(c.low, high, c.prefix), c.want) << c.low << " / " << c.high.value_or("(none)");
  }
}

TEST(MidpointTest, BoundedMidpointLiesStrictlyBetween) {
  EXPECT_EQ(bounded_midpoint("a", "c", ""), "b");
  EXPECT_EQ(bounded_midpoint("data/y", "data/yb", "data/"), "data/y1");
  EXPECT_EQ(bounded_midpoint("c", "a", ""), std::nullopt);
  EXPECT_EQ(bounded_midpoint("p/x", std::nullopt, "p/"), utf8(U"p/\u803b"));
  EXPECT_EQ(bounded_midpoint("z", std::nullopt, "/"), std::nullopt);
  // A midpoint over the byte limit is no answer.
  std::string longest(SPLIT_POINT_LIMIT, 'a');
  // The answer would be the limit's 'a's plus "1", one byte too many, so nothing is returned.
  EXPECT_EQ(bounded_midpoint(longest, longest + "c", ""), std::nullopt);
  // One 'a' shorter, the same midpoint is exactly SPLIT_POINT_LIMIT bytes and is accepted.
  EXPECT_EQ(bounded_midpoint(longest.substr(1), longest.substr(1) + "c", ""), longest.substr(1) + "1");
}

TEST(StringWithinLimitTest, MeasuresUtf8Bytes) {
  EXPECT_EQ(string_within_limit(U""), "");
  EXPECT_EQ(string_within_limit(std::u32string(SPLIT_POINT_LIMIT, U'a')), std::string(SPLIT_POINT_LIMIT, 'a'));
  EXPECT_EQ(string_within_limit(std::u32string(SPLIT_POINT_LIMIT + 1, U'a')), std::nullopt);
  // 512 two-byte characters come to 1024 bytes.
  EXPECT_EQ(string_within_limit(std::u32string(512, U'\u00e9')), repeat("\u00e9", 512));
  // 341 three-byte characters plus one two-byte character come to 1025 bytes.
  EXPECT_EQ(string_within_limit(std::u32string(341, U'\u20ac') + U"\u00e9"), std::nullopt);
  // 256 four-byte characters fill 1024 bytes exactly; 257 reach 1028.
  EXPECT_EQ(string_within_limit(std::u32string(256, U'\U0001F600')), repeat("\U0001F600", 256));
  EXPECT_EQ(string_within_limit(std::u32string(257, U'\U0001F600')), std::nullopt);
}

}  // namespace
}  // namespace wexa::listing
