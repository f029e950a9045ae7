// Subtree scans and globs through the Vfs: the catalogue route on a real
// catalogue under a temporary HOME, the live route on moto through the fault
// proxy and, for the bound of 100,000 listed items, the fast listing server.
#include <gtest/gtest.h>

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

std::vector<std::string> paths_of(const Listing& l) {
  std::vector<std::string> out;
  for (const storage::Entry& e : l.entries) out.push_back(e.path.str());
  return out;
}

using Paths = std::vector<std::string>;

// The error `task` fails with; fails the test when it succeeds.
template <class T>
Error failure_of(awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "the call succeeded";
  return Error("succeeded");
}

struct Route {
  const char* name;
  bool live;
};
const Route ROUTES[] = {{"catalogue", false}, {"live", true}};

class ScanTest : public CatalogueOpsTest {
 protected:
  // Writes `keys` to the bucket (a key ending in "/" as a folder marker) and
  // records them in the catalogue under `mount`'s namespace as its complete
  // index, which the catalogue route needs.
  void put(const Mount& mount, const std::vector<std::string>& keys) {
    s3::StorageClient c = direct();
    for (const std::string& k : keys) {
      if (k.ends_with('/')) {
        run(c.create_dir(k));
      } else {
        run(c.write(k, "x"));
      }
    }
    record(mount, keys);
    raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(format::unix_now()));
  }

  void record(const Mount& mount, const std::vector<std::string>& keys) {
    std::string ns_key = mount.namespace_key();
    runtime::io(db->write([ns_key, keys](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, ns_key);
      for (const std::string& k : keys) {
        if (k.ends_with('/')) {
          store::record_folder(c, ns, k, 1000);
        } else {
          store::record_files(c, ns, {store::WrittenFile{k, 1, 1000}}, 1000);
        }
      }
    }));
  }

  static Listing scan(const Vfs& vfs, const std::string& path, bool live,
                      std::optional<std::string> after = std::nullopt, std::size_t limit = 1000) {
    return run(vfs.scan(VPath::parse(path), std::move(after), limit, live));
  }
  static Listing glob(const Vfs& vfs, const std::string& scope, const std::string& pattern,
                      std::optional<std::string> after = std::nullopt, std::size_t limit = 1000) {
    return run(vfs.glob(VPath::parse(scope), pattern, std::move(after), limit));
  }

};

TEST_F(ScanTest, BothRoutesListTheSubtreeButNeverTheFolderItself) {
  Mount m = mount("m");
  put(m, {"docs/", "docs/a.txt", "docs/sub/", "docs/sub/b.txt", "docs/.jorvo-trash/1/old.txt", "docsx/",
          "docsx/c.txt", "top.txt"});
  std::shared_ptr<Vfs> vfs = workspace_with({m});
  for (const Route& r : ROUTES) {
    for (const char* path : {"/m/docs", "/m/docs/"}) {
      Listing l = scan(*vfs, path, r.live);
      EXPECT_EQ(paths_of(l), (Paths{"/m/docs/a.txt", "/m/docs/sub/", "/m/docs/sub/b.txt"})) << r.name << " " << path;
      EXPECT_EQ(l.live, r.live) << r.name;
      EXPECT_FALSE(l.next) << r.name;
      EXPECT_EQ(l.index_age.has_value(), !r.live) << r.name;  // the index's age on the catalogue route
      ASSERT_TRUE(l.totals) << r.name;      // the catalogue knows the namespace either way
    }
    EXPECT_EQ(paths_of(scan(*vfs, "/m/docs/a.txt", r.live)), Paths{}) << r.name;  // scanned as a folder
    EXPECT_EQ(scan(*vfs, "/m", r.live).entries.size(), 7u) << r.name;  // the trash alone left out
  }
  Listing sub = scan(*vfs, "/m/docs/sub", /*live=*/false);
  ASSERT_EQ(sub.entries.size(), 1u);
  EXPECT_EQ(sub.entries[0].name, "b.txt");
  EXPECT_EQ(sub.entries[0].size, 1u);
  EXPECT_EQ(sub.entries[0].modified, 1000);
  EXPECT_FALSE(sub.entries[0].is_dir);

  std::int64_t before = format::unix_now();
  raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(before - 100));
  Listing aged = scan(*vfs, "/m/docs", /*live=*/false);
  ASSERT_TRUE(aged.index_age);
  EXPECT_GE(*aged.index_age, 100);
  EXPECT_LE(*aged.index_age, format::unix_now() - before + 100);
}

