// The wexa-agent binary as a child process, at each way out of serving: the
// end of input, an input that fails, an output that closes. What it leaves
// behind: the audit rows of the calls it answered, and the flags of the
// standard input whose open file it shares with us.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue_support.h"
#include "mcp_wire.h"
#include "wexa/testing/support.h"

namespace wexa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using mcp::testing::Loopback;
using mcp::testing::call;
using mcp::testing::initialize;
using mcp::testing::request;
using mcp::testing::write_all;

const auto SIGPIPE_IGNORED = std::signal(SIGPIPE, SIG_IGN);

// How long the binary waits for running calls at the end of input, and for
// the audit rows at the exit.
constexpr auto GRACE = 5s;

// Storage that takes connections and never answers: the kernel accepts
// them into the backlog, and nothing reads the requests.
class SilentStorage {
 public:
  SilentStorage() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentStorage() { ::close(fd_); }
  SilentStorage(const SilentStorage&) = delete;
  SilentStorage& operator=(const SilentStorage&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One workspace on silent storage: mounts answers from the catalogue alone,
// and a copy runs until the process ends.
class ExitTest : public ::testing::Test {
 protected:
  ExitTest() {
    testing::write_file(home_.app_support() / "agent.json",
                        R"({"workspaces":[{"name":"w","mounts":[{"name":"m","profile":"p","bucket":"b","mode":"full"}]}]})");
    testing::write_file(home_.app_support() / "profiles.json",
                        R"([{"name":"p","endpoint":")" + storage_.endpoint() +
                            R"(","region":"us-east-1","bucket":"b","access_key_id":"k","secret_access_key":"s"}])");
  }

  std::filesystem::path catalogue() const { return testing::catalogue_file(home_); }

  testing::TempHome home_;
  SilentStorage storage_;
};

// `wexa-agent mcp --workspace w` with `input` as its standard input; the
// caller keeps its own descriptor of that open file. Its standard output is
// a pipe we read, its standard error a file.
class Child {
 public:
  // HOME is the test's: the child inherits our environment.
  explicit Child(int input) : err_path_(dir_.path() / "stderr.txt") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = testing::start_child({WEXA_AGENT_BINARY, "mcp", "--workspace", "w"}, {}, out[1], err_path_.c_str(),
                                input);
    ::close(out[1]);
    from_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_output();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The answer with this id; null (and a failure) when none comes.
  json answer(const json& id) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        json line = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        std::string key = line.value("id", json()).dump();
        answers_[key] = std::move(line);
      }
      if (auto it = answers_.find(id.dump()); it != answers_.end()) return it->second;
      std::string more = testing::read_first_line(from_, deadline);
      if (more.empty()) {
        ADD_FAILURE() << "no answer with id " << id.dump() << "; standard error: " << err();
        return nullptr;
      }
      buffer_ += more;
    }
  }

  // Closes the end we read, as a client that stops listening does.
  void close_output() {
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

  // Waits for the exit: its code, or -1 when a signal ended it.
  int exit_code() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether it has exited by now; exit_code() still reaps it.
  bool exited() {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  std::string err() const { return testing::read_file(err_path_); }

 private:
  testing::TempDir dir_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int from_ = -1;
  std::string buffer_;                 // output not yet split into lines
  std::map<std::string, json> answers_;  // by the text of their id
};

// The client's end of the binary's standard input, a pipe or a TCP
// connection, and a descriptor of the binary's own end, which we keep.
struct Input {
  enum class Kind { Pipe, Socket };

  explicit Input(Kind kind) {
    if (kind == Kind::Socket) {
      socket.emplace();
      child = socket->ours;
      client = socket->theirs;
      return;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    child = p[0];
    client = p[1];
  }
  ~Input() {
    if (!socket) {
      ::close(child);
      end();
    }
  }

  void send(const std::string& line) { write_all(client, line + "\n"); }
  // The end of input.
  void end() {
    if (!socket && client >= 0) ::close(client);
    client = -1;
  }
  // A read that fails: the peer resets the connection.
  void reset() {
    socket->reset();
    client = -1;
  }

  std::optional<Loopback> socket;
  int child = -1;   // the open file that the binary reads
  int client = -1;  // where we write
};

bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

void set_non_blocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
}

// The binary reads a pipe or a socket through the runtime, which makes the
// open file non-blocking; that file is shared with whoever started it, so at
// every way out the flag is back as it was.
TEST_F(ExitTest, TheInputIsLeftAsItWasGiven) {
  struct Way {
    const char* name;
    Input::Kind kind;
    bool handshake;
    void (*leave)(Child&, Input&);
    int exit_code;
  };
  const Way ways[] = {
      {"end of input", Input::Kind::Pipe, true, [](Child&, Input& in) { in.end(); }, 0},
      {"end before initialize", Input::Kind::Pipe, false, [](Child&, Input& in) { in.end(); }, 1},
      {"failed read", Input::Kind::Socket, true, [](Child&, Input& in) { in.reset(); }, 1},
      // The reader still waits for input when the process ends.
      {"output closed", Input::Kind::Pipe, true,
       [](Child& agent, Input& in) {
         agent.close_output();
         in.send(request("p", "ping"));
       },
       0},
  };
  for (const Way& way : ways) {
    for (bool given_non_blocking : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (given_non_blocking ? ", given non-blocking" : ", given blocking"));
      Input in(way.kind);
      set_non_blocking(in.child, given_non_blocking);
      Child agent(in.child);
      if (way.handshake) {
        in.send(initialize("init"));
        ASSERT_FALSE(agent.answer("init").is_null());
      }
      way.leave(agent, in);
      EXPECT_EQ(agent.exit_code(), way.exit_code) << agent.err();
      EXPECT_EQ(non_blocking(in.child), given_non_blocking);
    }
  }
}

