// The storage-client pool and the file-system core: construction checks,
// mount order, resolution with its permission checks.
#include "wexa/vfs/vfs.h"

#include <gtest/gtest.h>

#include "wexa/s3/error.h"
#include "wexa/testing/support.h"

namespace wexa::vfs {
namespace {

using Kind = VfsError::Kind;

Profile profile(std::string bucket = "bucket", std::string region = "eu-west-1") {
  Profile p;
  p.name = "p";
  p.endpoint = "http://127.0.0.1:9";
  p.region = std::move(region);
  p.bucket = std::move(bucket);
  p.access_key_id = "AKID";
  p.secret_access_key = "SECRET";
  return p;
}

Mount mount(std::string name, MountMode mode = MountMode::Full, std::string prefix = "",
            Profile p = profile()) {
  return Mount{std::move(name), std::move(p), "", std::move(prefix), mode};
}

// Runs f and returns the text of the Error it throws, or "(no error)" when f returns normally; an
// exception not derived from Error escapes and fails the test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

// Gives the kind that vfs_kind reads from a thrown Error; nullopt means f completed, which the
// case tables use to mean the resolve was accepted.
std::optional<Kind> vfs_error_kind(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return vfs_kind(e);
  }
  return std::nullopt;
}

// Reads the access key id a client signs with: it prepares a GET and takes the Credential= field
// of the authorization header, or returns an empty string when no such header is present.
std::string credential_of(const StorageClient& c) {
  s3::PreparedRequest r = c.prepare("GET", "k", {}, {}, std::string(64, '0'));
  for (const auto& [k, v] : r.headers) {
    if (k == "authorization") {
      auto at = v.find("Credential=");
      // For "Credential=AKID/rest", `at` points at the C, `at + 11` skips the eleven characters of
      // "Credential=", and the length stops at the next slash, giving "AKID".
      return v.substr(at + 11, v.find('/', at) - at - 11);
    }
  }
  return "";
}

// Clients are cached per namespace (endpoint, region, bucket), not per mount: a and b differ in
// name, mode and prefix yet share one entry, and only the bucket override adds a second.
TEST(OperatorPoolTest, MountsOfOneNamespaceShareOneClient) {
  OperatorPool pool;
  Mount a = mount("a", MountMode::Full, "x/");
  Mount b = mount("b", MountMode::Read, "y/");
  Mount other = mount("c");
  other.bucket = "another";
  StorageClient ca = pool.get(a);
  StorageClient cb = pool.get(b);
  EXPECT_EQ(pool.size(), 1u);
  StorageClient cc = pool.get(other);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(cc.bucket(), "another");
  // A bucket override of only blanks means the profile's bucket.
  Mount blank = mount("d");
  blank.bucket = "   ";
  // Trimmed to nothing, the override falls back to "bucket", the namespace of a and b, so no third
  // client is built.
  EXPECT_EQ(pool.get(blank).bucket(), "bucket");
  EXPECT_EQ(pool.size(), 2u);
}

TEST(OperatorPoolTest, ABlankRegionBuildsUsEast1ButKeepsAnEmptyNamespaceLine) {
  OperatorPool pool;
  Mount m = mount("m", MountMode::Read, "", profile("bucket", "  "));
  // The built client uses us-east-1 for a blank region, but the namespace key keeps the region
  // field empty, so this namespace stays distinct from one that names us-east-1 explicitly.
  EXPECT_EQ(pool.get(m).region(), "us-east-1");
  EXPECT_EQ(m.namespace_key(), "http://127.0.0.1:9\n\nbucket\n");
}

// The profile's key id wins over the environment, but a blank key id drops the whole pair, secret
// included, and the environment's id is signed instead; the other bucket stops the second mount
// from reusing the first client.
TEST(OperatorPoolTest, OnlyANonBlankKeyIdGivesAKeyPair) {
  testing::ScopedEnv id("AWS_ACCESS_KEY_ID", "ENVKEY");
  testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
  OperatorPool pool;
  EXPECT_EQ(credential_of(pool.get(mount("m"))), "AKID");
  Profile no_key = profile("other-bucket");
  no_key.access_key_id = "  ";
  no_key.secret_access_key = "SET-BUT-IGNORED";
  EXPECT_EQ(credential_of(pool.get(mount("n", MountMode::Read, "", no_key))), "ENVKEY");
}

TEST(OperatorPoolTest, AFailedBuildIsNotCached) {
  OperatorPool pool;
  Profile bad = profile();
  bad.endpoint = "ftp://example";
  Mount m = mount("m", MountMode::Read, "", bad);
  // Two attempts show that the ConfigInvalid failure is not remembered: each get retries the
  // build, and the pool stays empty after each one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      pool.get(m);
      FAIL() << "built";
    } catch (const Error& e) {
      ASSERT_TRUE(e.has<s3::StorageError>());
      EXPECT_EQ(e.find<s3::StorageError>()->kind(), s3::StorageError::Kind::ConfigInvalid);
    }
    EXPECT_EQ(pool.size(), 0u);
  }
}

