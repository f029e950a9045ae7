// Header values that libcurl leaves out of a request: a blank one is never
// signed, since a server that checks signatures would then refuse a request
// for a header it never got. Requests as moto behind our fault proxy saw them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ops_fixture.h"

namespace wexa::vfs::test {
namespace {

using s3::ReadOptions;
using s3::WriteOptions;

bool carries(const Seen& r, const std::string& name) {
  return std::find(r.headers.begin(), r.headers.end(), name) != r.headers.end();
}

// A blank content type is no type: the write goes out without one.
TEST_F(OpsTest, ABlankContentTypeIsNeitherSentNorSigned) {
  for (std::string type : {"", "  ", "\t"}) {
    SCOPED_TRACE("[" + type + "]");
    proxy->reset();
    WriteOptions options;
    options.content_type = type;
    run(proxied().write("typed.txt", "text", options));
    std::vector<Seen> puts = seen(*proxy, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_FALSE(carries(puts[0], "content-type"));
    for (const std::string& name : puts[0].signed_headers) EXPECT_TRUE(carries(puts[0], name)) << name;
  }
}

// A blank condition is refused before anything is sent: left out, it would
// turn a conditional request into a plain one.
TEST_F(OpsTest, ABlankConditionIsRefusedBeforeSending) {
  run(direct().write("k", "v1"));
  struct Case {
    std::string name;
    std::function<std::optional<s3::StorageError>()> call;
  };
  const Case cases[] = {
      {"write if-match",
       [this] { return storage_failure(proxied().write("k", "v2", WriteOptions{std::string(), false})); }},
      {"read if-match",
       [this] { return storage_failure(proxied().read("k", ReadOptions{s3::ByteRange{0, 1}, std::string(" ")})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy->reset();
    std::optional<s3::StorageError> e = c.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Unexpected);
    EXPECT_FALSE(e->http_status());
    EXPECT_TRUE(proxy->requests().empty()) << "sent anyway";
  }
  EXPECT_EQ(run(direct().read("k")), "v1");
}

}  // namespace
}  // namespace wexa::vfs::test
