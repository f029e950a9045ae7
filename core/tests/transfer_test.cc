// The object transfer against moto: the server-side copy and the streamed
// copy, with the proxy's log showing which requests each one made.
#include "wexa/vfs/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ops_fixture.h"
#include "wexa/pipe.h"

namespace wexa::vfs::test {
namespace {

// The Range headers the streamed copy of `size` bytes must send, in order.
std::vector<std::string> planned_ranges(std::uint64_t size) {
  // Walks the object in 4 MiB steps, and each Range end is inclusive. For 4 MiB + 1 bytes, at 0
  // gives min(4194305, 4194304) - 1 = 4194303, and at 4194304 gives min(4194305, 8388608) - 1 =
  // 4194304, a one-byte range. A size of 0 never enters the loop, so its plan is empty.
  std::vector<std::string> out;
  for (std::uint64_t at = 0; at < size; at += 4 * MiB) {
    std::uint64_t last = std::min(size, at + 4 * MiB) - 1;
    out.push_back("bytes=" + std::to_string(at) + "-" + std::to_string(last));
  }
  return out;
}

// Adds a second bucket, made under a fresh name in each SetUp, as the target of the route that
// crosses namespaces.
class TransferTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    other_bucket = testing::S3Server::unique_bucket("ops-other");
    testing::S3Server::shared().create_bucket(other_bucket);
  }

  std::string other_bucket;
};

