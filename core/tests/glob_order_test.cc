// Glob pages read in key order from the catalogue's indexes, checked against
// the glob's reference statement: one query that joins every folder of the
// range with its objects and sorts them by key. Over a catalogue seeded with
// names that trap the order, every page of every pattern, limit and cursor
// must equal the reference's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue_support.h"
#include "wexa/runtime.h"
#include "wexa/store.h"
#include "wexa/vfs/glob.h"
#include "wexa/vfs/trash.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs::test {
namespace {

const std::string TOP = "\xF4\x8F\xBF\xBF";

// The keys of the seeded catalogue, a folder ending in "/". Every key gets an
// object row in the folder before its last "/" and, for a folder, a dirs row
// of its own. Folders on the way that are not keys get a dirs row alone.
const std::vector<std::string> KEYS = {
    "a.txt", "a", "a/", "a/b", "a/b/", "a/b/c.txt", "a/b0", "a/b-c", "a/b.txt", "a-b/", "a-b/x.txt", "a0",
    "a/b/d/e/f/g/h.txt", "a/b/d/e/f/g/", "a/\\b", "a\\b.txt", "a!", "a /x.md", " lead.txt", "!bang/c.md",
    "\xC3\xA9.txt",                     // é, composed
    "\xC3\xA9/\xC3\xBC/x.txt",           // é/ü/x.txt
    "e\xCC\x81.txt",                     // é decomposed: no workspace path of its own
    "\xE6\x97\xA5\xE6\x9C\xAC/x.md",     // 日本/x.md
    "\xCE\xA9",                          // Ω
    "empty/", "same", "same/", "same/in.md", "DSC01.jpg", "z/DSC02.jpg", "z/y/DSC03.jpg",
    ".jorvo-trash/1/a.txt", "a/.jorvo-trash/2/b.md",
    "team/a.txt", "team/a/", "team/a/b.md", "team/a-b.md", "team/a0/", "team/\xC3\xA9.md", "teamx/c.md",
    "team.txt", "tea/m.md",
    "/slash.txt", "//two/x.md",  // keys that start with "/": their workspace paths lose the slashes
};

struct Match {
  std::string path;
  std::string shown;
};

struct Row {
  std::string folder;
  std::string name;
  bool is_dir;
};

// The catalogue rows of KEYS, folders first.
std::vector<Row> rows_of(const std::vector<std::string>& keys) {
  std::vector<Row> out;
  for (const std::string& key : keys) {
    bool is_dir = key.ends_with('/');
    std::string bare = is_dir ? key.substr(0, key.size() - 1) : key;
    std::size_t slash = bare.rfind('/');
    std::string folder = slash == std::string::npos ? "" : bare.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? bare : bare.substr(slash + 1);
    out.push_back(Row{folder, name, is_dir});
  }
  return out;
}

// One entry as the page shows it.
std::string shown(const storage::Entry& e) {
  return e.path.str() + " size=" + std::to_string(e.size) + " modified=" +
         (e.modified ? std::to_string(*e.modified) : "none") + " etag=" + (e.etag ? e.etag->str() : "none") +
         (e.is_dir ? " dir" : "");
}

class GlobOrderTest : public testing::CatalogueTest {
 protected:
  GlobOrderTest() {
    mounts_["m"] = mount("m", "");
    mounts_["t"] = mount("t", "team");
    std::string ns_key = mounts_["m"].namespace_key();
    ns_ = write([ns_key](db::Conn& c) { return store::namespace_id(c, ns_key); });
    seed();
  }

  static Mount mount(const std::string& name, const std::string& prefix) {
    Mount m;
    m.name = name;
    m.profile.endpoint = "http://127.0.0.1:9";  // nothing here sends a request
    m.profile.bucket = "order";
    m.prefix = prefix;
    return m;
  }

  // Sizes, times and etags differ per row; some are NULL or negative.
  void seed() {
    std::set<std::string> dirs{""};
    for (const Row& r : rows_of(KEYS)) {
      for (std::size_t at = r.folder.find('/'); at != std::string::npos; at = r.folder.find('/', at + 1)) {
        dirs.insert(r.folder.substr(0, at + 1));
      }
      if (r.is_dir) dirs.insert(r.folder + r.name + "/");
    }
    for (const std::string& path : dirs) {
      exec_bound("INSERT INTO dirs (ns, path, last_used) VALUES (?1, ?2, 0)", {path});
    }
    // A folder that the catalogue knows as a row of its parent but never
    // listed, and one whose parent holds no row for it.
    exec_bound("INSERT INTO objects (dir, name, is_dir, size) SELECT id, 'hollow', 1, 0 FROM dirs WHERE path = ''", {});
    exec_bound("INSERT INTO dirs (ns, path, last_used) VALUES (?1, 'ghost/', 0)", {});
    exec_bound("INSERT INTO objects (dir, name, is_dir, size) SELECT id, 'seen.md', 0, 3 FROM dirs WHERE path = 'ghost/'",
               {});
    int n = 0;
    for (const Row& r : rows_of(KEYS)) {
      ++n;
      std::string size = std::to_string(n % 7 == 0 ? -5 : n * 10);
      std::string modified = n % 5 == 0 ? "NULL" : std::to_string(1000 + n);
      std::string etag = n % 3 == 0 ? "NULL" : "'e" + std::to_string(n) + "'";
      exec_bound("INSERT INTO objects (dir, name, is_dir, size, modified, etag) SELECT id, ?2, ?3, " + size + ", " +
                     modified + ", " + etag + " FROM dirs WHERE ns = ?1 AND path = ?4",
                 {r.name, r.is_dir ? "1" : "0", r.folder});
    }
  }

