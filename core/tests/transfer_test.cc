// The object transfer against moto: the server-side copy and the streamed
// copy, with the proxy's log showing which requests each one made.
#include "wexa/vfs/jobs.h"

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "wexa/pipe.h"

namespace wexa::vfs::test {
namespace {

// The Range headers the streamed copy of `size` bytes must send, in order.
std::vector<std::string> planned_ranges(std::uint64_t size) {
  std::vector<std::string> out;
  for (std::uint64_t at = 0; at < size; at += 4 * MiB) {
    std::uint64_t last = std::min(size, at + 4 * MiB) - 1;
    out.push_back("bytes=" + std::to_string(at) + "-" + std::to_string(last));
  }
  return out;
}

class TransferTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    other_bucket = testing::S3Server::unique_bucket("ops-other");
    testing::S3Server::shared().create_bucket(other_bucket);
  }

  std::string other_bucket;
};

TEST_F(TransferTest, ServerSideOrStreamedForEverySize) {
  s3::Capabilities no_copy;
  no_copy.copy = false;
  struct Route {
    std::string name;
    s3::StorageClient source, target;
    bool same_namespace;
    std::string target_bucket;
    bool streamed;
  };
  const Route routes[] = {
      {"server-side", proxied(), proxied(), true, bucket, false},
      {"no copy capability", proxied(no_copy), proxied(no_copy), true, bucket, true},
      // Two namespaces are streamed even when the service could copy.
      {"two namespaces", proxied(), proxied({}, other_bucket), false, other_bucket, true},
  };
  const std::uint64_t sizes[] = {0, 4 * MiB, 4 * MiB + 1, 20 * MiB};
  s3::StorageClient c = direct();
  for (std::uint64_t size : sizes) {
    std::string body = pattern(size, static_cast<unsigned>(size % 251));
    std::string source = "src/" + std::to_string(size);
    run(c.write(source, body));
    for (const Route& r : routes) {
      std::string where = r.name + ", " + std::to_string(size) + " bytes";
      std::string target = "dst/" + r.name + "/" + std::to_string(size);
      s3::StorageClient target_direct = s3::StorageClient::build(s3::test::config_for(moto, r.target_bucket));
      run(target_direct.write(target, "an older object, replaced"));
      proxy->reset();
      run(jobs::transfer(r.source, source, r.target, target, r.same_namespace));
      std::string copied = run(target_direct.read(target));
      EXPECT_EQ(copied.size(), body.size()) << where;
      EXPECT_TRUE(copied == body) << where;

      std::vector<Seen> log = proxy->requests();
      if (!r.streamed) {
        ASSERT_EQ(log.size(), 1u) << where;
        EXPECT_EQ(log[0].method, "PUT") << where;
        continue;
      }
      EXPECT_EQ(seen(*proxy, "HEAD").size(), 1u) << where;
      std::vector<std::string> ranges;
      for (const Seen& get : seen(*proxy, "GET")) {
        ranges.push_back(get.range);
        EXPECT_TRUE(get.if_match) << where << ": an unpinned read";
      }
      EXPECT_EQ(ranges, planned_ranges(size)) << where;
    }
  }
  // The plan itself, spelled out for the sizes at the range boundary.
  EXPECT_EQ(planned_ranges(4 * MiB), std::vector<std::string>{"bytes=0-4194303"});
  EXPECT_EQ(planned_ranges(4 * MiB + 1),
            (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-4194304"}));
  EXPECT_EQ(planned_ranges(20 * MiB).size(), 5u);
  EXPECT_EQ(pending_uploads(moto, bucket), 0);
  EXPECT_EQ(pending_uploads(moto, other_bucket), 0);
}

TEST_F(TransferTest, AMissingSourceIsNotFoundAndCreatesNothing) {
  s3::Capabilities no_copy;
  no_copy.copy = false;
  for (bool server_side : {true, false}) {
    s3::StorageClient client = proxied(server_side ? s3::Capabilities{} : no_copy);
    proxy->reset();
    std::optional<s3::StorageError> e = storage_failure(jobs::transfer(client, "gone", client, "copy", true));
    ASSERT_TRUE(e) << server_side;
    EXPECT_EQ(e->kind(), Kind::NotFound) << e->message();
    EXPECT_EQ(storage_failure(direct().stat("copy"))->kind(), Kind::NotFound) << server_side;
    if (!server_side) {
      std::vector<Seen> log = proxy->requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].method, "HEAD");
    }
  }
}

}  // namespace
}  // namespace wexa::vfs::test
