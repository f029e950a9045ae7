// The query tools (mounts, ls, glob, search) through tools::query::run, with
// their index state and totals: a real catalogue under a temporary HOME,
// storage on moto (through the fault proxy) or the fast listing server, and
// stored listings written as the desktop application writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalogue_support.h"
#include "ops_fixture.h"
#include "wexa/mcp/json_text.h"
#include "wexa/agent/agent.h"
#include "wexa/agent/tools/query.h"
#include "wexa/format.h"
#include "wexa/store.h"
#include "wexa/testing/list_server.h"

namespace wexa::agent::tools::query {
namespace {

using nlohmann::json;
using vfs::Mount;
using vfs::MountMode;
using vfs::VPath;
using Paths = std::vector<std::string>;

// An indexed_at of I64_MIN would make now minus indexed_at overflow. The age saturates at I64_MAX
// instead.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
// Bounds the numeric search cursors tested below.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A mount on an endpoint nothing listens on: for the tools that read only
// the catalogue.
Mount offline(std::string name, std::string bucket, std::string prefix = "", MountMode mode = MountMode::Read) {
  // Every offline mount uses the same profile name; only the bucket differs.
  Profile p;
  p.name = "p";
  p.endpoint = "http://127.0.0.1:9";
  p.bucket = std::move(bucket);
  return Mount{std::move(name), p, "", std::move(prefix), mode};
}

// Builds a workspace "ws" over the mounts. Passing nullopt for db gives a state without a
// catalogue, which is the "unavailable" case throughout.
std::shared_ptr<State> state_of(std::vector<Mount> mounts, std::optional<Db> db, Limits limits = {}) {
  vfs::OperatorPool pool;
  pool.TEST_configure([](s3::ClientConfig& c) { c.layers = s3::test::quick_layers(); });
  std::shared_ptr<vfs::Vfs> vfs = vfs::Vfs::create(std::move(mounts), std::move(pool), db);
  return std::make_shared<State>("ws", std::move(vfs), limits, std::move(db));
}

// A ToolError is no wexa::Error, so it is caught inside the task.
// g++ 12 takes Asio's frame allocation (aligned_alloc) and its sized member
// operator delete for a mismatch once both are inlined here. They match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<std::variant<Output, ToolError>> attempt(std::shared_ptr<State> state, std::string tool, Args args) {
  // The ToolError is copied out of the handler and returned after it, so the variant holds either
  // the Output or the error.
  std::optional<ToolError> error;
  try {
    // run is called inside the try, so an error it raises before its first suspension is also
    // caught.
    awaitable<Output> running = run(std::move(state), std::move(tool), std::move(args));
    Output out = co_await std::move(running);
    co_return out;
  } catch (const ToolError& e) {
    error = e;
  }
  co_return *error;
}
#pragma GCC diagnostic pop

// The output as the routine gives it: parts of its data may be verbatim text.
Output call_raw(std::shared_ptr<State> state, const std::string& tool, Args args = {}) {
  // runtime::io runs the coroutine on the runtime and blocks the test thread until it completes.
  std::variant<Output, ToolError> got = runtime::io(attempt(std::move(state), tool, std::move(args)));
  // The error is rethrown on the test thread, so callers such as
  // PagesBeforeTheCursorCountAgainstTheBudget can catch it.
  if (auto* e = std::get_if<ToolError>(&got)) throw *e;
  return std::get<Output>(std::move(got));
}

// The output with its text and data as a client reads them.
Output call(std::shared_ptr<State> state, const std::string& tool, Args args = {}) {
  Output out = call_raw(std::move(state), tool, std::move(args));
  // Expands the verbatim parts of text and data into what a client would parse.
  out.expand();
  return out;
}

// "Code: message" of the ToolError the call fails with.
std::string failure(std::shared_ptr<State> state, const std::string& tool, Args args = {}) {
  std::variant<Output, ToolError> got = runtime::io(attempt(std::move(state), tool, std::move(args)));
  if (auto* e = std::get_if<ToolError>(&got)) {
    // Formatted as the "Code: message" strings compared in the refusal tests.
    return e->json().at("code").get<std::string>() + ": " + e->json().at("message").get<std::string>();
  }
  return "succeeded";
}

Paths paths_of(const json& data) {
  Paths out;
  for (const json& e : data.at("entries")) out.push_back(e.at("path").get<std::string>());
  return out;
}

Args ls(std::string path) {
  Args a;
  a.path = std::move(path);
  return a;
}

// A key ending in '/' makes a folder with size 0 and no mtime. Any other key makes a file with the
// given size and mtime 1000. For example, "docs/sub/" gives the folder named "sub/".
storage::Entry backend(std::string key, std::uint64_t size = 1) {
  storage::Entry e;
  e.is_dir = key.ends_with('/');
  e.name = SharedStr(std::string(storage::last_segment(key)));
  e.size = e.is_dir ? 0 : size;
  e.modified = e.is_dir ? std::nullopt : std::optional<std::int64_t>(1000);
  e.path = SharedStr(std::move(key));
  return e;
}

// Every page of `args` (ls or glob) with `limit`, following the cursor.
Paths page_through(std::shared_ptr<State> state, const std::string& tool, Args args, std::uint64_t limit) {
  Paths all;
  // The limit is set once; only the cursor changes between pages.
  args.limit = limit;
  // Stops the loop after 1000 pages if cut never turns false.
  for (int guard = 0; guard < 1000; ++guard) {
    Output out = call(state, tool, args);
    Paths page = paths_of(out.data);
    EXPECT_LE(page.size(), limit);
    all.insert(all.end(), page.begin(), page.end());
    if (!out.data.at("cut").get<bool>()) return all;
    args.cursor = out.data.at("cursor").get<std::string>();
    // A path cursor is the encoding of the last path on the page.
    EXPECT_EQ(args.cursor, encode_cursor(page.back()));
  }
  ADD_FAILURE() << "paging did not end";
  return all;
}

// The catalogue under a temporary HOME, without storage.
class CatalogueQueryTest : public testing::CatalogueTest {
 protected:
  // Going by IndexInfoHasFourStates, calling this moves a mount from missing to partial.
  std::int64_t ns_of(const Mount& m) {
    return write([key = m.namespace_key()](db::Conn& c) { return store::namespace_id(c, key); });
  }
  // Writes the column directly. nullopt stores NULL, which means never indexed.
  void set_indexed_at(std::int64_t ns, std::optional<std::int64_t> at) {
    raw_.exec("UPDATE namespaces SET indexed_at = " + (at ? std::to_string(*at) : std::string("NULL")) +
              " WHERE id = " + std::to_string(ns));
  }
  // A row in index_runs is what marks a namespace as being indexed. INSERT OR IGNORE lets a case
  // repeat it harmlessly.
  void set_running(std::int64_t ns, bool running) {
    raw_.exec(running ? "INSERT OR IGNORE INTO index_runs(ns, gen, started_at) VALUES (" + std::to_string(ns) + ", 1, 0)"
                      : "DELETE FROM index_runs WHERE ns = " + std::to_string(ns));
  }
  // Folders are recorded through record_folder. Files get size 1 and time 1000, which is what the
  // glob entries then report.
  void record(const Mount& m, const std::vector<std::string>& keys) {
    write([key = m.namespace_key(), keys](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, key);
      for (const std::string& k : keys) {
        if (k.ends_with('/')) {
          store::record_folder(c, ns, k, 1000);
        } else {
          store::record_files(c, ns, {store::WrittenFile{k, 1, 1000}}, 1000);
        }
      }
    });
  }
  json info(std::shared_ptr<State> state, const Mount& m) { return runtime::io(index_info(std::move(state), m)); }
  json mount_total(std::shared_ptr<State> state, const Mount& m) {
    return runtime::io(mount_totals(std::move(state), m));
  }
};

