// Ranged reads against servers that bend HTTP: one that ignores Range and
// answers 200 with the whole object, and one whose 206 names other bytes
// than were asked for. Both are moto behind our fault proxy.
#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "wexa/vfs/jobs.h"

namespace wexa::vfs::test {
namespace {

using s3::ByteRange;
using s3::ReadOptions;

class RangedReadTest : public OpsTest {
 protected:
  std::string read(const std::string& key, ByteRange range) {
    return run(proxied().read(key, ReadOptions{range, std::nullopt}));
  }
};

TEST_F(RangedReadTest, AWholeObjectAnswerKeepsOnlyTheRange) {
  const std::string body = pattern(1000);
  run(direct().write("obj", body));
  proxy->ignore_range(true);
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
  };
  for (const Case& c : {Case{0, 10}, Case{18, 46}, Case{999, 1}, Case{990, 64}, Case{0, 1000}, Case{500, std::nullopt},
                        Case{0, std::nullopt}, Case{1000, 5}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + (c.length ? std::to_string(*c.length) : "rest"));
    proxy->reset();
    proxy->ignore_range(true);
    std::string expected = body.substr(c.offset, c.length.value_or(std::string::npos));
    std::string got = read("obj", ByteRange{c.offset, c.length});
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    std::vector<Seen> gets = seen(*proxy, "GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0].range.empty()) << "the client asked for a range";
    EXPECT_EQ(gets[0].status, 200) << "the server ignored it";
  }
}

// Reading stops once the range is in, so a small range of a large object
// neither waits for nor holds the rest: the client hangs up on the server.
TEST_F(RangedReadTest, AWholeObjectAnswerEndsOnceTheRangeIsIn) {
  const std::string body = pattern(32 * MiB, 3);
  run(direct().write("big", body));
  proxy->reset();
  proxy->ignore_range(true);
  std::string got = read("big", ByteRange{1 * MiB, 16});
  EXPECT_EQ(got.size(), 16u);
  EXPECT_TRUE(got == body.substr(1 * MiB, 16));
  EXPECT_TRUE(testing::eventually([&] { return proxy->stats().aborted == 1; }))
      << "the whole body was read: " << proxy->stats().aborted;
}

// A streamed copy reads its source range by range; each range must be its
// own bytes, or the copy repeats the object's head.
TEST_F(RangedReadTest, AStreamedCopyThroughAServerIgnoringRangeIsExact) {
  const std::string body = pattern(9 * MiB, 5);
  run(direct().write("src", body));
  s3::Capabilities no_copy;
  no_copy.copy = false;
  proxy->reset();
  proxy->ignore_range(true);
  run(jobs::transfer(proxied(no_copy), "src", proxied(no_copy), "dst", /*same_namespace=*/true));
  std::string copied = run(direct().read("dst"));
  EXPECT_EQ(copied.size(), body.size());
  EXPECT_TRUE(copied == body);
  EXPECT_EQ(seen(*proxy, "GET").size(), 3u) << "three ranges of at most 4 MiB";
}

TEST_F(RangedReadTest, APartialAnswerForOtherBytesIsUnexpected) {
  run(direct().write("obj", pattern(100)));
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    std::string content_range;  // what the proxy puts on moto's 206
  };
  for (const Case& c : {Case{10, 5, "bytes 0-4/100"}, Case{10, 5, "bytes 11-15/100"}, Case{10, 5, "bytes 10-13/100"},
                        Case{10, 5, "bytes 10-20/100"}, Case{10, 5, "bytes 10-14/14"}, Case{10, 5, ""},
                        Case{10, 5, "items 10-14/100"}, Case{10, 5, "bytes 10-/100"}, Case{90, 20, "bytes 90-98/100"},
                        Case{90, 20, "bytes 90-99/*"},
                        Case{50, std::nullopt, "bytes 50-98/100"}}) {
    SCOPED_TRACE(c.content_range);
    proxy->reset();
    proxy->replace_content_range(c.content_range);
    std::optional<s3::StorageError> e =
        storage_failure(proxied().read("obj", ReadOptions{ByteRange{c.offset, c.length}, std::nullopt}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Unexpected);
    EXPECT_FALSE(e->is_temporary());
    EXPECT_EQ(seen(*proxy, "GET").size(), 1u) << "retried";
  }
}

// The answers a correct server gives pass: the range itself, and a range
// that runs past the end, cut at the end. (Cut short with an unknown length,
// as in "bytes 90-99/*", the end cannot be told from a loss, and fails above.)
TEST_F(RangedReadTest, APartialAnswerForTheAskedBytesPasses) {
  const std::string body = pattern(100);
  run(direct().write("obj", body));
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    std::string content_range;  // "" leaves moto's own
  };
  for (const Case& c : {Case{10, 5, ""}, Case{10, 5, "bytes 10-14/*"}, Case{90, 20, ""},
                        Case{50, std::nullopt, ""}, Case{99, 1, ""}}) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + c.content_range);
    proxy->reset();
    if (!c.content_range.empty()) proxy->replace_content_range(c.content_range);
    std::string got = read("obj", ByteRange{c.offset, c.length});
    EXPECT_TRUE(got == body.substr(c.offset, c.length.value_or(std::string::npos))) << got.size() << " bytes";
    EXPECT_EQ(seen(*proxy, "GET").at(0).status, 206);
  }
}

}  // namespace
}  // namespace wexa::vfs::test
