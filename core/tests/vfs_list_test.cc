// Folder listings through the Vfs: the mount list, stored and live listings
// on a real catalogue under a temporary HOME, paging, the live bound, and the
// catalogue after listings of folders that do not exist. Storage is moto
// through the fault proxy, or the fast listing server for 100,000 keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue_support.h"
#include "ops_fixture.h"
#include "wexa/format.h"
#include "wexa/store.h"
#include "wexa/testing/list_server.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs::test {
namespace {

std::vector<std::string> paths_of(const std::vector<storage::Entry>& entries) {
  std::vector<std::string> out;
  for (const storage::Entry& e : entries) out.push_back(e.path.str());
  return out;
}

struct Mode {
  const char* name;
  bool start_after;  // the capability that makes listings sharded
};
const Mode MODES[] = {{"sharded", true}, {"serial", false}};

storage::Entry entry(std::string path) {
  storage::Entry e;
  e.is_dir = path.ends_with('/');
  e.name = SharedStr(std::string(storage::last_segment(path)));
  e.path = SharedStr(std::move(path));
  return e;
}

TEST(PageTest, SortsThenAppliesTheCursorAndTheLimit) {
  // Unsorted on purpose; a folder's "/" takes part in the order.
  const std::vector<std::string> six = {"/m/c", "/m/a/", "/m/e", "/m/a.txt", "/m/d", "/m/b"};
  std::vector<storage::Entry> entries;
  for (const std::string& p : six) entries.push_back(entry(p));
  struct Case {
    std::optional<std::string> after;
    std::size_t limit;
    std::vector<std::string> want;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {std::nullopt, 10, {"/m/a.txt", "/m/a/", "/m/b", "/m/c", "/m/d", "/m/e"}, std::nullopt},
      {std::nullopt, 6, {"/m/a.txt", "/m/a/", "/m/b", "/m/c", "/m/d", "/m/e"}, std::nullopt},
      // Six left, limit five: the next cursor is the fifth.
      {std::nullopt, 5, {"/m/a.txt", "/m/a/", "/m/b", "/m/c", "/m/d"}, "/m/d"},
      // Five left, limit five: nothing follows.
      {"/m/a.txt", 5, {"/m/a/", "/m/b", "/m/c", "/m/d", "/m/e"}, std::nullopt},
      {"/m/b", 10, {"/m/c", "/m/d", "/m/e"}, std::nullopt},   // equal: skipped
      {"/m/bb", 2, {"/m/c", "/m/d"}, "/m/d"},                  // between two paths
      {"/m/z", 3, {}, std::nullopt},                           // after every path
  };
  for (const Case& c : cases) {
    std::string label = c.after.value_or("(none)") + " limit " + std::to_string(c.limit);
    Listing l = page(entries, /*live=*/false, 42, c.after, c.limit);
    EXPECT_EQ(paths_of(l.entries), c.want) << label;
    EXPECT_EQ(l.next, c.next) << label;
    EXPECT_EQ(l.index_age, 42) << label;
    EXPECT_FALSE(l.live) << label;
    EXPECT_FALSE(l.totals) << label;
  }
  try {
    page(entries, /*live=*/true, std::nullopt, std::nullopt, 0);
    ADD_FAILURE() << "limit 0 was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "limit must be positive");
    EXPECT_FALSE(vfs_kind(e));
  }
}

// A workspace on moto with a real catalogue under a temporary HOME.
class VfsListTest : public CatalogueOpsTest {
 protected:
  static Listing list(const Vfs& vfs, const std::string& path, bool fresh = false,
                      std::optional<std::string> after = std::nullopt, std::size_t limit = 1000) {
    return run(vfs.list(VPath::parse(path), std::move(after), limit, fresh));
  }

  // Every dirs row ("path|listed" or "path|unlisted" and its totals) and
  // every objects row, to compare the catalogue before and after.
  std::vector<std::string> catalogue() {
    std::vector<std::string> rows = raw->rows(
        "SELECT path || '|' || (CASE WHEN listed_at IS NULL THEN 'unlisted' ELSE 'listed' END)"
        " || '|' || bytes || '|' || files || '|' || folders FROM dirs ORDER BY path");
    for (std::string& o : raw->rows(
             "SELECT d.path || o.name || '|' || o.is_dir || '|' || o.size FROM objects o"
             " JOIN dirs d ON d.id = o.dir ORDER BY 1")) {
      rows.push_back("object " + o);
    }
    return rows;
  }