TEST_F(CatalogueQueryTest, IndexInfoHasFourStatesAndASaturatingAge) {
  Mount m = offline("m", "b");
  Mount twin = offline("twin", "b", "other/");  // the same namespace
  std::shared_ptr<State> state = state_of({m, twin}, db_);
  // The same mount with no catalogue at all.
  std::shared_ptr<State> without = state_of({m}, std::nullopt);

  EXPECT_EQ(info(without, m).dump(), R"({"age":null,"state":"unavailable"})");
  EXPECT_EQ(mount_total(without, m), json(nullptr));
  // A catalogue exists but has no namespace for this mount yet, so both the state and the totals
  // are empty.
  EXPECT_EQ(info(state, m).dump(), R"({"age":null,"state":"missing"})");
  EXPECT_EQ(mount_total(state, m), json(nullptr));

  std::int64_t ns = ns_of(m);
  std::int64_t now = format::unix_now();
  struct Case {
    const char* name;
    std::optional<std::int64_t> indexed_at;
    bool running;
    const char* state;
    std::optional<std::int64_t> age_at_least;  // none: null
    std::optional<std::int64_t> age_at_most;
  };
  // A running index, or one never indexed, reads as partial. Age is null without indexed_at. A
  // future time gives a negative age. The smallest i64 saturates to I64_MAX. Each window allows 60
  // seconds of slack.
  const Case cases[] = {
      {"never indexed", std::nullopt, false, "partial", std::nullopt, std::nullopt},
      {"never indexed, running", std::nullopt, true, "partial", std::nullopt, std::nullopt},
      {"indexed, running", now - 12, true, "partial", 12, 12 + 60},
      {"indexed", now - 12, false, "indexed", 12, 12 + 60},
      {"in the future", now + 1000, false, "indexed", -1000, -1000 + 60},
      {"smallest i64", I64_MIN, false, "indexed", I64_MAX, I64_MAX},
  };
  for (const Case& c : cases) {
    // Both columns are rewritten per case, so no case inherits the previous one's state.
    set_indexed_at(ns, c.indexed_at);
    set_running(ns, c.running);
    json got = info(state, m);
    EXPECT_EQ(got.at("state"), c.state) << c.name;
    if (c.age_at_least) {
      ASSERT_TRUE(got.at("age").is_number_integer()) << c.name << " " << got;
      std::int64_t age = got.at("age").get<std::int64_t>();
      EXPECT_GE(age, *c.age_at_least) << c.name;
      EXPECT_LE(age, *c.age_at_most) << c.name;
    } else {
      EXPECT_TRUE(got.at("age").is_null()) << c.name << " " << got;
    }
    // twin uses the same bucket, hence the same namespace key, so its prefix does not change the
    // answer.
    EXPECT_EQ(info(state, twin), got) << c.name;
  }
}

TEST_F(CatalogueQueryTest, MountTotalsReadTheNormalisedPrefixFolder) {
  std::int64_t ns = ns_of(offline("x", "b"));
  // Distinct totals per folder, so a wrong folder shows; sub/ is a child row
  // the mount totals never list.
  for (auto [path, bytes] : std::vector<std::pair<std::string, int>>{
           {"", 10}, {"reports/", 20}, {"docs/2024/", 30}, {"reports/sub/", 5}}) {
    // Files are bytes divided by 5. For example, reports/ has 20 bytes and 4 files.
    raw_.exec("INSERT INTO dirs(ns, path, last_used, bytes, files, folders) VALUES (" + std::to_string(ns) + ", '" +
              path + "', 0, " + std::to_string(bytes) + ", " + std::to_string(bytes / 5) + ", 1)");
  }
  // Makes "exact" true. In the mounts test this flag is left unset and "exact" is false.
  raw_.exec("UPDATE namespaces SET totals_exact = 1");
  struct Case {
    const char* prefix;
    std::int64_t bytes;
  };
  // A leading slash is dropped, a trailing one is added, spaces are trimmed, and "/" means the
  // root. A folder with no row gives zeros, not null.
  const Case cases[] = {{"reports/", 20}, {"", 10}, {"/", 10}, {"/docs/2024/", 30}, {"docs/2024", 30},
                        {"  docs/2024/ ", 30}, {"nowhere/", 0}};
  for (const Case& c : cases) {
    Mount m = offline("m", "b", c.prefix);
    json got = mount_total(state_of({m}, db_), m);
    EXPECT_EQ(got, (json{{"bytes", c.bytes}, {"computing", false}, {"exact", true}, {"files", c.bytes / 5},
                         {"folders", json::array()}}))
        << "prefix '" << c.prefix << "'";
  }
}

