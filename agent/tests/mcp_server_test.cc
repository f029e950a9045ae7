// The MCP stdio layer over real pipes, with a test handler of all three
// operations. The service runs on RUNTIME exactly as in the program; the test
// thread plays the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_wire.h"
#include "wexa/error.h"
#include "wexa/mcp/server.h"
#include "wexa/runtime.h"

namespace wexa::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::Wire;
using testing::call;
using testing::initialize;
using testing::request;

// The program ignores SIGPIPE in main; a test of a closed output needs the same.
const auto SIGPIPE_IGNORED = std::signal(SIGPIPE, SIG_IGN);

// Long enough that a test which ends at once shows that nothing waited for it.
constexpr std::chrono::milliseconds NO_GRACE_NEEDED = std::chrono::hours(1);

// What the test handler saw, and the latch that "hold" calls wait on.
struct Probe {
  // Counts initialize requests that reached the handler, so a test can tell a rejected initialize
  // (never counted) from an accepted one.
  std::atomic<int> initializes{0};
  // Polled by every "hold" call every 2 ms; the test thread sets it to let those calls return.
  std::atomic<bool> released{false};
  // Raised only after a "hold" call has left its wait, so a test can block until the call has
  // really finished and then look for its answer on the wire.
  std::atomic<int> held_done{0};
};

// Dispatches on the tool name. "echo" returns its arguments, "sleep" waits args.ms milliseconds,
// "hold" waits on the probe's latch, "refuse" fails with an RpcError, and any other name fails
// with a plain exception.
awaitable<json> test_call(std::shared_ptr<Probe> probe, json params) {
  std::string name = params["name"];
  // A missing "arguments" reads as an empty object, and had_arguments then reports false. Case c6
  // expects the same reply when "arguments" is null.
  json args = params.value("arguments", json::object());
  if (name == "echo") {
    co_return json{{"arguments", args}, {"had_arguments", params.contains("arguments")}};
  }
  if (name == "sleep") {
    co_await sleep_for(std::chrono::milliseconds(args["ms"].get<int>()));
    co_return json{{"slept", true}, {"arguments", args}};
  }
  if (name == "hold") {
    while (!probe->released) co_await sleep_for(2ms);
    ++probe->held_done;
    co_return json{{"held", true}};
  }
  // The RpcError's code and message reach the client unchanged, as c8 checks.
  if (name == "refuse") throw RpcError{-32042, "refused"};
  // Any unknown tool ends here, as "throw" does in case c9. The client gets -32603 with the
  // generic message "internal error", so this text never leaves the service.
  throw std::runtime_error("the handler broke");
}

// Adapts the JSON result to CallAnswer and leaves its second member empty.
awaitable<CallAnswer> test_answer(std::shared_ptr<Probe> probe, json params) {
  json result = co_await test_call(std::move(probe), std::move(params));
  co_return CallAnswer{std::move(result), {}};
}

