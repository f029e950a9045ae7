/*
 * Checks how Entry::from_backend turns a BackendEntry into an Entry. The etag loses at most one
 * surrounding pair of quotes. The name is the last path segment, with a folder's trailing slash
 * dropped. Folders always get size 0. Copies compare equal and share their path text. Each test
 * runs a table of cases and tags a failed check with its input.
 */
#include "wexa/entry.h"

#include <gtest/gtest.h>

namespace wexa::storage {
namespace {

TEST(EntryTest, FromBackendStripsOnePairOfEtagQuotes) {
  struct Case { std::optional<std::string> in; std::optional<std::string> out; };
  const Case cases[] = {
      {"\"abc\"", "abc"},
      {"\"", "\""},
      {"\"\"", ""},
      {"W/\"abc\"", "W/\"abc\""},
      {"abc", "abc"},
      {"\"\"x\"\"", "\"x\""},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The fields are given in order: path, is_dir, size, modified and etag, as the other tests
    // also pass them.
    Entry e = Entry::from_backend(BackendEntry{"a/x.txt", false, 3, 100, c.in});
    std::optional<std::string> got;
    if (e.etag) got = e.etag->str();
    // An absent input etag is shown as "(none)" in the failure message.
    EXPECT_EQ(got, c.out) << c.in.value_or("(none)");
  }
}

TEST(EntryTest, FromBackendNamesAndSizes) {
  struct Case { const char* path; bool is_dir; std::optional<uint64_t> size; const char* name; uint64_t want_size; };
  const Case cases[] = {
      {"a/x.txt", false, 12, "x.txt", 12},
      {"x.txt", false, std::nullopt, "x.txt", 0},
      {"a/b/", true, 99, "b", 0},  // folders have no size, whatever the service says
      {"reports/", true, std::nullopt, "reports", 0},
      {"a//", true, std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    // Modified is passed as nullopt, so the check below expects none.
    Entry e = Entry::from_backend(BackendEntry{c.path, c.is_dir, c.size, std::nullopt, std::nullopt});
    EXPECT_EQ(e.name, c.name) << c.path;
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.size, c.want_size) << c.path;
    EXPECT_EQ(e.is_dir, c.is_dir);
    EXPECT_FALSE(e.modified);
  }
}

TEST(EntryTest, CopiesShareTheirTexts) {
  Entry a = Entry::from_backend(BackendEntry{"a/x.txt", false, 1, 5, "\"t\""});
  Entry b = a;
  EXPECT_EQ(a, b);
  // Equal c_str pointers show that the copy reuses the same text buffer instead of holding its
  // own.
  EXPECT_EQ(a.path.c_str(), b.path.c_str());
  EXPECT_EQ(a.modified, 5);
}

}  // namespace
}  // namespace wexa::storage