  // Runs `sql` with ?1 = the namespace id and ?2, ?3... = `texts`.
  void exec_bound(const std::string& sql, const std::vector<std::string>& texts) {
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw_.raw(), sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_int64(q, 1, ns_);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_text(q, static_cast<int>(i + 2), texts[i].data(), static_cast<int>(texts[i].size()),
                        SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(raw_.raw());
    sqlite3_finalize(q);
  }

  // The first limit + 1 matches of the full `pattern` below `base` after the
  // cursor, in the order of the reference statement; all of them without a
  // limit.
  std::vector<Match> reference(const Mount& m, const std::string& base, const std::string& pattern,
                               const std::optional<std::string>& after = std::nullopt,
                               std::size_t limit = SIZE_MAX - 1) {
    std::string literal = pattern.substr(0, pattern.find_first_of("*?"));
    std::string root = "/" + m.name + "/";
    std::string relative = literal.starts_with(root) ? literal.substr(root.size()) : "";
    std::string s = path::prefix(m.prefix) + relative;
    std::size_t slash = s.rfind('/');
    std::string d = slash == std::string::npos ? "" : s.substr(0, slash + 1);
    std::string lo = d.starts_with(base) ? d : base;
    std::string binds[] = {lo, glob::subtree_upper(lo), s, s + TOP};

    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_.raw(),
                                 "SELECT d.path, o.name, o.is_dir, o.size, o.modified, o.etag FROM dirs d JOIN objects "
                                 "o ON o.dir = d.id WHERE d.ns = ?1 AND d.path >= ?2 AND d.path < ?3 AND d.path || "
                                 "o.name >= ?4 AND d.path || o.name < ?5 ORDER BY d.path || o.name || CASE WHEN "
                                 "o.is_dir THEN '/' ELSE '' END",
                                 -1, &q, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(q, 1, ns_);
    for (int i = 0; i < 4; ++i) {
      sqlite3_bind_text(q, i + 2, binds[i].data(), static_cast<int>(binds[i].size()), SQLITE_STATIC);
    }
    std::vector<Match> out;
    while (out.size() <= limit && sqlite3_step(q) == SQLITE_ROW) {
      auto text = [q](int col) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, col)), sqlite3_column_bytes(q, col));
      };
      bool is_dir = sqlite3_column_int(q, 2) != 0;
      std::string key = text(0) + text(1) + (is_dir ? "/" : "");
      if (!key.starts_with(s) || trash::is_trash(key)) continue;
      std::string path;
      try {
        path = m.virtual_path(key).str();
      } catch (const Error&) {
        continue;
      }
      if (!glob::glob_match(pattern, path) || (after && path <= *after)) continue;
      storage::Entry e;
      e.path = SharedStr(path);
      e.is_dir = is_dir;
      std::int64_t size = sqlite3_column_int64(q, 3);
      e.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (sqlite3_column_type(q, 4) != SQLITE_NULL) e.modified = sqlite3_column_int64(q, 4);
      if (sqlite3_column_type(q, 5) != SQLITE_NULL) e.etag = SharedStr(text(5));
      out.push_back(Match{path, shown(e)});
    }
    sqlite3_finalize(q);
    return out;
  }

  std::map<std::string, Mount> mounts_;
  std::int64_t ns_ = 0;
};

struct Page {
  std::vector<std::string> entries;
  std::optional<std::string> next;
};

Page glob_page(const Vfs& vfs, const std::string& scope, const std::string& pattern,
               std::optional<std::string> after, std::size_t limit) {
  Listing l = runtime::io(vfs.glob(VPath::parse(scope), pattern, std::move(after), limit));
  Page p;
  for (const storage::Entry& e : l.entries) p.entries.push_back(shown(e));
  p.next = l.next;
  return p;
}

// The page of what the reference gathered: the gathered matches in path
// order, the first `limit` of them, and the next cursor when more remained.
Page reference_page(std::vector<Match> gathered, std::size_t limit) {
  std::stable_sort(gathered.begin(), gathered.end(), [](const Match& a, const Match& b) { return a.path < b.path; });
  Page p;
  for (std::size_t i = 0; i < gathered.size() && i < limit; ++i) p.entries.push_back(gathered[i].shown);
  if (gathered.size() > limit) p.next = gathered[limit - 1].path;
  return p;
}