// A client that resets the connection after two answered calls: the exit
// code says that the input failed, and both rows land. Also when another
// process holds the catalogue's write lock until a second after the reset,
// while a copy still running keeps the agent's state, and with it the
// catalogue, open past the end of the service: then only the exit's own wait
// holds the process for the rows.
TEST_F(ExitTest, TheRowsOfAnsweredCallsLandWhenTheInputFails) {
  for (bool locked_while_copying : {false, true}) {
    SCOPED_TRACE(locked_while_copying ? "lock held, copy running" : "no lock held");
    Input in(Input::Kind::Socket);
    Child agent(in.child);
    in.send(initialize("init"));
    ASSERT_FALSE(agent.answer("init").is_null());
    testing::RawDb raw(catalogue());
    raw.exec("DELETE FROM agent_audit");
    if (locked_while_copying) {
      // Answered once its inline wait is over, the job still listing.
      in.send(call("cp", "cp", {{"from", "/m/src/"}, {"to", "/m/dst/"}}));
      ASSERT_EQ(agent.answer("cp")["result"]["structuredContent"]["data"]["status"], "running");
      raw.exec("BEGIN IMMEDIATE");
    }
    in.send(call(1, "mounts"));
    in.send(call(2, "mounts"));
    ASSERT_FALSE(agent.answer(1).is_null());
    ASSERT_FALSE(agent.answer(2).is_null());
    in.reset();
    if (locked_while_copying) {
      testing::eventually([&] { return agent.exited(); }, 1s);
      raw.exec("ROLLBACK");
    }
    EXPECT_EQ(agent.exit_code(), 1);
    EXPECT_EQ(agent.err(), "wexa-agent: reading the MCP input: Connection reset by peer (os error 104)\n");
    EXPECT_EQ(raw.rows("SELECT tool, result FROM agent_audit WHERE tool = 'mounts'"),
              (std::vector<std::string>{"mounts|Ok", "mounts|Ok"}));
  }
}

// Another process holds the write lock through the exit: the rows cannot
// land, and the exit waits the grace for all of them together, not a busy
// timeout for each, then says how many were lost. The catalogue is sound.
TEST_F(ExitTest, ALockHeldElsewhereHoldsTheExitForTheGraceAtMost) {
  constexpr int CALLS = 10;
  // Far below a busy timeout per row, far above the grace on a loaded machine.
  constexpr auto LIMIT = GRACE + 15s;
  const std::string locked = "agent audit write failed: database is locked";
  struct Way {
    const char* name;
    Input::Kind kind;
    int exit_code;
    std::string last_line;
  };
  const Way ways[] = {
      {"end of input", Input::Kind::Pipe, 0, ""},
      {"failed read", Input::Kind::Socket, 1,
       "wexa-agent: reading the MCP input: Connection reset by peer (os error 104)"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Input in(way.kind);
    Child agent(in.child);
    in.send(initialize("init"));
    ASSERT_FALSE(agent.answer("init").is_null());
    testing::RawDb raw(catalogue());
    raw.exec("DELETE FROM agent_audit");
    raw.exec("BEGIN IMMEDIATE");
    for (int id = 0; id < CALLS; ++id) in.send(call(id, "mounts"));
    for (int id = 0; id < CALLS; ++id) ASSERT_FALSE(agent.answer(id).is_null());
    auto left = std::chrono::steady_clock::now();
    if (way.kind == Input::Kind::Pipe) in.end();
    else in.reset();
    int code = agent.exit_code();
    auto waited = std::chrono::steady_clock::now() - left;
    raw.exec("ROLLBACK");
    EXPECT_EQ(code, way.exit_code);
    EXPECT_LT(waited, LIMIT) << "the exit waited for each row in turn";

    // Rows that failed before the exit gave up say so one by one; one line
    // counts the rest.
    std::vector<std::string> lines;
    std::istringstream err(agent.err());
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    if (!way.last_line.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), way.last_line);
      lines.pop_back();
    }
    ASSERT_FALSE(lines.empty());
    int failed = static_cast<int>(lines.size()) - 1;
    for (int i = 0; i < failed; ++i) EXPECT_EQ(lines[i], locked) << agent.err();
    int lost = CALLS - failed;
    EXPECT_EQ(lines.back(), "agent audit write failed: " + std::to_string(lost) + (lost == 1 ? " row" : " rows") +
                                " not written before exit")
        << agent.err();

    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.one("SELECT count(*) FROM agent_audit"), "0");
  }
}

}  // namespace
}  // namespace wexa
