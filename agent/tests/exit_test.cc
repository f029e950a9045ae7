// The wexa-agent binary as a child process, at each way out of serving: the
// end of input, an input that fails, an output that closes. What it leaves
// behind: the flags of the standard input whose open file it shares with us.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_wire.h"
#include "wexa/testing/support.h"

namespace wexa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using mcp::testing::Loopback;
using mcp::testing::initialize;
using mcp::testing::request;
using mcp::testing::write_all;

const auto SIGPIPE_IGNORED = std::signal(SIGPIPE, SIG_IGN);

// One workspace whose storage is never reached.
class ExitTest : public ::testing::Test {
 protected:
  ExitTest() {
    testing::write_file(home_.app_support() / "agent.json",
                        R"({"workspaces":[{"name":"w","mounts":[{"name":"m","profile":"p","bucket":"b","mode":"full"}]}]})");
    testing::write_file(home_.app_support() / "profiles.json",
                        R"([{"name":"p","endpoint":"http://127.0.0.1:9","region":"us-east-1","bucket":"b",)"
                        R"("access_key_id":"k","secret_access_key":"s"}])");
  }

  testing::TempHome home_;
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
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) std::abort();
    std::vector<std::string> args = {WEXA_AGENT_BINARY, "mcp", "--workspace", "w"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only plain system calls here: this process has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(input, 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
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

}  // namespace
}  // namespace wexa
