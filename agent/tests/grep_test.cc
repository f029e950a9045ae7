// The grep tool on moto (through the fault proxy), with candidates listed
// live or from a real catalogue under a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ops_fixture.h"
#include "tool_call.h"
#include "wexa/agent/tools/grep.h"
#include "wexa/format.h"
#include "wexa/store.h"

namespace wexa::agent::tools::grep {
namespace {

using nlohmann::json;
using test::error_of;
using test::failure;
using test::succeed;
using vfs::Mount;
using vfs::MountMode;
using Hits = std::vector<std::string>;  // "path:line"

// Each test stores objects with put(), can turn them into catalogue listings with index(), and
// builds a State with state() that reads either live from storage or from that catalogue. The
// tests then run the grep tool through grep() and read its "path:line" hits with hits().
class GrepTest : public vfs::test::CatalogueOpsTest {
 protected:
  // Writes each body through direct() and records it in bodies, so index() can derive the
  // listings; putting a key again overwrites its recorded body.
  void put(const std::map<std::string, std::string>& files) {
    for (const auto& [key, body] : files) {
      vfs::test::run(direct().write(key, body));
      bodies[key] = body;
    }
  }

  // Stores the listings of the folders (backend keys ending in "/", "" for
  // the root) as the desktop application would, each with the files and
  // folders put() made directly in it, and the namespace's index time.
  void index(const Mount& m, const std::vector<std::string>& folders) {
    // One entry per requested folder, even an empty one, so an empty folder still gets a saved
    // listing.
    std::map<std::string, std::vector<storage::Entry>> listed;
    for (const std::string& folder : folders) listed[folder];
    // For each stored key under a folder, the direct child is either the file itself or the first
    // subfolder on its way. For folder "" and key "docs/a.txt", rest is "docs/a.txt", the slash is
    // at 4, and the child is the folder "docs/" with size 0. For folder "docs/", the same key
    // gives the file "docs/a.txt" with its body's size. starts_with keeps "docs-old/b.txt" out of
    // "docs/".
    for (const auto& [key, body] : bodies) {
      for (const std::string& folder : folders) {
        if (!key.starts_with(folder)) continue;
        std::string rest = key.substr(folder.size());
        std::size_t slash = rest.find('/');
        storage::Entry e;
        e.is_dir = slash != std::string::npos;
        std::string child = folder + (e.is_dir ? rest.substr(0, slash + 1) : rest);
        e.name = SharedStr(std::string(storage::last_segment(child)));
        e.size = e.is_dir ? 0 : body.size();
        e.path = SharedStr(child);
        std::vector<storage::Entry>& in = listed[folder];
        bool seen = false;
        // Several files under one subfolder produce the same child, and it is listed only once.
        for (const storage::Entry& have : in) seen = seen || have.path.str() == child;
        if (!seen) in.push_back(std::move(e));
      }
    }
    // All listings are saved in one write on the catalogue, under the namespace id found from the
    // mount's namespace key, each stamped with the current Unix time.
    runtime::io(db->write([key = m.namespace_key(), listed](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, key);
      for (const auto& [folder, entries] : listed) store::save_listing(c, ns, folder, entries, format::unix_now());
    }));
    // No WHERE clause, so every namespace gets an index time 40 seconds in the past; tests on the
    // index route rely on this to expect an index_age of at least 40.
    raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(format::unix_now() - 40));
  }

  // Defaults to the single mount "m". Without with_catalogue the State gets no catalogue, so grep
  // lists folders live and reports the index as "unavailable".
  std::shared_ptr<State> state(Limits limits = {}, bool with_catalogue = false,
                               std::vector<Mount> mounts = {}) {
    if (mounts.empty()) mounts = {mount("m")};
    std::optional<Db> catalogue;  // assigned, not built by ?:, which g++ 12 reads as maybe uninitialized
    if (with_catalogue) catalogue = db;
    return std::make_shared<State>("ws", workspace_with(std::move(mounts), with_catalogue), limits, catalogue);
  }

  // Captures the state and args by value, so the routine can be handed to succeed(), failure() or
  // error_of() and run there.
  static test::Routine grep(std::shared_ptr<State> s, Args args) {
    return [s, args] { return run(s, args); };
  }

  // Only path and pattern are set; context, limit, max_files, glob and cursor keep the defaults of
  // Args.
  static Args scope(std::string path, std::string pattern) {
    Args a;
    a.path = std::move(path);
    a.pattern = std::move(pattern);
    return a;
  }

