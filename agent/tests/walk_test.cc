// The ls walk (depth 2 and 3) with fresh:true on moto behind the fault proxy,
// with a real catalogue: how many live listings of each folder one call
// makes, seen in the proxy's request log, and that its pages are those of the
// same walk over the stored listings and of the tree that was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ops_fixture.h"
#include "tool_call.h"
#include "wexa/agent/agent.h"
#include "wexa/agent/tools/query.h"
#include "wexa/format.h"
#include "wexa/store.h"
#include "wexa/testing/list_requests.h"

namespace wexa::agent::tools::query {
namespace {

using nlohmann::json;
using tools::test::failure;
using tools::test::succeed;

// The walk lists folders in pages of this many entries, whatever the limit.
constexpr int FOLDER_PAGE = 200;

// The tree under "w/", as backend keys. Every folder but a-b/ and a-b/r/
// needs two folder pages; "a-b/", "a.txt", "a/" and "a0" sort differently as
// names and as paths.
std::vector<std::string> tree_keys() {
  std::vector<std::string> keys = {"w/a.txt", "w/a0", "w/a-b/q", "w/a-b/r/s"};
  auto numbered = [&keys](const std::string& stem, int count) {
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d", i);
      keys.push_back(stem + name);
    }
  };
  numbered("w/f", FOLDER_PAGE + 50);        // w/: 254 entries
  numbered("w/a/x", FOLDER_PAGE);           // w/a/: 201 entries with deep/
  numbered("w/a/deep/d", FOLDER_PAGE + 1);  // w/a/deep/: 201 entries
  return keys;
}

// The workspace paths under /m/w/ down to `depth` levels, folders included,
// in byte order: what a walk of every page must return.
std::vector<std::string> expected_paths(const std::vector<std::string>& keys, int depth) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    std::string rest = key.substr(2);  // below "w/"
    int level = 1;
    for (std::size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
      if (level <= depth) out.push_back("/m/w/" + rest.substr(0, slash + 1));
      ++level;
    }
    if (level <= depth) out.push_back("/m/w/" + rest);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class WalkTest : public vfs::test::CatalogueOpsTest {
 protected:
  void SetUp() override {
    vfs::test::CatalogueOpsTest::SetUp();
    keys = tree_keys();
    for (const std::string& k : keys) vfs::test::run(direct().write(k, "x"));
  }

  std::shared_ptr<State> state_with(Limits limits = {}) {
    return std::make_shared<State>("ws", workspace_with({mount("m")}), limits, db);
  }

  Output ls(std::shared_ptr<State> state, Args args) {
    return succeed([state, args] { return run(state, "ls", args); });
  }

  // Stores a listing of `folder` that storage no longer matches, listed an
  // hour ago: one entry that is gone and only the first of the real ones.
  void store_outdated(const std::string& folder, const std::string& first) {
    runtime::io(db->write([key = mount("m").namespace_key(), folder, first](db::Conn& c) {
      std::vector<storage::Entry> entries;
      for (const std::string& k : {folder + "gone", folder + first}) {
        storage::Entry e;
        e.path = SharedStr(k);
        e.name = SharedStr(std::string(storage::last_segment(k)));
        e.size = 99;
        e.modified = 1000;
        entries.push_back(std::move(e));
      }
      store::save_listing(c, store::namespace_id(c, key), folder, entries, format::unix_now() - 3600);
    }));
  }

  std::vector<std::string> keys;
};

TEST_F(WalkTest, AFreshWalkListsEachFolderLiveOncePerCall) {
  // Outdated stored listings: a later folder page that read one of these
  // instead of the listing its call has just stored would show "gone".
  store_outdated("w/", "a.txt");
  store_outdated("w/a/", "x000");
  std::shared_ptr<State> state = state_with();

  struct Case {
    int depth;
    std::uint64_t limit;
  };
  for (const Case c : {Case{2, 1000}, Case{2, 120}, Case{3, 1000}, Case{3, 333}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " limit " + std::to_string(c.limit));
    const std::vector<std::string> want = expected_paths(keys, c.depth);
    Args args;
    args.path = "/m/w/";
    args.depth = c.depth;
    args.limit = c.limit;
    std::vector<std::string> walked;
    for (int call = 0; call < 20; ++call) {
      Args fresh = args;
      fresh.fresh = true;
      proxy->reset();
      Output live = ls(state, fresh);
      std::map<std::string, int> listings = testing::live_listings(proxy->requests());
      for (const auto& [folder, times] : listings) EXPECT_EQ(times, 1) << "call " << call << ": " << folder;
      if (call == 0 && c.limit == 1000) {
        std::map<std::string, int> every = {{"w/", 1}, {"w/a-b/", 1}, {"w/a/", 1}};
        if (c.depth == 3) every.insert({{"w/a-b/r/", 1}, {"w/a/deep/", 1}});
        EXPECT_EQ(listings, every);
      }

      // The same walk over the listings this call stored: the same page,
      // cursor and cut.
      Output stored = ls(state, args);
      EXPECT_EQ(live.data, stored.data) << "call " << call;
      EXPECT_EQ(live.text, stored.text) << "call " << call;

      const json& entries = live.data.at("entries");
      EXPECT_LE(entries.size(), c.limit);
      for (const json& e : entries) {
        std::string path = e.at("path").get<std::string>();
        int slashes = static_cast<int>(std::count(path.begin() + 5, path.end(), '/'));
        EXPECT_EQ(e.at("depth").get<int>(), path.ends_with('/') ? slashes : slashes + 1) << path;
        walked.push_back(std::move(path));
      }
      if (!live.data.at("cut").get<bool>()) {
        EXPECT_TRUE(live.data.at("cursor").is_null());
        break;
      }
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(live.data.at("cursor"), encode_cursor(walked.back()));
      args.cursor = live.data.at("cursor").get<std::string>();
    }
    EXPECT_EQ(walked, want);
  }
}

TEST_F(WalkTest, EveryFolderPageStillCountsAgainstTheBudget) {
  // Depth 3: two pages each of w/, w/a/ and w/a/deep/, one each of w/a-b/
  // and w/a-b/r/.
  constexpr std::uint64_t PAGES = 8;
  struct Case {
    std::uint64_t budget;
    const char* want;
  };
  for (const Case c : {Case{PAGES, "succeeded"},
                       Case{PAGES - 1, "LimitReached: directory traversal budget reached; narrow the path"}}) {
    Limits limits;
    limits.grep_files = c.budget;
    limits.rm_objects = c.budget;
    std::shared_ptr<State> state = state_with(limits);
    Args args;
    args.path = "/m/w/";
    args.depth = 3;
    args.limit = 1000;
    args.fresh = true;
    EXPECT_EQ(failure([state, args] { return run(state, "ls", args); }), c.want) << "budget " << c.budget;
  }
}

}  // namespace
}  // namespace wexa::agent::tools::query