  std::string listed_at(const std::string& folder) {
    return raw->one("SELECT listed_at FROM dirs WHERE path = '" + folder + "'");
  }

};

TEST_F(VfsListTest, TheRootListsTheMountsWithoutAskingAnyone) {
  std::shared_ptr<Vfs> vfs =
      workspace_with({mount("b"), mount("a"), mount("c")});
  Listing all = list(*vfs, "/");
  EXPECT_EQ(paths_of(all.entries), (std::vector<std::string>{"/a/", "/b/", "/c/"}));
  for (const storage::Entry& e : all.entries) {
    EXPECT_TRUE(e.is_dir) << e.path.str();
    EXPECT_EQ("/" + e.name.str() + "/", e.path.str());
    EXPECT_EQ(e.size, 0u);
    EXPECT_FALSE(e.modified || e.etag) << e.path.str();
  }
  EXPECT_TRUE(all.live);
  EXPECT_FALSE(all.totals || all.index_age || all.next);

  Listing first = list(*vfs, "/", false, std::nullopt, 2);
  EXPECT_EQ(paths_of(first.entries), (std::vector<std::string>{"/a/", "/b/"}));
  EXPECT_EQ(first.next, "/b/");
  Listing rest = list(*vfs, "/", false, first.next, 2);
  EXPECT_EQ(paths_of(rest.entries), (std::vector<std::string>{"/c/"}));
  EXPECT_FALSE(rest.next);

  EXPECT_EQ(proxy->stats().requests, 0);
  EXPECT_TRUE(catalogue().empty());
}

TEST_F(VfsListTest, AFolderListsTheSameWithOrWithoutItsSlash) {
  s3::StorageClient c = direct();
  run(c.write("team/a/x.txt", "12345"));
  run(c.write("team/a/y/z.txt", "z"));
  run(c.write("team/f.txt", "f"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("docs", " /team/ ")});
  for (const char* path : {"/docs/a", "/docs/a/"}) {
    Listing l = list(*vfs, path, /*fresh=*/true);
    EXPECT_EQ(paths_of(l.entries), (std::vector<std::string>{"/docs/a/x.txt", "/docs/a/y/"})) << path;
    EXPECT_EQ(l.entries[0].name, "x.txt");
    EXPECT_EQ(l.entries[0].size, 5u);
    EXPECT_EQ(l.entries[1].name, "y");
    ASSERT_TRUE(l.totals) << path;
    EXPECT_EQ(l.totals->total, (store::DirTotal{5, 1, 1})) << path;
    ASSERT_EQ(l.totals->children.size(), 1u) << path;
    EXPECT_EQ(l.totals->children[0].first, "/docs/a/y/") << path;
  }
  // The folder key is the backend key with one "/": stored under it.
  EXPECT_NE(listed_at("team/a/"), "NULL");
}

TEST_F(VfsListTest, LiveThenStoredThenFreshAgain) {
  s3::StorageClient c = direct();
  run(c.write("s/one.txt", "1"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("docs")});

  Listing live = list(*vfs, "/docs/s");
  EXPECT_TRUE(live.live);
  EXPECT_FALSE(live.index_age);
  EXPECT_EQ(paths_of(live.entries), (std::vector<std::string>{"/docs/s/one.txt"}));
  ASSERT_TRUE(live.totals);
  EXPECT_EQ(live.totals->total, (store::DirTotal{1, 1, 0}));

  // The save was awaited: the catalogue already holds it. Age it, and change
  // storage behind its back.
  raw->exec("UPDATE dirs SET listed_at = 1000 WHERE path = 's/'");
  run(c.write("s/two.txt", "22"));
  std::int64_t before = format::unix_now();
  Listing stored = list(*vfs, "/docs/s");
  std::int64_t after = format::unix_now();
  EXPECT_FALSE(stored.live);
  ASSERT_TRUE(stored.index_age);
  EXPECT_GE(*stored.index_age, before - 1000);
  EXPECT_LE(*stored.index_age, after - 1000);
  EXPECT_EQ(paths_of(stored.entries), (std::vector<std::string>{"/docs/s/one.txt"}));
  EXPECT_TRUE(stored.totals);

  Listing fresh = list(*vfs, "/docs/s", /*fresh=*/true);
  EXPECT_TRUE(fresh.live);
  EXPECT_FALSE(fresh.index_age);
  EXPECT_EQ(paths_of(fresh.entries), (std::vector<std::string>{"/docs/s/one.txt", "/docs/s/two.txt"}));
  EXPECT_GE(std::stoll(listed_at("s/")), before);
  Listing again = list(*vfs, "/docs/s");
  EXPECT_FALSE(again.live);
  EXPECT_EQ(again.entries.size(), 2u);
}

TEST_F(VfsListTest, WithoutACatalogueEveryListingIsLiveAndNothingIsStored) {
  run(direct().write("a.txt", "a"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("docs")}, /*with_catalogue=*/false);
  for (int i = 0; i < 2; ++i) {
    Listing l = list(*vfs, "/docs/");
    EXPECT_TRUE(l.live);
    EXPECT_FALSE(l.totals || l.index_age);
    EXPECT_EQ(paths_of(l.entries), (std::vector<std::string>{"/docs/a.txt"}));
  }
  EXPECT_TRUE(catalogue().empty());
  EXPECT_EQ(raw->one("SELECT count(*) FROM namespaces"), "0");
}

TEST_F(VfsListTest, TheTrashNeverAppears) {
  s3::StorageClient c = direct();
  run(c.write("team/.jorvo-trash/17/a.txt", "a"));
  run(c.write("team/keep.txt", "k"));
  for (const Mode& m : MODES) {
    OperatorPool pool;
    pool.TEST_configure([m](s3::ClientConfig& cfg) { cfg.capabilities.list_start_after = m.start_after; });
    std::shared_ptr<Vfs> vfs = Vfs::create({mount("docs", "team")}, std::move(pool), db);
    for (bool fresh : {true, false}) {
      Listing l = list(*vfs, "/docs/", fresh);
      EXPECT_EQ(paths_of(l.entries), (std::vector<std::string>{"/docs/keep.txt"})) << m.name;
      EXPECT_FALSE(l.totals && !l.totals->children.empty()) << m.name;
    }
  }
  EXPECT_EQ(raw->one("SELECT count(*) FROM objects WHERE name LIKE '%jorvo-trash%'"), "0");
  EXPECT_EQ(raw->one("SELECT count(*) FROM dirs WHERE path LIKE '%jorvo-trash%'"), "0");
}

TEST_F(VfsListTest, AFailedSaveFailsTheCall) {
  run(direct().write("a.txt", "a"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("docs")});
  raw->exec("CREATE TRIGGER refuse BEFORE INSERT ON dirs BEGIN SELECT RAISE(ABORT, 'no new folders'); END");
  try {
    list(*vfs, "/docs/");
    ADD_FAILURE() << "the listing was returned although it was not stored";
  } catch (const Error& e) {
    EXPECT_TRUE(e.has<db::SqliteError>()) << e.text();
    EXPECT_TRUE(contains(e.text(), "no new folders")) << e.text();
  }
  raw->exec("DROP TRIGGER refuse");
  EXPECT_TRUE(catalogue().empty());
  EXPECT_TRUE(list(*vfs, "/docs/").live);  // nothing was stored, so live again
}

// A page that says more follows but gives no way to ask for it is a broken
// answer, not the end: storing it would delete the rows it left out.
TEST_F(VfsListTest, ATruncatedPageWithoutAContinuationFailsAndKeepsTheStoredListing) {
  s3::StorageClient c = direct();
  run(c.write("s/one.txt", "1"));
  run(c.write("s/two.txt", "22"));
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>" + bucket + "</Name><Prefix>s/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>"
      "<Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>"
      "<Contents><Key>s/one.txt</Key><Size>1</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
      "<ETag>&quot;x&quot;</ETag></Contents></ListBucketResult>";
  for (const Mode& m : MODES) {
    OperatorPool pool;
    pool.TEST_configure([m](s3::ClientConfig& cfg) {
      cfg.layers = s3::test::quick_layers();
      cfg.capabilities.list_start_after = m.start_after;
    });
    std::shared_ptr<Vfs> vfs = Vfs::create({mount("docs")}, std::move(pool), db);
    ASSERT_EQ(list(*vfs, "/docs/s", /*fresh=*/true).entries.size(), 2u) << m.name;
    const std::vector<std::string> stored = catalogue();

    proxy->inject("GET", "list-type", 200, page);
    try {
      list(*vfs, "/docs/s", /*fresh=*/true);
      ADD_FAILURE() << m.name << ": a truncated page ended the listing";
    } catch (const Error& e) {
      const s3::StorageError* s = s3::storage_error(e);
      ASSERT_NE(s, nullptr) << m.name << ": " << e.text();
      EXPECT_EQ(s->kind(), Kind::Unexpected) << m.name << ": " << e.text();
    }
    EXPECT_EQ(catalogue(), stored) << m.name;
    EXPECT_EQ(list(*vfs, "/docs/s").entries.size(), 2u) << m.name;
    proxy->reset();
  }
}

TEST_F(VfsListTest, MissingFoldersLeaveTheCatalogueAlone) {
  s3::StorageClient c = direct();
  run(c.write("f.txt", "ff"));
  run(c.create_dir("marker/"));
  run(c.write("gone/x.txt", "xxx"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("docs")});

  // A fresh catalogue: a mistyped path creates nothing at all.
  EXPECT_TRUE(list(*vfs, "/docs/nope").entries.empty());
  EXPECT_EQ(raw->one("SELECT count(*) FROM namespaces"), "0");

  list(*vfs, "/docs/");
  list(*vfs, "/docs/gone");
  const std::vector<std::string> known = catalogue();
  ASSERT_EQ(known.front(), "|listed|5|2|2");  // the root: f.txt, gone/x.txt; gone/, marker/
  for (const char* path : {"/docs/nope", "/docs/f.txt", "/docs/gone/x.txt", "/docs/no/such/deep"}) {
    for (bool fresh : {false, true}) {
      Listing l = list(*vfs, path, fresh);
      EXPECT_TRUE(l.entries.empty()) << path;
      EXPECT_TRUE(l.live) << path;
      EXPECT_EQ(catalogue(), known) << path << (fresh ? " fresh" : "");
    }
  }

  // A folder that exists as its marker alone is stored, empty.
  EXPECT_TRUE(list(*vfs, "/docs/marker").entries.empty());
  EXPECT_NE(listed_at("marker/"), "NULL");
  EXPECT_FALSE(list(*vfs, "/docs/marker").live);

  // A stored folder emptied elsewhere is emptied in the catalogue too.
  run(c.remove("gone/x.txt"));
  EXPECT_TRUE(list(*vfs, "/docs/gone", /*fresh=*/true).entries.empty());
  EXPECT_EQ(raw->one("SELECT count(*) FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.path = 'gone/'"), "0");
  EXPECT_EQ(raw->one("SELECT bytes || '|' || files FROM dirs WHERE path = ''"), "2|1");
}

// A stored folder's page is read from the catalogue by itself; it must be
// the page that sorting the whole stored listing gives. The names trap the
// order of paths, where a folder's "/" counts; some make no workspace path.
TEST_F(VfsListTest, AStoredPageIsThePageOfTheWholeStoredListing) {
  Mount docs = mount("docs", "team");
  const std::string folder = "team/s/";
  std::vector<storage::Entry> entries;
  std::int64_t size = 0;
  for (std::string name : {"a.txt", "a/", "a-b/", "a0", "a", "a b/", "a-", "b/", "a.txt/", "\u00e9.txt",
                           "\u00e9/", "e\u0301.txt", "x\\y", "x", "~", "\U0001F600"}) {
    storage::Entry e;
    e.is_dir = name.ends_with('/');
    e.path = SharedStr(folder + name);
    if (e.is_dir) name.pop_back();
    e.name = SharedStr(name);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(++size);
    e.modified = e.is_dir ? std::nullopt : std::optional<std::int64_t>(1000 + size);
    if (!e.is_dir) e.etag.emplace("\"" + name + "\"");
    entries.push_back(std::move(e));
  }
  std::string ns_key = docs.namespace_key();
  // Rows below the folder too: a child folder's own listing, and a folder
  // the catalogue knows that the folder's listing does not hold.
  auto below = [](const std::string& path, std::uint64_t size) {
    storage::Entry e;
    e.is_dir = path.ends_with('/');
    e.path = SharedStr(path);
    e.name = SharedStr(std::string(storage::last_segment(path)));
    e.size = size;
    return e;
  };
  run(db->write([ns_key, folder, entries, below](db::Conn& c) {
    std::int64_t ns = store::namespace_id(c, ns_key);
    std::int64_t now = format::unix_now();
    store::save_listing(c, ns, folder, entries, now);
    store::save_listing(c, ns, folder + "a/", {below(folder + "a/deep/", 0), below(folder + "a/f", 7)}, now);
    store::save_listing(c, ns, folder + "a/deep/", {below(folder + "a/deep/g", 9)}, now);
  }));
  raw->exec("INSERT INTO dirs (ns, path, last_used, bytes, files) SELECT ns, 'team/s/q/', 0, 11, 1 FROM dirs"
            " WHERE path = 'team/s/'");
  std::shared_ptr<Vfs> vfs = workspace_with({docs});

  // Entries, next cursor and totals as text, to compare both ways whole.
  auto shown = [](const Listing& l) {
    std::vector<std::string> out;
    for (const storage::Entry& e : l.entries) {
      out.push_back(e.path.str() + "|" + e.name.str() + "|" + std::to_string(e.is_dir) + "|" +
                    std::to_string(e.size) + "|" + std::to_string(e.modified.value_or(-1)) + "|" +
                    (e.etag ? e.etag->str() : "-"));
    }
    out.push_back("next " + l.next.value_or("-"));
    EXPECT_FALSE(l.live);
    EXPECT_TRUE(l.index_age);
    if (l.totals) {
      std::vector<std::string> children;
      for (const auto& [path, t] : l.totals->children) {
        children.push_back(path + " " + std::to_string(t.bytes) + "/" + std::to_string(t.files));
      }
      std::sort(children.begin(), children.end());
      out.push_back("total " + std::to_string(l.totals->total.bytes) + "/" + std::to_string(l.totals->total.files));
      out.insert(out.end(), children.begin(), children.end());
    }
    return out;
  };
  auto whole = [&](const std::optional<std::string>& after, std::size_t limit) {
    std::optional<store::StoredListing> stored = run(db->read([ns_key, folder](db::Conn& c) {
      return store::load_listing(c, *store::find_namespace(c, ns_key), folder);
    }));
    return run(vfs->listing_page(docs, folder, stored->entries, 0, after, limit, /*live=*/false));
  };

  const std::optional<std::string> cursors[] = {
      std::nullopt, "/", "/docs/", "/docs/s", "/docs/s/", "/docs/s/a", "/docs/s/a-", "/docs/s/a ",
      "/docs/s/a.txt", "/docs/s/a/", "/docs/s/a/zz", "/docs/s/a-b/", "/docs/s/a0", "/docs/s/\u00e9",
      "/docs/s/~~", "/docs/s/\xff", "/docs/r/z", "/docs/t", "/e"};
  for (std::size_t limit : {1, 2, 3, 100}) {
    for (const std::optional<std::string>& after : cursors) {
      std::string label = after.value_or("(none)") + " limit " + std::to_string(limit);
      EXPECT_EQ(shown(list(*vfs, "/docs/s", false, after, limit)), shown(whole(after, limit))) << label;
    }
    // Paging through: every entry once, in order.
    std::vector<std::string> paged;
    std::optional<std::string> after;
    do {
      Listing l = list(*vfs, "/docs/s", false, after, limit);
      for (const storage::Entry& e : l.entries) paged.push_back(e.path.str());
      after = l.next;
    } while (after);
    EXPECT_EQ(paged, paths_of(whole(std::nullopt, 100).entries)) << limit;
  }
  EXPECT_EQ(paths_of(whole(std::nullopt, 100).entries).size(), 14u);
}

// A decomposed (NFD) key would compose into the path of another object, its
// composed twin, or of none at all: it makes no workspace path, so no
// listing shows it, and a live scan names it rather than show the twin.
TEST_F(VfsListTest, ADecomposedKeyNeverStandsForItsComposedTwin) {
  const std::string nfd = "cafe\u0301.txt";
  const std::string nfc = "caf\u00e9.txt";
  s3::StorageClient c = direct();
  run(c.write("alone/" + nfd, "decomposed"));
  run(c.write("pair/" + nfd, "decomposed"));
  run(c.write("pair/" + nfc, "composed"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("docs")});

  struct Case {
    std::string folder;
    std::vector<std::string> shown;
  };
  const Case cases[] = {{"/docs/alone/", {}}, {"/docs/pair/", {"/docs/pair/" + nfc}}};
  for (const Case& k : cases) {
    VPath folder = VPath::parse(k.folder);
    for (bool fresh : {true, false}) {
      EXPECT_EQ(paths_of(list(*vfs, k.folder, fresh).entries), k.shown) << k.folder << fresh;
    }
    for (const std::string& p : k.shown) EXPECT_EQ(run(vfs->read(VPath::parse(p))), "composed") << p;
    // The stored listings are taken for a complete index, which the
    // catalogue route of a scan needs.
    raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(format::unix_now()));
    Listing indexed = run(vfs->scan(folder, std::nullopt, 10, /*live=*/false));
    EXPECT_EQ(paths_of(indexed.entries), k.shown) << k.folder;
    Listing globbed = run(vfs->glob(folder, "*", std::nullopt, 10));
    EXPECT_EQ(paths_of(globbed.entries), k.shown) << k.folder;

    // A folder is deleted by deleting what a live scan of it finds: the scan
    // leaves the key out as well, and names it, so that the deletion can
    // refuse rather than leave it behind.
    Listing live = run(vfs->scan(folder, std::nullopt, 10, /*live=*/true));
    EXPECT_EQ(paths_of(live.entries), k.shown) << k.folder;
    EXPECT_EQ(live.unnamed, k.folder.substr(std::strlen("/docs/")) + nfd) << k.folder;
  }
  EXPECT_EQ(run(c.read("pair/" + nfc)), "composed");
  EXPECT_EQ(run(c.read("pair/" + nfd)), "decomposed");
  EXPECT_EQ(run(c.read("alone/" + nfd)), "decomposed");
}

