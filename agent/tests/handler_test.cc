// The MCP handler in process: an Agent over moto behind our fault proxy, a
// real catalogue under a temporary HOME, calls made with params JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "call_answer.h"
#include "catalogue_support.h"
#include "mcp_wire.h"
#include "s3_fixture.h"
#include "wexa/agent/handler.h"
#include "wexa/runtime.h"
#include "wexa/testing/fault_proxy.h"

namespace wexa::agent {
namespace {

using nlohmann::json;
using testing::eventually;

// One workspace "ws" with the mount "m" on a fresh bucket, reached through
// the proxy.
class HandlerTest : public testing::CatalogueTest {
 protected:
  // Every test gets a fresh bucket with the one object p/a.txt, which the mount "m" with prefix
  // "p/" exposes as /m/a.txt; concurrency becomes the agent's backend_concurrency limit.
  explicit HandlerTest(std::uint64_t concurrency = 8) {
    testing::S3Server& server = testing::S3Server::shared();
    bucket_ = testing::S3Server::unique_bucket("handler");
    server.create_bucket(bucket_);
    // The mount's profile points at the proxy rather than the server, so each backend request the
    // agent makes can be counted, held or answered with an injected fault.
    proxy_ = std::make_unique<testing::FaultProxy>(server.endpoint());
    vfs::Mount m;
    m.name = "m";
    m.prefix = "p/";
    m.mode = vfs::MountMode::Full;
    m.profile.name = "prof";
    m.profile.endpoint = proxy_->endpoint();
    m.profile.bucket = bucket_;
    m.profile.access_key_id = "testing";
    m.profile.secret_access_key = "testing";
    vfs::OperatorPool pool;
    pool.TEST_configure([](s3::ClientConfig& c) { c.layers = s3::test::quick_layers(); });
    auto v = vfs::Vfs::create({m}, std::move(pool), std::nullopt);
    Limits limits;
    limits.backend_concurrency = concurrency;
    // The agent shares db_ with the fixture, so its audit rows can be read back through raw_.
    agent_.emplace(Agent::create("ws", v, limits, db_));
    handler_ = mcp_handler(*agent_);
    // The seed object is written straight to the server endpoint, bypassing the proxy, so it never
    // shows up in proxy_->stats().
    s3::StorageClient client = s3::StorageClient::build(s3::test::config_for(server.endpoint(), bucket_));
    s3::test::run(client.write("p/a.txt", "hello"));
  }

  // Runs one tools/call to completion; params take the MCP form {"name", "arguments"}.
  json call(json params) { return runtime::io(test::answered(handler_.call_tool(std::move(params)))); }

  // The audit rows once `n` are there: "client|version|tool|paths|result".
  std::vector<std::string> audit(std::size_t n) {
    const std::string sql =
        "SELECT client_name, client_version, tool, paths, result FROM agent_audit ORDER BY id";
    // Rows may land after the call has answered, so this polls until at least n exist. A timeout
    // only fails the expectation; whatever rows exist are still returned.
    EXPECT_TRUE(eventually([&] { return raw_.rows(sql).size() >= n; }));
    return raw_.rows(sql);
  }

