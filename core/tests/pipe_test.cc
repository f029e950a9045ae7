// The streamed copy when its source changes under it: every read is pinned
// to the etag of the first stat, a change fails the copy, and a failed copy
// leaves neither an object nor an open upload at the target. The proxy
// overwrites the source at moto just before a chosen range is read.
#include "wexa/pipe.h"

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "wexa/vfs/jobs.h"

namespace wexa::vfs::test {
namespace {

class StreamCopyTest : public OpsTest {
 protected:
  // Streams `size` bytes from "src" to "dst" through the proxy after arming it
  // to replace the source with `new_size` bytes before ranged read `nth`.
  std::optional<s3::StorageError> copy_while_changing(std::uint64_t size, int nth, std::uint64_t new_size) {
    run(direct().write("src", pattern(size)));
    s3::Capabilities no_copy;
    no_copy.copy = false;
    s3::StorageClient client = proxied(no_copy);
    proxy->overwrite_before_ranged_get(nth, new_size);
    return storage_failure(jobs::transfer(client, "src", client, "dst", /*same_namespace=*/true));
  }

  void expect_nothing_left(const std::string& where) {
    EXPECT_EQ(storage_failure(direct().stat("dst"))->kind(), Kind::NotFound) << where;
    EXPECT_EQ(pending_uploads(moto, bucket), 0) << where;
  }
};

TEST_F(StreamCopyTest, ASourceChangedDuringTheCopyFailsIt) {
  struct Case {
    std::string name;
    std::uint64_t size;
    int nth;  // the ranged read before which the source changes
    bool upload_started;
  };
  // Parts are 8 MiB: by the fourth range of 20 MiB one part is on its way.
  const Case cases[] = {
      {"before the second range, nothing uploaded yet", 5 * MiB, 2, false},
      {"before the fourth range, an upload open", 20 * MiB, 4, true},
  };
  for (const Case& c : cases) {
    proxy->reset();
    // A slow abort: a copy that returned before its abort was through would
    // leave the upload open for the check below.
    proxy->delay_method("DELETE", 500);
    std::optional<s3::StorageError> e = copy_while_changing(c.size, c.nth, c.size);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind(), Kind::ConditionNotMatch) << e->message();
    EXPECT_EQ(e->detail(), "the source changed during the copy") << e->message();
    EXPECT_EQ(e->context_value("path"), "src") << e->message();
    EXPECT_EQ(e->http_status(), 412) << e->message();
    std::vector<Seen> gets = seen(*proxy, "GET");
    EXPECT_EQ(gets.size(), static_cast<std::size_t>(c.nth)) << c.name;
    bool aborted = false;
    for (const Seen& d : seen(*proxy, "DELETE")) aborted |= contains(d.target, "uploadId=");
    EXPECT_EQ(aborted, c.upload_started) << c.name;
    expect_nothing_left(c.name);
  }
}

TEST_F(StreamCopyTest, WithoutAnEtagOnlyTheLengthIsChecked) {
  // As from a service that reports no etag: the reads cannot be pinned.
  proxy->strip_head_etag(true);
  run(direct().write("same", pattern(4 * MiB + 1)));
  s3::Capabilities no_copy;
  no_copy.copy = false;
  s3::StorageClient client = proxied(no_copy);
  run(jobs::transfer(client, "same", client, "same-copy", true));
  EXPECT_TRUE(run(direct().read("same-copy")) == pattern(4 * MiB + 1));
  for (const Seen& get : seen(*proxy, "GET")) EXPECT_FALSE(get.if_match) << get.range;

  // A source shrunk to 4 MiB + 10 bytes after the first range: the second
  // range comes back with 10 bytes where 1 MiB were planned.
  proxy->reset();
  proxy->strip_head_etag(true);
  std::optional<s3::StorageError> e = copy_while_changing(5 * MiB, 2, 4 * MiB + 10);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Unexpected) << e->message();
  EXPECT_TRUE(contains(e->message(), "the source sent 10 bytes where 1048576 were asked for"))
      << e->message();
  EXPECT_EQ(e->context_value("range"), "bytes=4194304-5242879") << e->message();
  expect_nothing_left("shrunk source");
}

}  // namespace
}  // namespace wexa::vfs::test