// The common body of every initialize answer. The service adds protocolVersion to it, which is how
// SettlesTheProtocolVersion builds its expected value.
json server_info() {
  return json{{"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "test-server"}, {"version", "9.9"}}}};
}

// All callbacks share the one probe. initialize counts and then answers server_info, list_tools
// always answers an empty list, and call_tool routes through test_answer.
Handler test_handler(std::shared_ptr<Probe> probe) {
  Handler h;
  h.get_info = server_info;
  h.initialize = [probe](const json&) {
    ++probe->initializes;
    return server_info();
  };
  h.list_tools = [](json) -> awaitable<json> { co_return json{{"tools", json::array()}}; };
  h.call_tool = [probe](json params) { return test_answer(probe, std::move(params)); };
  return h;
}

// Sends an initialize and serves until it is answered.
RunningService start(Wire& wire, Handler handler, std::chrono::milliseconds grace,
                     const std::string& version = "2025-06-18") {
  // The initialize is already in the pipe before serve runs, so the handshake can finish without
  // the test thread writing anything more.
  wire.send(initialize("init", version));
  // runtime::io blocks until serve's awaitable completes after the handshake. The returned
  // RunningService keeps serving on the runtime after this returns.
  return runtime::io(serve(std::move(handler), wire.service_in(), wire.service_out(), grace));
}

// Blocks the test thread until the service stops, and returns why it stopped.
QuitReason wait_end(RunningService svc) { return runtime::io(svc.waiting()); }

// "<id> <code>" for an error, "<id> ok" for a result.
std::string outcome(const json& response) {
  // dump keeps the id's JSON form. A string id appears quoted ("p"), a number appears bare (1),
  // and a missing id appears as null.
  std::string id = response.at("id").dump();
  if (response.contains("error")) return id + " " + response["error"]["code"].dump();
  return id + " ok";
}

// Each supported version is echoed back. An unknown one and "junk" are both settled to the value
// the last supported case echoes.
TEST(McpHandshake, SettlesTheProtocolVersion) {
  struct Case {
    const char* requested;
    const char* settled;
  };
  for (const Case& c : {Case{"2024-11-05", "2024-11-05"}, Case{"2025-03-26", "2025-03-26"},
                        Case{"2025-06-18", "2025-06-18"}, Case{"2025-11-25", "2025-11-25"},
                        Case{"2026-07-28", "2026-07-28"}, Case{"2024-10-07", "2026-07-28"},
                        Case{"junk", "2026-07-28"}}) {
    // A fresh probe and wire per case, so the initialize count is checked per case.
    auto probe = std::make_shared<Probe>();
    Wire wire;
    RunningService svc = start(wire, test_handler(probe), NO_GRACE_NEEDED, c.requested);
    // A later initialize reaches the handler again and is settled the same way.
    wire.send(initialize("again", c.requested));
    // Waiting for this answer before closing the input ensures the second initialize has been
    // handled by the time input ends.
    json again = wire.response("again");
    wire.close_input();
    EXPECT_EQ(wait_end(svc), QuitReason::InputClosed);

    // Lines stay in the wire after the service ends, so the first answer can be read now.
    json first = wire.response("init");
    json expected = server_info();
    expected["protocolVersion"] = c.settled;
    EXPECT_EQ(first["result"], expected) << c.requested;
    EXPECT_EQ(again["result"], expected) << c.requested;
    // Both initializes, the first and "again", reached the handler.
    EXPECT_EQ(probe->initializes, 2) << c.requested;
  }
}

TEST(McpHandshake, AnswersLinesInOrderUntilAnInitializeSucceeds) {
  auto probe = std::make_shared<Probe>();
  Wire wire;
  // ping is answered before initialization, with an empty result.
  wire.send(request("p", "ping"));
  // Before a successful initialize, tools/list and tools/call are refused as invalid requests
  // (-32600), not run.
  wire.send(request(1, "tools/list"));
  wire.send(call(2, "echo"));
  // A notification before initialize gets no answer at all.
  wire.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Missing clientInfo makes this an invalid-params answer (-32602), and the service keeps waiting
  // for a valid initialize.
  wire.send(request(3, "initialize", {{"protocolVersion", "2025-06-18"}}));  // no clientInfo
  // Unparseable JSON gets a parse error (-32700) with a null id, even during the handshake.
  wire.send("{");
  wire.send(initialize(4));
  wire.send(request(5, "tools/list"));
  // serve starts only after every line is buffered, so the handshake reads through a backlog.
  RunningService svc =
      runtime::io(serve(test_handler(probe), wire.service_in(), wire.service_out(), NO_GRACE_NEEDED));
  wire.close_input();
  EXPECT_EQ(wait_end(svc), QuitReason::InputClosed);

  std::vector<std::string> got;
  // A vector, not a multiset, so the expected order of the answers is checked too.
  for (const std::string& line : wire.finish()) got.push_back(outcome(json::parse(line)));
  // The initialize answer comes before anything after it is handled.
  std::vector<std::string> want = {R"("p" ok)", "1 -32600", "2 -32600", "3 -32602",
                                   "null -32700", "4 ok", "5 ok"};
  EXPECT_EQ(got, want);
  // Only the initialize with id 4 reached the handler. Id 3 was refused before the handler was
  // called.
  EXPECT_EQ(probe->initializes, 1);
}

TEST(McpHandshake, InputEndingFirstIsTheHandshakeError) {
  Wire wire;
  wire.send(request("p", "ping"));
  wire.close_input();
  // The input holds only a ping and then ends, so serve throws instead of returning a
  // RunningService.
  EXPECT_THROW(runtime::io(serve(test_handler(std::make_shared<Probe>()), wire.service_in(),
                                 wire.service_out(), NO_GRACE_NEEDED)),
               Error);
  // The ping was still answered before the throw, as exactly one line with its keys in sorted
  // order.
  EXPECT_EQ(wire.finish(), std::vector<std::string>{R"({"id":"p","jsonrpc":"2.0","result":{}})"});
}

TEST(McpMessages, EveryRequestGetsItsAnswerWithItsIdAndNothingElseDoes) {
  struct Case {
    std::string line;
    const char* outcome;  // nullptr: no answer
  };
  // The ids use the 64-bit extremes, so the test shows they round-trip exactly as integers.
  const std::string max_u64 = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::string min_i64 = std::to_string(std::numeric_limits<std::int64_t>::min());
  // Until an id is known, refusals carry a null id. A bad jsonrpc or method still echoes a valid
  // id. Fractional, object, null and boolean ids count as no id. Lines without an id, including a
  // ping, are notifications and get no answer, as blank lines don't either.
  const std::vector<Case> cases = {
      // Lines that are not JSON, and shapes that are no request.
      {"not json", "null -32700"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping")", "null -32700"},
      {"\xff\xfe", "null -32700"},
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", "null -32600"},
      {R"("ping")", "null -32600"},
      {"42", "null -32600"},
      {R"({"jsonrpc":"1.0","id":"v1","method":"ping"})", R"("v1" -32600)"},
      {R"({"id":"nov","method":"ping"})", R"("nov" -32600)"},
      {R"({"jsonrpc":"2.0","id":"m","method":5})", R"("m" -32600)"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "null -32600"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", "null -32600"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null -32600"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "null -32600"},
      // Ids are echoed exactly, the 64-bit extremes included.
      {R"({"jsonrpc":"2.0","id":)" + max_u64 + R"(,"method":"ping"})", "18446744073709551615 ok"},
      {R"({"jsonrpc":"2.0","id":)" + min_i64 + R"(,"method":"nope"})",
       "-9223372036854775808 -32601"},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", R"("" ok)"},
      {std::string(R"({"jsonrpc":"2.0","id":-1,"method":"ping"})") + "\r", "-1 ok"},
      {request("um", "resources/list"), R"("um" -32601)"},
      // Parameters.
      {request("i1", "initialize", {{"clientInfo", {{"name", "a"}, {"version", "1"}}}}),
       R"("i1" -32602)"},
      {request("i2", "initialize", {{"protocolVersion", 20250618},
                                    {"clientInfo", {{"name", "a"}, {"version", "1"}}}}),
       R"("i2" -32602)"},
      {request("i3", "initialize", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", "a"}}}}),
       R"("i3" -32602)"},
      {request("i4", "initialize", {{"protocolVersion", "2025-06-18"},
                                    {"clientInfo", {{"name", "a"}, {"version", 1}}}}),
       R"("i4" -32602)"},
      {request("c1", "tools/call", {{"arguments", json::object()}}), R"("c1" -32602)"},
      {request("c2", "tools/call", {{"name", 3}}), R"("c2" -32602)"},
      {request("c3", "tools/call", {{"name", "echo"}, {"arguments", json::array()}}), R"("c3" -32602)"},
      {request("c4", "tools/call", {{"name", "echo"}, {"arguments", "x"}}), R"("c4" -32602)"},
      {request("c5", "tools/call"), R"("c5" -32602)"},
      {request("c6", "tools/call", {{"name", "echo"}, {"arguments", nullptr}}), R"("c6" ok)"},
      {request("c7", "tools/call", {{"name", "echo"}}), R"("c7" ok)"},
      {call("c8", "refuse"), R"("c8" -32042)"},
      {call("c9", "throw"), R"("c9" -32603)"},
      {request("l1", "tools/list", {{"cursor", "x"}}), R"("l1" ok)"},
      // Never answered.
      {"", nullptr},
      {"   \t", nullptr},
      {"\r", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c9"}})", nullptr},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"ping"})", nullptr},
  };

  Wire wire;
  RunningService svc = start(wire, test_handler(std::make_shared<Probe>()), NO_GRACE_NEEDED);
  // A multiset, because calls may finish in any order and the same outcome, such as "null -32700",
  // occurs several times.
  std::multiset<std::string> want = {R"("init" ok)"};
  for (const Case& c : cases) {
    wire.send(c.line);
    // Cases with no outcome add nothing here, so any answer to them makes got larger than want.
    if (c.outcome) want.insert(c.outcome);
  }
  wire.close_input();
  EXPECT_EQ(wait_end(svc), QuitReason::InputClosed);

  std::multiset<std::string> got;
  std::map<std::string, json> by_id;
  for (const std::string& line : wire.finish()) {
    json r = json::parse(line);
    EXPECT_EQ(r["jsonrpc"], "2.0") << line;
    got.insert(outcome(r));
    // Keyed by the dumped id. Null ids overwrite each other, but only named ids are looked up
    // below.
    by_id[r["id"].dump()] = r;
  }
  EXPECT_EQ(got, want);

  // A null "arguments" field reaches the handler as if it were absent.
  EXPECT_EQ(by_id[R"("c6")"]["result"], (json{{"arguments", json::object()}, {"had_arguments", false}}));
  EXPECT_EQ(by_id[R"("c8")"]["error"], (json{{"code", -32042}, {"message", "refused"}}));
  // The handler's exception text is replaced by the generic message.
  EXPECT_EQ(by_id[R"("c9")"]["error"], (json{{"code", -32603}, {"message", "internal error"}}));
  EXPECT_EQ(by_id[R"("l1")"]["result"], (json{{"tools", json::array()}}));
  // The largest unsigned id still gets the ping's empty result.
  EXPECT_EQ(by_id["18446744073709551615"]["result"], json::object());
}

TEST(McpMessages, NestingIsBoundedAndLinesAreNot) {
  // Gives depth levels of arrays. For example, nested(2) is "[[]]".
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // The envelope object is the first level.
  auto ping_with = [](const json& id, const std::string& params) {
    // The params sit one level inside the envelope. So nested(63) makes 64 levels and is accepted,
    // while nested(64) makes 65 and is refused.
    return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"method":"ping","params":)" + params + "}";
  };
  // Brackets and escaped quotes inside a string do not nest.
  std::string text = "\\\"" + std::string(2'000'000, '[') + "\\\"{";

  Wire wire;
  RunningService svc = start(wire, test_handler(std::make_shared<Probe>()), NO_GRACE_NEEDED);
  wire.send(ping_with("deepest", nested(63)));
  wire.send(ping_with("too deep", nested(64)));
  // A million unclosed brackets. This line is refused with a null-id parse error.
  wire.send(std::string(1'000'000, '['));
  // A million balanced levels are refused the same way.
  wire.send(nested(1'000'000));
  // A line of more than 2 MB whose brackets are inside a string is parsed and answered whole.
  wire.send(R"({"jsonrpc":"2.0","id":"long","method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
            text + R"("}}})");
  wire.close_input();
  EXPECT_EQ(wait_end(svc), QuitReason::InputClosed);

  std::vector<std::string> lines = wire.finish();
  // Six lines: init, deepest, the three refused lines, and long.
  ASSERT_EQ(lines.size(), 6u);
  std::multiset<std::string> got;
  std::string long_text;
  for (const std::string& line : lines) {
    json r = json::parse(line);
    got.insert(outcome(r));
    if (r["id"] == "long") long_text = r["result"]["arguments"]["text"];
  }
  EXPECT_EQ(got, (std::multiset<std::string>{R"("init" ok)", R"("deepest" ok)", "null -32700",
                                             "null -32700", "null -32700", R"("long" ok)"}));
  // The escaped quotes come back as plain quote characters once the JSON is decoded.
  EXPECT_EQ(long_text, "\"" + std::string(2'000'000, '[') + "\"{");
}

