// The trash: stamps, keys, receipts and the copies themselves against moto.
#include "wexa/vfs/trash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "ops_fixture.h"

namespace wexa::vfs::test {
namespace {

// take_stamp_at returns the reading when it is past the last stamp, and otherwise the last stamp
// plus one, storing what it returns. That gives t, then t + 1 for the same reading, t + 2 for a
// reading a second behind, and t + 10 once the reading passes t + 2.
TEST(TrashStampTest, StampsOnlyGrowWhateverTheClockDoes) {
  // A reading well past every stamp so far, so the rule alone decides.
  const std::uint64_t t = trash::LAST_STAMP.load() + 1000;
  EXPECT_EQ(trash::take_stamp_at(t), t);
  EXPECT_EQ(trash::take_stamp_at(t), t + 1);         // the same millisecond
  EXPECT_EQ(trash::take_stamp_at(t - 1000), t + 2);  // the clock stepped back a second
  EXPECT_EQ(trash::take_stamp_at(t + 10), t + 10);   // and forward again
  EXPECT_EQ(trash::LAST_STAMP.load(), t + 10);
  EXPECT_GT(trash::take_stamp(), t + 10);
}

TEST(TrashStampTest, ConcurrentStampsAreUniqueAndIncreasing) {
  const int threads = 8, per_thread = 20000;
  std::vector<std::vector<std::uint64_t>> taken(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&taken, i] {
      for (int k = 0; k < per_thread; ++k) taken[i].push_back(trash::take_stamp());
    });
  }
  for (std::thread& t : pool) t.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : taken) {
    // is_sorted with less_equal passes only when no stamp is less than or equal to the one before
    // it, so each thread's stamps must strictly increase.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end(), std::less_equal<>())) << "not strictly increasing";
    all.insert(mine.begin(), mine.end());
  }
  // 160,000 distinct values in the set means no two stamps were the same, across threads too.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  // Far more stamps than milliseconds went by, so most were raised past the clock.
  EXPECT_EQ(*all.rbegin(), trash::LAST_STAMP.load());
}

// Only a whole segment equal to ".jorvo-trash" counts, wherever it sits; doubled slashes do not
// hide it, and names that merely start or end with it do not match.
TEST(TrashNameTest, IsTrashMatchesWholeSegmentsOnly) {
  struct Case {
    std::string_view path;
    bool want;
  };
  for (const Case& c : {Case{"team/.jorvo-trash/1/a", true}, Case{"team/.jorvo-trash", true},
                        Case{".jorvo-trash/", true}, Case{"a//.jorvo-trash//b", true},
                        Case{"team/x.jorvo-trash/a", false}, Case{"team/.jorvo-trashy", false},
                        Case{"team/.jorvo-trash2/a", false}, Case{"", false}, Case{"/", false}}) {
    EXPECT_EQ(trash::is_trash(c.path), c.want) << c.path;
  }
}

class TrashTest : public OpsTest {
 protected:
  // The stamp in `key`, which must look like "<prefix>.jorvo-trash/<stamp>/<rest>".
  static std::uint64_t stamp_of(const std::string& key, const std::string& prefix, const std::string& rest) {
    std::smatch m;
    std::regex shape(std::regex_replace(prefix, std::regex(R"([.])"), R"(\.)") +
                     R"(\.jorvo-trash/([1-9][0-9]*)/)" + rest);
    EXPECT_TRUE(std::regex_match(key, m, shape)) << key;
    return m.empty() ? 0 : std::stoull(m[1]);
  }
};