TEST_F(CatalogueQueryTest, MountsShowModeProviderIndexTotalsAndOverlaps) {
  Limits limits;
  std::string limits_line = "limits=" + limits.to_json().dump();
  // With no mounts, the text is the limits line alone.
  EXPECT_EQ(call(state_of({}, db_), "mounts").text, limits_line + "\n");
  EXPECT_EQ(call(state_of({}, db_), "mounts").data, (json{{"limits", limits.to_json()}, {"mounts", json::array()}}));

  Mount media = offline("media", "shared", "", MountMode::Full);
  // An endpoint of this form is reported as provider "aws" without any icon.
  media.profile.endpoint = "https://s3.eu-west-1.amazonaws.com";  // detected
  Mount inner = offline("inner", "shared", "media/2024/", MountMode::Write);
  inner.profile.endpoint = media.profile.endpoint;
  inner.profile.icon = "aws";  // a known icon
  Mount lettered = offline("lettered", "shared", "elsewhere/");
  lettered.profile.endpoint = media.profile.endpoint;
  // An unknown icon, like an unknown endpoint with no icon, gives the provider "letter".
  lettered.profile.icon = "no-such-provider";
  Mount local = offline("local", "other");  // unknown endpoint, no icon
  Mount peer = offline("peer", "other");    // both at the bucket root
  Mount aside = offline("aside", "other", "aside/");
  Mount apart = offline("apart", "other", "apart/");  // disjoint from aside
  // Mounts overlap when they share a bucket and one prefix contains the other or either sits at
  // the root. aside/ and apart/ miss each other but both meet local and peer.
  std::vector<Mount> all = {media, inner, lettered, local, peer, aside, apart};

  // Without a catalogue every index is unavailable and every totals null.
  json bare = call(state_of(all, std::nullopt), "mounts").data;
  for (const json& m : bare.at("mounts")) {
    EXPECT_EQ(m.at("index"), (json{{"age", nullptr}, {"state", "unavailable"}})) << m;
    EXPECT_TRUE(m.at("totals").is_null()) << m;
  }

  std::int64_t ns = ns_of(media);
  set_indexed_at(ns, format::unix_now());
  // Only media gets an indexed time and a root folder row: 99 bytes, 3 files.
  raw_.exec("INSERT INTO dirs(ns, path, last_used, bytes, files, folders) VALUES (" + std::to_string(ns) +
            ", '', 0, 99, 3, 2)");
  Output out = call(state_of(all, db_), "mounts");
  std::map<std::string, json> by_name;
  Paths order;
  for (const json& m : out.data.at("mounts")) {
    order.push_back(m.at("name"));
    by_name[m.at("name")] = m;
  }
  // Mounts are listed by name.
  EXPECT_EQ(order, (Paths{"apart", "aside", "inner", "lettered", "local", "media", "peer"}));
  struct Case {
    const char* name;
    const char* mode;
    const char* provider;
    json overlaps;
  };
  const Case cases[] = {
      {"media", "full", "aws", json{"/inner/", "/lettered/"}},
      {"inner", "write", "aws", json{"/media/"}},
      {"lettered", "read", "letter", json{"/media/"}},
      {"local", "read", "letter", json{"/apart/", "/aside/", "/peer/"}},
      {"peer", "read", "letter", json{"/apart/", "/aside/", "/local/"}},
      {"aside", "read", "letter", json{"/local/", "/peer/"}},
      {"apart", "read", "letter", json{"/local/", "/peer/"}},
  };
  for (const Case& c : cases) {
    const json& m = by_name.at(c.name);
    EXPECT_EQ(m.at("path"), "/" + std::string(c.name) + "/");
    EXPECT_EQ(m.at("mode"), c.mode) << c.name;
    EXPECT_EQ(m.at("provider"), c.provider) << c.name;
    EXPECT_EQ(m.at("overlaps"), c.overlaps) << c.name;
  }
  EXPECT_EQ(by_name.at("media").at("index").at("state"), "indexed");
  EXPECT_EQ(by_name.at("media").at("totals"),
            (json{{"bytes", 99}, {"computing", false}, {"exact", false}, {"files", 3}, {"folders", json::array()}}));
  EXPECT_EQ(by_name.at("local").at("index").at("state"), "missing");
  EXPECT_TRUE(by_name.at("local").at("totals").is_null());

  std::vector<std::string> lines;
  std::string text = out.text;
  // The test at <= size keeps a final line that has no newline, so there are 8 lines: the limits
  // line plus one per mount in name order.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], limits_line);
  // The text line gives the path, mode, provider, index state and overlaps as JSON.
  EXPECT_EQ(lines[6], R"(/media/ full aws index=indexed overlaps=["/inner/","/lettered/"])");
  EXPECT_EQ(lines[3], R"(/inner/ write aws index=indexed overlaps=["/media/"])");
}

