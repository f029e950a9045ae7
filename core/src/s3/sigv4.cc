/*
 * Implements AWS Signature Version 4 for S3 on OpenSSL digests. SHA-256 and HMAC helpers feed
 * Signer::sign, which builds a canonical request from the method, encoded path, canonical query
 * and canonical headers, hashes it into a string to sign, and signs that with a derived key.
 * Signer::presign does the same with the signing parameters in the query string and only host
 * signed. The derived key is cached per date and secret in a mutex-guarded KeyCache held through a
 * shared_ptr, so const signers can update it. uri_encode and canonical_query are also used
 * directly by request building.
 */
#include "wexa/s3/sigv4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace wexa::s3 {

namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

using Digest = std::array<unsigned char, 32>;

// Fetched once: an implicit fetch on every call costs more than the hash of
// a canonical request.
const EVP_MD* sha256_md() {
  // A function-local static, so the fetch runs once and its initialization is thread-safe.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One context per thread, freed when the thread exits; sha256_parts reinitializes it on every use,
// so it is reused without allocating per hash.
EVP_MD_CTX* thread_ctx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

Digest sha256_parts(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = thread_ctx();
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
  // Parts are hashed as one stream, so {a, b} digests the same as a followed by b.
  for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

std::string_view as_view(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// HMAC-SHA256 (RFC 2104) on the fetched digest; our keys are at most 64 bytes
// except "AWS4" + an unusually long secret, which is hashed first as the RFC says.
Digest hmac(std::string_view key, std::string_view msg) {
  Digest hashed_key;
  // Keys longer than the 64-byte SHA-256 block are replaced by their digest before padding.
  if (key.size() > 64) {
    hashed_key = sha256_parts({key});
    key = as_view(hashed_key);
  }
  // The pads start full and only the first key.size() bytes are XORed, which is the same as
  // zero-padding the key to 64 bytes.
  unsigned char ipad[64], opad[64];
  std::memset(ipad, 0x36, sizeof ipad);
  std::memset(opad, 0x5c, sizeof opad);
  for (std::size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= static_cast<unsigned char>(key[i]);
    opad[i] ^= static_cast<unsigned char>(key[i]);
  }
  std::string_view ip(reinterpret_cast<const char*>(ipad), sizeof ipad);
  std::string_view op(reinterpret_cast<const char*>(opad), sizeof opad);
  Digest inner = sha256_parts({ip, msg});
  return sha256_parts({op, as_view(inner)});
}

// Lowercase hex, two characters per byte: a 32-byte digest gives 64 characters.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = HEX[p[i] >> 4];
    out[2 * i + 1] = HEX[p[i] & 15];
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims and collapses runs of blanks, as the canonical headers require.
std::string canonical_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct Stamp {
  std::string amz_date;  // 20260101T000000Z
  std::string date;      // 20260101
};

Stamp stamp(const Clock& clock) {
  // An empty Clock falls back to the system clock.
  auto now = clock ? clock() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sixteen characters plus the NUL; date takes the first eight of the same buffer, so both stamps
  // come from one instant.
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  Stamp s;
  s.amz_date.assign(buf, 16);
  s.date.assign(buf, 8);
  return s;
}

}  // namespace

// Holds one derived key; a new date or secret replaces it.
struct Signer::KeyCache {
  std::mutex mu;
  // GUARDED_BY(mu): the last derived key, for one date and secret. The secret
  // is compared as a whole; it never leaves this process.
  std::string date;
  std::string secret;
  Digest key{};

  // The lock is dropped while deriving, so two threads may derive the same key at once; both get
  // the same result and the last write wins. The region is not compared, so it stays correct only
  // while every caller passes the same region, as sign and presign do with region_.
  Digest get(const std::string& d, const std::string& s, const std::string& region) {
    {
      std::lock_guard lock(mu);
      if (date == d && secret == s) return key;
    }
    // The SigV4 key chain: the date, region, service and a fixed terminator are HMACed in turn,
    // starting from "AWS4" plus the secret.
    std::string k = "AWS4" + s;
    Digest k_date = hmac(k, d);
    Digest k_region = hmac(as_view(k_date), region);
    Digest k_service = hmac(as_view(k_region), "s3");
    Digest k_signing = hmac(as_view(k_service), "aws4_request");
    std::lock_guard lock(mu);
    date = d;
    secret = s;
    key = k_signing;
    return k_signing;
  }
};

// Every byte outside the unreserved set becomes %XX with uppercase hex, one escape per byte; e.g.
// "a b/c" gives "a%20b/c" with keep_slash and "a%20b%2Fc" without, and UTF-8 "é" gives "%C3%A9".
std::string uri_encode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX_UPPER[c >> 4]);
      out.push_back(HEX_UPPER[c & 15]);
    }
  }
  return out;
}