TEST_F(TrashTest, CopiesGoBelowThePrefixUnderAStampOfTheirOwn) {
  struct Case {
    std::string configured_prefix;
    std::string key;
    std::string prefix;  // normalised
    std::string relative;
  };
  const Case cases[] = {
      {"team/", "team/a.txt", "team/", "a.txt"},
      {"  /team//  ", "team/docs/a.txt", "team/", "docs/a.txt"},
      {"", "a/b.txt", "", "a/b.txt"},
  };
  s3::Capabilities no_copy;
  no_copy.copy = false;
  s3::StorageClient c = direct();
  // Each case runs with the server-side copy and again with copy turned off, so the streamed route
  // is checked too.
  for (bool server_side : {true, false}) {
    for (const Case& k : cases) {
      std::string where = "'" + k.configured_prefix + "' " + k.key + (server_side ? "" : ", streamed");
      Mount m = mount("m", k.configured_prefix);
      std::shared_ptr<Vfs> vfs = workspace({m}, server_side ? s3::Capabilities{} : no_copy);
      Resolved r = vfs->resolve(VPath::parse("/m/" + k.relative), true, true);
      ASSERT_EQ(r.key, k.key) << where;
      run(c.write(k.key, "content of " + k.key));
      // Read before the call, so the copy's stamp must be a new one taken during it.
      std::uint64_t before = trash::LAST_STAMP.load();
      std::string trashed = run(vfs->trash(*r.mount, r.client, r.key));
      std::uint64_t stamp = stamp_of(trashed, k.prefix, k.relative);
      EXPECT_GT(stamp, before) << where;
      EXPECT_EQ(run(c.read(trashed)), "content of " + k.key) << where;
      EXPECT_EQ(run(c.read(k.key)), "content of " + k.key) << where;  // the source stays
      // trash_path maps the stored key back to its path under the mount's own trash folder.
      EXPECT_EQ(vfs->trash_path(*r.mount, trashed),
                "/m/.jorvo-trash/" + std::to_string(stamp) + "/" + k.relative)
          << where;
    }
  }
}

TEST_F(TrashTest, AFolderMarkerGetsAMarkerAndNoCopy) {
  run(direct().create_dir("team/dir/"));
  std::shared_ptr<Vfs> vfs = workspace({mount("m", "team/")});
  Resolved r = vfs->resolve(VPath::parse("/m/dir/"), true, true);
  proxy->reset();
  // A folder marker becomes a single PUT of a new marker below the prefix's trash folder; nothing
  // is read or copied.
  std::string trashed = run(vfs->trash(*r.mount, r.client, r.key));
  // The returned stamp is unused; this call checks only the key's shape.
  stamp_of(trashed, "team/", "dir/");
  std::vector<Seen> log = proxy->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_TRUE(contains(log[0].target, "/team/.jorvo-trash/")) << log[0].target;
  s3::ObjectMetadata marker = run(direct().stat(trashed));
  EXPECT_TRUE(marker.is_dir);
  EXPECT_EQ(marker.content_length, 0u);
}

TEST_F(TrashTest, KeysOutsideThePrefix) {
  std::shared_ptr<Vfs> vfs = workspace({mount("m", "team/")});
  const Mount& m = *vfs->find_mount("m");
  std::uint64_t before = trash::LAST_STAMP.load();
  try {
    // A key outside the mount's prefix is refused before a stamp is taken or any request is sent.
    run(vfs->trash(m, vfs->pool().get(m), "other/a.txt"));
    FAIL() << "trashed a key outside the prefix";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "outside prefix");
  }
  EXPECT_EQ(trash::LAST_STAMP.load(), before);  // no stamp taken
  EXPECT_EQ(proxy->stats().requests, 0);
  // For a key outside the prefix, trash_path gives the trash root instead of failing.
  EXPECT_EQ(vfs->trash_path(m, "other/.jorvo-trash/1/a.txt"), "/m/.jorvo-trash/");
  EXPECT_EQ(vfs->trash_path(m, "team/.jorvo-trash/7/a.txt"), "/m/.jorvo-trash/7/a.txt");
}

TEST_F(TrashTest, AFailedCopyUsesItsStampUp) {
  std::shared_ptr<Vfs> vfs = workspace({mount("m", "team/")});
  Resolved r = vfs->resolve(VPath::parse("/m/missing.txt"), true, true);
  std::uint64_t before = trash::LAST_STAMP.load();
  std::optional<s3::StorageError> e = storage_failure(vfs->trash(*r.mount, r.client, r.key));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::NotFound);
  // The stamp is taken before the copy fails on the missing source, and it stays used, so
  // LAST_STAMP moves on although nothing was trashed.
  EXPECT_GT(trash::LAST_STAMP.load(), before);
}

}  // namespace
}  // namespace wexa::vfs::test