TEST_F(CatalogueQueryTest, GlobLooksUnderEveryScopeAndPagesInPathOrder) {
  // The paths of a-b sort before those of a, although its name sorts after.
  Mount a = offline("a", "ba");
  Mount ab = offline("a-b", "bab");
  // Never recorded, so its index state is missing.
  Mount unseen = offline("unseen", "never");
  record(a, {"x.md", "y.txt", "docs/", "docs/z.md"});
  record(ab, {"p.md", "q.md"});
  std::shared_ptr<State> state = state_of({a, ab, unseen}, db_);

  Args g;
  // "**" crosses folders, so docs/z.md matches as well.
  g.pattern = "**.md";
  Output out = call(state, "glob", g);
  EXPECT_EQ(paths_of(out.data), (Paths{"/a-b/p.md", "/a-b/q.md", "/a/docs/z.md", "/a/x.md"}));
  json index = out.data.at("index");
  // The index list follows mount order (a, a-b, unseen), not the path order of the entries.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].at("path"), "/a/");
  EXPECT_EQ(index[1].at("path"), "/a-b/");
  EXPECT_EQ(index[2].at("path"), "/unseen/");
  // Recorded but never indexed, so partial.
  EXPECT_EQ(index[0].at("index").at("state"), "partial");
  EXPECT_EQ(index[2].at("index"), (json{{"age", nullptr}, {"state", "missing"}}));
  EXPECT_EQ(out.data.at("source"), "index");
  EXPECT_FALSE(out.data.at("cut").get<bool>());
  EXPECT_TRUE(out.data.at("cursor").is_null());
  // glob pages carry no totals.
  EXPECT_FALSE(out.data.contains("totals"));
  EXPECT_EQ(out.data.at("entries")[0], (json{{"path", "/a-b/p.md"}, {"is_dir", false}, {"size", 1},
                                             {"mtime", 1000}, {"etag", nullptr}}));

  // Each limit, including 1, yields the same paths in the same order.
  for (std::uint64_t limit : {1u, 2u, 3u}) {
    EXPECT_EQ(page_through(state, "glob", g, limit), (Paths{"/a-b/p.md", "/a-b/q.md", "/a/docs/z.md", "/a/x.md"}))
        << "limit " << limit;
  }

  struct Case {
    const char* path;
    const char* pattern;
    Paths want;
  };
  // A relative pattern applies under the scope path, with or without its trailing slash. An
  // absolute pattern is used as written, so one that names another mount matches nothing here.
  const Case cases[] = {
      {"/a/", "*.md", {"/a/x.md"}},                           // relative to the scope
      {"/a/docs/", "*.md", {"/a/docs/z.md"}},
      {"/a/docs", "*.md", {"/a/docs/z.md"}},
      {"/a/", "/a/docs/*", {"/a/docs/z.md"}},                 // absolute: unchanged
      {"/a/", "/a-b/**", {}},                                 // another mount's paths: nothing here
      {"/unseen/", "**", {}},
  };
  for (const Case& c : cases) {
    Args one;
    one.path = c.path;
    one.pattern = c.pattern;
    EXPECT_EQ(paths_of(call(state, "glob", one).data), c.want) << c.path << " " << c.pattern;
  }
  Args outside;
  outside.path = "/nope/";
  outside.pattern = "*";
  // Scope is checked against the workspace before any matching.
  EXPECT_EQ(failure(state, "glob", outside), "OutsideWorkspace: path is outside this workspace");
}