TEST(McpConcurrency, PingsAreAnsweredWhileACallIsHeld) {
  auto probe = std::make_shared<Probe>();
  Wire wire;
  RunningService svc = start(wire, test_handler(probe), NO_GRACE_NEEDED);
  // This call keeps running until released, while the service goes on reading input.
  wire.send(call("held", "hold"));
  for (int i = 0; i < 20; ++i) {
    wire.send(request(i, "ping"));
    // Each ping is sent and answered in turn while the hold is still outstanding.
    EXPECT_EQ(wire.response(i)["result"], json::object()) << i;
  }
  wire.send(request("list", "tools/list"));
  EXPECT_TRUE(wire.response("list").contains("result"));
  // Shows the ping answers above did not wait for the held call.
  EXPECT_EQ(probe->held_done, 0);
  probe->released = true;
  EXPECT_EQ(wire.response("held")["result"], (json{{"held", true}}));
  wire.close_input();
  EXPECT_EQ(wait_end(svc), QuitReason::InputClosed);
}

TEST(McpConcurrency, PipelinedPingsAmongSlowCallsAreEachAnsweredOnceInWholeLines) {
  // A slow call follows ping 0 and every 500th ping after it. That gives 20 calls among 10,000
  // pings.
  constexpr int PINGS = 10'000;
  constexpr int CALL_EVERY = 500;
  Wire wire;
  RunningService svc = start(wire, test_handler(std::make_shared<Probe>()), NO_GRACE_NEEDED);
  // Answers far longer than a pipe's atomic write, so that lines written
  // without the lock would interleave.
  const std::string pad(100'000, 'x');
  // The batch is several megabytes (20 calls of 100,000 pad bytes each). Writing it blocks until
  // the service reads it, so it runs on its own thread while the test thread waits for answers.
  std::thread client([&] {
    std::string batch;
    for (int i = 0; i < PINGS; ++i) {
      batch += request(i, "ping") + "\n";
      if (i % CALL_EVERY == 0) batch += call("slow" + std::to_string(i), "sleep", {{"ms", 5}, {"pad", pad}}) + "\n";
    }
    wire.send_raw(batch);
  });
  // The last ping's answer shows that the whole batch has been read.
  wire.response(PINGS - 1);
  client.join();
  wire.close_input();
  EXPECT_EQ(wait_end(svc), QuitReason::InputClosed);

  std::map<std::string, int> answers;
  for (const std::string& line : wire.finish()) {
    // Parsed without throwing. A discarded line was torn by interleaving or cut short (the
    // collector marks a cut line "<cut>").
    json r = json::parse(line, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << "a line that is not whole: " << line.substr(0, 200);
    ASSERT_TRUE(r.contains("result")) << line;
    ++answers[r["id"].dump()];
  }
  // One init, 10,000 pings and 20 slow calls give 10,021 distinct ids.
  EXPECT_EQ(answers.size(), 1u + PINGS + PINGS / CALL_EVERY);
  for (int i = 0; i < PINGS; ++i) EXPECT_EQ(answers[std::to_string(i)], 1) << i;
  for (int i = 0; i < PINGS; i += CALL_EVERY) EXPECT_EQ(answers["\"slow" + std::to_string(i) + "\""], 1);
}

TEST(McpEnding, EndOfInputGivesRunningCallsTheGraceOnly) {
  auto probe = std::make_shared<Probe>();
  Wire wire;
  // A one-second grace: the 100 ms sleep fits inside it, and the hold never ends within it.
  RunningService svc = start(wire, test_handler(probe), 1s);
  wire.send(call("past", "hold"));
  wire.send(call("inside", "sleep", {{"ms", 100}}));
  wire.close_input();
  // The service stops once the grace runs out, even though "past" is still running.
  EXPECT_EQ(wait_end(svc), QuitReason::InputClosed);

  // The held call finishes after the service ended: its answer is dropped.
  probe->released = true;
  while (probe->held_done == 0) std::this_thread::sleep_for(1ms);
  // Leaves time for a late answer to reach the collector, so its absence below means something.
  std::this_thread::sleep_for(100ms);
  std::set<std::string> ids;
  // Every id in this test is a string, so it converts directly.
  for (const std::string& line : wire.finish()) ids.insert(json::parse(line)["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"init", "inside"}));
}

TEST(McpEnding, AClosedOutputEndsTheService) {
  auto probe = std::make_shared<Probe>();
  // With no collector, nothing reads the output. Closing its read end makes the service's next
  // write fail with an error instead of a signal, because SIGPIPE is ignored above.
  Wire wire(Wire::Output::Unread);
  RunningService svc = start(wire, test_handler(probe), NO_GRACE_NEEDED);
  wire.send(call("held", "hold"));
  wire.close_output_reader();
  // This ping's answer is the write that fails.
  wire.send(request(1, "ping"));
  // The input stays open and a call is still running: only the failed write ends it.
  EXPECT_EQ(wait_end(svc), QuitReason::OutputClosed);
  // Lets the held coroutine leave its loop, since the service has already stopped.
  probe->released = true;
}

TEST(McpEnding, TheProcessExitsWhileTheReaderIsBlocked) {
  // With the threadsafe style, gtest re-runs the binary for the death test, so the child starts
  // without the parent's running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the service reported OutputClosed. If exiting waited on the
  // blocked reader or on the held call, the death test would hang instead.
  EXPECT_EXIT(
      {
        auto probe = std::make_shared<Probe>();
        Wire wire(Wire::Output::Unread);
        RunningService svc = start(wire, test_handler(probe), NO_GRACE_NEEDED);
        wire.send(call("held", "hold"));
        wire.close_output_reader();
        wire.send(request(1, "ping"));
        QuitReason reason = wait_end(svc);
        // The input is still open, so the reader is blocked in read(); the
        // held call still runs.
        std::exit(reason == QuitReason::OutputClosed ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexa::mcp