struct Case {
  const char* mount;
  const char* scope;
  const char* base;  // the scope's folder key
  const char* pattern;
};
const Case CASES[] = {
    {"m", "/m", "", "/m/**"},
    {"m", "/m", "", "/m/**/"},
    {"m", "/m", "", "/m/**/*.txt"},
    {"m", "/m", "", "/m/**/DSC0*.jpg"},
    {"m", "/m", "", "/m/*"},
    {"m", "/m", "", "/m/a*"},
    {"m", "/m", "", "/m/a*/**"},
    {"m", "/m", "", "/m/a/**"},
    {"m", "/m", "", "/m/a/"},
    {"m", "/m", "", "/m/a"},
    {"m", "/m", "", "/m/a/b*"},
    {"m", "/m", "", "/m/a/b/**"},
    {"m", "/m", "", "/m/a-b/**"},
    {"m", "/m", "", "/m/a?b*"},
    {"m", "/m", "", "/m/\xC3\xA9**"},
    {"m", "/m", "", "/m/**/g/*"},
    {"m", "/m/a", "a/", "/m/**"},
    {"m", "/m/a/b/", "a/b/", "/m/a/**"},
    {"m", "/m/same", "same/", "/m/**"},
    {"m", "/m/empty", "empty/", "/m/**"},
    {"t", "/t", "team/", "/t/**"},
    {"t", "/t", "team/", "/t/a*"},
    {"t", "/t/a", "team/a/", "/t/**"},
};

TEST_F(GlobOrderTest, EveryPageEqualsTheSortedStatementsPage) {
  std::map<std::string, std::shared_ptr<Vfs>> workspaces;
  for (const auto& [name, m] : mounts_) workspaces[name] = Vfs::create({m}, OperatorPool(), db());
  for (const Case& c : CASES) {
    const Vfs& vfs = *workspaces.at(c.mount);
    const Mount& m = mounts_.at(c.mount);
    std::vector<Match> all = reference(m, c.base, c.pattern);
    std::string what = std::string(c.scope) + " " + c.pattern;

    // Paging from the start with each limit gives the reference's pages.
    for (std::size_t limit : {1, 2, 3, 1000}) {
      std::optional<std::string> after;
      std::size_t pages = 0;
      do {
        Page want = reference_page(reference(m, c.base, c.pattern, after, limit), limit);
        Page got = glob_page(vfs, c.scope, c.pattern, after, limit);
        ASSERT_EQ(got.entries, want.entries) << what << " limit " << limit << " after " << after.value_or("none");
        ASSERT_EQ(got.next, want.next) << what << " limit " << limit << " after " << after.value_or("none");
        after = got.next;
        ASSERT_LE(++pages, all.size() + 1) << what;
      } while (after);
    }

    // So does any cursor: each match's path, and texts between, before and
    // after the matches.
    std::vector<std::string> cursors = {
        "/", "/m", "/m/", "/m/a", "/m/a-", "/m/a-b", "/m/a/", "/m/a/b", "/m/a/b/", "/m/a/b/d", "/m/a.txt",
        "/m/a0", "/m/a!", "/m/ ", "/m/sl", "/m/two/", "/m/z", "/m/\xC3\xA9", "/m/\xF4\x8F\xBF\xBF", "/n", "/l",
        "/t", "/t/", "/t/a", "/t/a/", "/t/a0", "/t/\xC3\xA9.md", "/u"};
    for (const Match& e : all) cursors.push_back(e.path);
    for (const std::string& after : cursors) {
      for (std::size_t limit : {1, 3}) {
        Page want = reference_page(reference(m, c.base, c.pattern, after, limit), limit);
        Page got = glob_page(vfs, c.scope, c.pattern, after, limit);
        EXPECT_EQ(got.entries, want.entries) << what << " limit " << limit << " after " << after;
        EXPECT_EQ(got.next, want.next) << what << " limit " << limit << " after " << after;
      }
    }
  }
}

// The seed holds what the cases rely on: matches in several orders of
// folder and name, and rows the glob must leave out.
TEST_F(GlobOrderTest, TheSeedTrapsTheOrder) {
  std::vector<std::string> paths;
  for (const Match& e : reference(mounts_.at("m"), "", "/m/**")) paths.push_back(e.path);
  auto at = [&paths](const std::string& p) {
    auto it = std::find(paths.begin(), paths.end(), p);
    EXPECT_NE(it, paths.end()) << p;
    return it - paths.begin();
  };
  // A folder's path comes after the names that extend its own by a byte below "/".
  EXPECT_LT(at("/m/a-b/"), at("/m/a.txt"));
  EXPECT_LT(at("/m/a.txt"), at("/m/a/"));
  EXPECT_LT(at("/m/a/"), at("/m/a/b"));
  EXPECT_LT(at("/m/a/b/d/e/f/g/h.txt"), at("/m/a/b0"));
  EXPECT_LT(at("/m/a0"), at("/m/ghost/seen.md"));
  EXPECT_LT(at("/m/z/y/DSC03.jpg"), at("/m/\xC3\xA9.txt"));
  // Keys that start with "/" keep their place in key order, not their path's.
  EXPECT_LT(at("/m/slash.txt"), at("/m/a"));
  at("/m/empty/");
  at("/m/hollow/");
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.find("jorvo") != p.npos; }),
            0);
}

}  // namespace
}  // namespace wexa::vfs::test