  // Keeps the order in which grep returned its matches, so comparisons also check ordering.
  static Hits hits(const json& data) {
    Hits out;
    for (const json& m : data.at("matches")) {
      out.push_back(m.at("path").get<std::string>() + ":" + std::to_string(m.at("line").get<std::uint64_t>()));
    }
    return out;
  }

  static std::string cursor(const std::string& path, std::uint64_t line) {
    return encode_cursor(json::array({path, line}).dump());
  }

  std::map<std::string, std::string> bodies;  // what put() stored, by key
};

// Each bad case also sets a later field badly, so the earlier check must be the one reported. For
// example, "path absent" carries the invalid pattern "(" and still fails on the path.
TEST_F(GrepTest, ArgumentsAreRefusedInOrderBeforeAnyRequest) {
  put({{"docs/a.txt", "x\n"}});
  std::shared_ptr<State> s = state();
  // Clears what the proxy recorded while put() and state() ran, so the check below sees only the
  // grep calls.
  proxy->reset();
  struct Case {
    const char* name;
    std::function<void(Args&)> set;
    std::string expected;
  };
  const std::string bad_path =
      "InvalidPath: use /<mount>/<key>; traversal, empty segments and reserved trash paths are refused";
  const Case cases[] = {
      {"path absent", [](Args& a) { a.path.reset(); a.pattern = "("; }, "InvalidArgument: missing path"},
      {"path malformed", [](Args& a) { a.path = "/m/../x"; a.pattern = "("; }, bad_path},
      {"pattern absent", [](Args& a) { a.pattern.reset(); a.context = 11; }, "InvalidArgument: missing pattern"},
      {"pattern bad", [](Args& a) { a.pattern = "("; a.context = 11; }, "InvalidArgument: invalid or oversized regex"},
      {"context 11", [](Args& a) { a.context = 11; a.limit = 0; }, "InvalidArgument: context must be 0..=10"},
      {"limit 0", [](Args& a) { a.limit = 0; a.max_files = 0; }, "InvalidArgument: limit must be 1..=1000"},
      {"limit 1001", [](Args& a) { a.limit = 1001; }, "InvalidArgument: limit must be 1..=1000"},
      {"max_files 0", [](Args& a) { a.max_files = 0; a.cursor = "YQ="; }, "InvalidArgument: max_files must be positive"},
      {"cursor padded", [](Args& a) { a.cursor = "YQ="; }, "InvalidArgument: invalid cursor"},
      {"cursor no pair", [](Args& a) { a.cursor = encode_cursor("[1]"); }, "InvalidArgument: invalid grep cursor"},
  };
  // Every case starts from a valid folder scope and changes only what its own setter touches.
  for (const Case& c : cases) {
    Args a = scope("/m/docs", "x");
    c.set(a);
    EXPECT_EQ(failure(grep(s, a)), c.expected) << c.name;
  }
  // All refusals happened before any storage request.
  EXPECT_TRUE(proxy->requests().empty());

  // The bounds themselves pass.
  Args edge = scope("/m/docs", "x");
  // The inclusive bounds pass: context 10, limit 1000, and max_files 1, which is enough for the
  // only file.
  edge.context = 10;
  edge.limit = 1000;
  edge.max_files = 1;
  EXPECT_EQ(hits(succeed(grep(s, edge)).data), Hits{"/m/docs/a.txt:1"});
}

