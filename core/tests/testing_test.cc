// The shared S3 fixture itself: it must start a real server that answers, and
// a machine without moto must get a message that says what to install.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "wexa/testing/s3_server.h"
#include "wexa/testing/support.h"

namespace wexa::testing {
namespace {

TEST(S3ServerTest, StartsAnswersAndStopsByPid) {
  pid_t pid;
  {
    S3Server server;
    pid = server.pid();
    EXPECT_GT(server.port(), 0);
    std::string bucket = S3Server::unique_bucket("fixture");
    server.create_bucket(bucket);
    ProcessResult r = run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                   server.endpoint() + "/" + bucket});
    EXPECT_EQ(r.out, "200");
  }
  EXPECT_NE(kill(pid, 0), 0);  // gone
}

TEST(S3ServerTest, AMissingServerFailsWithAnInstallHint) {
  ScopedEnv path("PATH", "/nonexistent");
  try {
    S3Server server;
    FAIL() << "started without moto on PATH";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("pip install 'moto[server]'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace wexa::testing