TEST_F(CatalogueQueryTest, SearchRanksAcrossMountsAndPagesByRank) {
  Mount a = offline("a", "ba");
  Mount b = offline("b", "bb");
  std::vector<std::string> twelve;
  // Twelve names, report-10 to report-21, each a prefix hit scoring 0.9.
  for (int i = 10; i < 22; ++i) twelve.push_back("report-" + std::to_string(i) + ".txt");  // prefix hits: 0.9
  record(a, twelve);
  record(b, {"report"});  // the whole name: 1.0
  // Ties with b's entry at 1.0. Mount a comes first in the mount list, so its entry ranks first.
  record(a, {"report"});  // the same score, in the mount that comes first
  std::shared_ptr<State> state = state_of({a, b}, db_);

  Args s;
  s.query = "report";
  s.limit = 5;
  Output first = call(state, "search", s);
  Paths top = paths_of(first.data);
  ASSERT_EQ(top.size(), 5u);
  // Equal scores keep mount order.
  EXPECT_EQ(top[0], "/a/report");
  EXPECT_EQ(top[1], "/b/report");
  EXPECT_EQ(first.data.at("entries")[0].at("score").dump(), "1.0");
  // A 0.9 score prints as the double value of a 32-bit float.
  EXPECT_EQ(first.data.at("entries")[2].at("score").dump(), "0.8999999761581421");
  EXPECT_TRUE(first.data.at("entries")[0].at("etag").is_null());
  EXPECT_TRUE(first.data.at("cut").get<bool>());
  // A search cursor is "rank:" plus the offset of the next entry, not a path. After a page of 5 it
  // is rank:5.
  EXPECT_EQ(first.data.at("cursor"), encode_cursor("rank:5"));
  EXPECT_EQ(first.data.at("index").size(), 2u);

  // The whole ranking in one page, to compare the pages with.
  Args all = s;
  all.limit = 100;
  Paths ranking = paths_of(call(state, "search", all).data);
  // 12 prefix hits plus the 2 whole-name hits.
  ASSERT_EQ(ranking.size(), 14u);
  const Paths six_to_ten(ranking.begin() + 5, ranking.begin() + 10);

  struct Case {
    std::string cursor;
    std::optional<Paths> want;  // none: refused
  };
  // With limit 5, U64_MAX minus 5 minus 1 is the highest offset accepted. The case with one more
  // is refused.
  const std::uint64_t largest = U64_MAX - 5 - 1;
  // A leading '+' is accepted. A minus sign, trailing junk, an empty number, a missing "rank:"
  // prefix, and values at or past 2^64 are all refused.
  const Case cases[] = {
      {"rank:5", six_to_ten},
      {"rank:+5", six_to_ten},
      {"rank:" + std::to_string(largest), Paths{}},
      {"rank:x", std::nullopt},
      {"5", std::nullopt},
      {"rank:", std::nullopt},
      {"rank:-1", std::nullopt},
      {"rank:1x", std::nullopt},
      {"rank:" + std::to_string(largest + 1), std::nullopt},
      {"rank:" + std::to_string(U64_MAX), std::nullopt},
      {"rank:18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    Args paged = s;
    // Cursors are encoded the way real ones are, so only the decoded text varies.
    paged.cursor = encode_cursor(c.cursor);
    if (!c.want) {
      EXPECT_EQ(failure(state, "search", paged), "InvalidArgument: invalid search cursor") << c.cursor;
      continue;
    }
    Output out = call(state, "search", paged);
    EXPECT_EQ(paths_of(out.data), *c.want) << c.cursor;
  }
  Args last = s;
  last.cursor = encode_cursor("rank:10");
  // Offset 10 leaves the last 4 entries, so cut is false and the cursor is null.
  Output tail = call(state, "search", last);
  EXPECT_EQ(paths_of(tail.data), Paths(ranking.begin() + 10, ranking.end()));
  EXPECT_FALSE(tail.data.at("cut").get<bool>());
  EXPECT_TRUE(tail.data.at("cursor").is_null());
}

TEST_F(CatalogueQueryTest, GlobAndSearchNeedTheCatalogue) {
  std::shared_ptr<State> state = state_of({offline("a", "ba")}, std::nullopt);
  // With no catalogue, even a relative path or one outside the workspace fails first with
  // IndexUnavailable.
  for (const char* path : {"/a/", "relative", "/nope/"}) {
    Args g;
    g.path = path;
    g.pattern = "*";
    EXPECT_EQ(failure(state, "glob", g), "IndexUnavailable: index unavailable; use ls fresh:true") << path;
    Args s;
    s.path = path;
    s.query = "x";
    EXPECT_EQ(failure(state, "search", s), "IndexUnavailable: index unavailable; use ls fresh:true") << path;
  }
  // No mounts: no scope, an empty page.
  Args g;
  g.pattern = "*";
  // With a catalogue but no mounts there is no scope, so the page is empty rather than an error.
  Output none = call(state_of({}, db_), "glob", g);
  EXPECT_EQ(none.data.at("entries"), json::array());
  EXPECT_EQ(none.data.at("index"), json::array());
}

TEST_F(CatalogueQueryTest, DispatchRoutesTheFourTools) {
  std::shared_ptr<State> state = state_of({offline("a", "ba")}, db_);
  auto dispatched = [&](const std::string& tool, json arguments) -> json {
    // Capture-less, with by-value parameters: a coroutine frame keeps copies of its parameters but
    // not of a temporary lambda's captures.
    return runtime::io([](std::shared_ptr<State> state, std::string tool, json arguments) -> awaitable<json> {
      std::optional<json> error;
      try {
        awaitable<Output> running = dispatch(std::move(state), std::move(tool), std::move(arguments));
        Output out = co_await std::move(running);
        out.expand();
        co_return out.data;
      } catch (const ToolError& e) {
        error = e.json();
      }
      co_return json{{"error", *error}};
    }(state, tool, std::move(arguments)));
  };
  EXPECT_EQ(dispatched("mounts", json::object()).at("mounts").size(), 1u);
  // Listing "/" lists the mounts, and its index state is "mounts".
  EXPECT_EQ(dispatched("ls", json{{"path", "/"}}).at("index"), (json{{"state", "mounts"}}));
  EXPECT_EQ(dispatched("glob", json{{"pattern", "*"}}).at("index").size(), 1u);
  EXPECT_EQ(dispatched("search", json{{"query", "x"}}).at("entries"), json::array());
}

// ls on moto with the catalogue, and stored listings written beside it.
class LsTest : public vfs::test::CatalogueOpsTest {
 protected:
  // Writes straight to storage. A key ending in '/' creates a folder; any other key gets the
  // content "x".
  void put(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      if (k.ends_with('/')) {
        vfs::test::run(direct().create_dir(k));
      } else {
        vfs::test::run(direct().write(k, "x"));
      }
    }
  }
  // Stores listings of folders (backend keys) as the desktop application would.
  void store(const Mount& m, std::vector<std::pair<std::string, std::vector<std::string>>> folders) {
    // Entries get size 7, and the listing is dated 40 seconds ago, which is the lower bound for
    // index_age below.
    runtime::io(db->write([key = m.namespace_key(), folders](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, key);
      for (const auto& [folder, keys] : folders) {
        std::vector<storage::Entry> entries;
        for (const std::string& k : keys) entries.push_back(backend(folder + k, 7));
        store::save_listing(c, ns, folder, entries, format::unix_now() - 40);
      }
    }));
  }
};

