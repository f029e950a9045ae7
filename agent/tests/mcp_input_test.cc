// Hostile input to the MCP stdio layer: lines past the cap, NUL bytes,
// responses sent by the client, and an input that fails instead of ending.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <set>
#include <string>
#include <string_view>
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
using testing::Loopback;
using testing::Wire;
using testing::initialize;
using testing::request;
using testing::write_all;

const auto SIGPIPE_IGNORED = std::signal(SIGPIPE, SIG_IGN);

Handler ping_only() {
  Handler h;
  h.get_info = [] { return json{{"capabilities", json::object()}}; };
  return h;
}

// A cap far below the program's, past the reader's chunk, so that lines at
// and past it span several reads without the test moving hundreds of MiB.
constexpr std::size_t CAP = 100'000;

RunningService start(Wire& wire) {
  wire.send(initialize("init"));
  return runtime::io(serve(ping_only(), wire.service_in(), wire.service_out(), 1h, CAP));
}

// "<id> <code>" for an error, "<id> ok" for a result.
std::multiset<std::string> outcomes(const std::vector<std::string>& lines) {
  std::multiset<std::string> out;
  for (const std::string& line : lines) {
    json r = json::parse(line);
    std::string id = r.at("id").dump();
    out.insert(r.contains("error") ? id + " " + r["error"]["code"].dump() : id + " ok");
  }
  return out;
}

// A ping of exactly `size` bytes, padded with blanks inside the object, and
// no "\n".
std::string ping_of_size(const std::string& id, std::size_t size) {
  std::string line = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping")";
  if (size < line.size() + 1) std::abort();
  line.append(size - line.size() - 1, ' ');
  return line + "}";
}

// `bytes` in writes of at most `piece` bytes.
void send_in_pieces(Wire& wire, std::string_view bytes, std::size_t piece) {
  for (; !bytes.empty(); bytes.remove_prefix(std::min(bytes.size(), piece))) wire.send_raw(bytes.substr(0, piece));
}

// ping_of_size(), written a piece at a time.
void send_ping_of_size(Wire& wire, const std::string& id, std::size_t size) {
  send_in_pieces(wire, ping_of_size(id, size), 1 << 12);
}

TEST(McpInput, LinesPastTheCapAreRefusedAndSkipped) {
  Wire wire;
  RunningService svc = start(wire);
  send_ping_of_size(wire, "at cap", CAP);
  wire.send_raw("\n");
  send_ping_of_size(wire, "past cap", CAP + 1);
  wire.send_raw("\n");
  wire.send(request("after one", "ping"));
  send_ping_of_size(wire, "far past cap", 5 * CAP + 12345);
  wire.send_raw("\r\n");
  wire.send(request("after two", "ping"));
  // An oversized line cut off by the end of input is refused as well.
  send_ping_of_size(wire, "unended", CAP + 1);
  wire.close_input();
  EXPECT_EQ(runtime::io(svc.waiting()), QuitReason::InputClosed);

  EXPECT_EQ(outcomes(wire.finish()),
            (std::multiset<std::string>{R"("init" ok)", R"("at cap" ok)", R"("after one" ok)",
                                        R"("after two" ok)", "null -32600", "null -32600",
                                        "null -32600"}));
}

TEST(McpInput, NulBytesAndClientResponses) {
  struct Case {
    std::string line;
    const char* outcome;  // nullptr: no answer
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"s + '\0', "null -32700"},
      {'\0' + R"({"jsonrpc":"2.0","id":2,"method":"ping"})"s, "null -32700"},
      {R"({"jsonrpc":"2.0","id":"a)"s + '\0' + R"(b","method":"ping"})"s, "null -32700"},
      {R"({"jsonrpc":"2.0","id":10,"result":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":"r","result":null})", nullptr},
      {R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"method not found"}})", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})", nullptr},
      // Still requests, or no valid message of either kind.
      {R"({"jsonrpc":"2.0","id":12,"method":"ping","result":{}})", "12 ok"},
      {R"({"jsonrpc":"2.0","id":13})", "13 -32600"},
  };
  for (bool before_handshake : {true, false}) {
    Wire wire;
    std::multiset<std::string> want = {R"("init" ok)"};
    auto send_cases = [&] {
      for (const Case& c : cases) {
        wire.send(c.line);
        if (c.outcome) want.insert(c.outcome);
      }
    };
    if (before_handshake) send_cases();
    RunningService svc = start(wire);
    if (!before_handshake) send_cases();
    wire.close_input();
    EXPECT_EQ(runtime::io(svc.waiting()), QuitReason::InputClosed);
    EXPECT_EQ(outcomes(wire.finish()), want) << "before the handshake: " << before_handshake;
  }
}