TEST_F(ScanTest, ANamespaceTheCatalogueDoesNotKnowIsScannedLive) {
  run(direct().write("a/one.txt", "1"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("m")});
  Listing l = scan(*vfs, "/m/a", /*live=*/false);
  EXPECT_TRUE(l.live);
  EXPECT_EQ(paths_of(l), Paths{"/m/a/one.txt"});
  EXPECT_FALSE(l.totals);
  EXPECT_EQ(raw->one("SELECT count(*) FROM namespaces"), "0");  // a scan records nothing
}

TEST_F(ScanTest, PagesResumeAfterTheCursor) {
  Mount m = mount("m", "p");
  put(m, {"p/a", "p/b", "p/c", "p/d"});
  std::shared_ptr<Vfs> vfs = workspace_with({m});
  for (const Route& r : ROUTES) {
    Listing first = scan(*vfs, "/m", r.live, std::nullopt, 2);
    EXPECT_EQ(paths_of(first), (Paths{"/m/a", "/m/b"})) << r.name;
    EXPECT_EQ(first.next, "/m/b") << r.name;
    Listing rest = scan(*vfs, "/m", r.live, first.next, 2);
    EXPECT_EQ(paths_of(rest), (Paths{"/m/c", "/m/d"})) << r.name;
    EXPECT_FALSE(rest.next) << r.name;
    EXPECT_EQ(paths_of(scan(*vfs, "/m", r.live, "/m/bb", 10)), (Paths{"/m/c", "/m/d"})) << r.name;
    EXPECT_EQ(failure_of(vfs->scan(VPath::parse("/m"), std::nullopt, 0, r.live)).text(), "limit must be positive")
        << r.name;
  }
  // Live, a cursor is only text: another mount's path sorts before or after.
  EXPECT_EQ(paths_of(scan(*vfs, "/m", true, "/other/x")), Paths{});
  EXPECT_EQ(paths_of(scan(*vfs, "/m", true, "/a/x")).size(), 4u);
  // The catalogue turns it into a key of this mount first.
  EXPECT_TRUE(is_vfs(failure_of(vfs->scan(VPath::parse("/m"), "/other/x", 2, false)),
                     VfsError::Kind::OutsideWorkspace));
  EXPECT_TRUE(is_vfs(failure_of(vfs->scan(VPath::parse("/m"), "m/a", 2, false)), VfsError::Kind::InvalidPath));
  EXPECT_TRUE(is_vfs(failure_of(vfs->scan(VPath::parse("/nope"), std::nullopt, 2, false)),
                     VfsError::Kind::OutsideWorkspace));
}

// 100,000 keys and more on the fast listing server, which moto could not
// serve in reasonable time.
TEST_F(ScanTest, LiveScansStopPastOneHundredThousandListedItems) {
  testing::ListServerOptions o;
  o.generate = {"flat:100000@exact/", "flat:50000@half/", "flat:50000@half/.jorvo-trash/1/",
                "flat:50000@over/", "flat:50001@over/.jorvo-trash/1/", "flat:100000@marked/"};
  o.objects = {{"marked/", 0}};  // the scanned folder's own marker is a listed item too
  testing::ListServer server(o);
  std::vector<Mount> mounts;
  for (const char* name : {"exact", "half", "over", "marked"}) {
    mounts.push_back(Mount{name, profile_for(server.endpoint(), server.bucket()), "", name, MountMode::Read});
  }
  std::shared_ptr<Vfs> vfs = workspace_with(std::move(mounts));

  Listing exact = scan(*vfs, "/exact", true, std::nullopt, 2);
  EXPECT_EQ(paths_of(exact), (Paths{"/exact/file-00000", "/exact/file-00001"}));
  EXPECT_EQ(exact.next, "/exact/file-00001");
  // Exactly the bound, half of it trash: allowed, and the trash never shown.
  Listing half = scan(*vfs, "/half", true, "/half/file-49997", 5);
  EXPECT_EQ(paths_of(half), (Paths{"/half/file-49998", "/half/file-49999"}));
  EXPECT_FALSE(half.next);
  // One more, and most of them trash that would not have been shown.
  EXPECT_TRUE(is_vfs(failure_of(vfs->scan(VPath::parse("/over"), std::nullopt, 5, true)),
                     VfsError::Kind::LimitReached));
  // The marker is never shown, but it is listed: one item past the bound.
  EXPECT_TRUE(is_vfs(failure_of(vfs->scan(VPath::parse("/marked"), std::nullopt, 5, true)),
                     VfsError::Kind::LimitReached));
}