std::string uri_decode(std::string_view s, bool plus_is_space) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A % without two hex digits after it is copied as is, e.g. "%4" or "%zz" stays unchanged.
    if (c == '%' && i + 2 < s.size() && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string hex_sha256(std::string_view data) {
  Digest d = sha256_parts({data});
  return hex(d.data(), d.size());
}

// Base64 of a 16-byte MD5 is 24 characters; out holds them plus the NUL that EVP_EncodeBlock
// writes, and n excludes that NUL.
std::string base64_md5(std::string_view data) {
  unsigned char md[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

Signer::Signer(std::string region, Clock clock)
    : region_(std::move(region)), clock_(std::move(clock)), cache_(std::make_shared<KeyCache>()) {}

// Keys and values are encoded with "/" escaped, then sorted by encoded key and then by value;
// every pair gets "=", so {"uploads", ""} gives "uploads=".
std::string Signer::canonical_query(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

Signature Signer::sign(const SignableRequest& req, const Credentials& creds) const {
  Stamp st = stamp(clock_);
  Signature sig;
  sig.amz_date = st.amz_date;

  std::vector<std::pair<std::string, std::string>> hdrs;
  hdrs.reserve(req.headers.size() + 4);
  hdrs.emplace_back("host", req.host);
  // Caller names are lowercased and values canonicalized; host, the payload hash and the date are
  // always added, and the token when there is one.
  for (const auto& [k, v] : req.headers) hdrs.emplace_back(lower(k), canonical_value(v));
  hdrs.emplace_back("x-amz-content-sha256", req.payload_hash);
  hdrs.emplace_back("x-amz-date", st.amz_date);
  if (!creds.session_token.empty()) hdrs.emplace_back("x-amz-security-token", creds.session_token);
  // stable_sort keeps repeated names in caller order, which fixes the order of their joined
  // values.
  std::stable_sort(hdrs.begin(), hdrs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers, signed_headers;
  for (std::size_t i = 0; i < hdrs.size(); ++i) {
    if (i > 0 && hdrs[i].first == hdrs[i - 1].first) {
      // Repeated names join their values with commas.
      canonical_headers.pop_back();
      canonical_headers += ',';
      canonical_headers += hdrs[i].second;
      canonical_headers += '\n';
      continue;
    }
    canonical_headers += hdrs[i].first;
    canonical_headers += ':';
    canonical_headers += hdrs[i].second;
    canonical_headers += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += hdrs[i].first;
  }

  std::string& cr = sig.canonical_request;
  cr.reserve(256 + canonical_headers.size() + req.path.size());
  cr += req.method;
  cr += '\n';
  // The path is used as given, so the caller must pass it already encoded.
  cr += req.path;
  cr += '\n';
  cr += canonical_query(req.query);
  cr += '\n';
  // canonical_headers already ends in a newline, so this adds the blank line that separates the
  // headers from the signed header list.
  cr += canonical_headers;
  cr += '\n';
  cr += signed_headers;
  cr += '\n';
  cr += req.payload_hash;

  std::string scope = st.date + "/" + region_ + "/s3/aws4_request";
  std::string& sts = sig.string_to_sign;
  sts = "AWS4-HMAC-SHA256\n" + st.amz_date + "\n" + scope + "\n" + hex_sha256(cr);

  Digest key = cache_->get(st.date, creds.secret_access_key, region_);
  Digest s = hmac(as_view(key), sts);
  sig.signature = hex(s.data(), s.size());

  // host is signed but not returned here; the request URL built from the same host supplies it.
  sig.headers.emplace_back("x-amz-date", st.amz_date);
  sig.headers.emplace_back("x-amz-content-sha256", req.payload_hash);
  if (!creds.session_token.empty()) sig.headers.emplace_back("x-amz-security-token", creds.session_token);
  sig.headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" +
                                                scope + ", SignedHeaders=" + signed_headers +
                                                ", Signature=" + sig.signature);
  return sig;
}

Presigned Signer::presign(const SignableRequest& req, const Credentials& creds,
                          std::chrono::seconds expires) const {
  Stamp st = stamp(clock_);
  Presigned p;
  p.amz_date = st.amz_date;
  std::string scope = st.date + "/" + region_ + "/s3/aws4_request";

  // The signing parameters join the caller's query before canonicalization, so the session token
  // is signed too.
  Pairs query = req.query;
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential", creds.access_key_id + "/" + scope);
  query.emplace_back("X-Amz-Date", st.amz_date);
  query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  query.emplace_back("X-Amz-SignedHeaders", "host");
  if (!creds.session_token.empty()) query.emplace_back("X-Amz-Security-Token", creds.session_token);
  std::string cq = canonical_query(query);

  // Only host is signed, and the payload hash is the UNSIGNED_PAYLOAD constant rather than a hash
  // of any body.
  p.canonical_request = req.method + "\n" + req.path + "\n" + cq + "\nhost:" + req.host + "\n\nhost\n" +
                        std::string(UNSIGNED_PAYLOAD);
  p.string_to_sign =
      "AWS4-HMAC-SHA256\n" + st.amz_date + "\n" + scope + "\n" + hex_sha256(p.canonical_request);
  Digest key = cache_->get(st.date, creds.secret_access_key, region_);
  Digest s = hmac(as_view(key), p.string_to_sign);
  p.signature = hex(s.data(), s.size());
  // X-Amz-Signature is appended after signing, so it stays out of the signed query.
  p.query = cq + "&X-Amz-Signature=" + p.signature;
  return p;
}

}  // namespace wexa::s3