// A client built before limit_http has no limit. Afterwards, both the cached client for "a" and a
// newly built one see the same semaphore: a permit held through one leaves 7 of 8 on the other.
TEST(OperatorPoolTest, TheHttpLimitIsSharedByEveryClient) {
  OperatorPool pool;
  EXPECT_EQ(error_text([&] { pool.limit_http(0); }), "concurrency must be positive");
  StorageClient before = pool.get(mount("a"));
  EXPECT_FALSE(before.http_limit());
  pool.limit_http(8);
  Mount other = mount("b");
  other.bucket = "another";
  StorageClient cached = pool.get(mount("a"));
  StorageClient later = pool.get(other);
  ASSERT_TRUE(cached.http_limit() && later.http_limit());
  // The permit must stay alive until the count on the other client has been read.
  std::optional<Semaphore::Permit> held = cached.http_limit()->try_acquire();
  EXPECT_EQ(later.http_limit()->available(), 7u);
}

TEST(VfsTest, CreateRefusesBadMounts) {
  struct Case {
    std::vector<Mount> mounts;
    std::string error;
  };
  Mount nfd = mount("cafe\xCC\x81");
  Mount dup_bad_prefix = mount("a", MountMode::Read, "x//y");
  // The name is checked before the prefix and before duplicates. Empty or slash-bearing names give
  // "invalid mount name", other path-unsafe names the workspace-path error, and the decomposed
  // (NFD) spelling the NFC error.
  const Case cases[] = {
      {{mount("")}, "invalid mount name"},
      {{mount("a/b")}, "invalid mount name"},
      {{mount(".")}, "invalid workspace path"},
      {{mount("..")}, "invalid workspace path"},
      {{mount("a\\b")}, "invalid workspace path"},
      {{mount("tab\there")}, "invalid workspace path"},
      {{nfd}, "mount name must be NFC"},
      {{mount("a", MountMode::Read, " x//y ")}, "invalid workspace path"},
      {{mount("a", MountMode::Read, "x/.jorvo-trash")}, "invalid workspace path"},
      {{mount("a"), mount("a", MountMode::Write, "other")}, "duplicate mount"},
      // The prefix is checked before the name is compared with earlier ones.
      {{mount("a"), dup_bad_prefix}, "invalid workspace path"},
  };
  for (const Case& c : cases) {
    std::string got = error_text([&] { Vfs::create(c.mounts, OperatorPool(), std::nullopt); });
    EXPECT_EQ(got, c.error) << (c.mounts.empty() ? "" : c.mounts.back().name);
  }
  // Accepted: similar names, a prefix with blanks and slashes around it, a
  // prefix of only slashes or blanks.
  auto vfs = Vfs::create({mount("docs", MountMode::Read, "  /x/ "), mount("docs2", MountMode::Read, "// "),
                          mount("e", MountMode::Read, "   ")},
                         OperatorPool(), std::nullopt);
  EXPECT_EQ(vfs->mounts().size(), 3u);
  // Without an explicit limit, the workspace concurrency is 8.
  EXPECT_EQ(vfs->concurrency, 8u);
}

// The order is by raw bytes, not locale: "B" (0x42) comes before "a", "a" before "ab" as its
// prefix, and the UTF-8 name comes last because its lead byte is above 0x7F.
TEST(VfsTest, MountsAreSortedByNameBytes) {
  auto vfs = Vfs::create({mount("b"), mount("B"), mount("a"), mount("ab"), mount("\xC3\xA9")},
                         OperatorPool(), std::nullopt);
  std::vector<std::string> names;
  for (const Mount* m : vfs->mounts()) names.push_back(m->name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(VfsTest, ResolveChecksMountModeAndKeyLength) {
  auto vfs = Vfs::create({mount("r", MountMode::Read, "p/"), mount("w", MountMode::Write),
                          mount("f", MountMode::Full, "team")},
                         OperatorPool(), std::nullopt);
  struct Case {
    const char* path;
    bool write, full;
    std::optional<Kind> error;
  };
  // Read mounts allow only reads, Write mounts allow writes but never full access, and Full mounts
  // allow both; the root and unmounted names are OutsideWorkspace.
  const Case cases[] = {
      {"/", false, false, Kind::OutsideWorkspace},
      {"/nope/a", false, false, Kind::OutsideWorkspace},
      {"/r/a", false, false, std::nullopt},
      {"/r/a", true, false, Kind::ReadOnly},
      {"/w/a", true, false, std::nullopt},
      {"/w/a", true, true, Kind::ReadOnly},
      {"/w/a", false, true, Kind::ReadOnly},
      {"/f/a", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    VPath p = VPath::parse(c.path);
    EXPECT_EQ(vfs_error_kind([&] { vfs->resolve(p, c.write, c.full); }), c.error) << c.path;
  }
  Resolved r = vfs->resolve(VPath::parse("/f/docs/a.txt"), true, true);
  // The prefix "team" has no trailing slash, yet the key gets one between prefix and path.
  EXPECT_EQ(r.key, "team/docs/a.txt");
  EXPECT_EQ(r.mount->name, "f");

  // A 1024-byte key fits the workspace but not under the prefix "p/"; the
  // client is cached all the same.
  OperatorPool& pool = vfs->pool();
  size_t before = pool.size();
  // The prefix counts toward the key length: "p/" plus 1024 bytes is 1026, past the limit that
  // 1024 bytes alone meets, as mount w without a prefix shows.
  VPath long_key = VPath::parse("/r/" + std::string(1024, 'k'));
  EXPECT_EQ(vfs_error_kind([&] { vfs->resolve(long_key, false, false); }), Kind::InvalidPath);
  // The client for r stays cached despite the failure; the check only requires that the pool loses
  // no entry.
  EXPECT_GE(pool.size(), before);
  EXPECT_EQ(vfs->resolve(VPath::parse("/w/" + std::string(1024, 'k')), false, false).key.size(), 1024u);
}

}  // namespace
}  // namespace wexa::vfs