// 100,000 keys on the fast listing server, which moto could not serve in
// reasonable time.
TEST_F(VfsListTest, LiveListingsStopPastOneHundredThousandEntries) {
  testing::ListServerOptions o;
  o.generate = {"flat:100000@exact/", "flat:100001@over/", "flat:100000@trash/"};
  o.objects = {{"trash/.jorvo-trash/1/old.txt", 1}, {"trash/.jorvo-trash/2/old.txt", 1}};
  testing::ListServer server(o);
  std::vector<Mount> mounts;
  for (const char* name : {"exact", "over", "trash"}) {
    mounts.push_back(Mount{name, profile_for(server.endpoint(), server.bucket()), "", name, MountMode::Read});
  }
  std::shared_ptr<Vfs> vfs = workspace_with(std::move(mounts));

  Listing exact = list(*vfs, "/exact/", false, std::nullopt, 3);
  EXPECT_EQ(paths_of(exact.entries),
            (std::vector<std::string>{"/exact/file-00000", "/exact/file-00001", "/exact/file-00002"}));
  EXPECT_EQ(exact.next, "/exact/file-00002");
  EXPECT_EQ(raw->one("SELECT files FROM dirs WHERE path = 'exact/'"), "100000");

  // 100,001 entries fail, also when one of them is the trash folder, which
  // would not have been shown.
  for (const char* path : {"/over/", "/trash/"}) {
    try {
      list(*vfs, path);
      ADD_FAILURE() << path << " listed past the bound";
    } catch (const Error& e) {
      EXPECT_TRUE(is_vfs(e, VfsError::Kind::LimitReached)) << e.text();
    }
  }
  EXPECT_EQ(raw->one("SELECT count(*) FROM dirs WHERE path IN ('over/', 'trash/')"), "0");
}

}  // namespace
}  // namespace wexa::vfs::test
