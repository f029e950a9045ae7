// Our SigV4 against independent oracles: botocore's signer at a fixed clock
// for the same requests, and a moto server that checks signatures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "s3_fixture.h"
#include "wexa/testing/support.h"

namespace wexa::s3::test {
namespace {

using Kind = StorageError::Kind;
using nlohmann::json;

// SCRIPT gets every request as one JSON array on stdin and must print its answers as a JSON array
// in the same order, because answers[i] is compared with ours[i] below.
const std::string SCRIPT = std::string(WEXA_SOURCE_DIR) + "/testing/botocore_sign.py";
const std::string IAM_SCRIPT = std::string(WEXA_SOURCE_DIR) + "/testing/moto_iam.py";

// 2026-01-02T03:04:05Z
std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
}

// Starts one interpreter for the whole batch. A nonzero exit throws with the script's stderr, so
// the test fails on that instead of comparing against missing answers. json::parse also throws if
// stdout is not JSON.
json botocore(const json& requests) {
  testing::require_python_module("botocore", "botocore");
  testing::ProcessResult r = testing::run_process({"python3", SCRIPT}, {}, requests.dump());
  if (r.exit_code != 0) throw std::runtime_error("botocore_sign.py failed: " + r.err);
  return json::parse(r.out);
}

// Keeps everything after the first '?'. Parameters stay percent-encoded, so encodings must match
// exactly, and sorting removes only order differences: "u?b=2&a=1" gives {"a=1", "b=2"}.
std::vector<std::string> query_params(const std::string& url) {
  std::vector<std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  std::stringstream ss(q);
  std::string item;
  while (std::getline(ss, item, '&')) out.push_back(item);
  std::sort(out.begin(), out.end());
  return out;
}

// One signing setup: path or virtual addressing, plus an optional session token, where an empty
// token means the key pair comes straight from the config.
struct Variant {
  bool virtual_host;
  std::string token;
};

TEST(SigV4Test, MatchesBotocoreAtAFixedClock) {
  // Keys chosen to stress path and query encoding: spaces, non-ASCII bytes, '+', '%', '~', '=',
  // '&', a doubled slash and slashes next to spaces.
  const std::vector<std::string> keys = {"plain.txt",       "with space.txt", "\xC3\xBCn\xC3\xAF/c\xC3\xB8" "d\xC3\xA9.txt",
                                         "a+b",             "100%",           "tilde~x",
                                         "k=v&x=y",         "a//b",           "dir/ sub /x y"};
  // Path and virtual addressing, each with and without a token. With 9 keys and 5 checks per key
  // (4 signed requests and a presign), that makes 4 * 9 * 5 = 180 comparisons.
  const std::vector<Variant> variants = {{false, ""}, {true, ""}, {false, "TOKEN+/=abc"}, {true, "TOKEN+/=abc"}};

  // One entry per oracle request, with a label for failure output. It holds either the prepared
  // request or a presigned URL, and an empty presigned marks a signed-request entry.
  struct Ours {
    std::string what;
    PreparedRequest prepared;
    std::string presigned;
  };
  // ours and requests are each pushed once per check, in the same order, which keeps the index
  // pairing used after the botocore call.
  std::vector<Ours> ours;
  json requests = json::array();
  for (const Variant& v : variants) {
    ClientConfig cfg = config_for(v.virtual_host ? "http://localhost:9000" : "http://127.0.0.1:9000", "bkt");
    cfg.region = "eu-west-2";
    cfg.virtual_host_style = v.virtual_host;
    // A fixed clock makes our signing time equal the "time" field given to botocore. Otherwise the
    // dates in the scope and string to sign would differ.
    cfg.clock = fixed_time;
    // The ScopedEnv values live until the end of this variant's iteration, so they cover both the
    // build and every prepare and presign below.
    std::optional<testing::ScopedEnv> id, secret, token;
    if (!v.token.empty()) {
      // Session tokens come from the usual sources.
      cfg.access_key_id = "";
      id.emplace("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
      secret.emplace("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
      token.emplace("AWS_SESSION_TOKEN", v.token);
    } else {
      cfg.access_key_id = "AKIDEXAMPLE";
      cfg.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    }
    StorageClient c = StorageClient::build(cfg);
    // Mirrors the client's settings exactly. For variants without a token, token is "".
    json creds = {{"time", "20260102T030405Z"},
                  {"region", "eu-west-2"},
                  {"access_key", "AKIDEXAMPLE"},
                  {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                  {"token", v.token}};
    for (const std::string& key : keys) {
      // Only the hash is signed here; no body is sent. PUTs sign with this value, and botocore is
      // given the same one.
      std::string body_hash = hex_sha256("some body");
      // Per key: a ranged GET; a conditional PUT whose etag holds a run of spaces; a bucket-level
      // listing that puts the key into several query values; and a part upload whose uploadId
      // needs encoding.
      std::vector<std::pair<std::string, PreparedRequest>> reqs = {
          {"get", c.prepare("GET", key, {}, {{"range", "bytes=0-9"}}, std::string(EMPTY_SHA256))},
          {"put", c.prepare("PUT", key, {}, {{"if-match", "\"etag  value\""}}, body_hash)},
          {"list", c.prepare("GET", "",
                             {{"list-type", "2"}, {"prefix", key}, {"start-after", key + "~"},
                              {"delimiter", "/"}, {"encoding-type", "url"}, {"max-keys", "10"}},
                             {}, std::string(EMPTY_SHA256), /*bucket_level=*/true)},
          {"upload", c.prepare("PUT", key, {{"partNumber", "3"}, {"uploadId", "id/+="}}, {}, body_hash)},
      };
      for (auto& [name, p] : reqs) {
        json r = creds;
        r["mode"] = "sign";
        r["method"] = name == "put" || name == "upload" ? "PUT" : "GET";
        r["url"] = p.url;
        json headers = json::array();
        // Only range and if-match, which the test set itself, go to the oracle. The other headers
        // come from our signer, and botocore must produce its own for the comparison to mean
        // anything.
        for (const auto& [k, val] : p.headers) {
          if (k == "range" || k == "if-match") headers.push_back({k, val});
        }
        r["headers"] = headers;
        // Must be the same hash that was passed to prepare for this request.
        r["payload_hash"] = name == "put" || name == "upload" ? body_hash : std::string(EMPTY_SHA256);
        requests.push_back(r);
        ours.push_back({name + " " + key + (v.virtual_host ? " virtual" : " path") +
                            (v.token.empty() ? "" : " token"),
                        p, ""});
      }
      // The oracle gets the endpoint, bucket, key and addressing rather than our URL, so it builds
      // the host and the encoded path itself.
      json pr = creds;
      pr["mode"] = "presign";
      pr["endpoint"] = cfg.endpoint;
      pr["bucket"] = "bkt";
      pr["key"] = key;
      pr["addressing"] = v.virtual_host ? "virtual" : "path";
      pr["expires"] = 600;
      requests.push_back(pr);
      ours.push_back({"presign " + key + (v.virtual_host ? " virtual" : " path") +
                          (v.token.empty() ? "" : " token"),
                      {}, c.presign_read(key, 600s)});
    }
  }

  json answers = botocore(requests);
  // A size mismatch would break the index pairing, so the test stops here rather than comparing
  // unrelated entries.
  ASSERT_EQ(answers.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const Ours& o = ours[i];
    const json& a = answers[i];
    if (!o.presigned.empty()) {
      std::string theirs = a["url"];
      // Same scheme, host and encoded path; the same parameters, in any order.
      EXPECT_EQ(o.presigned.substr(0, o.presigned.find('?')), theirs.substr(0, theirs.find('?'))) << o.what;
      EXPECT_EQ(query_params(o.presigned), query_params(theirs)) << o.what;
      continue;
    }
    // Checked from the outside in: a canonical request mismatch points to encoding. A
    // string-to-sign or signature mismatch with an equal canonical request points to scope or key
    // derivation.
    EXPECT_EQ(o.prepared.signature.canonical_request, a["canonical_request"].get<std::string>()) << o.what;
    EXPECT_EQ(o.prepared.signature.string_to_sign, a["string_to_sign"].get<std::string>()) << o.what;
    EXPECT_EQ(o.prepared.signature.signature, a["signature"].get<std::string>()) << o.what;
    // Stays empty if no authorization header is present, which then fails the comparison.
    std::string authorization;
    for (const auto& [k, v] : o.prepared.headers) {
      if (k == "authorization") authorization = v;
    }
    EXPECT_EQ(authorization, a["authorization"].get<std::string>()) << o.what;
  }
}

TEST(SigV4Test, VirtualHostAddressingWorksAgainstMoto) {
  testing::S3Server& server = testing::S3Server::shared();
  // A unique bucket keeps this test apart from others that share the server.
  std::string bucket = testing::S3Server::unique_bucket("vhost");
  server.create_bucket(bucket);
  // *.localhost resolves to the loopback address without a name server.
  ClientConfig cfg = config_for("http://localhost:" + std::to_string(server.port()), bucket);
  cfg.virtual_host_style = true;
  StorageClient c = StorageClient::build(cfg);
  // The same awkward characters as the botocore comparison, but here the real server must accept
  // them.
  const std::string key = "v h/\xC3\xA4+%~=&//x.txt";
  run(c.write(key, "virtual"));
  EXPECT_EQ(run(c.read(key)), "virtual");
  // With the first ListOptions field true, the listing is recursive. Exactly one entry lies under
  // "v h/", and its path must come back byte for byte.
  std::optional<std::vector<storage::BackendEntry>> page = run(c.list("v h/", ListOptions{true, {}, {}}).next());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().path, key);
  // The presigned URL must work on its own, fetched with no client signing.
  auto [status, body] = raw_get(c.presign_read(key, 60s));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "virtual");
  // And the same key through a path-style client.
  StorageClient path_style = StorageClient::build(config_for(server.endpoint(), bucket));
  EXPECT_EQ(run(path_style.read(key)), "virtual");
}

TEST(SigV4Test, MotoWithSignatureChecksRefusesAWrongSecret) {
  // A server of its own, since this test turns signature checks on for it.
  testing::S3Server server;
  testing::require_python_module("botocore", "botocore");
  const std::string bucket = "signed-bucket";
  // The script prints the key id and secret separated by whitespace, and they are read in that
  // order.
  testing::ProcessResult r = testing::run_process({"python3", IAM_SCRIPT, server.endpoint(), bucket});
  ASSERT_EQ(r.exit_code, 0) << "moto_iam.py failed: " << r.err;
  std::istringstream words(r.out);
  std::string key_id, secret;
  words >> key_id >> secret;
  ASSERT_FALSE(key_id.empty() || secret.empty()) << "moto_iam.py printed no key pair";

  ClientConfig good_cfg = config_for(server.endpoint(), bucket);
  good_cfg.access_key_id = key_id;
  good_cfg.secret_access_key = secret;
  StorageClient good = StorageClient::build(good_cfg);
  ClientConfig bad_cfg = good_cfg;
  // Changes only the last character: it becomes 'x', or 'y' if it already was 'x'. The secret
  // keeps its length but always differs. The assertion above guarantees secret.back() has a
  // character to read.
  bad_cfg.secret_access_key = secret.substr(0, secret.size() - 1) + (secret.back() == 'x' ? "y" : "x");
  StorageClient bad = StorageClient::build(bad_cfg);

  // Every kind of request we sign passes with the right secret. (moto's own
  // checker refuses even botocore for keys with "+", "%", "=", "&" or
  // non-ASCII bytes, and for a "/" in a query value, as in a delimiter; the
  // comparison with botocore above covers those.)
  const std::string key = "signed dir/a b~c.txt";
  ObjectMetadata w = run(good.write(key, "signed"));
  // Pinned to the write's etag. ByteRange{0, 3} of "signed" is "sig".
  EXPECT_EQ(run(good.read(key, ReadOptions{ByteRange{0, 3}, *w.etag})), "sig");
  EXPECT_EQ(run(good.stat(key)).content_length, 6u);
  run(good.copy(key, "copy.txt"));
  std::optional<std::vector<storage::BackendEntry>> page =
      run(good.list("/", ListOptions{true, std::string("a"), 5}).next());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 2u);
  // A copy in parts signs its copy-source headers (range and pin) as well.
  ClientConfig parted_cfg = good_cfg;
  // A copy limit of 0 sends even this 6-byte object down the parted copy path.
  parted_cfg.copy_limit = 0;
  run(StorageClient::build(parted_cfg).copy(key, "parted.txt", 6));
  EXPECT_EQ(run(good.read("parted.txt")), "signed");
  Writer writer = good.writer("multi", 5 * 1024 * 1024, 2);
  // 6 MiB is more than the 5 MiB part size given to the writer, so the data goes up in more than
  // one part.
  run(writer.write(std::string(6 * 1024 * 1024, 'm')));
  run(writer.close());
  EXPECT_EQ(run(good.stat("multi")).content_length, 6u * 1024 * 1024);
  run(good.remove_batch({"copy.txt", "parted.txt", "multi"}));
  EXPECT_EQ(storage_failure(good.stat("multi"))->kind(), Kind::NotFound);
  // (moto cannot check presigned URLs: it answers them 500 once signatures are
  // checked. The botocore comparison above covers them.)

  // A wrong secret is refused, and the error shows no secret.
  std::optional<StorageError> e = storage_failure(bad.stat(key));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::PermissionDenied);
  EXPECT_EQ(e->http_status(), 403);
  std::optional<StorageError> e2 = storage_failure(bad.write("x", "y"));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->kind(), Kind::PermissionDenied);
  // Checks both the right and the wrong secret, since either could appear in a formatted error.
  EXPECT_FALSE(contains(e2->message(), secret) || contains(e2->message(), bad_cfg.secret_access_key));
}

}  // namespace
}  // namespace wexa::s3::test