TEST_F(GrepTest, CursorTextMustBeAPathAndALine) {
  put({{"docs/a.txt", "x\nx\n"}});
  std::shared_ptr<State> s = state();
  // Each text breaks the pair in its own way: too few or too many elements, reversed order, a
  // negative or fractional line, trailing text, empty or an object, bytes after a NUL, a leading
  // BOM, or a path that is not absolute while the line is non-zero.
  for (const std::string& text : std::vector<std::string>{R"(["/m/docs/a.txt"])", R"(["/m/docs/a.txt",1,2])", R"([1,"/m/docs/a.txt"])",
                                 R"(["/m/docs/a.txt",-1])", R"(["/m/docs/a.txt",1.0])", R"(["/m/docs/a.txt",1]x)",
                                 "", R"({"path":"/m/docs/a.txt"})",
                                 // a NUL ends a lenient reader's input, which also skips a BOM
                                 std::string(R"(["/m/docs/a.txt",1])" "\0x", 21),
                                 "\xEF\xBB\xBF" R"(["/m/docs/a.txt",1])",
                                 // a folder scope parses the path of a non-zero line
                                 R"(["docs/a.txt",3])"}) {
    Args a = scope("/m/docs", "x");
    a.cursor = encode_cursor(text);
    EXPECT_EQ(failure(grep(s, a)), "InvalidArgument: invalid grep cursor") << text;
  }
  // Whitespace between the tokens is fine.
  Args spaced = scope("/m/docs", "x");
  spaced.cursor = encode_cursor(R"( [ "/m/docs/a.txt" , 1 ] )");
  EXPECT_EQ(hits(succeed(grep(s, spaced)).data), Hits{"/m/docs/a.txt:2"});
  // A file scope does not look at the cursor's path.
  Args file = scope("/m/docs/a.txt", "x");
  file.cursor = encode_cursor(R"(["not a path",0])");
  EXPECT_EQ(hits(succeed(grep(s, file)).data), (Hits{"/m/docs/a.txt:1", "/m/docs/a.txt:2"}));
}

TEST_F(GrepTest, ACursorInsideTheScopeOnly) {
  put({{"docs/a.txt", "x\n"}, {"docs-old/b.txt", "x\n"}});
  Mount m = mount("m");
  // A second mount with its own prefix gives a path that belongs to the workspace but not to /m.
  Mount n = mount("n", "elsewhere/");
  std::shared_ptr<State> live = state({}, false, {m, n});
  // With or without a trailing slash, the scope ends at "/m/docs/". A cursor with a non-zero line
  // in another mount, in the sibling "docs-old", or in "docsx", which shares the text prefix, is
  // refused.
  for (const std::string scope_path : {"/m/docs", "/m/docs/"}) {
    for (const std::string at : {"/n/docs/a.txt", "/m/docs-old/b.txt", "/m/docsx"}) {
      Args a = scope(scope_path, "x");
      a.cursor = cursor(at, 2);
      EXPECT_EQ(failure(grep(live, a)), "InvalidArgument: cursor is outside grep scope") << scope_path << " " << at;
    }
  }

  // Line 0 is not compared with the scope: it is where the scan resumes. Live,
  // the cursor is compared as text; "/n/..." sorts after everything in /m.
  Args other = scope("/m/docs", "x");
  // Nothing sorts after the cursor within /m/docs, so the result has no hits and is not cut.
  other.cursor = cursor("/n/docs/a.txt", 0);
  Output out = succeed(grep(live, other));
  EXPECT_EQ(hits(out.data), Hits{});
  EXPECT_FALSE(out.data.at("cut").get<bool>());
  // "/m/docs-old/..." sorts before "/m/docs/...": the whole folder is searched.
  Args before = scope("/m/docs", "x");
  // '-' sorts before '/', so every file in /m/docs still comes after this cursor.
  before.cursor = cursor("/m/docs-old/b.txt", 0);
  EXPECT_EQ(hits(succeed(grep(live, before)).data), Hits{"/m/docs/a.txt:1"});

  // From the catalogue, another mount's path is no place in this one.
  index(m, {"", "docs/", "docs-old/"});
  std::shared_ptr<State> indexed = state({}, true, {m, n});
  // The catalogue route resolves the cursor path as a workspace path, and here that fails rather
  // than returning an empty page.
  EXPECT_EQ(failure(grep(indexed, other)), "OutsideWorkspace: path is outside this workspace");
  EXPECT_EQ(hits(succeed(grep(indexed, before)).data), Hits{"/m/docs/a.txt:1"});
}