TEST_F(LsTest, AFolderPageFromTheIndexOrLive) {
  Mount m = mount("m");
  put({"docs/a.txt", "docs/sub/b.txt", "docs/sub/c.txt"});
  // The stored listing differs from storage: zz/ exists only in it. That difference shows which
  // source answered.
  store(m, {{"docs/", {"a.txt", "sub/", "zz/"}}});
  // Each row is completed with the namespace id and last_used 0. sub/ gets 12 bytes and 2 files;
  // zz/ gets -5 bytes and 0 files.
  for (const char* row : {"'docs/sub/', 12, 2", "'docs/zz/', -5, 0"}) {
    raw->exec(std::string("INSERT OR REPLACE INTO dirs(ns, path, bytes, files, last_used) ") +
              "SELECT id, " + row + ", 0 FROM namespaces");
  }
  std::shared_ptr<State> state = state_of({m}, db);

  Output stored = call(state, "ls", ls("/m/docs/"));
  const json& d = stored.data;
  EXPECT_EQ(d.at("source"), "index");
  ASSERT_TRUE(d.at("index_age").is_number_integer()) << d;
  EXPECT_GE(d.at("index_age").get<std::int64_t>(), 40);
  // indexed_at is never set here, so the state is partial.
  EXPECT_EQ(d.at("index").at("state"), "partial");
  EXPECT_EQ(paths_of(d), (Paths{"/m/docs/a.txt", "/m/docs/sub/", "/m/docs/zz/"}));
  EXPECT_EQ(d.at("entries")[0], (json{{"path", "/m/docs/a.txt"}, {"is_dir", false}, {"size", 7}, {"mtime", 1000},
                                      {"etag", nullptr}, {"depth", 1}}));
  EXPECT_EQ(d.at("entries")[1].at("size"), 12);  // its folder row
  // The entry shows size 0 for a negative folder row, while totals.folders below keeps the -5.
  EXPECT_EQ(d.at("entries")[2].at("size"), 0);   // a negative row
  ASSERT_TRUE(d.at("totals").is_object()) << d;
  EXPECT_EQ(d.at("totals").at("exact"), false);
  json folders = d.at("totals").at("folders");
  // Sorted before comparing, since the order of folders isn't checked.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (json{{{"bytes", -5}, {"files", 0}, {"path", "/m/docs/zz/"}},
                           {{"bytes", 12}, {"files", 2}, {"path", "/m/docs/sub/"}}}));
  EXPECT_FALSE(d.at("cut").get<bool>());
  EXPECT_TRUE(d.at("cursor").is_null());
  // Seven keys: source, index_age, index, entries, totals, cut and cursor.
  EXPECT_EQ(d.size(), 7u);
  EXPECT_EQ(stored.text.substr(0, stored.text.find('\n')),
            "source=index index=" + d.at("index").dump() + " cut=false");
  // Each text entry line is the path, kind and size, separated by tabs.
  EXPECT_NE(stored.text.find("\n/m/docs/sub/\tdir\t12\n"), std::string::npos) << stored.text;

  Args fresh = ls("/m/docs/");
  fresh.fresh = true;
  Output live = call(state, "ls", fresh);
  EXPECT_EQ(live.data.at("source"), "live");
  EXPECT_TRUE(live.data.at("index_age").is_null());
  // The live listing has no zz/. Storage holds only a.txt and sub/.
  EXPECT_EQ(paths_of(live.data), (Paths{"/m/docs/a.txt", "/m/docs/sub/"}));

  // The mount list.
  Output root = call(state, "ls", ls("/"));
  EXPECT_EQ(paths_of(root.data), Paths{"/m/"});
  EXPECT_EQ(root.data.at("index"), (json{{"state", "mounts"}}));

  // An empty folder: the first line alone.
  put({"empty/"});
  Args empty = ls("/m/empty/");
  empty.fresh = true;
  Output nothing = call(state, "ls", empty);
  EXPECT_EQ(nothing.data.at("entries"), json::array());
  // An empty page's text is the header line with no newline after it.
  EXPECT_EQ(nothing.text, "source=live index=" + nothing.data.at("index").dump() + " cut=false");
}

// A page is written as text rather than built as a tree: the text must be
// what the tree would dump, for names that need escaping too (a backslash
// makes no workspace path; the line writer's own test covers it), and the
// index state read with the page must be the mount's.
TEST_F(LsTest, APageIsTheTextItsTreeWouldGive) {
  Mount m = mount("m");
  // Quotes, markup characters, two- and three-byte UTF-8, a folder, and a four-byte emoji, so
  // escaping is exercised.
  const std::vector<std::string> names = {"a \"quoted\".txt", "it's <odd> & done", "caf\u00e9.txt", "dir/",
                                          "\u65e5\u672c/", "tagged.bin", "\U0001f642.png"};
  runtime::io(db->write([key = m.namespace_key(), names](db::Conn& c) {
    std::int64_t ns = store::namespace_id(c, key);
    std::vector<storage::Entry> entries;
    for (const std::string& n : names) entries.push_back(backend("docs/" + n, 7));
    // entries[5] is tagged.bin: its etag holds quotes, and it has no modified time.
    entries[5].etag = SharedStr(std::string("etag \"x\" 1"));
    entries[5].modified = std::nullopt;
    store::save_listing(c, ns, "docs/", entries, format::unix_now() - 40);
  }));
  // Gives dir/ a folder row of 9 bytes, which becomes its entry size.
  raw->exec("INSERT OR REPLACE INTO dirs(ns, path, bytes, files, last_used) SELECT id, 'docs/dir/', 9, 1, 0 "
            "FROM namespaces");
  std::shared_ptr<State> state = state_of({m}, db);

  for (const char* indexing : {"indexed", "running"}) {
    SCOPED_TRACE(indexing);
    // Indexed 5 seconds ago in each round. The second round also adds a running row, which turns
    // the state into partial.
    raw->exec("UPDATE namespaces SET indexed_at = strftime('%s', 'now') - 5");
    if (std::string(indexing) == "running") {
      raw->exec("INSERT OR IGNORE INTO index_runs(ns, gen, started_at) SELECT id, 1, 0 FROM namespaces");
    }
    Output raw_page = call_raw(state, "ls", ls("/m/docs/"));
    json page = raw_page.data;
    mcp::expand_verbatim(page);
    std::string wire;
    // The compact writer works from the raw data, verbatim parts included. Its output must equal
    // dumping the expanded tree, with invalid UTF-8 replaced the same way.
    mcp::append_compact(wire, raw_page.data);
    EXPECT_EQ(wire, page.dump(-1, ' ', false, json::error_handler_t::replace));

    json want = json::array();
    for (const std::string& n : names) {
      // Expected entries are built through the same entry function from workspace paths, with
      // depth 1 added.
      storage::Entry e = backend("/m/docs/" + n, 7);
      if (n == "dir/") e.size = 9;
      if (n == "tagged.bin") {
        e.etag = SharedStr(std::string("etag \"x\" 1"));
        e.modified = std::nullopt;
      }
      json object = entry(std::move(e));
      object["depth"] = 1;
      want.push_back(std::move(object));
    }
    // Sorted by path bytes, the order the page is expected to use.
    std::sort(want.begin(), want.end(), [](const json& a, const json& b) {
      return a["path"].get<std::string>() < b["path"].get<std::string>();
    });
    EXPECT_EQ(page.at("entries"), want);
    EXPECT_EQ(page.at("index"), runtime::io(index_info(state, m)));
    EXPECT_EQ(page.at("index").at("state"), std::string(indexing) == "running" ? "partial" : "indexed");
    // The text goes out already escaped: it must be the escaping of the
    // text the entries render as.
    std::string text = render_entries(want, "index", page.at("index"), false);
    ASSERT_TRUE(raw_page.text_json.has_value());
    // text_json holds the text already escaped as a JSON string, which must equal encoding the
    // rendered text.
    EXPECT_EQ(*raw_page.text_json, json(text).dump(-1, ' ', false, json::error_handler_t::replace));
    raw_page.expand();
    EXPECT_EQ(raw_page.text, text);
  }
}

