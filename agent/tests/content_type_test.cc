// The content type of written files, as stat reports it and as a share link
// serves it: moto behind our fault proxy.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>

#include "tools_support.h"

namespace wexa::agent::test {
namespace {

// moto's type for an object stored without one.
const std::string NO_TYPE = "binary/octet-stream";

class ContentTypeTest : public ToolsTest {
 protected:
  // Stores `body` at `key` with the Content-Type `type`, straight to moto.
  void put_typed(const std::string& key, const std::string& body, const std::string& type) {
    std::string url = moto + "/" + bucket + "/" + key;
    std::string header = "Content-Type: " + type;
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    ASSERT_EQ(status, 200) << "PUT " << url;
  }

  std::string stat_type(const std::shared_ptr<State>& state, const std::string& path) {
    Output out = ok(state, "stat", json({{"path", path}}).dump());
    return out.data["content_type"].is_string() ? out.data["content_type"].get<std::string>() : "null";
  }

  // The Content-Type with which the share link of `path` is served.
  std::string shared_type(const std::shared_ptr<State>& state, const std::string& path) {
    Output out = ok(state, "share", json({{"path", path}}).dump());
    std::string url = out.data["url"];
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    long status = 0;
    const char* type = nullptr;
    std::string got = "none";
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) got = type;
    }
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 200) << url;
    return got;
  }
};

TEST_F(ContentTypeTest, ANewFileIsTypedByItsExtension) {
  std::shared_ptr<State> state = state_with();
  struct Case {
    std::string path, type;
  };
  for (const Case& c : {Case{"/m/page.html", "text/html; charset=utf-8"},
                        Case{"/m/notes.TXT", "text/plain; charset=utf-8"},
                        Case{"/m/data.json", "application/json"},
                        Case{"/m/style.css", "text/css; charset=utf-8"},
                        Case{"/m/README", NO_TYPE},
                        Case{"/m/.profile", NO_TYPE},
                        Case{"/m/v1.2/CHANGES", NO_TYPE},
                        Case{"/m/archive.unknownext", NO_TYPE}}) {
    SCOPED_TRACE(c.path);
    ok(state, "write", json({{"path", c.path}, {"content", "<p>hello</p>\n"}}).dump());
    EXPECT_EQ(stat_type(state, c.path), c.type);
  }
  EXPECT_EQ(shared_type(state, "/m/page.html"), "text/html; charset=utf-8");
}

// An overwrite or an edit keeps the type the object had, whatever its name says.
TEST_F(ContentTypeTest, AReplacedObjectKeepsItsType) {
  std::shared_ptr<State> state = state_with();
  struct Case {
    std::string key, type;
    std::string arguments;  // the call that replaces the object
    std::string tool;
  };
  for (const Case& c : {
           Case{"over.html", "text/x-custom", R"({"path":"/m/over.html","content":"new","overwrite":true})", "write"},
           Case{"plain.md", "text/plain", R"({"path":"/m/plain.md","old":"old","new":"new"})", "edit"},
           Case{"keep.bin", "application/vnd.example", R"({"path":"/m/keep.bin","old":"old","new":"new"})", "edit"},
       }) {
    SCOPED_TRACE(c.tool + " " + c.key);
    put_typed(c.key, "old text\n", c.type);
    ok(state, c.tool, c.arguments);
    EXPECT_EQ(stat_type(state, "/m/" + c.key), c.type);
    EXPECT_EQ(shared_type(state, "/m/" + c.key), c.type);
  }
  // A write that names the etag it replaces keeps the type too.
  put_typed("etag.txt", "old\n", "text/x-log");
  Output stat = ok(state, "stat", R"({"path":"/m/etag.txt"})");
  json args = {{"path", "/m/etag.txt"}, {"content", "new\n"}, {"if_match", stat.data["etag"]}};
  ok(state, "write", args.dump());
  EXPECT_EQ(stat_type(state, "/m/etag.txt"), "text/x-log");
}

// A service may report an empty Content-Type. Kept as it is, that would be
// a signed header that libcurl never sends: an empty type is no type, and no
// request names a header in its signature that it does not carry.
TEST_F(ContentTypeTest, AnEmptyTypeIsNeitherSentNorSigned) {
  std::shared_ptr<State> state = state_with();
  struct Case {
    std::string tool, arguments;
  };
  for (const Case& c : {Case{"write", R"({"path":"/m/empty.txt","content":"new","overwrite":true})"},
                        Case{"edit", R"({"path":"/m/empty.txt","old":"old","new":"new"})"}}) {
    SCOPED_TRACE(c.tool);
    put("empty.txt", "old text\n");
    proxy->reset();
    proxy->replace_head_content_type("");
    ok(state, c.tool, c.arguments);
    std::vector<vfs::test::Seen> log = proxy->requests();
    for (const vfs::test::Seen& r : log) {
      for (const std::string& name : r.signed_headers) {
        EXPECT_TRUE(std::find(r.headers.begin(), r.headers.end(), name) != r.headers.end())
            << r.method << " " << r.target << " signs " << name << " without carrying it";
      }
    }
    std::vector<vfs::test::Seen> puts = vfs::test::seen(*proxy, "PUT");
    ASSERT_FALSE(puts.empty());
    const vfs::test::Seen& put_request = puts.back();
    EXPECT_EQ(std::count(put_request.headers.begin(), put_request.headers.end(), "content-type"), 0);
    proxy->reset();
    EXPECT_EQ(stat_type(state, "/m/empty.txt"), NO_TYPE);
  }
}

}  // namespace
}  // namespace wexa::agent::test