TEST_F(GrepTest, AFolderScopeEndsAtItsSlashOnBothRoutes) {
  put({{"docs/a.txt", "hit\n"}, {"docs/sub/c.txt", "hit\n"}, {"docs-old/b.txt", "hit\n"}, {"docsx", "hit\n"}});
  Mount m = mount("m");
  std::shared_ptr<State> live = state();
  // Indexing happens after the live state is built; that state has no catalogue, so only the
  // indexed state uses these listings.
  index(m, {"", "docs/", "docs/sub/", "docs-old/"});
  std::shared_ptr<State> indexed = state({}, true);
  for (const std::string path : {"/m/docs", "/m/docs/"}) {
    // The live route must also leave out "docs-old/b.txt" and "docsx" while including the nested
    // "docs/sub/c.txt".
    Output from_live = succeed(grep(live, scope(path, "hit")));
    EXPECT_EQ(hits(from_live.data), (Hits{"/m/docs/a.txt:1", "/m/docs/sub/c.txt:1"})) << path;
    EXPECT_EQ(from_live.data.at("source"), "live");
    EXPECT_TRUE(from_live.data.at("index_age").is_null());
    EXPECT_EQ(from_live.data.at("index"), (json{{"age", nullptr}, {"state", "unavailable"}}));

    Output from_index = succeed(grep(indexed, scope(path, "hit")));
    EXPECT_EQ(hits(from_index.data), (Hits{"/m/docs/a.txt:1", "/m/docs/sub/c.txt:1"})) << path;
    EXPECT_EQ(from_index.data.at("source"), "index");
    ASSERT_TRUE(from_index.data.at("index_age").is_number_integer()) << from_index.data;
    // At least the 40 seconds that index() set back.
    EXPECT_GE(from_index.data.at("index_age").get<std::int64_t>(), 40);
    EXPECT_EQ(from_index.data.at("index").at("state"), "indexed");
  }
  // A file scope is live and has no index age, whatever the catalogue holds.
  Output file = succeed(grep(indexed, scope("/m/docs/a.txt", "hit")));
  EXPECT_EQ(file.data.at("source"), "live");
  EXPECT_TRUE(file.data.at("index_age").is_null());
  // A file scope reads exactly the one file.
  EXPECT_EQ(file.data.at("scanned"), 1);

  // A mount whose namespace the catalogue lacks is listed live.
  const std::string other_bucket = bucket + "-other";
  ::wexa::testing::S3Server::shared().create_bucket(other_bucket);
  // A second bucket that was never indexed: its mount's namespace has no listings in the
  // catalogue.
  vfs::test::run(proxied({}, other_bucket).write("a.txt", "hit\n"));
  vfs::test::run(proxied({}, other_bucket).write("sub/c.txt", "hit\n"));
  Mount fresh{"f", vfs::test::profile_for(proxy->endpoint(), other_bucket), "", "", MountMode::Full};
  std::shared_ptr<State> other = state({}, true, {m, fresh});
  // The index state here is "missing" rather than "unavailable", because a catalogue exists but
  // has nothing for this namespace.
  Output unknown = succeed(grep(other, scope("/f/", "hit")));
  EXPECT_EQ(unknown.data.at("source"), "live");
  EXPECT_EQ(unknown.data.at("index").at("state"), "missing");
  EXPECT_EQ(hits(unknown.data), (Hits{"/f/a.txt:1", "/f/sub/c.txt:1"}));
}

