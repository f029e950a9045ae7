#include "wexa/provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace wexa::provider {
namespace {

TEST(ProviderTest, TableOrderAndShape) {
  const std::vector<std::string_view> ids = {
      "aws", "r2", "gcs", "aliyun", "tencent", "huawei", "qiniu", "bitiful", "b2", "wasabi", "do",
      "minio", "ceph", "scaleway", "linode", "vultr", "hetzner", "ovh", "idrive", "storj", "rustfs"};
  ASSERT_EQ(PROVIDERS.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Provider& p = PROVIDERS[i];
    EXPECT_EQ(p.id, ids[i]);
    EXPECT_LE(p.color, 0xFFFFFFu) << p.id;
    // A bare scheme and host (and port): nothing after the authority.
    std::string_view ep = p.endpoint;
    ASSERT_TRUE(ep.starts_with("https://") || ep.starts_with("http://")) << ep;
    std::string_view authority = ep.substr(ep.find("://") + 3);
    EXPECT_EQ(authority.find_first_of("/?#"), std::string_view::npos) << ep;
  }
  EXPECT_NE(PROVIDERS[1].endpoint.find("<ACCOUNT_ID>"), std::string_view::npos);
  EXPECT_NE(PROVIDERS[18].endpoint.find("<REGION>"), std::string_view::npos);
  EXPECT_EQ(PROVIDERS[11].endpoint, "http://localhost:9000");
  EXPECT_EQ(PROVIDERS[12].endpoint, "http://localhost:7480");
  EXPECT_EQ(PROVIDERS[20].endpoint, "http://localhost:9000");
}

TEST(ProviderTest, HostSuffixesFollowTheTable) {
  std::map<std::string_view, int> per_provider;
  std::vector<std::string_view> order;
  for (const auto& [suffix, id] : PROVIDER_HOSTS) {
    ASSERT_TRUE(find(id)) << id;
    if (per_provider[id]++ == 0) order.push_back(id);
    int labels = 1 + static_cast<int>(std::count(suffix.begin(), suffix.end(), '.'));
    EXPECT_TRUE(labels == 2 || labels == 3) << suffix;
    EXPECT_TRUE(std::none_of(suffix.begin(), suffix.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << suffix;
  }
  EXPECT_EQ(order, (std::vector<std::string_view>{"aws", "r2", "gcs", "aliyun", "tencent", "huawei",
                                                  "qiniu", "bitiful", "b2", "wasabi", "do", "scaleway",
                                                  "linode", "vultr", "hetzner", "ovh", "storj"}));
  for (std::string_view twice : {"aws", "tencent", "bitiful", "storj"}) EXPECT_EQ(per_provider[twice], 2) << twice;
  EXPECT_EQ(PROVIDER_HOSTS.size(), 21u);
}

TEST(ProviderTest, EveryDefaultEndpointDetectsItsOwnProvider) {
  // The local servers share host names with anything self-hosted; they are found by word only.
  const std::set<std::string_view> by_word_only = {"minio", "ceph", "rustfs"};
  for (const Provider& p : PROVIDERS) {
    std::string_view want = by_word_only.count(p.id) ? "letter" : p.id;
    EXPECT_EQ(detect(p.endpoint), want) << p.endpoint;
  }
}

TEST(ProviderTest, FindIsExact) {
  std::optional<Provider> d = find("do");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "DigitalOcean Spaces");
  EXPECT_EQ(d->badge, "DO");
  EXPECT_EQ(d->region, "nyc3");
  EXPECT_EQ(d->icon, "digitalocean");
  EXPECT_EQ(d->color, 0x0080FFu);
  EXPECT_FALSE(d->virtual_host);
  std::optional<Provider> aws = find("aws");
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->icon, std::nullopt);
  EXPECT_TRUE(aws->virtual_host);
  EXPECT_EQ(find("bitiful")->badge, "缤");
  for (std::string_view miss : {"AWS", " aws", "aws ", "letter", "", "d"}) EXPECT_FALSE(find(miss)) << miss;
}

TEST(ProviderTest, DetectReadsTheHost) {
  struct Case { std::string_view endpoint, id; };
  const Case cases[] = {
      // nothing that names a host
      {"", "letter"}, {" \t\n", "letter"}, {"\u3000\u00a0", "letter"}, {"/", "letter"},
      {"...", "letter"}, {"https://", "letter"}, {":9000", "letter"}, {"https:///bucket", "letter"},
      // suffixes: equal, or a subdomain on a "." boundary
      {"https://s3.us-east-1.amazonaws.com", "aws"},
      {"amazonaws.com", "aws"},
      {"bucket.s3.amazonaws.com", "aws"},
      {"https://s3.cn-north-1.amazonaws.com.cn", "aws"},
      {"https://notamazonaws.com", "letter"},
      {"https://s3.amazonaws.com.example.org", "letter"},
      {"https://acct.r2.cloudflarestorage.com", "r2"},
      {"https://cloudflarestorage.com", "letter"},
      {"https://storage.googleapis.com", "gcs"},
      {"https://cos.ap-guangzhou.tencentcos.cn", "tencent"},
      {"https://gateway.storjshare.io", "storj"},
      // trimming, case, trailing dots, ports, fragments
      {"  https://oss-cn-hangzhou.aliyuncs.com \n", "aliyun"},
      {"\u00a0https://s3.amazonaws.com\u3000", "aws"},
      {"HTTPS://S3.US-EAST-1.AMAZONAWS.COM/Bucket", "aws"},
      {"https://s3.amazonaws.com./bucket", "aws"},
      {"https://s3.amazonaws.com...", "aws"},
      {"https://s3.amazonaws.com:443", "aws"},
      {"https://s3.amazonaws.com#x", "aws"},
      {"https://s3.amazonaws.com?x=1", "aws"},
      // "://" is looked for before the path is cut
      {"example.com/to?u=https://s3.amazonaws.com", "aws"},
      {"https://example.com/https://s3.amazonaws.com", "letter"},
      // user information
      {"https://key:secret@nyc3.digitaloceanspaces.com", "do"},
      {"https://a@b@nyc3.digitaloceanspaces.com", "do"},
      {"https://key:se/cret@nyc3.digitaloceanspaces.com", "letter"},
      {"https://key:se?cret@nyc3.digitaloceanspaces.com", "letter"},
      // bracketed IPv6 keeps its port and matches nothing
      {"http://[::1]:9000", "letter"},
      {"http://[fd00::1]", "letter"},
      {"http://192.168.1.10:9000", "letter"},
      {"http://localhost:9000", "letter"},
      // words, in their order
      {"http://my-minio-box:9000", "minio"},
      {"http://MinIO.lan", "minio"},
      {"http://ceph-minio.lan", "minio"},
      {"http://rgw.ceph.internal:7480", "ceph"},
      {"http://rustfs.local:9000", "rustfs"},
      {"https://s3.eu-central-1.idrivee2-3.com", "idrive"},
      {"https://kodo.qiniu.com", "qiniu"},
      {"https://objects.akamai.example", "linode"},
      {"https://my.linode.example", "linode"},
      {"https://us-east-1.linodeobjects.com", "linode"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.endpoint), c.id) << c.endpoint;
}

}  // namespace
}  // namespace wexa::provider
