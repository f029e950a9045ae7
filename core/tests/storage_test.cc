// Whether something exists at a key, against moto; a permission failure
// from a moto that checks signatures.
#include "wexa/storage.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ops_fixture.h"
#include "wexa/testing/support.h"

namespace wexa::vfs::test {
namespace {

TEST_F(OpsTest, OccupiedAnswersFromStatOrAOneKeyListing) {
  s3::StorageClient c = direct();
  run(c.create_dir("only-marker/"));
  run(c.write("full/deep/a.txt", "a"));
  run(c.write("f.txt", "f"));
  struct Case {
    std::string key;
    bool is_dir;
    bool want;
  };
  const Case cases[] = {
      {"only-marker/", true, true},  // the folder's own marker counts
      {"full/", true, true},         // something below, however deep
      {"empty/", true, false},
      {"full/deep/a.txt/", true, false},
      {"f.txt", false, true},
      {"missing.txt", false, false},
      {"full/", false, false},  // a folder is no file
  };
  s3::StorageClient through = proxied();
  for (const Case& k : cases) {
    proxy->reset();
    EXPECT_EQ(run(storage::occupied(through, k.key, k.is_dir)), k.want) << k.key;
    std::vector<Seen> requests = proxy->requests();
    ASSERT_EQ(requests.size(), 1u) << k.key;
    if (k.is_dir) {
      EXPECT_TRUE(contains(requests[0].target, "max-keys=1")) << requests[0].target;
    }
  }
}

TEST(OccupiedTest, APermissionFailureIsAnErrorNotAbsence) {
  testing::S3Server server;
  testing::require_python_module("botocore", "botocore");
  const std::string bucket = "signed-bucket";
  testing::ProcessResult r = testing::run_process(
      {"python3", std::string(WEXA_SOURCE_DIR) + "/testing/moto_iam.py", server.endpoint(), bucket});
  ASSERT_EQ(r.exit_code, 0) << "moto_iam.py failed: " << r.err;
  std::istringstream words(r.out);
  std::string key_id, secret;
  words >> key_id >> secret;
  s3::ClientConfig cfg = s3::test::config_for(server.endpoint(), bucket);
  cfg.access_key_id = key_id;
  cfg.secret_access_key = "not-" + secret;
  s3::StorageClient wrong = s3::StorageClient::build(cfg);
  for (bool is_dir : {false, true}) {
    std::optional<s3::StorageError> e =
        storage_failure(storage::occupied(wrong, is_dir ? "dir/" : "a.txt", is_dir));
    ASSERT_TRUE(e) << is_dir;
    EXPECT_EQ(e->kind(), Kind::PermissionDenied) << e->message();
  }
}

}  // namespace
}  // namespace wexa::vfs::test