// Folder listings hide the storage-root cache folder; a scan lists exactly
// what storage holds below the folder, so that a removal counts and deletes
// what is really there.
TEST_F(ScanTest, LiveScansListTheStorageRootCacheFolder) {
  s3::StorageClient c = direct();
  run(c.create_dir(".jorvo-cache/"));
  run(c.write(".jorvo-cache/thumbs/a.bin", "x"));
  run(c.write("top.txt", "x"));
  std::shared_ptr<Vfs> vfs = workspace_with({mount("m")});
  EXPECT_EQ(paths_of(scan(*vfs, "/m/.jorvo-cache/", /*live=*/true)), Paths{"/m/.jorvo-cache/thumbs/a.bin"});
  EXPECT_EQ(paths_of(scan(*vfs, "/m", /*live=*/true)),
            (Paths{"/m/.jorvo-cache/", "/m/.jorvo-cache/thumbs/a.bin", "/m/top.txt"}));
}

TEST_F(ScanTest, GlobMatchesWorkspacePathsBelowTheScope) {
  const std::vector<std::string> keys = {"docs/a.md", "docs/xy.md", "docs/a.txt", "docs/sub/b.md",
                                         "docs/.jorvo-trash/1/t.md", "docsy/z.md", "top.md"};
  struct Case {
    std::string scope, pattern;
    Paths want;
  };
  const Case cases[] = {
      {"/m", "/m/docs/*.md", {"/m/docs/a.md", "/m/docs/xy.md"}},
      {"/m", "/m/docs/**.md", {"/m/docs/a.md", "/m/docs/sub/b.md", "/m/docs/xy.md"}},
      {"/m", "/m/docs/**/*.md", {"/m/docs/a.md", "/m/docs/sub/b.md", "/m/docs/xy.md"}},
      {"/m", "/m/docs/?.md", {"/m/docs/a.md"}},
      {"/m/docs/", "*.md", {"/m/docs/a.md", "/m/docs/xy.md"}},
      {"/m/docs", "**", {"/m/docs/a.md", "/m/docs/a.txt", "/m/docs/sub/", "/m/docs/sub/b.md", "/m/docs/xy.md"}},
      {"/m", "**.md", {"/m/docs/a.md", "/m/docs/sub/b.md", "/m/docs/xy.md", "/m/docsy/z.md", "/m/top.md"}},
      {"/m", "/m/*", {"/m/top.md"}},  // "*" never matches a folder's final "/"
      {"/m", "/m/*/", {"/m/docs/", "/m/docsy/"}},
      {"/m", "/m/docs/a.md", {"/m/docs/a.md"}},
      {"/m", "/m/docs/a**/.md", {"/m/docs/a.md"}},  // "**/" matching nothing takes its "/" along
      {"/m/docs/sub", "/m/**", {"/m/docs/sub/b.md"}},  // the scope bounds an absolute pattern
      {"/m", "/other/**", {}},
  };
  // Once on the whole bucket, once below a prefix with look-alikes outside it.
  for (const char* prefix : {"", "team/"}) {
    Mount m = mount("m", prefix);
    m.bucket = std::string("glob") + (*prefix ? "-team" : "-root");  // a namespace of its own
    std::vector<std::string> recorded;
    for (const std::string& k : keys) recorded.push_back(prefix + k);
    if (*prefix) recorded.insert(recorded.end(), {"docs/a.md", "teamx/a.md"});
    record(m, recorded);
    std::shared_ptr<Vfs> vfs = workspace_with({m});
    for (const Case& c : cases) {
      Listing l = glob(*vfs, c.scope, c.pattern);
      EXPECT_EQ(paths_of(l), c.want) << "prefix '" << prefix << "' " << c.scope << " " << c.pattern;
      EXPECT_FALSE(l.live);
      EXPECT_FALSE(l.index_age);
    }
  }
}

