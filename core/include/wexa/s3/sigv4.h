// AWS Signature Version 4 for S3: header signing with the payload hash in
// x-amz-content-sha256, and query presigning (X-Amz-Expires).
//
// The canonical URI is the request path exactly as sent: S3 keys are encoded
// once, "/" kept, and never normalised ("a//b" stays). The canonical query is
// sorted by encoded name, then value, each encoded per RFC 3986.
//
// Thread safety: a Signer is immutable apart from its signing-key cache, which
// has its own lock; any number of threads may sign with one at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa/s3/credentials.h"

namespace wexa::s3 {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash),
// as "%" and two upper-case hex digits.
std::string uri_encode(std::string_view s, bool keep_slash);
// The reverse; with plus_is_space, "+" decodes to a blank (form encoding).
std::string uri_decode(std::string_view s, bool plus_is_space);

std::string hex_sha256(std::string_view data);
std::string base64_md5(std::string_view data);

inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What a signature covers.
struct SignableRequest {
  std::string method;
  std::string host;     // the Host header: name[:port], the scheme's default port left out
  std::string path;     // encoded absolute path, sent as is
  Pairs query;          // decoded names and values
  Pairs headers;        // further headers to sign and send (lower-case names)
  std::string payload_hash;  // hex SHA-256 of the body
};

struct Signature {
  std::string amz_date;           // x-amz-date, YYYYMMDD'T'HHMMSS'Z'
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;          // hex
  // Headers to send besides `SignableRequest::headers`: x-amz-date,
  // x-amz-content-sha256, x-amz-security-token (with a token) and authorization.
  Pairs headers;
};

struct Presigned {
  std::string amz_date;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string query;  // the full encoded query, X-Amz-Signature last
};

class Signer {
 public:
  // `clock` null: the system clock. The service is always "s3".
  explicit Signer(std::string region, Clock clock = {});

  Signature sign(const SignableRequest& req, const Credentials& creds) const;
  // Signs `host` only, with UNSIGNED-PAYLOAD; `req.headers` and `payload_hash` are ignored.
  Presigned presign(const SignableRequest& req, const Credentials& creds,
                    std::chrono::seconds expires) const;

  const std::string& region() const { return region_; }

  // The canonical query of `query` (sorted, RFC 3986).
  static std::string canonical_query(const Pairs& query);

 private:
  struct KeyCache;
  std::string region_;
  Clock clock_;
  std::shared_ptr<KeyCache> cache_;
};

}  // namespace wexa::s3