// A "\r" before the "\n" is dropped with it, so it does not count against
// the cap either: in lines that each come in one read, and in lines that span
// reads.
TEST(McpInput, ACarriageReturnBeforeTheLineFeedIsNotCounted) {
  struct Case {
    std::size_t cap;
    std::size_t piece;  // bytes per write
  };
  // Three lines of about 1000 bytes go in one write, below the size that a
  // pipe writes at once, so in one read.
  for (const Case c : {Case{1000, PIPE_BUF}, Case{CAP, 1 << 12}}) {
    Wire wire;
    wire.send(initialize("init"));
    RunningService svc = runtime::io(serve(ping_only(), wire.service_in(), wire.service_out(), 1h, c.cap));
    send_in_pieces(wire,
                   ping_of_size("at cap", c.cap) + "\r\n" + ping_of_size("past cap", c.cap + 1) + "\r\n" +
                       ping_of_size("unended at cap", c.cap) + "\r",
                   c.piece);
    wire.close_input();
    EXPECT_EQ(runtime::io(svc.waiting()), QuitReason::InputClosed);
    EXPECT_EQ(outcomes(wire.finish()),
              (std::multiset<std::string>{R"("init" ok)", R"("at cap" ok)", "null -32600",
                                          R"("unended at cap" ok)"}))
        << "cap " << c.cap;
  }
}

// A regular file cannot be waited on (epoll refuses it), so a thread of its
// own reads it; it is served as a pipe is, calls included, to its end.
TEST(McpInput, ARegularFileIsServedToItsEnd) {
  Handler h = ping_only();
  h.call_tool = [](json params) -> awaitable<CallAnswer> {
    co_return CallAnswer{json{{"called", params.at("name")}}, {}};
  };
  char path[] = "/tmp/wexa-mcp-input-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  write_all(fd, initialize("init") + "\n" + request("p", "ping") + "\n" + testing::call("c", "echo") + "\n{bad\n" +
                    request("after", "ping"));  // the last line without its "\n"
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  Wire wire;
  RunningService svc = runtime::io(serve(std::move(h), fd, wire.service_out(), 1h, CAP));
  EXPECT_EQ(runtime::io(svc.waiting()), QuitReason::InputClosed);
  ::close(fd);
  EXPECT_EQ(outcomes(wire.finish()),
            (std::multiset<std::string>{"\"init\" ok", "\"p\" ok", "\"c\" ok", "null -32700", "\"after\" ok"}));
}

TEST(McpInput, AFailedReadIsAnErrorNotTheEndOfInput) {
  Loopback input;
  Wire wire;
  write_all(input.theirs, initialize("init") + "\n");
  RunningService svc = runtime::io(serve(ping_only(), input.ours, wire.service_out(), 1h, CAP));
  write_all(input.theirs, request("p", "ping") + "\n");
  EXPECT_EQ(wire.response("p")["result"], json::object());
  input.reset();
  try {
    QuitReason reason = runtime::io(svc.waiting());
    ADD_FAILURE() << "the service ended normally, reason " << static_cast<int>(reason);
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "reading the MCP input: Connection reset by peer (os error 104)");
  }
}

// Reading a socket makes its open file non-blocking, and that file is shared
// with whoever gave us the descriptor: the reader puts the flag back as it
// found it when the input ends and when it fails.
TEST(McpInput, ReadingGivesTheInputItsFlagBack) {
  for (bool reset : {false, true}) {
    for (bool given_non_blocking : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "failed read" : "end of input") +
                   (given_non_blocking ? ", given non-blocking" : ", given blocking"));
      Loopback input;
      int flags = ::fcntl(input.ours, F_GETFL);
      ASSERT_EQ(::fcntl(input.ours, F_SETFL, given_non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
      Wire wire;
      write_all(input.theirs, initialize("init") + "\n");
      RunningService svc = runtime::io(serve(ping_only(), input.ours, wire.service_out(), 1h, CAP));
      if (reset) input.reset();
      else input.close();
      try {
        runtime::io(svc.waiting());
      } catch (const Error& e) {
        EXPECT_TRUE(reset) << e.text();
      }
      EXPECT_EQ((::fcntl(input.ours, F_GETFL) & O_NONBLOCK) != 0, given_non_blocking);
    }
  }
}

}  // namespace
}  // namespace wexa::mcp