TEST_F(GrepTest, SkippedFilesAreCountedByReason) {
  // Byte sizes are 4, 4, 5, 60 and 120. b.bin has a NUL, and c.txt ends with a lone UTF-8 lead
  // byte; both count as binary.
  put({{"d/a.txt", "hit\n"},
       {"d/b.bin", std::string("hit\0", 4)},
       {"d/c.txt", "hit \xC3"},  // a character cut at the very end
       {"d/d.txt", std::string(60, 'h')},
       {"d/e.txt", std::string(120, 'h')}});
  Limits limits;
  limits.grep_file_bytes = 100;
  limits.grep_total_bytes = 50;
  // Files over 100 bytes are too large, and the whole call may read at most 50 bytes.
  std::shared_ptr<State> s = state(limits);
  struct Case {
    std::optional<std::string> glob;
    json skipped;
    std::uint64_t scanned;
    Hits found;
  };
  // Without a glob, a, b and c are read (4+4+5=13 bytes). d's 60 bytes would pass 50, so it counts
  // as budget, and e's 120 bytes pass 100, so it counts as too_large. With "*.txt", b.bin is
  // glob-skipped and only a and c are scanned. The empty glob matches none of the five files.
  const Case cases[] = {
      {std::nullopt, {{"backend", 0}, {"binary", 2}, {"budget", 1}, {"glob", 0}, {"too_large", 1}}, 3,
       {"/m/d/a.txt:1"}},
      {"/m/d/*.txt", {{"backend", 0}, {"binary", 1}, {"budget", 1}, {"glob", 1}, {"too_large", 1}}, 2,
       {"/m/d/a.txt:1"}},
      {"", {{"backend", 0}, {"binary", 0}, {"budget", 0}, {"glob", 5}, {"too_large", 0}}, 0, {}},
  };
  for (const Case& c : cases) {
    Args a = scope("/m/d", "hit");
    a.glob = c.glob;
    Output out = succeed(grep(s, a));
    EXPECT_EQ(out.data.at("skipped"), c.skipped) << c.glob.value_or("none");
    EXPECT_EQ(out.data.at("scanned"), c.scanned) << c.glob.value_or("none");
    EXPECT_EQ(hits(out.data), c.found) << c.glob.value_or("none");
    EXPECT_FALSE(out.data.at("cut").get<bool>());
  }
  Output all = succeed(grep(s, scope("/m/d", "hit")));
  // The bytes of the two binary files count, as they were read before being skipped.
  EXPECT_EQ(all.data.at("bytes"), 4 + 4 + 5);
  // The text is one summary line followed by a "path:line:text" line for each match.
  EXPECT_EQ(all.text, "source=live index={\"age\":null,\"state\":\"unavailable\"} scanned=3 bytes=13 "
                      "skipped={\"backend\":0,\"binary\":2,\"budget\":1,\"glob\":0,\"too_large\":1} cut=false\n"
                      "/m/d/a.txt:1:hit");

  // A file scope whose file the glob refuses reads nothing.
  Args refused = scope("/m/d/a.txt", "hit");
  // A glob that excludes the scope's only file means the file is never fetched.
  refused.glob = "/m/other/*";
  proxy->reset();
  Output none = succeed(grep(s, refused));
  EXPECT_EQ(none.data.at("scanned"), 0);
  EXPECT_EQ(none.data.at("skipped").at("glob"), 1);
  EXPECT_FALSE(none.data.at("cut").get<bool>());
  EXPECT_TRUE(vfs::test::seen(*proxy, "GET").empty());
  EXPECT_EQ(none.text, "source=live index={\"age\":null,\"state\":\"unavailable\"} scanned=0 bytes=0 "
                       "skipped={\"backend\":0,\"binary\":0,\"budget\":0,\"glob\":1,\"too_large\":0} cut=false\n");
}

TEST_F(GrepTest, TheByteBudgetStopsSelectionAndTheNextCallStartsThere) {
  put({{"d/a", "hit a\n"}, {"d/b", "hit b\n"}, {"d/c", "hit c\n"}, {"d/d", "hit d\n"}});
  Limits limits;
  // Each file is 6 bytes: a and b make 12, and c would make 18.
  limits.grep_total_bytes = 15;  // two files of six bytes fit, the third does not
  std::shared_ptr<State> s = state(limits);
  Output first = succeed(grep(s, scope("/m/d", "hit")));
  EXPECT_EQ(hits(first.data), (Hits{"/m/d/a:1", "/m/d/b:1"}));
  EXPECT_TRUE(first.data.at("cut").get<bool>());
  EXPECT_EQ(first.data.at("bytes"), 12);
  // A file stopped by the budget while selecting is not counted as a budget skip; the call is cut
  // and its cursor points there instead.
  EXPECT_EQ(first.data.at("skipped").at("budget"), 0);
  EXPECT_EQ(first.data.at("cursor"), cursor("/m/d/b", 0));

  Args next = scope("/m/d", "hit");
  next.cursor = first.data.at("cursor").get<std::string>();
  Output second = succeed(grep(s, next));
  EXPECT_EQ(hits(second.data), (Hits{"/m/d/c:1", "/m/d/d:1"}));
  EXPECT_FALSE(second.data.at("cut").get<bool>());
  // The second call reads c and d within its own 15-byte budget and reaches the end, so there is
  // no cursor.
  EXPECT_TRUE(second.data.at("cursor").is_null());
}

