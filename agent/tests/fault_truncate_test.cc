// A truncated answer from storage: head, part of the body, then the
// connection closes. It reaches the client as a redacted BackendError.
#include <gtest/gtest.h>

#include "s3_fixture.h"
#include "wexa/agent/errors.h"
#include "wexa/testing/fault_proxy.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent {
namespace {

TEST(TruncatedAnswerTest, ReadFailsAsARetryableBackendError) {
  testing::S3Server& server = testing::S3Server::shared();
  std::string bucket = testing::S3Server::unique_bucket("trunc");
  server.create_bucket(bucket);
  testing::FaultProxy proxy(server.endpoint());
  s3::StorageClient client = s3::StorageClient::build(s3::test::config_for(proxy.endpoint(), bucket));
  std::string body(4096, 'x');
  s3::test::run(client.write("k/a.txt", body));
  EXPECT_EQ(s3::test::run(client.read("k/a.txt")), body);

  // More truncations than the client has retries.
  proxy.truncate_next(100, 10);
  try {
    s3::test::run(client.read("k/a.txt"));
    FAIL() << "a truncated answer was accepted";
  } catch (const Error& e) {
    ToolError t = ToolError::from(e);
    EXPECT_EQ(t.json()["code"], "BackendError") << e.text();
    EXPECT_EQ(t.json()["retryable"], true) << e.text();
    vfs::Mount m;
    m.name = "m";
    m.prefix = "k/";
    m.profile.endpoint = proxy.endpoint();
    m.profile.bucket = bucket;
    auto v = vfs::Vfs::create({m}, vfs::OperatorPool(), std::nullopt);
    std::string shown = t.redact(*v).json()["message"];
    for (const std::string& secret : {bucket, std::string("127.0.0.1"), proxy.endpoint(), std::string("k/a.txt")}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    }
  }
  EXPECT_GE(proxy.stats().requests, 3);
}

}  // namespace
}  // namespace wexa::agent
