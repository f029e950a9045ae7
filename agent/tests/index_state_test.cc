// What the tools tell and find about a mount whose catalogue holds only what
// the agent itself saw: a few listed folders and its own writes, no index.
// Through the MCP handler, in process, against moto behind our fault proxy
// and a real catalogue under a temporary HOME.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "call_answer.h"
#include "ops_fixture.h"
#include "wexa/agent/handler.h"
#include "wexa/runtime.h"

namespace wexa::agent {
namespace {

using nlohmann::json;
using testing::eventually;

class IndexStateTest : public vfs::test::CatalogueOpsTest {
 protected:
  void start() {
    agent_.emplace(Agent::create("ws", workspace_with({mount("m")}), Limits{}, db));
    handler_ = mcp_handler(*agent_);
  }
  json call(const std::string& name, json arguments) {
    return runtime::io(test::answered(handler_.call_tool(json{{"name", name}, {"arguments", std::move(arguments)}})));
  }
  json data(const std::string& name, json arguments) {
    json result = call(name, std::move(arguments));
    EXPECT_EQ(result["isError"], false) << name << " " << result.dump();
    return result["structuredContent"]["data"];
  }
  json mount_index() { return data("mounts", json::object())["mounts"][0]["index"]; }
  void put(const std::string& key, const std::string& body) { vfs::test::run(direct().write(key, body)); }

  std::optional<Agent> agent_;
  mcp::Handler handler_;
};

// A failed storage change marks the namespace for re-indexing; a namespace
// that nothing ever indexed must not come out of that as indexed.
TEST_F(IndexStateTest, AFailedCopyLeavesAnUnindexedMountPartial) {
  put("a.txt", "x");
  start();
  data("ls", {{"path", "/m/"}});
  EXPECT_EQ(mount_index(), (json{{"age", nullptr}, {"state", "partial"}}));

  json copied = call("cp", {{"from", "/m/missing.txt"}, {"to", "/m/copy.txt"}});
  if (copied["isError"] == false) {  // still running when the call returned: wait for its end
    std::string id = copied["structuredContent"]["data"]["id"];
    json status;
    ASSERT_TRUE(eventually([&] {
      status = data("job", {{"id", id}, {"action", "status"}});
      return status["status"] != "running";
    }));
    EXPECT_EQ(status["status"], "failed") << status.dump();
  } else {
    EXPECT_EQ(copied["structuredContent"]["error"]["code"], "NotFound") << copied.dump();
  }
  // The job's audit row is written after its catalogue work.
  ASSERT_TRUE(eventually([&] { return raw->one("SELECT count(*) FROM agent_audit WHERE tool = 'cp.completed'") == "1"; }));
  EXPECT_EQ(mount_index(), (json{{"age", nullptr}, {"state", "partial"}}));
  EXPECT_EQ(raw->one("SELECT indexed_at FROM namespaces"), "NULL");
}

// grep reads every file below its path; one stored listing must not narrow
// that to the files the catalogue happens to hold.
TEST_F(IndexStateTest, GrepAfterOneLsFindsEveryFilePutOutsideTheAgent) {
  const std::set<std::string> files = {"/m/a/one.txt", "/m/a/deep/two.txt", "/m/top.txt"};
  for (const std::string& f : files) put(f.substr(3), "before\nneedle here\n");
  start();
  for (const char* listed : {"/m/", "/m/a/"}) {
    data("ls", {{"path", listed}});
    json found = data("grep", {{"path", "/m/"}, {"pattern", "needle"}});
    std::set<std::string> paths;
    for (const json& m : found["matches"]) paths.insert(m["path"].get<std::string>());
    EXPECT_EQ(paths, files) << "after ls " << listed << ": " << found.dump();
  }
}

}  // namespace
}  // namespace wexa::agent