TEST_F(GrepTest, MaxFilesBoundsTheReadsAndLaterSkipsStillCount) {
  put({{"d/1", "hit\n"}, {"d/2", "hit\n"}, {"d/3", "hit\n"}, {"d/4", "hit\n"}, {"d/5", "hit\n"}});
  Limits limits;
  // grep_files caps max_files from above.
  limits.grep_files = 3;
  std::shared_ptr<State> s = state(limits);

  Args two = scope("/m/d", "hit");
  two.max_files = 2;
  Output out = succeed(grep(s, two));
  EXPECT_EQ(out.data.at("scanned"), 2);
  EXPECT_EQ(hits(out.data), (Hits{"/m/d/1:1", "/m/d/2:1"}));
  EXPECT_TRUE(out.data.at("cut").get<bool>());
  EXPECT_EQ(out.data.at("cursor"), cursor("/m/d/2", 0));

  Args many = scope("/m/d", "hit");
  many.max_files = 5000;
  // 5000 requested, capped at 3.
  EXPECT_EQ(succeed(grep(s, many)).data.at("scanned"), 3);  // lowered to grep_files
  // Without max_files the cap of 3 applies too.
  EXPECT_EQ(succeed(grep(s, scope("/m/d", "hit"))).data.at("scanned"), 3);

  // Past max_files, files the glob or the size rules exclude are passed over
  // and counted. A resumed call lists max_files + 1 entries after its cursor
  // file, which is the first candidate, so two more than max_files are seen.
  put({{"e/a.txt", "x\nhit\n"}, {"e/b.txt", "hit\n"}, {"e/c.txt", std::string(300, 'h')}, {"e/d.md", "hit\n"},
       {"e/e.txt", "hit\n"}});
  // c.txt's 300 bytes now pass the per-file limit.
  limits.grep_file_bytes = 200;
  std::shared_ptr<State> sized = state(limits);
  Args past = scope("/m/e", "hit");
  past.max_files = 2;
  past.glob = "/m/e/*.txt";
  past.cursor = cursor("/m/e/a.txt", 1);
  Output over = succeed(grep(sized, past));
  EXPECT_EQ(hits(over.data), (Hits{"/m/e/a.txt:2", "/m/e/b.txt:1"}));
  EXPECT_EQ(over.data.at("skipped"),
            (json{{"backend", 0}, {"binary", 0}, {"budget", 0}, {"glob", 1}, {"too_large", 1}}));
  EXPECT_TRUE(over.data.at("cut").get<bool>());
  EXPECT_EQ(over.data.at("cursor"), cursor("/m/e/d.md", 0));
  past.cursor = over.data.at("cursor").get<std::string>();
  // Resuming after d.md leaves only e.txt.
  EXPECT_EQ(hits(succeed(grep(sized, past)).data), Hits{"/m/e/e.txt:1"});

  // The next file that would be read stops the selection, and the cursor
  // names the last file passed.
  Args stop = scope("/m/d", "hit");
  stop.max_files = 2;
  // d/1 resumed after its only line still counts as scanned but yields nothing. d/2 is the second
  // read, and d/3 would be a third.
  stop.cursor = cursor("/m/d/1", 1);
  Output stopped = succeed(grep(s, stop));
  EXPECT_EQ(stopped.data.at("scanned"), 2);
  EXPECT_EQ(hits(stopped.data), Hits{"/m/d/2:1"});
  EXPECT_EQ(stopped.data.at("cursor"), cursor("/m/d/2", 0));
}

TEST_F(GrepTest, TheMatchLimitPagesWithinAFile) {
  put({{"d/a", "one hit\nnone\ntwo hit\n"}, {"d/b", "three hit\n"}});
  std::shared_ptr<State> s = state();
  Args a = scope("/m/d", "hit");
  a.limit = 1;
  Hits seen;
  std::vector<json> cursors;
  // The guard keeps a cursor that never advances from looping forever.
  for (int guard = 0; guard < 10; ++guard) {
    Output out = succeed(grep(s, a));
    Hits page = hits(out.data);
    seen.insert(seen.end(), page.begin(), page.end());
    cursors.push_back(out.data.at("cursor"));
    if (!out.data.at("cut").get<bool>()) break;
    a.cursor = out.data.at("cursor").get<std::string>();
  }
  EXPECT_EQ(seen, (Hits{"/m/d/a:1", "/m/d/a:3", "/m/d/b:1"}));
  ASSERT_GE(cursors.size(), 2u);
  // With limit 1 the cursor stays inside a and names the line of the last match returned.
  EXPECT_EQ(cursors[0], cursor("/m/d/a", 1));
  EXPECT_EQ(cursors[1], cursor("/m/d/a", 3));
}

