// The built-in table of known S3-compatible providers, and the detection of a
// provider from an endpoint URL. Constant data and pure functions: any thread
// may use them at any time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace wexa::provider {

struct Provider {
  std::string_view id;        // lower-case ASCII, unique in PROVIDERS
  std::string_view name;      // display name
  std::string_view badge;
  std::string_view endpoint;  // default endpoint: scheme and host (and port), no path
  std::string_view region;    // default region
  std::optional<std::string_view> icon;  // icon slug
  std::uint32_t color;        // 0xRRGGBB
  bool virtual_host;          // buckets addressed as virtual hosts by default
};

inline constexpr std::array<Provider, 21> PROVIDERS = {{
    {"aws", "Amazon S3", "S3", "https://s3.us-east-1.amazonaws.com", "us-east-1", std::nullopt, 0x569A31, true},
    {"r2", "Cloudflare R2", "R2", "https://<ACCOUNT_ID>.r2.cloudflarestorage.com", "auto", "cloudflare", 0xF38020, false},
    {"gcs", "Google Cloud Storage", "GCS", "https://storage.googleapis.com", "auto", "googlecloudstorage", 0xAECBFA, false},
    {"aliyun", "阿里云 OSS", "OSS", "https://oss-cn-hangzhou.aliyuncs.com", "cn-hangzhou", "alibabacloud", 0xFF6A00, true},
    {"tencent", "腾讯云 COS", "COS", "https://cos.ap-guangzhou.myqcloud.com", "ap-guangzhou", std::nullopt, 0x0052D9, true},
    {"huawei", "华为云 OBS", "OBS", "https://obs.cn-north-4.myhuaweicloud.com", "cn-north-4", "huawei", 0xFF0000, true},
    {"qiniu", "七牛云 Kodo", "七牛", "https://s3.cn-east-1.qiniucs.com", "cn-east-1", std::nullopt, 0x06ADE9, true},
    {"bitiful", "缤纷云", "缤", "https://s3.bitiful.net", "cn-east-1", "bitiful", 0x04FFFE, true},
    {"b2", "Backblaze B2", "B2", "https://s3.us-west-004.backblazeb2.com", "us-west-004", "backblaze", 0xE21E29, false},
    {"wasabi", "Wasabi", "W", "https://s3.us-east-1.wasabisys.com", "us-east-1", "wasabi", 0x01CD3E, false},
    {"do", "DigitalOcean Spaces", "DO", "https://nyc3.digitaloceanspaces.com", "nyc3", "digitalocean", 0x0080FF, false},
    {"minio", "MinIO", "M", "http://localhost:9000", "us-east-1", "minio", 0xC72E49, false},
    {"ceph", "Ceph", "C", "http://localhost:7480", "us-east-1", "ceph", 0xEF5C55, false},
    {"scaleway", "Scaleway", "SW", "https://s3.fr-par.scw.cloud", "fr-par", "scaleway", 0x4F0599, false},
    {"linode", "Akamai (Linode)", "AK", "https://us-east-1.linodeobjects.com", "us-east-1", "akamai", 0x0096D6, false},
    {"vultr", "Vultr", "V", "https://ewr1.vultrobjects.com", "us-east-1", "vultr", 0x007BFC, false},
    {"hetzner", "Hetzner", "H", "https://fsn1.your-objectstorage.com", "fsn1", "hetzner", 0xD50C2D, false},
    {"ovh", "OVHcloud", "OVH", "https://s3.gra.io.cloud.ovh.net", "gra", "ovh", 0x123F6D, false},
    {"idrive", "IDrive e2", "e2", "https://s3.<REGION>.idrivee2.com", "us-east-1", std::nullopt, 0x008CD2, false},
    {"storj", "Storj", "SJ", "https://gateway.storjshare.io", "us1", std::nullopt, 0x2683FF, false},
    {"rustfs", "RustFS", "RF", "http://localhost:9000", "us-east-1", std::nullopt, 0x0196D0, false},
}};

// (host suffix, provider id): the domains under which each provider serves its
// storage endpoints, matched in this order. MinIO, Ceph, IDrive e2 and RustFS
// have none; only the words of detect() find them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 21> PROVIDER_HOSTS = {{
    {"amazonaws.com", "aws"},
    {"amazonaws.com.cn", "aws"},
    {"r2.cloudflarestorage.com", "r2"},
    {"storage.googleapis.com", "gcs"},
    {"aliyuncs.com", "aliyun"},
    {"myqcloud.com", "tencent"},
    {"tencentcos.cn", "tencent"},
    {"myhuaweicloud.com", "huawei"},
    {"qiniucs.com", "qiniu"},
    {"bitiful.net", "bitiful"},
    {"bitiful.com", "bitiful"},
    {"backblazeb2.com", "b2"},
    {"wasabisys.com", "wasabi"},
    {"digitaloceanspaces.com", "do"},
    {"scw.cloud", "scaleway"},
    {"linodeobjects.com", "linode"},
    {"vultrobjects.com", "vultr"},
    {"your-objectstorage.com", "hetzner"},
    {"cloud.ovh.net", "ovh"},
    {"storjshare.io", "storj"},
    {"storj.io", "storj"},
}};

// The row whose id is exactly `id` (case-sensitive), or none.
std::optional<Provider> find(std::string_view id);

// The provider id of the endpoint's host, or "letter" when no known provider
// serves it. Never fails; the result is a constant text.
std::string_view detect(std::string_view endpoint);

}  // namespace wexa::provider
