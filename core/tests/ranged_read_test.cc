// Ranged reads against servers that bend HTTP: one that ignores Range and
// answers 200 with the whole object, and one whose 206 names other bytes
// than were asked for. Both are moto behind our fault proxy. Then answers of
// any kind whose bodies are larger than their request can need, made up by
// the proxy.
#include <gtest/gtest.h>

#include <functional>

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

constexpr std::uint64_t GiB = 1024 * MiB;

// A body larger than its request can need fails the call as soon as that
// shows: from the head when the answer announces its length, else once the
// bytes pass the bound. A 206 for other bytes fails from its head. The client
// hangs up rather than read or hold the rest, and nothing is retried.
TEST_F(RangedReadTest, AnAnswerLargerThanItsRequestNeedsFailsWithoutBeingHeld) {
  const std::uint64_t huge = 30 * GiB;
  const std::string whole = "bytes 0-" + std::to_string(huge - 1) + "/" + std::to_string(huge);
  auto read_range = [&](std::uint64_t offset, std::uint64_t length) {
    return [this, offset, length] {
      return storage_failure(proxied().read("obj", ReadOptions{ByteRange{offset, length}, std::nullopt}));
    };
  };
  auto list = [this] { return storage_failure(proxied().list("").next()); };
  auto write = [this] { return storage_failure(proxied().write("new.txt", "text")); };
  using Flood = testing::FaultProxy::Flood;
  auto answer = [](std::string method, std::string query, int status, std::uint64_t length, bool chunked,
                   std::string content_range) {
    return Flood{std::move(method), std::move(query), status, length, chunked, std::move(content_range), 1};
  };
  struct Case {
    std::string name;
    Flood answer;
    std::function<std::optional<s3::StorageError>()> call;
    std::string message;  // part of the error's text, "" for any
  };
  const Case cases[] = {
      {"a 206 with the whole object", answer("GET", "", 206, huge, false, whole), read_range(1 * MiB, 256 * 1024),
       "does not match the range asked for"},
      {"a chunked 206 with the whole object", answer("GET", "", 206, 64 * MiB, true, whole), read_range(0, 16),
       "does not match the range asked for"},
      {"a 206 for the range with a longer body", answer("GET", "", 206, huge, false, "bytes 0-15/100"),
       read_range(0, 16), ""},
      {"a chunked 206 for the range with a longer body", answer("GET", "", 206, 64 * MiB, true, "bytes 0-15/100"),
       read_range(0, 16), ""},
      {"an error answer with a huge body", answer("GET", "", 404, huge, false, ""), read_range(0, 16), ""},
      {"a listing with a huge body", answer("GET", "list-type", 200, huge, false, ""), list, ""},
      {"a chunked listing past the bound", answer("GET", "list-type", 200, 64 * MiB, true, ""), list, ""},
      {"a write answered with a huge body", answer("PUT", "", 200, huge, false, ""), write, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy->reset();
    proxy->flood(c.answer);
    std::optional<s3::StorageError> e = c.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Unexpected) << e->detail();
    EXPECT_FALSE(e->is_temporary()) << e->detail();
    if (!c.message.empty()) {
      EXPECT_TRUE(contains(e->detail(), c.message)) << e->detail();
    }
    EXPECT_EQ(proxy->requests().size(), 1u) << "retried";
    EXPECT_TRUE(testing::eventually([&] { return proxy->stats().aborted == 1; })) << "the whole body was read";
  }
}

// Nothing bounds a read of a whole object, or of its rest, but the object:
// the bound of documents does not cut them.
TEST_F(RangedReadTest, AWholeObjectIsNotHeldToTheBoundOfDocuments) {
  const std::string body = pattern(20 * MiB, 7);
  run(direct().write("big", body));
  std::string all = run(proxied().read("big"));
  EXPECT_TRUE(all == body) << all.size() << " bytes";
  std::string rest = read("big", ByteRange{1, std::nullopt});
  EXPECT_TRUE(rest == body.substr(1)) << rest.size() << " bytes";
}

}  // namespace
}  // namespace wexa::vfs::test