// A page that the catalogue cannot answer is listed live and saved, which
// creates the mount's namespace row: the index state shown with the page is
// the one after that save, with or without fresh.
TEST_F(LsTest, TheIndexStateOfAPageIsReadAfterItsListing) {
  put({"docs/a.txt"});
  for (bool fresh : {false, true}) {
    std::shared_ptr<State> state = state_of({mount("m")}, db);
    // Removes every namespace row, so the catalogue has no listing. The live listing then saves
    // and recreates the row, which is why the state is partial, not missing.
    raw->exec("PRAGMA foreign_keys = ON; DELETE FROM namespaces;");
    Args args = ls("/m/docs/");
    args.fresh = fresh;
    Output page = call(state, "ls", args);
    EXPECT_EQ(page.data.at("source"), "live") << fresh;
    EXPECT_EQ(page.data.at("index"), (json{{"age", nullptr}, {"state", "partial"}})) << fresh;
    EXPECT_EQ(paths_of(page.data), Paths{"/m/docs/a.txt"}) << fresh;
  }
}

TEST_F(LsTest, ACursorContinuesAfterTheLastPath) {
  Mount m = mount("m");
  // A stored listing of the mount root, with key prefix "".
  store(m, {{"", {"a", "b/", "c", "d", "e"}}});
  std::shared_ptr<State> state = state_of({m}, db);
  Args first = ls("/m/");
  first.limit = 2;
  Output out = call(state, "ls", first);
  EXPECT_EQ(paths_of(out.data), (Paths{"/m/a", "/m/b/"}));
  EXPECT_TRUE(out.data.at("cut").get<bool>());
  // The cursor is the last path shown, "/m/b/", encoded.
  EXPECT_EQ(out.data.at("cursor"), encode_cursor("/m/b/"));
  EXPECT_EQ(page_through(state, "ls", ls("/m/"), 2), (Paths{"/m/a", "/m/b/", "/m/c", "/m/d", "/m/e"}));
}

TEST_F(LsTest, RefusalsComeInTheOrderOfTheSteps) {
  std::shared_ptr<State> state = state_of({mount("m")}, db);
  struct Case {
    const char* name;
    Args args;
    const char* want;
  };
  auto args = [](std::optional<std::uint64_t> limit, std::optional<std::string> cursor, std::optional<std::string> path,
                 std::optional<std::uint64_t> depth) {
    Args a;
    a.limit = limit;
    a.cursor = std::move(cursor);
    a.path = std::move(path);
    a.depth = depth;
    return a;
  };
  const std::string not_a_path = encode_cursor("abc");
  // Limit is checked first, even with a bad cursor, path and depth. Then come cursor decoding,
  // whether the cursor is a path, the presence of a path, the path's form, and finally depth, as
  // the "depth 0" case with a valid cursor shows.
  const Case cases[] = {
      {"limit 0 first", args(0, "=", "bad", 9), "InvalidArgument: limit must be 1..=1000"},
      {"limit 1001 at depth 2", args(1001, std::nullopt, "/m/", 2), "InvalidArgument: limit must be 1..=1000"},
      {"undecodable cursor", args(10, "YWJj=", "bad", 9), "InvalidArgument: invalid cursor"},
      {"cursor no path, bad path", args(10, not_a_path, "bad", 9), "InvalidArgument: invalid path cursor"},
      {"cursor no path", args(10, not_a_path, "/m/", 1), "InvalidArgument: invalid path cursor"},
      {"missing path", args(std::nullopt, std::nullopt, std::nullopt, 9), "InvalidArgument: missing path"},
      {"relative path", args(std::nullopt, std::nullopt, "m/x", 9), "InvalidPath"},
      {"depth 0", args(std::nullopt, encode_cursor("/m/a"), "/m/", 0), "InvalidArgument: depth must be 1..=3"},
      {"depth 4", args(std::nullopt, std::nullopt, "/m/", 4), "InvalidArgument: depth must be 1..=3"},
  };
  for (const Case& c : cases) {
    std::string got = failure(state, "ls", c.args);
    // Only the prefix is compared, since InvalidPath carries a longer message.
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.name << ": " << got;
  }
  // glob checks the path cursor too; search does not read it as a path.
  Args g = args(std::nullopt, not_a_path, "/m/", std::nullopt);
  g.pattern = "*";
  EXPECT_EQ(failure(state, "glob", g), "InvalidArgument: invalid path cursor");
}

