// Which route a subtree scan takes: the catalogue answers only for a
// namespace with a recorded complete index; a namespace the agent merely
// listed or wrote into is scanned live, since files put into the bucket by
// anything else are in no stored listing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalogue_support.h"
#include "ops_fixture.h"
#include "wexa/format.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs::test {
namespace {

using Paths = std::vector<std::string>;

Paths paths_of(const Listing& l) {
  Paths out;
  for (const storage::Entry& e : l.entries) out.push_back(e.path.str());
  return out;
}

class ScanRouteTest : public CatalogueOpsTest {
 protected:
  // Files written straight to the bucket, behind the agent's back.
  void fill_outside() {
    s3::StorageClient c = direct();
    for (const char* k : {"a/one.txt", "a/deep/two.txt", "top.txt"}) run(c.write(k, "x"));
  }
  static Listing scan(const Vfs& vfs, const std::string& path) {
    return run(vfs.scan(VPath::parse(path), std::nullopt, 1000, /*live=*/false));
  }
};

// Storage holds no folder markers here, so a live scan lists files alone.
const Paths EVERYTHING = {"/m/a/deep/two.txt", "/m/a/one.txt", "/m/top.txt"};

TEST_F(ScanRouteTest, WithoutARecordedIndexTheScanListsStorage) {
  struct Case {
    const char* name;
    std::function<void(const Vfs&)> touch;  // what the agent did before the scan
    Paths expected;
  };
  const Case cases[] = {
      {"nothing", [](const Vfs&) {}, EVERYTHING},
      {"one ls of the root", [](const Vfs& v) { run(v.list(VPath::parse("/m/"), std::nullopt, 100, false)); },
       EVERYTHING},
      {"one ls of a folder", [](const Vfs& v) { run(v.list(VPath::parse("/m/a/"), std::nullopt, 100, false)); },
       EVERYTHING},
      {"one write",
       [](const Vfs& v) { run(v.write_detailed(VPath::parse("/m/new.txt"), "n", Overwrite{})); },
       {"/m/a/deep/two.txt", "/m/a/one.txt", "/m/new.txt", "/m/top.txt"}},
  };
  for (const Case& c : cases) {
    bucket = testing::S3Server::unique_bucket("route");  // a namespace of its own for each case
    testing::S3Server::shared().create_bucket(bucket);
    fill_outside();
    std::shared_ptr<Vfs> vfs = workspace_with({mount("m")});
    c.touch(*vfs);
    Listing l = scan(*vfs, "/m/");
    EXPECT_TRUE(l.live) << c.name;
    EXPECT_EQ(paths_of(l), c.expected) << c.name;
    EXPECT_FALSE(l.index_age) << c.name;
  }
}

TEST_F(ScanRouteTest, ARecordedIndexIsScannedFromTheCatalogue) {
  fill_outside();
  std::shared_ptr<Vfs> vfs = workspace_with({mount("m")});
  run(vfs->list(VPath::parse("/m/"), std::nullopt, 100, false));  // stores the root alone
  const std::int64_t before = format::unix_now();
  raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(before - 100));

  Listing l = scan(*vfs, "/m/");
  EXPECT_FALSE(l.live);
  EXPECT_EQ(paths_of(l), (Paths{"/m/a/", "/m/top.txt"}));  // what the catalogue holds, nothing more
  ASSERT_TRUE(l.index_age);
  EXPECT_GE(*l.index_age, 100);
}

// Keys that make no workspace path are left out, as ls leaves them out, and
// paging goes on past them: a page cut short by them must still say that
// more follows.
TEST_F(ScanRouteTest, KeysWithoutAWorkspacePathAreLeftOutOnBothRoutes) {
  const Paths named = {"/m/a/one.txt", "/m/a/z.txt", "/m/top.txt"};
  for (const std::string& p : named) put_literal(moto, bucket, p.substr(3), "x");
  for (const char* bad : {"a/cafe\xCC\x81.txt", "a/../up.txt", "a//b.txt", "a/tab\there.txt", "a/./here.txt"}) {
    put_literal(moto, bucket, bad, "x");
  }
  std::shared_ptr<Vfs> vfs = workspace_with({mount("m")});
  // Every page of one entry, from the first to the last.
  auto walk = [&](const std::string& path, bool live) {
    Paths out;
    std::optional<std::string> after;
    for (int pages = 0; pages < 20; ++pages) {
      Listing l = run(vfs->scan(VPath::parse(path), after, 1, live));
      for (const storage::Entry& e : l.entries) out.push_back(e.path.str());
      if (!l.next) break;
      after = l.next;
    }
    return out;
  };
  EXPECT_EQ(walk("/m/", /*live=*/true), named);
  EXPECT_EQ(walk("/m/a/", /*live=*/true), (Paths{"/m/a/one.txt", "/m/a/z.txt"}));

  // The catalogue's rows, stored by two listings, as they came from storage.
  run(vfs->list(VPath::parse("/m/"), std::nullopt, 100, /*fresh=*/false));
  run(vfs->list(VPath::parse("/m/a/"), std::nullopt, 100, /*fresh=*/false));
  raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(format::unix_now()));
  EXPECT_EQ(walk("/m/", /*live=*/false), (Paths{"/m/a/", "/m/a/one.txt", "/m/a/z.txt", "/m/top.txt"}));
  EXPECT_EQ(walk("/m/a/", /*live=*/false), (Paths{"/m/a/one.txt", "/m/a/z.txt"}));
}

}  // namespace
}  // namespace wexa::vfs::test