// Each route copies each size over a target that already holds an older object, so the byte check
// also proves the copy replaced it. The proxy's log then tells the routes apart: one PUT for the
// server-side copy, and one HEAD plus ranged GETs for the streamed one.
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
  // 0 bytes makes no GET, 4 MiB makes exactly one range, one byte more adds a second range of one
  // byte, and 20 MiB makes five full ranges.
  const std::uint64_t sizes[] = {0, 4 * MiB, 4 * MiB + 1, 20 * MiB};
  s3::StorageClient c = direct();
  for (std::uint64_t size : sizes) {
    std::string body = pattern(size, static_cast<unsigned>(size % 251));
    std::string source = "src/" + std::to_string(size);
    run(c.write(source, body));
    for (const Route& r : routes) {
      std::string where = r.name + ", " + std::to_string(size) + " bytes";
      std::string target = "dst/" + r.name + "/" + std::to_string(size);
      // Reaches the route's target bucket on moto directly, so neither the older object written
      // here nor the read-back shows in the proxy's log.
      s3::StorageClient target_direct = s3::StorageClient::build(s3::test::config_for(moto, r.target_bucket));
      run(target_direct.write(target, "an older object, replaced"));
      // Cleared after the seeding write, so the log holds only the transfer's requests.
      proxy->reset();
      run(jobs::transfer(r.source, source, r.target, target, r.same_namespace));
      std::string copied = run(target_direct.read(target));
      EXPECT_EQ(copied.size(), body.size()) << where;
      EXPECT_TRUE(copied == body) << where;

      std::vector<Seen> log = proxy->requests();
      if (!r.streamed) {
        // A server-side copy is the copy PUT alone, with no HEAD or read of the source.
        ASSERT_EQ(log.size(), 1u) << where;
        EXPECT_EQ(log[0].method, "PUT") << where;
        continue;
      }
      // A streamed copy asks about the source once, then reads it by ranges; every GET must carry
      // If-Match, so all ranges come from the version the HEAD saw.
      EXPECT_EQ(seen(*proxy, "HEAD").size(), 1u) << where;
      std::vector<std::string> ranges;
      for (const Seen& get : seen(*proxy, "GET")) {
        ranges.push_back(get.range);
        EXPECT_TRUE(get.if_match) << where << ": an unpinned read";
      }
      // The GETs must follow the plan in order; for 0 bytes both lists are empty, so the empty
      // object is copied without a read.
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

// Both routes report NotFound for a missing source and leave no target; the streamed route stops
// after its HEAD.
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

// The requests of a copy in parts, each as "METHOD what": "copy" for a
// CopyObject, "part <range> <pin>" for an UploadPartCopy, "start", "complete"
// and "abort" for the upload itself, "stat" for a HEAD.
std::vector<std::string> copy_requests(const std::vector<Seen>& log) {
  // Part copies are recognised first, since they are PUTs too. The rest are told apart by method
  // and query, and anything unmatched keeps its method and target, so a stray request shows in a
  // failed comparison.
  std::vector<std::string> out;
  for (const Seen& s : log) {
    // Completion and abort both carry an upload id in the query; the start carries "?uploads" and
    // no id.
    bool upload = contains(s.target, "uploadId=");
    if (part_copy(s)) {
      out.push_back("part " + s.copy_source_range + " " + s.copy_source_if_match);
      continue;
    }
    if (s.method == "HEAD") out.push_back("stat");
    else if (s.method == "POST" && contains(s.target, "?uploads")) out.push_back("start");
    else if (s.method == "POST" && upload) out.push_back("complete");
    else if (s.method == "DELETE" && upload) out.push_back("abort");
    else if (whole_copy(s)) out.push_back("copy " + std::to_string(s.status));
    else out.push_back(s.method + " " + s.target);
  }
  // Parts travel side by side and arrive in any order.
  auto start = [](const std::string& r) { return std::stoull(r.substr(r.find('=') + 1)); };
  // Sorts each run of consecutive part entries by range start and leaves every other entry in
  // place. For example, "start", part 5242880, part 0, "complete" becomes "start", part 0, part
  // 5242880, "complete".
  for (auto run = out.begin(); run != out.end();) {
    auto end = std::find_if(run, out.end(), [](const std::string& r) { return !r.starts_with("part "); });
    std::sort(run, end, [&](const std::string& x, const std::string& y) { return start(x) < start(y); });
    // A non-part entry at run gives an empty run, so this steps one past it.
    run = end == out.end() ? end : end + 1;
  }
  return out;
}

class PartCopyTest : public TransferTest {
 protected:
  // Each call builds a client through the proxy with the small copy limit applied to its config,
  // so a source of a few MiB reaches the multipart route.
  s3::StorageClient parted() const {
    s3::ClientConfig c = s3::test::config_for(proxy->endpoint(), bucket);
    small_copy_limit(c);
    return s3::StorageClient::build(c);
  }
};

TEST_F(PartCopyTest, AnObjectOverTheLimitIsCopiedInPartsPinnedToItsEtag) {
  // 12 MiB + 3 = 12582915 bytes makes three parts: 5 MiB, 5 MiB, and 2 MiB + 3 bytes, the last
  // ending at 12582914.
  const std::uint64_t size = 12 * MiB + 3;
  const std::string body = pattern(size, 7);
  run(direct().write("src/big", body));
  run(direct().write("src/small", "small"));
  const std::string etag = run(direct().stat("src/big")).etag.value();
  const std::vector<std::string> parts = {"part bytes=0-5242879 " + etag, "part bytes=5242880-10485759 " + etag,
                                          "part bytes=10485760-12582914 " + etag};
  struct Case {
    std::string name;
    std::string source;
    std::optional<std::uint64_t> size;  // as the caller knows it
    bool refused;                        // the service refuses a CopyObject for the size
    std::vector<std::string> expected;   // the requests; parts stand for the three part copies
  };
  // With a known large size no CopyObject is tried. The HEAD's etag pins every part, then come
  // start, the three parts and completion.
  std::vector<std::string> by_size = {"stat", "start"};
  by_size.insert(by_size.end(), parts.begin(), parts.end());
  by_size.push_back("complete");
  // Without a size the single copy is tried first, and its refusal for size leads to the same
  // requests as a known size.
  std::vector<std::string> after_refusal = {"copy 400"};
  after_refusal.insert(after_refusal.end(), by_size.begin(), by_size.end());
  for (const Case& c : {Case{"size known", "src/big", size, false, by_size},
                        Case{"size unknown, refused", "src/big", std::nullopt, true, after_refusal},
                        Case{"small, size known", "src/small", 5, false, {"copy 200"}},
                        Case{"small, size unknown", "src/small", std::nullopt, false, {"copy 200"}}}) {
    SCOPED_TRACE(c.name);
    const std::string target = "dst/" + c.name;
    proxy->reset();
    if (c.refused) proxy->inject("PUT", "/" + bucket + "/dst/", 400, COPY_SOURCE_TOO_LARGE);
    run(jobs::transfer(parted(), c.source, parted(), target, true, c.size));
    EXPECT_EQ(copy_requests(proxy->requests()), c.expected);
    EXPECT_TRUE(run(direct().read(target)) == run(direct().read(c.source)));
  }
  EXPECT_EQ(pending_uploads(moto, bucket), 0);
}

// A failed part aborts the upload once the other parts have ended; only the
// service's refusal of the source's size leads from one copy to parts.
TEST_F(PartCopyTest, FailuresAbortTheUploadAndOnlyTheSizeRefusalFallsBack) {
  run(direct().write("src/big", pattern(12 * MiB, 3)));
  const std::string etag = run(direct().stat("src/big")).etag.value();
  struct Case {
    std::string name;
    std::optional<std::uint64_t> size;
    std::string method, query;  // where the refusal is injected
    int status;
    std::string body;
    Kind kind;
    std::vector<std::string> expected;  // the requests, in the order sent
  };
  const std::string source_changed = "<Error><Code>PreconditionFailed</Code><Message>pin</Message></Error>";
  const std::string illegal =
      "<Error><Code>InvalidRequest</Code><Message>This copy request is illegal</Message></Error>";
  // The first two cases fail inside a multipart copy and must abort it. The last two fail a single
  // CopyObject with no fallback: once because the error is not a size refusal, once because the
  // caller gave a small size.
  for (const Case& c :
       {Case{"a part refused by its pin", 12 * MiB, "PUT", "partNumber=2", 412, source_changed,
             Kind::ConditionNotMatch, {}},
        Case{"completion refused", 12 * MiB, "POST", "uploadId=", 400, illegal, Kind::Unexpected, {}},
        Case{"another refusal of the copy", std::nullopt, "PUT", "/dst/", 400, illegal, Kind::Unexpected,
             {"copy 400"}},
        Case{"a refusal for the size of a source said to be small", 5, "PUT", "/dst/", 400, COPY_SOURCE_TOO_LARGE,
             Kind::Unexpected, {"copy 400"}}}) {
    SCOPED_TRACE(c.name);
    const std::string target = "dst/" + c.name;
    proxy->reset();
    proxy->inject(c.method, c.query, c.status, c.body);
    std::optional<s3::StorageError> e = storage_failure(jobs::transfer(parted(), "src/big", parted(), target, true, c.size));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.kind) << e->message();
    std::vector<std::string> sent = copy_requests(proxy->requests());
    // An empty expected list marks the multipart cases; their parts run side by side, so only
    // their count, the final abort and the pins are checked.
    if (c.expected.empty()) {
      // Every part was sent and ended before the abort, which comes last.
      EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& r) { return r.starts_with("part "); }), 3);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), "abort");
      // In these cases every PUT is a part copy, and each must carry the source's etag as its
      // copy-source pin.
      for (const Seen& s : seen(*proxy, "PUT")) EXPECT_EQ(s.copy_source_if_match, etag);
    } else {
      EXPECT_EQ(sent, c.expected);
    }
    EXPECT_EQ(storage_failure(direct().stat(target))->kind(), Kind::NotFound);
  }
  EXPECT_EQ(pending_uploads(moto, bucket), 0);
}

}  // namespace
}  // namespace wexa::vfs::test
