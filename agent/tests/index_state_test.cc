// What the tools tell and find about a mount whose catalogue holds only what
// the agent itself saw: a few listed folders and its own writes, no index.
// Through the MCP handler, in process, against moto behind our fault proxy
// and a real catalogue under a temporary HOME.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "call_answer.h"
#include "ops_fixture.h"
#include "wexa/agent/handler.h"
#include "wexa/format.h"
#include "wexa/runtime.h"

namespace wexa::agent {
namespace {

using nlohmann::json;
using testing::eventually;
using vfs::test::put_literal;

class IndexStateTest : public vfs::test::CatalogueOpsTest {
 protected:
  void start(const std::string& prefix = "") {
    agent_.emplace(Agent::create("ws", workspace_with({mount("m", prefix)}), Limits{}, db));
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
  // The paths of every match of "needle" below `path`, over as many calls as
  // the cursor asks for when `max_files` is given.
  std::set<std::string> grep_paths(const std::string& path, std::optional<int> max_files) {
    std::set<std::string> out;
    json args = {{"path", path}, {"pattern", "needle"}};
    if (max_files) args["max_files"] = *max_files;
    for (int calls = 0; calls < 20; ++calls) {
      json found = data("grep", args);
      for (const json& m : found["matches"]) out.insert(m["path"].get<std::string>());
      if (!max_files || found["cursor"].is_null()) break;
      args["cursor"] = found["cursor"];
    }
    return out;
  }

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

// Keys that no workspace path can name: an NFD name, a ".." segment, an
// empty segment and a tab. Each holds the needle, as the named files do.
const char* const UNNAMED[] = {"a/cafe\xCC\x81.txt", "a/../up.txt", "a//b.txt", "a/tab\there.txt"};

// One such key must not fail grep of every folder above it, whether the
// candidates come from storage or from the catalogue.
TEST_F(IndexStateTest, GrepFindsTheOtherFilesBesideKeysWithoutAWorkspacePath) {
  const std::set<std::string> files = {"/m/a/deep/two.txt", "/m/a/one.txt", "/m/top.txt"};
  for (const std::string& f : files) put_literal(moto, bucket, f.substr(3), "needle\n");
  for (const char* key : UNNAMED) put_literal(moto, bucket, key, "needle\n");
  start();
  struct Scope {
    std::string path;
    std::set<std::string> expected;
  };
  const Scope scopes[] = {{"/m/", files}, {"/m/a/", {"/m/a/deep/two.txt", "/m/a/one.txt"}}};
  for (const char* route : {"live", "index"}) {
    if (route == std::string("index")) {
      for (const char* listed : {"/m/", "/m/a/", "/m/a/deep/"}) data("ls", {{"path", listed}});
      raw->exec("UPDATE namespaces SET indexed_at = " + std::to_string(format::unix_now()));
    }
    for (const Scope& scope : scopes) {
      SCOPED_TRACE(scope.path + " from the " + route);
      EXPECT_EQ(data("grep", {{"path", scope.path}, {"pattern", "x"}})["source"], route);
      EXPECT_EQ(grep_paths(scope.path, std::nullopt), scope.expected);
      EXPECT_EQ(grep_paths(scope.path, 1), scope.expected);  // one file per call
    }
  }
}

// cp, mv and rm of a folder that holds such a key refuse before anything
// changes, and say which key stops them, as the mount names keys: no prefix,
// and escaped so that the tab and the combining accent show.
TEST_F(IndexStateTest, FolderJobsNameTheKeyWithoutAWorkspacePath) {
  struct Case {
    std::string key;    // below the mount's prefix
    std::string shown;  // in the message
    std::string why;
  };
  const Case cases[] = {
      {"nfd/cafe\xCC\x81.txt", R"("nfd/cafe\u0301.txt")", "its Unicode is decomposed (not NFC)"},
      {"tab/tab\there.txt", R"("tab/tab\there.txt")", "it holds a control character"},
      {"dots/../up.txt", R"("dots/../up.txt")", R"(it has a ".." segment)"},
  };
  for (const Case& c : cases) {
    const std::string folder = c.key.substr(0, c.key.find('/'));
    put_literal(moto, bucket, "team/" + folder + "/a.txt", "a");
    put_literal(moto, bucket, "team/" + c.key, "bad");
  }
  start("team");
  for (const Case& c : cases) {
    const std::string folder = "/m/" + c.key.substr(0, c.key.find('/'));
    const std::string message = "folder " + folder + "/ holds the key " + c.shown +
                                ", which no workspace path can name: " + c.why + "; nothing was changed";
    const json calls[] = {
        {{"name", "cp"}, {"arguments", {{"from", folder}, {"to", "/m/copy"}}}},
        {{"name", "mv"}, {"arguments", {{"from", folder}, {"to", "/m/moved"}}}},
        {{"name", "rm"}, {"arguments", {{"path", folder}, {"recursive", true}, {"expect_count", 2}}}},
        {{"name", "rm"}, {"arguments", {{"path", folder}, {"recursive", true}, {"dry_run", true}}}},
    };
    for (const json& request : calls) {
      SCOPED_TRACE(request.dump());
      json result = call(request["name"].get<std::string>(), request["arguments"]);
      json error = result["structuredContent"]["error"];
      if (result["isError"] == false) {  // a job still running when the call returned
        std::string id = result["structuredContent"]["data"]["id"];
        json status;
        ASSERT_TRUE(eventually([&] {
          status = data("job", {{"id", id}});
          return status["status"] != "running";
        }));
        error = status["error"];
      } else {
        EXPECT_EQ(result["content"][0]["text"], "InvalidPath: " + message);
      }
      EXPECT_EQ(error["code"], "InvalidPath");
      EXPECT_EQ(error["message"], message);
    }
  }
  // Keys and sizes: our client cannot read a key with a ".." segment.
  std::map<std::string, std::uint64_t> left;
  s3::Lister lister = direct().list("/", s3::ListOptions{true, std::nullopt, std::nullopt});
  while (std::optional<std::vector<storage::BackendEntry>> page = vfs::test::run(lister.next())) {
    for (const storage::BackendEntry& e : *page) left[e.path] = e.size.value_or(0);
  }
  std::map<std::string, std::uint64_t> arranged;
  for (const Case& k : cases) {
    arranged["team/" + k.key.substr(0, k.key.find('/')) + "/a.txt"] = 1;
    arranged["team/" + k.key] = 3;
  }
  EXPECT_EQ(left, arranged);
}

}  // namespace
}  // namespace wexa::agent