TEST_F(ScanTest, GlobDoubleStarNeverSwallowsPartOfASegment) {
  Mount m = mount("m");
  record(m, {"lib/mysrc/a.c", "lib/src/b.c", "src/c.c", "annual-report.pdf", "report.pdf", "x/report.pdf"});
  std::shared_ptr<Vfs> vfs = workspace_with({m});
  struct Case {
    std::string pattern;
    Paths want;
  };
  const Case cases[] = {
      {"/m/**/src/*.c", {"/m/lib/src/b.c", "/m/src/c.c"}},
      {"/m/**/report.pdf", {"/m/report.pdf", "/m/x/report.pdf"}},
      {"/m/l**/a.c", {"/m/lib/mysrc/a.c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of(glob(*vfs, "/m", c.pattern)), c.want) << c.pattern;
}

TEST_F(ScanTest, GlobPagesAndItsFailures) {
  Mount m = mount("m");
  record(m, {"docs/a.md", "docs/sub/b.md", "docs/xy.md", "docsy/z.md", "top.md"});
  std::shared_ptr<Vfs> vfs = workspace_with({m});
  Listing one = glob(*vfs, "/m", "**.md", std::nullopt, 2);
  EXPECT_EQ(paths_of(one), (Paths{"/m/docs/a.md", "/m/docs/sub/b.md"}));
  EXPECT_EQ(one.next, "/m/docs/sub/b.md");
  Listing two = glob(*vfs, "/m", "**.md", one.next, 2);
  EXPECT_EQ(paths_of(two), (Paths{"/m/docs/xy.md", "/m/docsy/z.md"}));
  Listing three = glob(*vfs, "/m", "**.md", two.next, 2);
  EXPECT_EQ(paths_of(three), Paths{"/m/top.md"});
  EXPECT_FALSE(three.next);

  std::int64_t before = format::unix_now();
  raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(before - 7));
  std::optional<std::int64_t> age = glob(*vfs, "/m", "**").index_age;
  ASSERT_TRUE(age);
  EXPECT_GE(*age, 7);
  EXPECT_LE(*age, format::unix_now() - before + 7);

  EXPECT_EQ(failure_of(vfs->glob(VPath::parse("/m"), "**", std::nullopt, 0)).text(), "limit must be positive");
  EXPECT_TRUE(is_vfs(failure_of(vfs->glob(VPath::parse("/"), "**", std::nullopt, 5)),
                     VfsError::Kind::OutsideWorkspace));

  // A namespace the catalogue never saw: an empty page, not an error.
  Mount unseen = mount("u");
  unseen.bucket = "never-recorded";
  std::shared_ptr<Vfs> other = workspace_with({unseen});
  Listing empty = glob(*other, "/u", "**");
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.next || empty.index_age || empty.totals);

  // Without a catalogue there is nothing to glob.
  std::shared_ptr<Vfs> bare = workspace_with({m}, /*with_catalogue=*/false);
  Error e = failure_of(bare->glob(VPath::parse("/m"), "**", std::nullopt, 5));
  EXPECT_TRUE(is_vfs(e, VfsError::Kind::IndexUnavailable)) << e.text();
  EXPECT_EQ(e.text(), "index unavailable; open Wexa to index this mount");
}

}  // namespace
}  // namespace wexa::vfs::test
