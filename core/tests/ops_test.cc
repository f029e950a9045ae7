// Stat and read of workspace paths against moto, through the fault proxy so
// that the requests each one makes are visible.
#include <gtest/gtest.h>

#include "ops_fixture.h"

namespace wexa::vfs::test {
namespace {

// Before each test, a direct client writes to moto a file and a folder marker, a key below "a.txt"
// so that "a.txt" exists only as a folder, and "ten.txt". The workspace then mounts "team/" as /m
// through the proxy.
class StatReadTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    s3::StorageClient c = direct();
    run(c.write("team/dir/a.txt", "hello"));
    run(c.create_dir("team/marker/"));
    run(c.write("team/a.txt/b", "below a file name"));
    // The etag moto gave "ten.txt" is kept, so a stat can be checked against it.
    file_etag = *run(c.write("team/ten.txt", "0123456789")).etag;
    vfs = workspace({mount("m", "team/")});
    // Empties the proxy's log, so each test sees only the requests its own calls make.
    proxy->reset();
  }

  std::string file_etag;
  std::shared_ptr<Vfs> vfs;
};

// A mount root is answered as an empty folder with no metadata, and an empty range as an empty
// string, so neither reaches storage.
TEST(StatReadNoStorageTest, MountRootsAndEmptyRangesAskNothing) {
  // Nothing listens on the endpoint: any request would fail these calls.
  Mount m{"m", profile_for("http://127.0.0.1:9", "bucket"), "", "team/", MountMode::Read};
  std::shared_ptr<Vfs> vfs = workspace({m});
  for (const char* root : {"/m", "/m/"}) {
    s3::ObjectMetadata meta = run(vfs->stat(VPath::parse(root)));
    EXPECT_TRUE(meta.is_dir) << root;
    EXPECT_EQ(meta.content_length, 0u) << root;
    EXPECT_FALSE(meta.etag || meta.content_type || meta.last_modified) << root;
  }
  EXPECT_EQ(run(vfs->read(VPath::parse("/m/a.txt"), ReadRange{7, 7})), "");
  try {
    // VPath() is the workspace root "/", which no mount covers.
    run(vfs->stat(VPath()));
    FAIL() << "stat of / succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(is_vfs(e, VfsError::Kind::OutsideWorkspace)) << e.text();
  }
}

TEST_F(StatReadTest, FilesMarkersAndImplicitFolders) {
  struct Case {
    std::string path;
    bool is_dir;
    std::uint64_t length;
    bool has_etag;  // the service's own metadata, not a made-up folder
    std::vector<std::string> requests;
  };
  const std::vector<std::string> stat_only = {"HEAD"};
  const std::vector<std::string> probed = {"HEAD", "GET"};
  // A file or a marker answers the HEAD itself. Without an object at the key, a GET follows the
  // HEAD. That GET finds keys below the path and makes the path an implicit folder with no etag or
  // date.
  const Case cases[] = {
      {"/m/ten.txt", false, 10, true, stat_only},
      {"/m/marker/", true, 0, true, stat_only},
      {"/m/dir", true, 0, false, probed},
      {"/m/dir/", true, 0, false, probed},
      {"/m/a.txt", true, 0, false, probed},  // a.txt is missing, a.txt/b is not
  };
  for (const Case& c : cases) {
    proxy->reset();
    s3::ObjectMetadata meta = run(vfs->stat(VPath::parse(c.path)));
    EXPECT_EQ(meta.is_dir, c.is_dir) << c.path;
    EXPECT_EQ(meta.content_length, c.length) << c.path;
    EXPECT_EQ(meta.etag.has_value(), c.has_etag) << c.path;
    EXPECT_EQ(meta.last_modified.has_value(), c.has_etag) << c.path;
    std::vector<std::string> methods;
    for (const Seen& s : proxy->requests()) methods.push_back(s.method);
    EXPECT_EQ(methods, c.requests) << c.path;
  }
  EXPECT_EQ(run(vfs->stat(VPath::parse("/m/ten.txt"))).etag, file_etag);
}

TEST_F(StatReadTest, AMissingKeyIsTheStatsNotFound) {
  // A path below a file, such as dir/a.txt/x, is not a folder, so it is not found.
  for (const char* path : {"/m/missing", "/m/missing/", "/m/dir/a.txt/x"}) {
    std::optional<s3::StorageError> e = storage_failure(vfs->stat(VPath::parse(path)));
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(e->kind(), Kind::NotFound) << path;
    EXPECT_EQ(e->operation(), "stat") << e->message();
  }
}

TEST_F(StatReadTest, ReadsWholeOrARange) {
  struct Case {
    std::optional<ReadRange> range;
    std::string want;
    std::string sent_range;  // "" for a whole read; "none" for no request
  };
  // The range's end is exclusive: {0, 4} is sent as bytes=0-3, and {9, 10} as bytes=9-9. An end
  // past the object's size is passed on as it stands, and the service returns what exists.
  const Case cases[] = {
      {std::nullopt, "0123456789", ""},
      {ReadRange{0, 4}, "0123", "bytes=0-3"},
      {ReadRange{9, 10}, "9", "bytes=9-9"},
      {ReadRange{5, 100}, "56789", "bytes=5-99"},  // past the end: the service's answer
      {ReadRange{7, 7}, "", "none"},
  };
  for (const Case& c : cases) {
    proxy->reset();
    EXPECT_EQ(run(vfs->read(VPath::parse("/m/ten.txt"), c.range)), c.want) << c.sent_range;
    std::vector<Seen> gets = seen(*proxy, "GET");
    if (c.sent_range == "none") {
      EXPECT_TRUE(gets.empty());
    } else {
      ASSERT_EQ(gets.size(), 1u) << c.sent_range;
      EXPECT_EQ(gets[0].range, c.sent_range);
    }
  }
}

TEST_F(StatReadTest, ReadRefusals) {
  try {
    // A start after the end is refused as an invalid path before any request. The zero request
    // count that follows shows this.
    run(vfs->read(VPath::parse("/m/ten.txt"), ReadRange{10, 5}));
    FAIL() << "a reversed range was read";
  } catch (const Error& e) {
    EXPECT_TRUE(is_vfs(e, VfsError::Kind::InvalidPath)) << e.text();
    EXPECT_EQ(e.text(), "invalid workspace path");
  }
  EXPECT_EQ(proxy->stats().requests, 0);
  // A read never looks for a folder, even with keys below the path.
  for (const char* path : {"/m/dir", "/m/a.txt"}) {
    std::optional<s3::StorageError> e = storage_failure(vfs->read(VPath::parse(path)));
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(e->kind(), Kind::NotFound) << path;
  }
}

}  // namespace
}  // namespace wexa::vfs::test