TEST_F(LsTest, TheWalkListsDepthFirstInPathOrder) {
  Mount m = mount("m");
  put({"t/a.txt", "t/b.txt", "t/c.txt", "t/sub/x", "t/sub/y"});
  std::shared_ptr<State> state = state_of({m}, db);
  Args two = ls("/m/t/");
  two.depth = 2;
  two.fresh = true;
  Output out = call(state, "ls", two);
  // Depth-first in path order: the files a, b and c, then sub/ and its children.
  EXPECT_EQ(paths_of(out.data), (Paths{"/m/t/a.txt", "/m/t/b.txt", "/m/t/c.txt", "/m/t/sub/", "/m/t/sub/x", "/m/t/sub/y"}));
  std::vector<int> depths;
  for (const json& e : out.data.at("entries")) depths.push_back(e.at("depth"));
  EXPECT_EQ(depths, (std::vector<int>{1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(out.data.at("source"), "mixed");
  EXPECT_EQ(out.data.at("index"),
            (json{{"note", "depth traversal; folder pages may use index or live metadata"}, {"state", "partial"}}));
  EXPECT_FALSE(out.data.contains("index_age"));
  EXPECT_FALSE(out.data.contains("totals"));
  // Five keys: a walk has no index_age or totals.
  EXPECT_EQ(out.data.size(), 5u);

  Args limited = two;
  limited.limit = 2;
  Output page = call(state, "ls", limited);
  EXPECT_EQ(paths_of(page.data), (Paths{"/m/t/a.txt", "/m/t/b.txt"}));
  EXPECT_TRUE(page.data.at("cut").get<bool>());
  EXPECT_EQ(page.data.at("cursor"), encode_cursor("/m/t/b.txt"));
  EXPECT_EQ(page_through(state, "ls", two, 2), paths_of(out.data));

  Args exact = two;
  // A limit equal to the entry count (6) is not cut, so cut means more entries remain.
  exact.limit = 6;
  Output whole = call(state, "ls", exact);
  EXPECT_EQ(whole.data.at("entries").size(), 6u);
  EXPECT_FALSE(whole.data.at("cut").get<bool>());
  EXPECT_TRUE(whole.data.at("cursor").is_null());
}

TEST_F(LsTest, PagingTheWalkReturnsEveryEntryOnceInPathOrder) {
  Mount m = mount("m");
  // a.txt, a/, a-b/ and a0 sort differently as names and as paths.
  put({"t/a.txt", "t/a/x", "t/a/y/z", "t/a/y/deeper/w", "t/a-b/q", "t/a0", "t/a-b/r/s"});
  std::shared_ptr<State> state = state_of({m}, db);
  // Bytewise path order puts '-' before '.', '.' before '/', and '/' before '0', so a-b/ < a.txt <
  // a/ < a0. Depth 3 stops at deeper/ and does not list w.
  Paths tree = {"/m/t/a-b/", "/m/t/a-b/q", "/m/t/a-b/r/", "/m/t/a-b/r/s", "/m/t/a.txt", "/m/t/a/",
                "/m/t/a/x",  "/m/t/a/y/",  "/m/t/a/y/deeper/", "/m/t/a/y/z", "/m/t/a0"};
  ASSERT_TRUE(std::is_sorted(tree.begin(), tree.end()));
  Args three = ls("/m/t/");
  three.depth = 3;
  three.fresh = true;
  for (std::uint64_t limit : {1u, 2u}) {
    EXPECT_EQ(page_through(state, "ls", three, limit), tree) << "limit " << limit;
  }
}

TEST_F(LsTest, TheWalkStopsAtItsBudget) {
  Mount m = mount("m");
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::vector<std::string>>> listings;
  // big/ holds 1000 empty sub-folders, each with its own stored listing.
  listings.push_back({"big/", {}});
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%04d/", i);
    folders.push_back(name);
    listings.push_back({std::string("big/") + name, {}});
  }
  listings.front().second = folders;
  store(m, listings);

  Args walk = ls("/m/big/");
  walk.depth = 2;
  walk.limit = 1000;
  // 5 pages of the folder and 1000 of its empty sub-folders.
  EXPECT_EQ(failure(state_of({m}, db), "ls", walk),
            "LimitReached: directory traversal budget reached; narrow the path");
  // With rm_objects raised to 5000, the same walk finishes, returning the 1000 sub-folders uncut.
  Limits wide;
  wide.rm_objects = 5000;
  Output out = call(state_of({m}, db, wide), "ls", walk);
  EXPECT_EQ(out.data.at("entries").size(), 1000u);
  EXPECT_FALSE(out.data.at("cut").get<bool>());
}

TEST_F(LsTest, PagesBeforeTheCursorCountAgainstTheBudget) {
  Mount m = mount("m");
  store(m, {{"w/", {"f1/", "f2/", "f3/", "f4/"}},
            {"w/f1/", {"x"}},
            {"w/f2/", {"x"}},
            {"w/f3/", {"x"}},
            {"w/f4/", {"x"}}});
  Limits small;
  small.grep_files = 3;
  // These values give the walk a budget of three folder pages.
  small.rm_objects = 3;
  std::shared_ptr<State> state = state_of({m}, db, small);
  Args walk = ls("/m/w/");
  walk.depth = 2;
  walk.limit = 1;
  Output first = call(state, "ls", walk);
  EXPECT_EQ(paths_of(first.data), Paths{"/m/w/f1/"});
  // The first page lists two folder pages; paging on, the pages before the
  // cursor add up until the budget of three is passed.
  Paths seen;
  std::string failed;
  for (int i = 0; i < 10; ++i) {
    try {
      Output out = call(state, "ls", walk);
      seen.push_back(paths_of(out.data).at(0));
      walk.cursor = out.data.at("cursor").get<std::string>();
    } catch (const ToolError& e) {
      failed = e.json().at("code").get<std::string>() + ": " + e.json().at("message").get<std::string>();
      break;
    }
  }
  // Four pages succeed before the budget is passed.
  EXPECT_EQ(seen, (Paths{"/m/w/f1/", "/m/w/f1/x", "/m/w/f2/", "/m/w/f2/x"}));
  EXPECT_EQ(failed, "LimitReached: directory traversal budget reached; narrow the path");
}

TEST(LsLiveBoundTest, AFolderPastTheLiveBoundIsLimitReached) {
  testing::ListServerOptions options;
  // The server generates one flat folder under big/, larger than the live bound.
  options.generate = {"flat:100001@big/"};
  testing::ListServer server(options);
  Profile p = vfs::test::profile_for(server.endpoint(), server.bucket());
  // There is no catalogue, so the folder can only be listed live.
  std::shared_ptr<State> state = state_of({Mount{"m", p, "", "", MountMode::Read}}, std::nullopt);
  std::string got = failure(state, "ls", ls("/m/big/"));
  // Only the code is compared, since the message is longer.
  EXPECT_EQ(got.substr(0, 13), "LimitReached:") << got;
}

}  // namespace
}  // namespace wexa::agent::tools::query
