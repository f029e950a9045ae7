// Helpers shared by the tests of the file operations: a workspace on a fresh
// moto bucket, reached through our fault proxy so that tests can see and
// steer the requests, plus clients straight to moto to arrange and inspect.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalogue_support.h"
#include "s3_fixture.h"
#include "wexa/testing/fault_proxy.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs::test {

using namespace std::chrono_literals;
using s3::test::contains;
using s3::test::put_literal;
using s3::test::run;
using s3::test::storage_failure;
using Kind = s3::StorageError::Kind;
using Seen = testing::FaultProxy::Request;  // one logged request

constexpr std::uint64_t MiB = 1024 * 1024;

// S3 copies at most 5 GiB in one CopyObject. Tests set the limit to 10 MiB
// and the parts of a larger copy to 5 MiB, the least moto takes for a part
// that is not the last.
constexpr std::uint64_t COPY_LIMIT = 10 * MiB;
constexpr std::uint64_t COPY_PART = 5 * MiB;

inline void small_copy_limit(s3::ClientConfig& c) {
  c.copy_limit = COPY_LIMIT;
  c.copy_part_size = COPY_PART;
}

// S3's refusal of a CopyObject for the size of its source.
inline const std::string COPY_SOURCE_TOO_LARGE =
    "<Error><Code>InvalidRequest</Code><Message>The specified copy source is larger than the maximum "
    "allowable size for a copy source: 5368709120</Message></Error>";

// Whether `s` is an UploadPartCopy, and whether a CopyObject.
inline bool part_copy(const testing::FaultProxy::Request& s) {
  return s.method == "PUT" && !s.copy_source.empty() && s.target.find("uploadId=") != std::string::npos;
}
inline bool whole_copy(const testing::FaultProxy::Request& s) {
  return s.method == "PUT" && !s.copy_source.empty() && s.target.find("uploadId=") == std::string::npos;
}

inline Profile profile_for(const std::string& endpoint, const std::string& bucket) {
  Profile p;
  p.name = "p";
  p.endpoint = endpoint;
  p.region = "us-east-1";
  p.bucket = bucket;
  p.access_key_id = "testing";
  p.secret_access_key = "testing";
  return p;
}

// `n` bytes that differ from any shift of themselves by a multiple of 4 MiB,
// so a range copied to the wrong place shows.
inline std::string pattern(std::uint64_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 7 + (i >> 20) * 13 + seed) & 0xff);
  }
  return s;
}

// Multipart uploads still open in `bucket` (an unsigned ListMultipartUploads).
inline int pending_uploads(const std::string& endpoint, const std::string& bucket) {
  auto [status, body] = s3::test::raw_get(endpoint + "/" + bucket + "?uploads");
  EXPECT_EQ(status, 200) << body;
  int n = 0;
  for (std::size_t at = body.find("<Upload>"); at != std::string::npos; at = body.find("<Upload>", at + 1)) ++n;
  return n;
}

// The requests the proxy saw with `method`.
inline std::vector<Seen> seen(const testing::FaultProxy& proxy, const std::string& method) {
  std::vector<Seen> out;
  for (Seen& s : proxy.requests()) {
    if (s.method == method) out.push_back(std::move(s));
  }
  return out;
}

// A workspace of `mounts` whose clients have short layers and `caps`.
inline std::shared_ptr<Vfs> workspace(std::vector<Mount> mounts, s3::Capabilities caps = {}) {
  OperatorPool pool;
  pool.TEST_configure([caps](s3::ClientConfig& c) {
    c.layers = s3::test::quick_layers();
    c.capabilities = caps;
  });
  return Vfs::create(std::move(mounts), std::move(pool), std::nullopt);
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::S3Server& server = testing::S3Server::shared();
    moto = server.endpoint();
    bucket = testing::S3Server::unique_bucket("ops");
    server.create_bucket(bucket);
    proxy = std::make_unique<testing::FaultProxy>(moto);
  }

  // A client of `bucket` straight to moto, to arrange and inspect.
  s3::StorageClient direct() const { return s3::StorageClient::build(s3::test::config_for(moto, bucket)); }

  // A client of `bucket` (another one when given) through the proxy.
  s3::StorageClient proxied(s3::Capabilities caps = {}, std::string other_bucket = "") {
    s3::ClientConfig c = s3::test::config_for(proxy->endpoint(), other_bucket.empty() ? bucket : other_bucket);
    c.capabilities = caps;
    return s3::StorageClient::build(c);
  }

  Mount mount(std::string name, std::string prefix = "", MountMode mode = MountMode::Full) {
    return Mount{std::move(name), profile_for(proxy->endpoint(), bucket), "", std::move(prefix), mode};
  }

  std::string moto;
  std::string bucket;
  std::unique_ptr<testing::FaultProxy> proxy;
};

// The same with a real catalogue under a temporary HOME.
class CatalogueOpsTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    db = Db::open_shared();
    ASSERT_TRUE(db) << "the catalogue did not open";
    raw = std::make_unique<testing::RawDb>(testing::catalogue_file(home));
  }

  // A workspace of `mounts` with short client layers, on the catalogue or without one.
  std::shared_ptr<Vfs> workspace_with(std::vector<Mount> mounts, bool with_catalogue = true) {
    OperatorPool pool;
    pool.TEST_configure([](s3::ClientConfig& c) { c.layers = s3::test::quick_layers(); });
    return Vfs::create(std::move(mounts), std::move(pool), with_catalogue ? db : std::optional<Db>());
  }

  testing::TempHome home;
  std::optional<Db> db;
  std::unique_ptr<testing::RawDb> raw;
};

}  // namespace wexa::vfs::test