  std::string bucket_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::optional<Agent> agent_;
  mcp::Handler handler_;
};

// Both failures come back as tool results with isError true rather than protocol errors. Before
// any initialize, the client name is "unknown" and the version is empty.
TEST_F(HandlerTest, CallsWithoutArgumentsAndUnknownTools) {
  json no_args = call({{"name", "stat"}});
  EXPECT_EQ(no_args["isError"], true);
  EXPECT_EQ(no_args["content"], json::array({{{"type", "text"},
                                              {"text", "InvalidArgument: missing required argument"}}}));
  json unknown = call({{"name", "frobnicate"}, {"arguments", {{"path", "/m/a.txt"}}}});
  EXPECT_EQ(unknown["content"][0]["text"], "InvalidArgument: unknown tool");
  EXPECT_EQ(unknown["structuredContent"],
            json({{"error", {{"code", "InvalidArgument"}, {"message", "unknown tool"}}}, {"ok", false}}));
  // The paths column records the path argument even when the tool is unknown, and [] when there
  // are no arguments.
  EXPECT_EQ(audit(2), (std::vector<std::string>{"unknown||stat|[]|InvalidArgument",
                                                  "unknown||frobnicate|[\"/m/a.txt\"]|InvalidArgument"}));
}

TEST_F(HandlerTest, SuccessAndRedactedFailureShapes) {
  json ok = call({{"name", "stat"}, {"arguments", {{"path", "/m/a.txt"}}}});
  EXPECT_EQ(ok["isError"], false) << ok.dump();
  EXPECT_EQ(ok["structuredContent"]["ok"], true);
  // The size is 5 because the seeded body is "hello".
  EXPECT_EQ(ok["structuredContent"]["data"]["size"], 5) << ok.dump();
  EXPECT_EQ(ok["content"].size(), 1u);

  // The proxy answers the stat's HEAD for a.txt with 403.
  proxy_->inject("HEAD", "a.txt", 403, "", 1);
  json denied = call({{"name", "stat"}, {"arguments", {{"path", "/m/a.txt"}}}});
  EXPECT_EQ(denied["isError"], true) << denied.dump();
  std::string text = denied.dump();
  // The failure text must not reveal the bucket, the proxy endpoint, the loopback host or the
  // backend key behind the workspace path.
  for (const std::string& secret : {bucket_, proxy_->endpoint(), std::string("127.0.0.1"), std::string("p/a.txt")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(denied["structuredContent"]["error"]["code"], "BackendError");
  EXPECT_EQ(denied["structuredContent"]["error"]["retryable"], false);
  EXPECT_EQ(audit(2)[1], "unknown||stat|[\"/m/a.txt\"]|BackendError");
}

// Each initialize replaces the client identity used by later audit rows; rows already written keep
// the identity that was current when they were made.
TEST_F(HandlerTest, ASecondInitializeChangesLaterRows) {
  call({{"name", "nope"}});
  handler_.initialize({{"clientInfo", {{"name", "first"}, {"version", "1"}}}});
  call({{"name", "nope"}});
  json info = handler_.initialize({{"clientInfo", {{"name", "second"}, {"version", "2"}}}});
  EXPECT_EQ(info, Agent::get_info());
  call({{"name", "nope"}});
  std::vector<std::string> rows = audit(3);
  EXPECT_EQ(rows, (std::vector<std::string>{"unknown||nope|[]|InvalidArgument",
                                            "first|1|nope|[]|InvalidArgument",
                                            "second|2|nope|[]|InvalidArgument"}));
}

TEST_F(HandlerTest, ToolsListIsTheWholeCatalogue) {
  // The cursor is ignored, and a single page holds every definition.
  json listed = runtime::io(handler_.list_tools(json{{"cursor", "x"}}));
  EXPECT_EQ(listed, json({{"tools", tools::definitions()}}));
}

// success_result puts the text first and the image second in content. structuredContent holds only
// data and ok, and the audit row takes bytes and trash from data.
TEST(ResultShapeTest, ImagesBytesAndTrash) {
  tools::Output out;
  out.text = "picture";
  out.data = {{"bytes", 7}};
  out.image = tools::Output::Image{"image/png", "iVBORw0KGgo="};
  AuditRow row;
  json result = success_result(out, row);
  EXPECT_EQ(result["content"], json::array({{{"type", "text"}, {"text", "picture"}},
                                            {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}}));
  EXPECT_EQ(result["structuredContent"], json({{"data", {{"bytes", 7}}}, {"ok", true}}));
  EXPECT_EQ(row.result, "Ok");
  EXPECT_EQ(row.bytes, 7u);
  EXPECT_EQ(row.trash, json::array());

  // bytes is counted only as a non-negative integer that fits in uint64; -1, 1.5 and "12" all give
  // 0, while 2^64-1 is kept. trash is copied as given, so null stays null; when trash is absent it
  // becomes an empty array.
  struct Case {
    json data;
    std::uint64_t bytes;
    json trash;
  } cases[] = {
      {{{"bytes", -1}}, 0, json::array()},
      {{{"bytes", 1.5}}, 0, json::array()},
      {{{"bytes", "12"}}, 0, json::array()},
      {{{"bytes", 18446744073709551615ull}}, 18446744073709551615ull, json::array()},
      {{{"trash", nullptr}}, 0, nullptr},
      {{{"trash", {"/m/.jorvo-trash/x"}}}, 0, json::array({"/m/.jorvo-trash/x"})},
  };
  for (const Case& c : cases) {
    tools::Output o = tools::Output::json(c.data);
    AuditRow r;
    success_result(o, r);
    EXPECT_EQ(r.bytes, c.bytes) << c.data.dump();
    EXPECT_EQ(r.trash, c.trash) << c.data.dump();
  }
}

// With no code, the text falls back to "BackendError: operation failed", because message 3 is not
// a string. structuredContent keeps the error object exactly as given, without adding a code.
TEST(ResultShapeTest, FailureWithoutTextCodeOrMessage) {
  ToolError e = ToolError::create("X", "y");
  e.json().erase("code");
  e.json()["message"] = 3;
  AuditRow row;
  json result = failure_result(e, row);
  EXPECT_EQ(result["content"][0]["text"], "BackendError: operation failed");
  EXPECT_EQ(result["structuredContent"], json({{"error", {{"message", 3}}}, {"ok", false}}));
  EXPECT_EQ(row.result, "BackendError");
}

// At backend_concurrency 1 a stalled stat holds the one request permit.
class SerialHandlerTest : public HandlerTest {
 protected:
  // A limit of 1 means a second backend call has to wait until the first one releases its permit.
  SerialHandlerTest() : HandlerTest(1) {}
};

TEST_F(SerialHandlerTest, ASecondCallWaitsWhileListAndJobAreAnswered) {
  // The next HEAD is stalled at the proxy, so the first stat keeps its permit until release().
  proxy_->hold_next(1, "HEAD");
  json stat = {{"name", "stat"}, {"arguments", {{"path", "/m/a.txt"}}}};
  auto first = runtime::spawn(test::answered(handler_.call_tool(stat)));
  ASSERT_TRUE(eventually([&] { return proxy_->stats().in_flight == 1; }));
  auto second = runtime::spawn(test::answered(handler_.call_tool(stat)));
  // The second stat is now parked on the permit and has sent nothing to the backend.
  ASSERT_TRUE(eventually([&] { return agent_->state()->request_permits.waiting() == 1; }));

  // Neither the list nor a job call waits for a permit.
  json listed = runtime::io(handler_.list_tools(nullptr));
  EXPECT_FALSE(listed["tools"].empty());
  // Job id "1" names no job, so this call errors, but it answers without needing a permit.
  json job = call({{"name", "job"}, {"arguments", {{"id", "1"}}}});
  EXPECT_EQ(job["isError"], true);
  // Still only the held HEAD has been sent, so neither the waiting stat, the list nor the job
  // reached storage.
  EXPECT_EQ(proxy_->stats().requests, 1);
  EXPECT_EQ(agent_->state()->request_permits.waiting(), 1u);

  proxy_->release();
  json a = runtime::io(first.join());
  json b = runtime::io(second.join());
  EXPECT_EQ(a["isError"], false) << a.dump();
  EXPECT_EQ(b["isError"], false) << b.dump();
  // peak 1 shows the two stats never had backend requests in flight at the same time.
  EXPECT_EQ(proxy_->stats().peak, 1);
}

// Same as above, but through mcp::serve. Responses 3 to 5 arrive while requests 1 and 2 are still
// pending, so the server does not handle requests strictly one after another.
TEST_F(SerialHandlerTest, OverTheWireListPingAndJobAreAnsweredWhileAStatStalls) {
  mcp::testing::Wire wire;
  wire.send(mcp::testing::initialize("init"));
  mcp::RunningService service =
      runtime::io(mcp::serve(handler_, wire.service_in(), wire.service_out(), std::chrono::seconds(5)));
  ASSERT_TRUE(wire.response("init").contains("result"));

  proxy_->hold_next(1, "HEAD");
  json stat = {{"path", "/m/a.txt"}};
  wire.send(mcp::testing::call(1, "stat", stat));
  ASSERT_TRUE(eventually([&] { return proxy_->stats().in_flight == 1; }));
  wire.send(mcp::testing::call(2, "stat", stat));
  ASSERT_TRUE(eventually([&] { return agent_->state()->request_permits.waiting() == 1; }));
  wire.send(mcp::testing::request(3, "tools/list"));
  wire.send(mcp::testing::request(4, "ping"));
  wire.send(mcp::testing::call(5, "job", {{"id", "1"}}));
  EXPECT_FALSE(wire.response(3)["result"]["tools"].empty());
  EXPECT_TRUE(wire.response(4).contains("result"));
  EXPECT_TRUE(wire.response(5).contains("result"));
  EXPECT_EQ(proxy_->stats().requests, 1);

  proxy_->release();
  EXPECT_EQ(wire.response(1)["result"]["isError"], false);
  EXPECT_EQ(wire.response(2)["result"]["isError"], false);
  EXPECT_EQ(proxy_->stats().peak, 1);
  // Closing the input ends the service with InputClosed.
  wire.close_input();
  EXPECT_EQ(runtime::io(service.waiting()), mcp::QuitReason::InputClosed);
  wire.finish();
  std::vector<std::string> rows = audit(3);
  // The rows are sorted because the order in which the job and the two stats finish is not fixed.
  // The client identity comes from the wire's initialize.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"tester|1.0|job|[]|NotFound",
                                            "tester|1.0|stat|[\"/m/a.txt\"]|Ok",
                                            "tester|1.0|stat|[\"/m/a.txt\"]|Ok"}));
}

}  // namespace
}  // namespace wexa::agent
