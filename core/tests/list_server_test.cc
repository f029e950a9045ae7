// The fast listing server must list exactly as moto does, so that listing
// code tested or benchmarked against it behaves the same against moto. Each
// query runs through all its pages on both servers, holding the same keys;
// the pages are compared element by element, except for timestamps, ETags and
// the text of continuation tokens (each server's own; only where they lead
// matters).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "wexa/testing/list_server.h"
#include "wexa/testing/s3_server.h"
#include "wexa/testing/support.h"

namespace wexa::testing {
namespace {

struct Response {
  long status = 0;
  std::string body;
  curl_off_t content_length = -1;
};

Response request(const std::string& method, const std::string& url, const std::string& body = {}) {
  CURL* curl = curl_easy_init();
  Response r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_slist* headers = nullptr;
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (method == "PUT") {
    // Without a content type of its own, moto takes the body for form data
    // and stores an empty object.
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &r.content_length);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
  return r;
}

std::string escape(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

// The key in a URL path: every segment escaped, the slashes kept.
std::string key_path(const std::string& key) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    out += escape(key.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

struct Query {
  std::string prefix{};
  std::string delimiter{};
  std::string start_after{};
  int max_keys = -1;  // -1: not sent
  bool url = false;
};

std::string describe(const Query& q) {
  std::ostringstream s;
  s << "prefix='" << q.prefix << "' delimiter='" << q.delimiter << "' start-after='" << q.start_after
    << "' max-keys=" << q.max_keys << (q.url ? " encoding-type=url" : "");
  return s.str();
}

// The page's top-level element names in order, runs of one name shown once
// with "*", and the child names of its first Contents.
std::string shape(const pugi::xml_node& root) {
  std::string out, last;
  for (pugi::xml_node n : root.children()) {
    std::string name = n.name();
    if (name == last) {
      if (out.back() != '*') out += '*';
      continue;
    }
    out += (out.empty() ? "" : " ") + name;
    if (name == "Contents") {
      const char* sep = "(";
      for (pugi::xml_node c : n.children()) out += std::string(std::exchange(sep, ",")) + c.name();
      out += ")";
    }
    last = name;
  }
  return out;
}

// Every page of `q` against `endpoint`/`bucket`, one page a paragraph, in a
// form that differs exactly where two listings differ for a client. The
// start-after key is sent with every page, as paginating clients do.
std::string list_all(const std::string& endpoint, const std::string& bucket, const Query& q) {
  std::string out, token;
  for (int page = 0; page < 1000; ++page) {
    std::string url = endpoint + "/" + bucket + "?list-type=2";
    if (!q.prefix.empty()) url += "&prefix=" + escape(q.prefix);
    if (!q.delimiter.empty()) url += "&delimiter=" + escape(q.delimiter);
    if (!q.start_after.empty()) url += "&start-after=" + escape(q.start_after);
    if (q.max_keys >= 0) url += "&max-keys=" + std::to_string(q.max_keys);
    if (q.url) url += "&encoding-type=url";
    if (!token.empty()) url += "&continuation-token=" + escape(token);
    Response r = request("GET", url);
    if (r.status != 200) return out + "status " + std::to_string(r.status) + "\n" + r.body;
    pugi::xml_document doc;
    if (!doc.load_string(r.body.c_str())) return out + "unparsable: " + r.body;
    pugi::xml_node root = doc.child("ListBucketResult");
    out += "page " + std::to_string(page) + ": " + shape(root) + "\n";
    for (const char* field : {"IsTruncated", "Name", "Prefix", "Delimiter", "MaxKeys", "KeyCount",
                              "EncodingType", "StartAfter"}) {
      if (pugi::xml_node n = root.child(field)) out += std::string(field) + "=" + n.text().get() + " ";
    }
    out += "\n";
    for (pugi::xml_node c : root.children("Contents")) {
      out += std::string("  key '") + c.child("Key").text().get() + "' size " + c.child("Size").text().get() +
             " " + c.child("StorageClass").text().get() + (c.child("LastModified").text().empty() ? " no-date" : "") +
             (c.child("ETag").text().empty() ? " no-etag" : "") + "\n";
    }
    for (pugi::xml_node p : root.children("CommonPrefixes")) {
      out += std::string("  prefix '") + p.child("Prefix").text().get() + "'\n";
    }
    token = root.child("NextContinuationToken").text().get();
    if (root.child("IsTruncated").text().as_bool() != !token.empty()) out += "truncation and token disagree\n";
    if (token.empty()) return out;
  }
  return out + "more than 1000 pages\n";
}

// Items (keys and common prefixes) over all pages of a listing from list_all.
int items(const std::string& listing) {
  int n = 0;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) n += line.starts_with("  ");
  return n;
}

// Keys that trip up encoders, sorters and folder logic: spaces, "+", "%",
// "&", "=", "~", unicode, folder markers, nested folders, folders whose names
// differ from a sibling's only after a space or "+", and a key ("top") that is
// also a prefix of others.
const std::vector<ListObject> OBJECTS = {
    {"a b.txt", 3},         {"a+b.txt", 4},      {"50% off", 5},          {"R&D=yes~", 6},
    {"été/notes.md", 7},    {"日本/資料.txt", 8}, {"docs/", 0},            {"docs/readme", 9},
    {"docs/sub/", 0},       {"docs/sub/deep/x.bin", 10}, {"docs/sub/y", 11}, {"docs/sub+z/w", 12},
    {"docs/sub z/v", 13},   {"docs/zz", 14},     {"docs/a=b&c.txt", 15},  {"top", 1},
    {"top/", 0},            {"top/in", 2},       {"tilde~/k", 16},        {"Z upper", 17},
};
// Added by PUT once both servers run.
const std::vector<ListObject> LATE = {{"docs/late%25 file", 18}, {"late/new", 19}};

TEST(ListServerTest, ListsLikeMoto) {
  S3Server& moto = S3Server::shared();
  std::string bucket = S3Server::unique_bucket("listing");
  moto.create_bucket(bucket);
  for (const auto& o : OBJECTS) {
    ASSERT_EQ(request("PUT", moto.endpoint() + "/" + bucket + "/" + key_path(o.key), std::string(o.size, 'x')).status, 200) << o.key;
  }
  ListServer fast({.bucket = bucket, .objects = OBJECTS});
  for (const auto& o : LATE) {
    for (const std::string& endpoint : {moto.endpoint(), fast.endpoint()}) {
      ASSERT_EQ(request("PUT", endpoint + "/" + bucket + "/" + key_path(o.key), std::string(o.size, 'x')).status, 200)
          << o.key << " on " << endpoint;
    }
  }

  // `items` is the number of keys and common prefixes over all pages, worked
  // out by hand, so that two servers that agree on a wrong listing still fail.
  struct Case {
    Query q;
    int items;
  };
  const Case cases[] = {
      {{}, 22},
      {{.delimiter = "/"}, 12},
      // Common prefixes and keys share the pages and are never repeated.
      {{.delimiter = "/", .max_keys = 2}, 12},
      {{.delimiter = "/", .max_keys = 5, .url = true}, 12},
      // The folder's own marker is listed as a key of the folder.
      {{.prefix = "docs/", .delimiter = "/", .max_keys = 2, .url = true}, 8},
      {{.prefix = "docs/sub/", .delimiter = "/", .max_keys = 1, .url = true}, 3},
      // A prefix that is not a folder: "docs/sub z/", "docs/sub+z/", "docs/sub/".
      {{.prefix = "docs/sub", .delimiter = "/", .max_keys = 1}, 3},
      {{.prefix = "top", .delimiter = "/", .max_keys = 1}, 2},
      {{.prefix = "docs/", .start_after = "docs/sub/", .max_keys = 3, .url = true}, 3},
      // start-after inside a folder: moto drops the folder "docs/" itself,
      // although keys under it sort after the start-after key.
      {{.delimiter = "/", .start_after = "docs/readme", .max_keys = 2}, 6},
      {{.delimiter = "/", .start_after = "docs", .max_keys = 2}, 7},
      {{.prefix = "top/", .delimiter = "/", .start_after = "top/"}, 1},
      // Non-ASCII keys sort after every ASCII one (UTF-8 byte order).
      {{.delimiter = "/", .start_after = "zzz"}, 2},
      // Sent again with each continuation token, start-after must not rewind.
      {{.start_after = "a b.txt", .max_keys = 4, .url = true}, 18},
      {{.prefix = "été/", .delimiter = "/", .url = true}, 1},
      {{.prefix = "nothing/", .delimiter = "/", .url = true}, 0},
      {{.prefix = "a", .max_keys = 0}, 0},
  };
  for (const Case& c : cases) {
    std::string expected = list_all(moto.endpoint(), bucket, c.q);
    std::string actual = list_all(fast.endpoint(), bucket, c.q);
    EXPECT_EQ(actual, expected) << describe(c.q);
    EXPECT_EQ(items(expected), c.items) << describe(c.q) << "\n" << expected;
  }
}

TEST(ListServerTest, RejectsWhatItCannotServe) {
  ListServer fast({.generate = {"flat:3"}});
  struct Case {
    std::string query;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {"list-type=2&continuation-token=", 400, "InvalidArgument"},
      {"list-type=2&continuation-token=not-a-token!", 400, "InvalidArgument"},
      {"list-type=2&max-keys=many", 400, "InvalidArgument"},
      {"list-type=2&max-keys=-1", 400, "InvalidArgument"},
      {"list-type=2&encoding-type=base64", 400, "InvalidArgument"},
      {"max-keys=1", 501, "NotImplemented"},  // ListObjects version 1
  };
  for (const Case& c : cases) {
    Response r = request("GET", fast.endpoint() + "/" + fast.bucket() + "?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    pugi::xml_document doc;
    doc.load_string(r.body.c_str());
    EXPECT_EQ(std::string(doc.child("Error").child("Code").text().get()), c.code) << c.query << "\n" << r.body;
  }
  EXPECT_EQ(request("GET", fast.endpoint() + "/no-such-bucket?list-type=2").status, 404);
}

TEST(ListServerTest, ServesObjectsByKey) {
  ListServer fast({.objects = {{"a b/c+d", 5}}});
  std::string base = fast.endpoint() + "/" + fast.bucket() + "/";
  Response head = request("HEAD", base + key_path("a b/c+d"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_length, 5);
  Response get = request("GET", base + key_path("a b/c+d"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, std::string(5, '\0'));
  EXPECT_EQ(request("HEAD", base + "missing").status, 404);
  // A "+" in the path is a plus, not a space.
  EXPECT_EQ(request("HEAD", base + "a%20b/c+d").status, 200);
}

TEST(ListServerTest, GeneratesKeySetsUnderPrefixes) {
  ListServer fast({.generate = {"flat:12@f/", "tree:2,3,2@t/"}, .generated_size = 7});
  EXPECT_EQ(fast.key_count(), 12u + 3 * 3 * 2);
  std::string root = list_all(fast.endpoint(), fast.bucket(), {.prefix = "t/", .delimiter = "/"});
  EXPECT_NE(root.find("  prefix 't/dir-0/'\n  prefix 't/dir-1/'\n  prefix 't/dir-2/'\n"), std::string::npos) << root;
  std::string leaf = list_all(fast.endpoint(), fast.bucket(), {.prefix = "t/dir-2/dir-1/"});
  EXPECT_NE(leaf.find("  key 't/dir-2/dir-1/file-0' size 7 STANDARD\n  key 't/dir-2/dir-1/file-1' size 7"),
            std::string::npos) << leaf;
  // Zero-padded, so that byte order is numeric order.
  std::string flat = list_all(fast.endpoint(), fast.bucket(), {.prefix = "f/", .max_keys = 2});
  EXPECT_NE(flat.find("'f/file-00'"), std::string::npos) << flat;
  EXPECT_LT(flat.find("'f/file-09'"), flat.find("'f/file-10'")) << flat;
}

// 100,000 keys list completely, in order, at most 1000 to a page. Prints how
// long loading and paging took (figures only; bench/list_server_speed.sh has
// the goals).
TEST(ListServerTest, ListsAHundredThousandKeys) {
  ListServer fast({.generate = {"flat:100000@big/", "flat:10@other/"}});
  EXPECT_EQ(fast.key_count(), 100010u);
  auto start = std::chrono::steady_clock::now();
  std::string all = list_all(fast.endpoint(), fast.bucket(), {.prefix = "big/", .max_keys = 5000});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(items(all), 100000);
  EXPECT_NE(all.find("MaxKeys=1000 KeyCount=1000"), std::string::npos);
  EXPECT_NE(all.find("page 99:"), std::string::npos);
  EXPECT_EQ(all.find("page 100:"), std::string::npos);
  std::string previous;
  int out_of_order = 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  key '")) continue;
    out_of_order += !(previous < line);
    previous = line;
  }
  EXPECT_EQ(out_of_order, 0);
  EXPECT_NE(previous.find("'big/file-99999'"), std::string::npos) << previous;
  std::cout << "list server: loaded " << fast.key_count() << " keys in " << fast.load_ms()
            << " ms; listed 100 pages of 1000 in " << ms << " ms\n";
}

TEST(ListServerTest, StopsByPid) {
  pid_t pid;
  {
    ListServer fast;
    pid = fast.pid();
    EXPECT_EQ(request("GET", fast.endpoint() + "/" + fast.bucket() + "?list-type=2").status, 200);
  }
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(ListServerTest, FailsClearlyWithoutPythonOrWithABadSpec) {
  {
    ScopedEnv path("PATH", "/nonexistent");
    try {
      ListServer fast;
      FAIL() << "started without python3 on PATH";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("python3 is required"), std::string::npos) << e.what();
    }
  }
  try {
    ListServer fast({.generate = {"spiral:3"}});
    FAIL() << "started with a bad key spec";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("bad key spec 'spiral:3'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace wexa::testing