TEST_F(GrepTest, ContextLinesAndLineEnds) {
  put({{"f/five", "m1\nb\nc\nd\nm5\n"},
       {"f/crlf", "foo\r\nbar\r\nlast"},
       {"f/ten", "1\n2\n3\n4\n5\n6\nm7\nm8\n9\n10\n"}});
  std::shared_ptr<State> s = state();

  // In five, m1 has only following lines as context, and m5 has only preceding ones. The context
  // list never holds the match line itself.
  Args edges = scope("/m/f/five", "^m");
  edges.context = 2;
  Output out = succeed(grep(s, edges));
  const json expected = json::parse(R"([
    {"context":[{"line":2,"text":"b"},{"line":3,"text":"c"}],"line":1,"path":"/m/f/five","text":"m1"},
    {"context":[{"line":3,"text":"c"},{"line":4,"text":"d"}],"line":5,"path":"/m/f/five","text":"m5"}])");
  EXPECT_EQ(out.data.at("matches"), expected);

  // CR LF: the carriage return is no part of the line, so "$" sees the line's end.
  Output crlf = succeed(grep(s, scope("/m/f/crlf", "o$|t$")));
  EXPECT_EQ(hits(crlf.data), (Hits{"/m/f/crlf:1", "/m/f/crlf:3"}));
  EXPECT_EQ(crlf.data.at("matches")[0].at("text"), "foo");

  // Resumed after line 7: line 7 is no match any more, but still context.
  Args resumed = scope("/m/f/ten", "^m");
  resumed.context = 1;
  resumed.cursor = cursor("/m/f/ten", 7);
  Output after = succeed(grep(s, resumed));
  EXPECT_EQ(after.data.at("matches"), json::parse(R"([
    {"context":[{"line":7,"text":"m7"},{"line":9,"text":"9"}],"line":8,"path":"/m/f/ten","text":"m8"}])"));
}

TEST_F(GrepTest, TheRootAndAVanishedCursorFileFailAsTheStat) {
  put({{"d/a", "hit\n"}});
  std::shared_ptr<State> s = state();
  // "/" names no mount, so grep refuses it as outside the workspace.
  EXPECT_EQ(failure(grep(s, scope("/", "hit"))), "OutsideWorkspace: path is outside this workspace");
  Args gone = scope("/m/d", "hit");
  // The cursor file is looked up before the search; because it does not exist, the call fails with
  // NotFound instead of returning an empty page.
  gone.cursor = cursor("/m/d/gone", 3);
  EXPECT_EQ(failure(grep(s, gone)), "NotFound: workspace object not found");
}

TEST_F(GrepTest, AfterTheMatchLimitLaterFilesAreFetchedButNotExamined) {
  // a has two hits (8 bytes), b is binary (4 bytes), and reading c is refused with 403.
  put({{"d/a", "hit\nhit\n"}, {"d/b", std::string("hit\0", 4)}, {"d/c", "hit\n"}});
  std::shared_ptr<State> s = state();
  proxy->inject("GET", "/" + bucket + "/d/c", 403, "<Error><Code>AccessDenied</Code></Error>");
  Args a = scope("/m/d", "hit");
  a.limit = 1;
  // After the first hit the limit is reached. b and c are still fetched, so scanned is 3, but
  // neither is examined: no binary or backend skip is counted.
  Output out = succeed(grep(s, a));
  EXPECT_EQ(hits(out.data), Hits{"/m/d/a:1"});
  EXPECT_EQ(out.data.at("scanned"), 3);
  EXPECT_EQ(out.data.at("bytes"), 8 + 4);  // c's read failed
  EXPECT_EQ(out.data.at("skipped"),
            (json{{"backend", 0}, {"binary", 0}, {"budget", 0}, {"glob", 0}, {"too_large", 0}}));
  // The cursor stays at a's first hit, so a later call resumes inside a.
  EXPECT_EQ(out.data.at("cursor"), cursor("/m/d/a", 1));

  // Without the stop, the refused read is counted.
  proxy->inject("GET", "/" + bucket + "/d/c", 403, "<Error><Code>AccessDenied</Code></Error>");
  Output all = succeed(grep(s, scope("/m/d", "hit")));
  // Without a limit, a's two hits are returned, b counts as binary, and c's refused read counts as
  // backend.
  EXPECT_EQ(hits(all.data), (Hits{"/m/d/a:1", "/m/d/a:2"}));
  EXPECT_EQ(all.data.at("skipped"),
            (json{{"backend", 1}, {"binary", 1}, {"budget", 0}, {"glob", 0}, {"too_large", 0}}));
}

TEST_F(GrepTest, AtMostBackendConcurrencyReadsAreInFlight) {
  std::map<std::string, std::string> files;
  // Names 100 to 111 all have three digits, so text order matches numeric order.
  for (int i = 0; i < 12; ++i) files["d/" + std::to_string(100 + i)] = "hit\n";
  put(files);
  Limits limits;
  limits.backend_concurrency = 3;
  std::shared_ptr<State> s = state(limits);
  proxy->reset();
  // The proxy holds the GETs under d/ until release(), so in-flight reads pile up.
  proxy->hold_next(12, "GET", "/" + bucket + "/d/");
  std::future<Output> running = std::async(std::launch::async, [&] { return succeed(grep(s, scope("/m/d", "hit"))); });
  // The first reads wait in the proxy; no fourth one may start meanwhile.
  while (proxy->stats().in_flight < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The pause gives a fourth read time to start if the limit of 3 were not kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(proxy->stats().in_flight, 3);
  proxy->release();
  Output out = running.get();
  EXPECT_EQ(out.data.at("scanned"), 12);
  EXPECT_EQ(hits(out.data).size(), 12u);
  // The peak confirms that more than 3 were never in flight, even after release.
  EXPECT_EQ(proxy->stats().peak, 3);
}

// RE2's compiled program against the 2 MiB bound: a literal compiles to one
// eight-byte instruction per byte, and this is the longest that RE2 accepts.
constexpr std::size_t LITERAL_FITS = 262086;

TEST_F(GrepTest, PatternsBeyondTheProgramBoundAreRefusedSilently) {
  put({{"d/a", "aaa\n"}});
  std::shared_ptr<State> s = state();
  struct Case {
    std::string pattern;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(LITERAL_FITS, 'a'), true},
      {std::string(LITERAL_FITS + 1, 'a'), false},
      {"a(b", false},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // error_of yields null when the call succeeds.
    json e = error_of(grep(s, scope("/m/d", c.pattern)));
    std::string err = ::testing::internal::GetCapturedStderr();
    // A refusal writes nothing to stderr; it only returns the error.
    EXPECT_EQ(err, "") << c.pattern.size();
    if (c.accepted) {
      EXPECT_TRUE(e.is_null()) << c.pattern.size() << " " << e;
    } else {
      EXPECT_EQ(e, (json{{"code", "InvalidArgument"}, {"message", "invalid or oversized regex"}})) << c.pattern.size();
    }
  }
}

// Paging with a small limit and few files per call finds every matching line
// once, as a plain line-by-line search of the same texts does.
TEST_F(GrepTest, PagingToTheEndFindsEveryMatchingLineOnce) {
  std::map<std::string, std::string> files;
  Hits expected;
  for (int f = 0; f < 9; ++f) {
    // Files a, d and g sit one folder deeper, so paging must cross subfolders. Sorted keys still
    // give the order grep returns.
    std::string key = "p/" + std::string(1, static_cast<char>('a' + f)) + (f % 3 == 0 ? "/deep.txt" : ".txt");
    std::string body;
    for (int line = 1; line <= 12; ++line) {
      bool hit = (line * 7 + f * 3) % 5 == 0;
      body += hit ? "a needle here\n" : "hay\n";
    }
    files[key] = body;
  }
  put(files);
  // This is the reference search: split on '\n', number lines from 1, and keep those containing
  // "needle". Every body ends in '\n', so find never returns npos here.
  for (const auto& [key, body] : files) {
    std::size_t number = 0, start = 0;
    while (start < body.size()) {
      std::size_t end = body.find('\n', start);
      ++number;
      if (body.substr(start, end - start).find("needle") != std::string::npos) {
        expected.push_back("/m/" + key + ":" + std::to_string(number));
      }
      start = end + 1;
    }
  }
  std::shared_ptr<State> s = state();
  Args a = scope("/m/p", "needle");
  // A small limit cuts pages inside files, and max_files 2 cuts them between files, so both kinds
  // of cursor are exercised.
  a.limit = 3;
  a.max_files = 2;
  Hits seen;
  int calls = 0;
  for (; calls < 200; ++calls) {
    Output out = succeed(grep(s, a));
    Hits page = hits(out.data);
    seen.insert(seen.end(), page.begin(), page.end());
    if (!out.data.at("cut").get<bool>()) break;
    a.cursor = out.data.at("cursor").get<std::string>();
  }
  // Reaching 200 calls would mean the cursor stopped advancing.
  EXPECT_LT(calls, 200);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace wexa::agent::tools::grep
